"""Tables written beside their place and put there only when whole; a CSV table read with its sidecar.

The package's rules for the files it writes, stated here once (zeb.py.io, common/writes.hpp and
the README point here).

Writing (``write_beside``, ``write_pair``)
    - A file is written under a hidden name of its own beside its place, ".~<key>.<token>."
      followed by its name, or its extension where the name would be too long (by it libraries
      choose a format; the key names the table), and takes its place by a rename only when
      whole. A write that fails, or that any exception cuts short (Ctrl-C, a signal handler's
      TimeoutError or SystemExit, MemoryError), raises that exception as it came and leaves the
      old files, read as before. Errors name the table, never a hidden file. A writer killed
      outright (kill -9, a crash) may leave its hidden file behind: nothing reads it and no later
      save needs it.
    - Refused before anything is written, naming the target: a folder that does not exist
      (FileNotFoundError), a target that is a folder, a file the caller may not write (the
      PermissionError of a direct write: a read-only table, for a user without root rights),
      and a place that is no regular file, links followed ("<target>: a FIFO, not a regular
      file", as the readers say, zeb.py._regular): never replaced, never read.
    - A file that is replaced keeps its permissions; a link stays a link, the file it names is
      the one replaced.
    - Where nothing can be made beside it (a folder without write rights), a table is written in
      place, as a direct write writes it, and so is its sidecar, after it; one that does not
      exist there yet is refused with the folder's error, naming it. A reader at that moment may
      find the table changed (below).
    - A table written without a sidecar (by the package's other writers) takes away the sidecar
      that ``save_data`` left beside it, which no longer describes it.

A table and its sidecar
    The sidecar "<table>.meta.json", a JSON object, says how its table reads (zeb.py.io's
    members) and names the table: its member "table" holds the table's "size", the "crc32" of
    its bytes and the "file" it was written as (device, inode and time of the write, which a
    rename keeps). Under "replaces" it holds the same of the table it replaces. The writer puts
    the sidecar in place first, then the table, so that at every moment the sidecar in place
    names the table in place; a write cut short between the two puts the old sidecar back where
    it can. A reader reads the table it opened as the entry that names it says: the file
    written, as it is (and not written over meanwhile), else by its size and CRC-32 (a copy of
    the pair, cp or git). It never waits. An entry without "dtypes" (a table written without a
    sidecar) reads as a table without one; a sidecar without "table" (an earlier build's)
    names the table beside it.

    A table named by neither (edited by hand, or written over by a program that writes no
    sidecar) is read as its sidecar says wherever that still fits, with one warning that names it
    as changed since its sidecar was written; a value that no longer fits its recorded type is
    refused, naming the column and the value.

    Writers of one table take turns for their two renames: a POSIX record lock of ".~<key>",
    which only the package's writers take and which belongs to the process (its threads take
    turns in the process first), so that nothing a write leaves behind can make a later one wait.
    Where the file system has no locks they go on without: two writers at the same moment then
    each end whole, but one's table may stay beside the other's sidecar and read as changed.
"""
import contextlib
import errno
import fcntl
import hashlib
import json
import logging
import os
import secrets
import stat
import threading
import zlib

from pandas.io.common import infer_compression

from zeb.py._regular import open_regular, refusal

SIDECAR = ".meta.json"
# A folder in which nothing can be made gives one of these: its tables are written in place.
_NOTHING_MADE = (errno.EACCES, errno.EPERM, errno.EROFS)
# What a file system without record locks answers.
_NO_LOCKS = (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EINVAL, errno.ENOSYS)
_CHUNK = 1 << 18
_LONGEST_NAME = 255  # bytes, as most file systems take them
# POSIX record locks belong to the process: its threads take turns here before they take one.
_THREADS = threading.RLock()


def _turns_of_a_new_process():
    # A process forked while another thread held the turn gets it held by no thread of its
    # own, and no record lock (those are not inherited): it starts with turns of its own.
    global _THREADS
    _THREADS = threading.RLock()


os.register_at_fork(after_in_child=_turns_of_a_new_process)


