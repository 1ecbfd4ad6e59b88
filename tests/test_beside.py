"""Tables written beside their place: a table and its sidecar under other programs' locks, other
writers and readers, Ctrl-C and kill -9; places that are no regular files; no folder listed."""
import fcntl
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import textwrap
import time

import pandas as pd
import pytest

from not_files import make, run_bounded
from pair_tables import child, hidden, save, whose
from unprivileged import run_unprivileged
from zeb.py.io import read_data, save_data

OLD = pd.DataFrame({"site_id": ["000123", "G1"], "v": [1.0, 2.0]})
NEW = pd.DataFrame({"site_id": [7], "v": [3.0]})


# ---------------------------------------------------------------------------------------------
# Locks that are not the package's

SAVE_AND_READ = textwrap.dedent("""
    import sys
    import pandas as pd
    from zeb.py.io import read_data, save_data

    for fmt in ("csv", "nc"):
        save_data(pd.DataFrame({"site_id": ["0071"]}), sys.argv[1], fmt, variable_units={})
        print(fmt, read_data(sys.argv[1], data_format=fmt)[0]["site_id"].tolist())
""")


@pytest.mark.parametrize("how", [fcntl.LOCK_EX, fcntl.LOCK_SH], ids=["exclusive", "shared"])
def test_a_lock_on_the_users_folder_stops_no_save_and_no_read(tmp_path, how):
    """flock(1) on the output folder is the usual way to keep two runs of a driver apart."""
    folder = os.open(tmp_path, os.O_RDONLY)
    try:
        fcntl.flock(folder, how)
        run = run_bounded(SAVE_AND_READ, tmp_path / "t", timeout=60)
    finally:
        os.close(folder)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == ["csv ['0071']", "nc ['0071']"]


# ---------------------------------------------------------------------------------------------
# Other writers and readers, through one spelling of the folder or two

WRITER = """
import os, sys
from pair_tables import save

base, me, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for line in sys.stdin:
    if line == "loop\\n":  # both writes in turn, until the file `stop` exists
        k = 0
        while not os.path.exists(stop):
            save(base, k)
            k += 1
            if k == 2:
                print("started", flush=True)
    else:
        save(base, me)
        print("done", flush=True)
"""


@pytest.fixture(params=["one-folder", "through-links"])
def spellings(request, tmp_path):
    """Two spellings of one table: the same, or a folder's and another folder's that holds
    links to its files ("d1/t.csv" and its sidecar are links to those of "d2")."""
    (tmp_path / "d1").mkdir()
    (tmp_path / "d2").mkdir()
    if request.param == "one-folder":
        return str(tmp_path / "d2" / "t"), str(tmp_path / "d2" / "t")
    for name in ("t.csv", "t.csv.meta.json"):
        (tmp_path / "d1" / name).symlink_to(tmp_path / "d2" / name)
    save(str(tmp_path / "d2" / "t"), 0)
    return str(tmp_path / "d2" / "t"), str(tmp_path / "d1" / "t")


@pytest.fixture
def writers(tmp_path):
    """Starts a writer process on each base given: writers(base, ...) gives them."""
    started = []

    def start(*bases):
        for me, base in enumerate(bases):
            started.append(child(WRITER, base, me, tmp_path / "stop", stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE))
        return started[-len(bases):]

    yield start
    (tmp_path / "stop").touch()
    for process in started:
        with process:
            process.stdin.close()
        assert process.returncode == 0


def test_two_writers_at_once_leave_one_writers_pair(spellings, writers):
    """Both released together, 150 times: with no lock between the two, or a lock of the
    folder as each writer spells it, a tenth of the rounds or more end with one writer's table
    beside the other's sidecar."""
    pair = writers(*spellings)
    for _ in range(150):
        for process in pair:
            process.stdin.write("go\n")
            process.stdin.flush()
        assert [process.stdout.readline() for process in pair] == ["done\n"] * 2
        assert whose(spellings[1]) == whose(spellings[0]) in (0, 1)


