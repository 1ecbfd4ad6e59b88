"""Tables written beside their place: a table and its sidecar under other programs' locks, other
writers and readers, exceptions, signals and kill -9; tables edited after their save; places
that are no regular files; no folder listed."""
import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from not_files import make, run_bounded
from pair_tables import SUPPORT, TABLES, child, hidden, save, whose
from unprivileged import run_unprivileged
from zeb.py.io import read_data, save_data
from zeb.py.matched import save_matched_data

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

    def start(*bases, prelude=""):
        for me, base in enumerate(bases):
            started.append(child(prelude + WRITER, base, me, tmp_path / "stop",
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE))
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


# A file system that has no record locks (some network and FUSE file systems).
NO_LOCKS = """
import errno, fcntl
def refused(*args):
    raise OSError(errno.ENOLCK, "No locks available")
fcntl.lockf = fcntl.flock = refused
"""


def test_writers_without_locks_each_end_whole_and_a_reader_gets_whole_tables(tmp_path,
                                                                              writers):
    """Two writers of one table on a file system without locks, and a reader beside them: no
    save fails (no two share a hidden file), and every read gives one write's rows. The types
    may be the other write's for a moment (the README says so)."""
    base = str(tmp_path / "t")
    save(base, 0)
    pair = writers(base, base, prelude=NO_LOCKS)
    for process in pair:
        process.stdin.write("loop\n")
        process.stdin.flush()
    assert [process.stdout.readline() for process in pair] == ["started\n"] * 2
    for _ in range(400):
        frame, _ = read_data(base, data_format="csv")
        assert len(frame) == 2 and frame["writer"].nunique() == 1
        assert frame["site_id"].astype(str).str.lstrip("0").tolist() == ["71", "72"]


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
# Exceptions, signals and kill -9


@pytest.mark.parametrize("write", ["pair", "plain"])
@pytest.mark.parametrize("offset, kind", list(enumerate(
    ["KeyboardInterrupt", "TimeoutError", "SystemExit", "MemoryError"])))
def test_an_exception_at_any_moment_of_a_save_reaches_the_caller_and_leaves_a_whole_pair(
        tmp_path, write, offset, kind):
    """The save is cut at every fourth moment of the package's own code, each kind of exception
    at other moments (together, every moment). TimeoutError is an OSError without an errno:
    code that takes any OSError for a lock it cannot hold, or rewords it, swallows it."""
    run = subprocess.run([sys.executable, os.path.join(SUPPORT, "cut_saves.py"), str(tmp_path),
                          kind, write, "4", str(offset + 1)],
                         capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(
                             [SUPPORT, os.environ.get("PYTHONPATH", "")])})
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout)
    assert report["moments"] > 500  # the save's own code was traced
    assert report["wrong"] == []
    assert report["left"] == []


# Saves in turn, one signal at a random moment of them a round; the handler's exception must come
# through as it was raised, and each round leave one write's whole pair and nothing open.
SIGNALLED = """
import json, os, random, signal, sys
from pair_tables import hidden, opened, save, whose

base, kind, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
signum, raised = {"default-ctrl-c": (signal.SIGINT, KeyboardInterrupt),
                  "own-ctrl-c": (signal.SIGINT, KeyboardInterrupt),
                  "alarm": (signal.SIGALRM, TimeoutError),
                  "terminate": (signal.SIGTERM, SystemExit)}[kind]
count = 0

def handler(*_):
    global count
    count += 1
    raise raised(f"signal {count}")

# Python's own Ctrl-C handler is set again: a process started in the background of a shell
# inherits SIGINT ignored, and Python then sets none.
signal.signal(signum, signal.default_int_handler if kind == "default-ctrl-c" else handler)
if signum != signal.SIGALRM:  # the timer's signal sends the one tried
    signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signum))
rng = random.Random(58)
folder, ends, k = os.path.dirname(base), [], 0
save(base, 0)
for _ in range(rounds):
    came = None
    try:
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0002, 0.006))
        for _ in range(40):  # the pandas in use may lose an exception raised in its own code
            save(base, k)
            k += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
    except raised as error:
        came = [type(error).__name__, str(error)]
    ends.append({"came": came, "count": count, "whose": whose(base), "open": opened(folder)})
signal.setitimer(signal.ITIMER_REAL, 0)
save(base, 0)
print(json.dumps({"ends": ends, "left": hidden(folder)}))
"""