def _naming(error, name):
    """``error`` as it reads when it names ``name``. One that no system call gave (no errno: a
    TimeoutError that a signal handler raises) stays as it is."""
    if error.errno is None:
        return error
    return OSError(error.errno, error.strerror, name)


def _key(place):
    """The start of the names of the hidden files of the table ``place``, and its writers' lock."""
    folder, name = os.path.split(place)
    return os.path.join(folder, ".~" + hashlib.sha256(os.fsencode(name)).hexdigest()[:12])


def _exists(path):
    try:
        os.lstat(path)
        return True
    except FileNotFoundError:
        return False


def _unlink(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _resolved(target):
    """The file that ``target`` names, links followed (the strict reading raises what it meets
    on the way, where the lenient one would take it for the end of the path)."""
    try:
        return os.path.realpath(target, strict=True)
    except FileNotFoundError:
        return os.path.realpath(target)


def _place(target):
    """(the file ``target`` names, its permissions or None where it does not exist yet); raises
    for a target that is refused."""
    folder = os.path.dirname(target)
    if folder:
        try:
            is_folder = stat.S_ISDIR(os.stat(folder).st_mode)
        except (FileNotFoundError, NotADirectoryError):
            is_folder = False
        if not is_folder:
            raise FileNotFoundError(f"Cannot save file into a non-existent directory: '{folder}'")
    place = _resolved(target)
    try:
        mode = os.stat(place).st_mode
    except FileNotFoundError:
        return place, None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    if (reason := refusal(mode)) is not None:
        raise OSError(f"{target}: {reason}")
    try:
        # Refused as a direct write would be, without changing it; and without making it anew
        # where another writer has just taken it away ("ab" would leave an empty file).
        with open(place, "r+b"):
            pass
    except FileNotFoundError:
        return place, None
    except OSError as error:
        raise _naming(error, target) from None
    return place, stat.S_IMODE(mode)


def _temporary(place, made):
    """A new hidden file beside ``place``, its name added to ``made`` before it is made (so that
    whatever cuts the write short finds it there to take away)."""
    folder, name = os.path.split(place)
    while True:
        base = f"{os.path.basename(_key(place))}.{secrets.token_hex(6)}"
        if len(os.fsencode(f"{base}.{name}")) <= _LONGEST_NAME:
            base = f"{base}.{name}"
        elif len(extension := os.path.splitext(name)[1]) <= 16:
            base += extension
        made.append(os.path.join(folder, base))
        try:
            with open(made[-1], "xb"):
                return made[-1]
        except FileExistsError:
            made.pop()  # another write's
        except OSError as error:
            if error.errno is not None:  # not made
                made.pop()
            raise


def _file(status):
    """Which file a status names, and when it was last written."""
    return [status.st_dev, status.st_ino, status.st_mtime_ns]


def _crc(handle):
    crc = 0
    while chunk := handle.read(_CHUNK):
        crc = zlib.crc32(chunk, crc)
    handle.seek(0)
    return crc


def _described(name):
    with open(name, "rb") as handle:
        status = os.fstat(handle.fileno())
        return {"size": status.st_size, "crc32": _crc(handle), "file": _file(status)}


def _entries(meta):
    """The sidecar's own entry, then the one of the table it replaces."""
    own = {key: value for key, value in meta.items() if key != "replaces"}
    replaced = meta.get("replaces")
    return [own, replaced] if isinstance(replaced, dict) else [own]


def _entry(handle, meta):
    """The entry of the sidecar ``meta`` that names the table open on ``handle``; None for a
    table that neither names."""
    status = os.fstat(handle.fileno())
    entries = [(entry, entry.get("table")) for entry in _entries(meta)]
    for entry, named in entries:
        if not isinstance(named, dict):
            return entry  # an earlier build's sidecar: it describes the table beside it
        if [named.get("size"), named.get("file")] == [status.st_size, _file(status)]:
            return entry
    sized = [(entry, named) for entry, named in entries
             if named.get("size") == status.st_size and "crc32" in named]
    if sized:
        crc = _crc(handle)
        return next((entry for entry, named in sized if named["crc32"] == crc), None)
    return None


def _meta(text, sidecar):
    try:
        meta = json.loads(text.decode("utf-8"))
    except ValueError as error:
        raise ValueError(f"{sidecar}: no sidecar of a table ({error})") from None
    if not isinstance(meta, dict):
        raise ValueError(f"{sidecar}: no sidecar of a table (not a JSON object)")
    return meta


def _reading(place, previous, sidecar):
    """How a reader reads the table in place now, as an entry with the table's own file
    (``previous`` holds its sidecar's bytes, None where it has none); None where there is no
    table."""
    try:
        handle = open(place, "rb")
    except FileNotFoundError:
        return None
    with handle:
        status = os.fstat(handle.fileno())
        named = {"size": status.st_size, "file": _file(status)}
        if previous is None:
            return {"table": named}
        try:
            meta = _meta(previous, sidecar)
        except ValueError:
            return {"table": named}  # what no reader can read describes nothing
        entry = _entry(handle, meta)
        if entry is None:  # changed since: read by the sidecar's own entry
            entry = _entries(meta)[0]
        elif "crc32" in (entry.get("table") or {}):
            named["crc32"] = entry["table"]["crc32"]
        return {**entry, "table": named}


def _bytes(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def _put(path, content, mode, made):
    """``content`` in place at ``path`` (nothing there where it is None)."""
    if content is None:
        _unlink(path)
        return
    name = _temporary(path, made)
    with open(name, "wb") as handle:
        handle.write(content)
    if mode is not None:
        os.chmod(name, mode)
    os.replace(name, path)


def _same_file(handle, path):
    try:
        here = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(handle.fileno())
    return (held.st_dev, held.st_ino) == (here.st_dev, here.st_ino)


def _locked(lock):
    """An open handle of ``lock`` that holds its record lock; None where none can be held (a
    file system without locks, another user's lock file)."""
    while True:
        try:
            handle = open(lock, "a+b")
        except OSError as error:
            if error.errno not in _NOTHING_MADE:
                raise
            return None
        try:
            fcntl.lockf(handle, fcntl.LOCK_EX)
        except OSError as error:
            handle.close()
            if error.errno not in _NO_LOCKS:
                raise
            return None
        if _same_file(handle, lock):  # not let go and removed by its writer meanwhile
            return handle
        handle.close()


@contextlib.contextmanager
def _turn(place):
    """The block run while no other writer of the table ``place`` runs its own (the module's
    documentation says how)."""
    lock = _key(place)
    with _THREADS:
        handle = _locked(lock)
        if handle is None:
            yield
            return
        with handle:
            try:
                yield
            finally:
                _unlink(lock)  # while held: a writer waiting for it takes it anew


def _encoded(meta):
    return json.dumps(meta, ensure_ascii=False, indent=1).encode("utf-8")


def _take_place(place, temporary, sidecar, meta, modes, made):
    """The sidecar that names the new table and the one it replaces, then the table, take their
    places; a table written without a sidecar leaves none."""
    previous = _bytes(sidecar)
    new = {**(meta or {}), "table": _described(temporary)}
    if (replaced := _reading(place, previous, sidecar)) is not None:
        new["replaces"] = replaced
    name = _temporary(sidecar, made)
    with open(name, "wb") as handle:
        handle.write(_encoded(new))
    if modes[1] is not None:
        os.chmod(name, modes[1])
    os.replace(name, sidecar)
    try:
        os.replace(temporary, place)
    except BaseException:
        try:
            table = os.stat(place)
        except FileNotFoundError:
            table = None
        if table is None or _file(table) != new["table"]["file"]:
            _put(sidecar, previous, modes[1], made)
        raise
    if meta is None:
        _unlink(sidecar)


@contextlib.contextmanager
def _writing(target, meta):
    """The name to write the table ``target`` under, in the block; then it takes its place, with
    the sidecar ``meta`` (None: no sidecar)."""
    sidecar = target + SIDECAR
    place, mode = _place(target)
    try:
        side_place, side_mode = _place(sidecar)
    except OSError as error:
        if meta is not None or error.errno != errno.ENAMETOOLONG:
            raise
        side_place = side_mode = None  # no sidecar can lie beside it
    made = []
    try:
        try:
            temporary = _temporary(place, made)
        except OSError as error:
            if error.errno not in _NOTHING_MADE or mode is None:
                raise _naming(error, target) from None
            if meta is not None and side_mode is None:
                raise _naming(error, sidecar) from None
            yield target
            if meta is not None or side_mode is not None:
                with open(side_place, "wb") as handle:
                    handle.write(_encoded({**(meta or {}), "table": _described(place)}))
            return
        yield temporary
        if mode is not None:
            os.chmod(temporary, mode)
        if meta is None and (side_place is None or not _exists(side_place)):
            os.replace(temporary, place)
            return
        with _turn(place):
            _take_place(place, temporary, side_place, meta, (mode, side_mode), made)
    except OSError as error:
        if error.filename not in made or error.errno is None:
            raise
        named = target if error.filename == made[0] else sidecar
        raise _naming(error, named).with_traceback(error.__traceback__) from None
    finally:
        for name in made:
            _unlink(name)


@contextlib.contextmanager
def write_beside(path):
    """``[name]``: the name to write the table ``path`` under, in the block; when the block ends
    normally the table takes its place. The rules are in the module's documentation."""
    with _writing(os.fspath(path), None) as temporary:
        yield [temporary]


def write_pair(path, write, meta):
    """``write(name)`` writes the table ``path``, and its sidecar is ``meta`` (a JSON object) with
    the table named in it. The rules are in the module's documentation."""
    # A text that cannot be encoded fails before anything is written (JSON's fast encoder).
    json.dumps(meta, ensure_ascii=False).encode("utf-8")
    with _writing(os.fspath(path), meta) as temporary:
        write(temporary)


def to_csv(frame, name, **options):
    """``frame.to_csv(name, **options)`` through a handle: given a name, pandas looks for its
    folder first in a way that takes any OSError, a signal handler's TimeoutError among them,
    for a folder that does not exist. The compression is still the one the name's extension
    asks for (".gz", ".zip", ...), which pandas reads from a name only."""
    compression = infer_compression(name, options.pop("compression", "infer"))
    with open(name, "wb") as handle:
        frame.to_csv(handle, compression=compression, **options)


def _stamp(status):
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


def _moved(path, opened):
    """Whether ``path`` names another file than the one opened (a writer came between)."""
    try:
        here = os.stat(path)
    except FileNotFoundError:
        return True
    return (here.st_dev, here.st_ino) != (opened.st_dev, opened.st_ino)


def read_pair(path, parse):
    """``parse(entry, table, changed)`` of the table ``path`` (a binary reader) as its sidecar
    says: ``entry`` is the sidecar's entry that names it (None where there is no sidecar, or the
    entry reads as none), ``changed`` whether the table is named by neither entry and read by
    the sidecar's own, which one warning then says. The rules are in the module's
    documentation."""
    sidecar = path + SIDECAR
    while True:
        with open_regular(path) as raw:
            opened = os.fstat(raw.fileno())
            try:
                handle = open_regular(sidecar)
            except FileNotFoundError:
                entry, changed = None, False
            else:
                with handle:
                    meta = _meta(handle.read(), sidecar)
                entry, changed = _entry(raw, meta), False
                if entry is None:
                    if _moved(path, opened):
                        continue  # a writer put another table in place since it was opened
                    entry, changed = _entries(meta)[0], True
                if "dtypes" not in entry:
                    entry = None
            result = parse(entry, raw, changed)
            if _stamp(os.fstat(raw.fileno())) != _stamp(opened):
                continue  # written over in place while it was read
        if changed:
            logging.warning(f"{path}: changed since its sidecar {sidecar} was written; read as "
                            "the sidecar says")
        return result