def test_a_reader_beside_a_writer_gets_whole_pairs(spellings, writers):
    """400 reads while a writer writes two tables in turn: where the reader may take the
    sidecar of one write and the table of another, more than half of them pair two writes."""
    (writer,) = writers(spellings[0])
    writer.stdin.write("loop\n")
    writer.stdin.flush()
    assert writer.stdout.readline() == "started\n"
    seen = [whose(spellings[1]) for _ in range(400)]
    assert set(seen) <= {0, 1}


def rewrite_in_place_under_a_reader(folder):
    """As a user without root rights, in a read-only folder: a reader has opened the table when
    a writer rewrites it in place. Gives what the reader returns."""
    base = os.path.join(folder, "t")
    save_data(OLD, base, "csv", variable_units={"v": "old"})
    os.chmod(folder, 0o555)
    real = pd.read_csv

    def read_csv(*args, **kwargs):
        if pd.read_csv is read_csv:
            pd.read_csv = real
            save_data(NEW, base, "csv", variable_units={"v": "new"})
        return real(*args, **kwargs)

    pd.read_csv = read_csv
    try:
        return read_data(base, data_format="csv")
    finally:
        pd.read_csv = real
        os.chmod(folder, 0o755)


def test_a_table_written_in_place_under_a_reader_reads_as_one_write(user_folder):
    (frame, units), _ = run_unprivileged(rewrite_in_place_under_a_reader, str(user_folder))
    pd.testing.assert_frame_equal(frame, NEW)
    assert units == {"v": "new"}


# ---------------------------------------------------------------------------------------------
# Ctrl-C and kill -9

INTERRUPTED = """
import json, os, signal, sys
from pair_tables import hidden, opened, save, whose

base = sys.argv[1]
save(base, 0)
k = 0
for line in sys.stdin:
    interrupted = False
    try:
        print("go", flush=True)
        for _ in range(40):  # longer than the wait for the signal: the pandas in use may
            save(base, k)    # lose a KeyboardInterrupt raised in its own code
            k += 1
    except KeyboardInterrupt:
        interrupted = True
    print(json.dumps({
        "interrupted": interrupted, "whose": whose(base), "left": hidden(os.path.dirname(base)),
        "open": opened(os.path.dirname(base)),
        "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler,
        "h": repr(signal.getsignal(signal.SIGINT)),
    }), flush=True)
"""


def test_ctrl_c_at_any_moment_leaves_a_whole_pair_and_nothing_open(tmp_path):
    """One SIGINT at a random moment of a run of saves, 250 times: every interrupted save
    leaves the old pair or the new one, and nothing open, locked or left in the folder."""
    rng = random.Random(55)
    ends = []
    with child(INTERRUPTED, tmp_path / "t", stdin=subprocess.PIPE,
               stdout=subprocess.PIPE) as writer:
        for _ in range(250):
            writer.stdin.write("\n")
            writer.stdin.flush()
            assert writer.stdout.readline() == "go\n"
            time.sleep(rng.uniform(0, 0.004))
            writer.send_signal(signal.SIGINT)
            ends.append(json.loads(writer.stdout.readline()))
        writer.stdin.close()
    assert writer.returncode == 0
    wrong = [end for end in ends if end["whose"] not in (0, 1) or end["left"] or end["open"]
             or not end["handler"]]
    assert wrong == [], wrong[:3]
    assert sum(end["interrupted"] for end in ends) > len(ends) // 2