@pytest.mark.parametrize("kind", ["default-ctrl-c", "own-ctrl-c", "alarm", "terminate"])
def test_a_signal_handlers_exception_cuts_a_save_cleanly(tmp_path, kind):
    """Python's own Ctrl-C handler, a program's own that raises KeyboardInterrupt, the usual
    timeout (SIGALRM raising TimeoutError) and a service's clean shutdown (SIGTERM raising
    SystemExit): 150 saves cut at random moments, none of which may wait on a lock it left."""
    with child(SIGNALLED, tmp_path / "t", kind, 150, stdout=subprocess.PIPE) as writer:
        try:
            printed, _ = writer.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            writer.kill()
            pytest.fail("a save waited on itself")
    assert writer.returncode == 0
    report = json.loads(printed)
    wrong = [end for end in report["ends"] if end["whose"] not in (0, 1) or end["open"]
             or end["came"] not in (None, [RAISED[kind], f"signal {end['count']}"])]
    if kind == "default-ctrl-c":  # Python's handler says nothing
        wrong = [end for end in wrong if end["came"] != ["KeyboardInterrupt", ""]]
    assert wrong == [], wrong[:3]
    assert sum(end["came"] is not None for end in report["ends"]) > 75
    assert report["left"] == []


RAISED = {"default-ctrl-c": "KeyboardInterrupt", "own-ctrl-c": "KeyboardInterrupt",
          "alarm": "TimeoutError", "terminate": "SystemExit"}


KILLED = """
import json, os, random, signal, sys, time
from pair_tables import save, whose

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
print(json.dumps({"ends": ends, "last": whose(base)}))
"""


@pytest.mark.parametrize("pause", [0, 0.001], ids=["plain", "slowed"])
def test_kill_9_at_any_moment_leaves_a_whole_pair(tmp_path, pause):
    """A writer killed at a random moment, 150 times, many of them between its two renames: a
    read gives one write's whole pair, and the next save its own."""
    with child(KILLED, tmp_path / "t", 150, pause, stdout=subprocess.PIPE) as writer:
        report = json.loads(writer.stdout.read())
    assert writer.returncode == 0
    assert set(report["ends"]) <= {0, 1}
    assert report["last"] == 0


# A writer that stops once the sidecar has taken its place, before the table follows: killed
# there, or left there until a line comes.
BETWEEN = """
import os, signal, sys
from pair_tables import save

real = os.replace
def replace(source, target):
    real(source, target)
    if target.endswith(".meta.json"):
        if sys.argv[2] == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        print("between", flush=True)
        sys.stdin.readline()
os.replace = replace
save(sys.argv[1], 1)
print("done", flush=True)
"""


def test_a_writer_killed_between_its_renames_leaves_the_old_pair_and_no_lock(tmp_path):
    base = str(tmp_path / "t")
    save(base, 0)
    with child(BETWEEN, base, "kill") as writer:
        writer.wait()
    assert writer.returncode == -signal.SIGKILL

    assert whose(base) == 0
    run = run_bounded("import sys; sys.path.insert(0, sys.argv[2])\n"
                      "from pair_tables import save; save(sys.argv[1], 1)", base, SUPPORT,
                      timeout=60)  # the lock died with its writer
    assert run.returncode == 0, run.stderr[-2000:]
    assert whose(base) == 1


def test_a_reader_between_a_writers_renames_reads_the_old_pair_without_waiting(tmp_path):
    """The reader comes while the writer is stopped between its renames, holding the writers'
    lock: it reads the table in place as the sidecar's "replaces" says, at once."""
    base = str(tmp_path / "t")
    save(base, 0)
    with child(BETWEEN, base, "stop", stdin=subprocess.PIPE, stdout=subprocess.PIPE) as writer:
        assert writer.stdout.readline() == "between\n"
        assert whose(base) == 0
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == "done\n"
    assert writer.returncode == 0
    assert whose(base) == 1


FORKED = """
import os, signal, sys, threading
from pair_tables import save, whose

real, between, go_on = os.replace, threading.Event(), threading.Event()
def replace(source, target):
    real(source, target)
    if target.endswith(".meta.json") and threading.current_thread() is not threading.main_thread():
        between.set()
        go_on.wait()
os.replace = replace
writer = threading.Thread(target=save, args=(sys.argv[1] + "a", 1))
writer.start()
between.wait()
pid = os.fork()  # while the writer thread holds its turn
if pid == 0:
    signal.alarm(60)  # a save that waits for a turn no thread of this process holds ends here
    save(sys.argv[1] + "b", 0)
    os._exit(0 if whose(sys.argv[1] + "b") == 0 else 1)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
go_on.set()
writer.join()
print(status, whose(sys.argv[1] + "a"))
"""


def test_a_process_forked_while_a_thread_saves_saves_too(tmp_path):
    with child(FORKED, tmp_path / "t", stdout=subprocess.PIPE) as run:
        printed, _ = run.communicate(timeout=240)
    assert printed.split() == ["0", "1"]


def test_a_sidecar_taken_away_as_a_save_begins_is_not_made_anew(tmp_path, monkeypatch):
    """Another writer (one that writes no sidecar) takes the sidecar away just after this save
    found it: a save that then fails leaves no empty sidecar that no reader could read."""
    base = str(tmp_path / "t")
    save(base, 0)
    sidecar, real = base + ".csv.meta.json", os.stat

    def stat(path, *args, **kwargs):
        status = real(path, *args, **kwargs)
        if path == sidecar:
            os.unlink(sidecar)
        return status

    def full(frame, name, **options):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "stat", stat)
    monkeypatch.setattr("zeb.py.io.to_csv", full)
    with pytest.raises(OSError, match="No space left"):
        save(base, 1)
    monkeypatch.undo()
    assert not os.path.exists(sidecar)
    frame, units = read_data(base, data_format="csv")
    assert (units, len(frame)) == ({}, len(TABLES[0][0]))


# ---------------------------------------------------------------------------------------------
# A table written over by the package's other writers, or edited after its save

def test_a_table_written_without_a_sidecar_takes_away_the_one_that_no_longer_names_it(tmp_path):
    base = str(tmp_path / "t")
    save(base, 0)
    save_matched_data(TABLES[1][0].to_dict("records"), base)
    assert whose(base) == "plain"
    assert not (tmp_path / "t.csv.meta.json").exists()

    save(base, 0)  # and the other way round
    assert whose(base) == 0


def crlf(path):
    path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n"))


def without_last_newline(path):
    path.write_bytes(path.read_bytes().rstrip(b"\n"))


def row_added(path):
    path.write_text(path.read_text() + "G2,4.0\n")


def value_changed(path):
    path.write_text(path.read_text().replace("2.0", "5.0"))


def by_pandas(path):
    frame = pd.read_csv(path, dtype=str, keep_default_na=False)
    frame.loc[1, "v"] = "5.0"
    frame.to_csv(path, index=False)


@pytest.mark.parametrize("edit, rows, v", [
    (value_changed, 2, [1.0, 5.0]),
    (row_added, 3, [1.0, 2.0, 4.0]),
    (crlf, 2, [1.0, 2.0]),
    (without_last_newline, 2, [1.0, 2.0]),
    (by_pandas, 2, [1.0, 5.0]),
])
def test_a_table_edited_after_its_save_reads_with_its_types_and_a_warning(tmp_path, root_log,
                                                                          edit, rows, v):
    base = str(tmp_path / "t")
    save_data(EDITED, base, "csv", variable_units={"v": "ppb"})
    edit(tmp_path / "t.csv")

    frame, units = read_data(base, data_format="csv")

    assert frame["site_id"].tolist()[:2] == ["000123", "NA"]  # texts, as the sidecar says
    assert frame["v"].tolist() == v and len(frame) == rows
    assert units == {"v": "ppb"}
    assert [m for level, m in root_log() if level == "WARNING"] == [
        f"{base}.csv: changed since its sidecar {base}.csv.meta.json was written; read as the "
        "sidecar says"]


EDITED = pd.DataFrame({"site_id": ["000123", "NA"], "v": [1.0, 2.0]})


@pytest.mark.parametrize("table, cell, column, words", [
    pytest.param(pd.DataFrame({"v": [1.0, 2.0]}), ("2.0", "n/a"), "v", "'n/a'", id="float"),
    pytest.param(pd.DataFrame({"n": [1, 2], "v": [0.5, 0.5]}), ("2,", ","), "n", "an empty field",
                 id="int-missing"),
    pytest.param(pd.DataFrame({"n": [1, 2]}), ("2", "2.5"), "n", "'2.5'", id="int-fraction"),
    pytest.param(pd.DataFrame({"ok": [True, False]}), ("False", "maybe"), "ok", "'maybe'",
                 id="bool"),
    pytest.param(pd.DataFrame({"time": pd.to_datetime(["2024-01-01", "2024-01-02"])}),
                 ("2024-01-02", "soon"), "time", "'soon'", id="datetime"),
])
def test_a_value_that_no_longer_fits_its_type_is_refused_by_column_and_value(
        tmp_path, table, cell, column, words):
    base = str(tmp_path / "t")
    save_data(table, base, "csv")
    path = tmp_path / "t.csv"
    path.write_text(path.read_text().replace(*cell))
    kind = json.loads((tmp_path / "t.csv.meta.json").read_text())["dtypes"][column]

    with pytest.raises(ValueError) as refused:
        read_data(base, data_format="csv")
    assert str(refused.value) == (
        f"{base}.csv: column {column!r} holds {words}, which its sidecar {base}.csv.meta.json "
        f"records as {kind} (the table changed since its sidecar was written): correct the "
        "value, or save the table again")


def test_a_copied_pair_and_an_earlier_builds_sidecar_read_as_written(tmp_path, root_log):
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
    assert [m for level, m in root_log() if level == "WARNING"] == []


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