STEP_INTERRUPTED = """
import json, os, signal, sys
import pandas as pd
from pair_tables import hidden, opened, save, whose

base, step = sys.argv[1], sys.argv[2]
save(base, 0)
real_replace, real_to_csv = os.replace, pd.DataFrame.to_csv

def replace(source, target):
    real_replace(source, target)
    if os.path.basename(target) == step:
        signal.raise_signal(signal.SIGINT)

def to_csv(self, *args, **kwargs):
    real_to_csv(self, *args, **kwargs)
    if step == "to_csv":
        signal.raise_signal(signal.SIGINT)

os.replace, pd.DataFrame.to_csv = replace, to_csv
try:
    save(base, 1)
    print("not interrupted")
except KeyboardInterrupt:
    pass
os.replace, pd.DataFrame.to_csv = real_replace, real_to_csv
print(json.dumps([whose(base), hidden(os.path.dirname(base)), opened(os.path.dirname(base))]))
"""


@pytest.mark.parametrize("step, whole", [("to_csv", 0), ("t.csv.meta.json", 1), ("t.csv", 1)])
def test_ctrl_c_at_each_step_of_a_save(tmp_path, step, whole):
    """Ctrl-C while the table is written leaves the old pair; once the sidecar has taken its
    place, the table follows it before the KeyboardInterrupt is raised."""
    with child(STEP_INTERRUPTED, tmp_path / "t", step, stdout=subprocess.PIPE) as writer:
        printed = writer.stdout.read()
    assert writer.returncode == 0
    assert json.loads(printed) == [whole, [], []]


KILLED = """
import json, os, random, signal, sys, time
from pair_tables import hidden, save, whose

base, rounds, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
if pause:  # each rename followed by a pause: many kills fall between the two renames
    real = os.replace
    def replace(source, target):
        real(source, target)
        time.sleep(pause)
    os.replace = replace
rng = random.Random(55)
save(base, 0)
ends = []
for r in range(rounds):
    pid = os.fork()
    if pid == 0:
        try:
            for k in range(r, r + 10 ** 6):
                save(base, k)
        finally:
            os._exit(0)
    time.sleep(rng.uniform(0.001, 0.008))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    ends.append(whose(base))
save(base, 0)
print(json.dumps({"ends": ends, "left": hidden(os.path.dirname(base))}))
"""


@pytest.mark.parametrize("pause", [0, 0.001], ids=["plain", "slowed"])
def test_kill_9_at_any_moment_never_reads_a_mixed_pair(tmp_path, pause):
    """A writer killed at a random moment, 150 times: a read gives one write's whole pair, or
    refuses the pair of a writer killed between its renames (naming the table); the next save
    makes the pair whole again and takes away what the killed writers left."""
    with child(KILLED, tmp_path / "t", 150, pause, stdout=subprocess.PIPE) as writer:
        report = json.loads(writer.stdout.read())
    assert writer.returncode == 0
    assert set(report["ends"]) <= {0, 1, "refused"}
    assert report["left"] == []
    assert whose(str(tmp_path / "t")) == 0


KILLED_BETWEEN = """
import os, signal, sys
from pair_tables import save

real = os.replace
def replace(source, target):
    real(source, target)
    os.kill(os.getpid(), signal.SIGKILL)  # once the sidecar has taken its place
os.replace = replace
save(sys.argv[1], 1)
"""


def test_a_pair_left_mixed_by_a_killed_writer_is_refused_until_saved_again(tmp_path):
    base = str(tmp_path / "t")
    save(base, 0)
    with child(KILLED_BETWEEN, base) as writer:
        writer.wait()
    assert writer.returncode == -signal.SIGKILL

    with pytest.raises(ValueError) as refused:
        read_data(base, data_format="csv")
    assert str(refused.value) == (
        f"{base}.csv: not the table that its sidecar {base}.csv.meta.json was written with (a "
        "save cut short, or the table changed since): save the table again, or remove the "
        "sidecar to read the table without it")

    save(base, 1)
    assert whose(base) == 1
    assert hidden(tmp_path) == []


# ---------------------------------------------------------------------------------------------
# A sidecar names its table


def edit_by_hand(path):
    path.write_text(path.read_text() + "G2,4.0\n")


def edit_in_size(path):
    path.write_text(path.read_text().replace("2.0", "5.0"))


@pytest.mark.parametrize("change", [
    pytest.param(edit_by_hand, id="row-added-by-hand"),
    pytest.param(edit_in_size, id="value-changed-in-its-size"),
    pytest.param(lambda path: NEW.to_csv(path, index=False), id="written-over-without-sidecar"),
])
def test_a_table_changed_after_its_save_is_refused(tmp_path, change):
    base = str(tmp_path / "t")
    save_data(OLD, base, "csv", variable_units={"v": "old"})
    change(tmp_path / "t.csv")

    with pytest.raises(ValueError, match="save the table again, or remove the sidecar") as error:
        read_data(base, data_format="csv")
    assert str(error.value).startswith(f"{base}.csv: not the table that its sidecar ")

    (tmp_path / "t.csv.meta.json").unlink()  # as the error says
    assert len(read_data(base, data_format="csv")[0]) == len(pd.read_csv(tmp_path / "t.csv"))


def test_a_copied_pair_and_an_earlier_builds_sidecar_read_as_written(tmp_path):
    save_data(OLD, str(tmp_path / "t"), "csv", variable_units={"v": "old"})
    (tmp_path / "copy").mkdir()
    for name in ("t.csv", "t.csv.meta.json"):
        shutil.copy(tmp_path / name, tmp_path / "copy" / name)
    sidecar = tmp_path / "t.csv.meta.json"
    meta = json.loads(sidecar.read_text())
    meta.pop("table", None)  # as an earlier build wrote it
    sidecar.write_text(json.dumps(meta))

    for base in (tmp_path / "copy" / "t", tmp_path / "t"):
        frame, units = read_data(str(base), data_format="csv")
        pd.testing.assert_frame_equal(frame, OLD)
        assert units == {"v": "old"}


# ---------------------------------------------------------------------------------------------
# Places that are no regular files

def device(path):
    """A character device at `path` that discards what is written: a null device of its own
    where one may be made, else a link to the system's (which a user without root rights
    cannot replace)."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        os.symlink("/dev/null", path)


def kept(status):
    """What a save must leave unchanged of a node: which node it is, its kind and its contents'
    and attributes' times. Not its access time, which resolving a link may set."""
    return (status.st_dev, status.st_ino, status.st_mode, status.st_size, status.st_mtime_ns,
            status.st_ctime_ns)


def node(path, kind):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "fifo-link":
        os.mkfifo(path.parent / "elsewhere")
        path.symlink_to(path.parent / "elsewhere")
    else:
        device(path.parent / "elsewhere")
        path.symlink_to(path.parent / "elsewhere")
    return kept(os.lstat(path)), kept(os.stat(path))


NODE_SAVE = textwrap.dedent("""
    import sys
    import pandas as pd
    from zeb.py.io import save_data

    try:
        save_data(pd.DataFrame({"site_id": ["0071"]}), sys.argv[1], sys.argv[2])
    except OSError as error:
        print(error)
""")

KIND_WORDS = {"fifo": "a FIFO", "fifo-link": "a FIFO", "device": "a character device"}


@pytest.mark.parametrize("fmt, place", [("csv", "t.csv"), ("csv", "t.csv.meta.json"),
                                        ("nc", "t.nc")])
@pytest.mark.parametrize("kind", ["fifo", "fifo-link", "device"])
def test_a_place_that_is_no_regular_file_is_refused_and_kept(tmp_path, fmt, place, kind):
    if place != f"t.{fmt}":
        save_data(OLD, str(tmp_path / "t"), fmt)  # the table beside the sidecar's place
        (tmp_path / place).unlink()
    nodes = node(tmp_path / place, kind)
    before = {name: kept(os.lstat(tmp_path / name)) for name in os.listdir(tmp_path)}

    run = run_bounded(NODE_SAVE, tmp_path / "t", fmt)

    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        f"{tmp_path / place}: {KIND_WORDS[kind]}, not a regular file"]
    assert (kept(os.lstat(tmp_path / place)), kept(os.stat(tmp_path / place))) == nodes
    assert {name: kept(os.lstat(tmp_path / name)) for name in os.listdir(tmp_path)} == before


NODE_READ = textwrap.dedent("""
    import sys
    from zeb.py.io import read_data

    try:
        read_data(sys.argv[1], data_format="csv")
    except OSError as error:
        print(error)
""")


@pytest.mark.parametrize("kind, words", [("fifo", "a FIFO"), ("zero", "a character device"),
                                         ("folder", "a folder")])
def test_a_sidecar_that_is_no_regular_file_is_refused_unread(tmp_path, kind, words):
    save_data(OLD, str(tmp_path / "t"), "csv")
    (tmp_path / "t.csv.meta.json").unlink()
    make(tmp_path / "t.csv.meta.json", kind)

    run = run_bounded(NODE_READ, tmp_path / "t")

    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        f"{tmp_path / 't.csv.meta.json'}: {words}, not a regular file"]


# ---------------------------------------------------------------------------------------------
# No folder listed; leftovers


@pytest.mark.parametrize("fmt", ["csv", "nc"])
def test_a_save_lists_no_folder(tmp_path, monkeypatch, fmt):
    """A save costs the same in a folder of 20,000 tables as in an empty one."""
    for name in ("sub", f".~4242.0.{fmt}"):
        (tmp_path / name).mkdir()
    save_data(OLD, str(tmp_path / "t0"), fmt)

    def listed(*args):
        raise AssertionError("a folder was listed")

    monkeypatch.setattr(os, "listdir", listed)
    monkeypatch.setattr(os, "scandir", listed)
    for base in ("t0", "t1"):
        save_data(NEW, str(tmp_path / base), fmt)
    monkeypatch.undo()

    assert read_data(str(tmp_path / "t1"), data_format=fmt)[0]["v"].tolist() == [3.0]
    assert hidden(tmp_path) == [f".~4242.0.{fmt}"]


# A writer that stops once its table is written beside its place, until a line comes; with a
# third argument it runs as if on another machine.
STUCK = """
import pandas as pd
from zeb.py import _beside
from pair_tables import save

if len(sys.argv) > 2:
    _beside._MACHINE = sys.argv[2]
real = pd.DataFrame.to_csv

def write_then_wait(self, path, *args, **kwargs):
    real(self, path, *args, **kwargs)
    print("written", flush=True)
    sys.stdin.readline()

pd.DataFrame.to_csv = write_then_wait
save(sys.argv[1], 1)
print("done", flush=True)
"""


def stuck(base, *machine):
    writer = child(STUCK, base, *machine, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert writer.stdout.readline() == "written\n"
    return writer


def test_what_killed_writers_left_goes_with_the_next_save(tmp_path):
    """Three writers stuck mid-write on one table, one of them as if on another machine; the
    second one and the other machine's are killed, then the first ends: the next save takes
    away what the killed writer of this machine left, and leaves the other machine's files (a
    network file system may keep its locks on each machine)."""
    base, writers, theirs = str(tmp_path / "t"), [], []
    try:
        for machine in ((), (), ("elsewhere",)):
            before = set(hidden(tmp_path))
            writers.append(stuck(base, *machine))
            theirs.append(set(hidden(tmp_path)) - before)
        for writer in writers[1:]:
            writer.kill()
            writer.wait()
        writers[0].stdin.write("\n")
        writers[0].stdin.flush()
        assert writers[0].stdout.readline() == "done\n" and writers[0].wait(60) == 0
        assert set(hidden(tmp_path)) == theirs[1] | theirs[2]

        save(base, 0)
    finally:
        for writer in writers:
            writer.kill()
            with writer:  # its pipes closed
                pass
    assert set(hidden(tmp_path)) == theirs[2]
    assert whose(base) == 0
