"""Tables written beside their place and put there only when whole; a table read with its sidecar.

The package's rules for the files it writes, stated here once (zeb.py.io, common/writes.hpp and
the README point here).

Writing (``write_beside``)
    - A table is written under a hidden name beside its place, ".~<key>.<machine>.<slot>.<n>."
      followed by the table's name, or its extension where the name would be too long (by it
      libraries choose a format; the key names the table, the machine is the running system's
      boot id, shortened), and takes its place by a rename only when whole. A write that fails
      or is interrupted raises and leaves the old files as they were. Errors name the table,
      never a hidden file.
    - Refused before anything is written, naming the target: a folder that does not exist
      (FileNotFoundError), a target that is a folder, a file the caller may not write (the
      PermissionError of a direct write: a read-only table, for a user without root rights),
      and a place that is no regular file, links followed ("<target>: a FIFO, not a regular
      file", as the readers say, zeb.py._regular): never replaced, never read.
    - A file that is replaced keeps its permissions; a link stays a link, the file it names is
      the one replaced.
    - Where nothing can be made beside it (a folder without write rights), a table is written in
      place, as a direct write writes it; one that does not exist there yet is refused with the
      folder's error, naming it.
    - Ctrl-C (where it raises KeyboardInterrupt: Python's own handler, in the main thread) is
      held back while the package's own steps run and raised when they are done: an interrupted
      write leaves the old files or the new ones, and nothing open or locked.

Leftovers
    A write holds a lock on its own file ".~<key>.<machine>.<slot>" while it lives, in the first
    slot that no living write of the same table holds, and takes that slot with what a killed
    writer left in it and in the free slots after it away: a killed writer's files go with the
    next write of that table on that machine, and no folder is listed. Other machines' files
    are left alone (a network file system may keep its locks on each machine).

A table and its sidecar (``write_pair``, ``read_pair``)
    The sidecar, a JSON object, names its table: its member "table" holds the table's "size",
    the "crc32" of its bytes and the "file" it was written as (device, inode and time of the
    write, which a rename keeps). The writer puts the sidecar in place, then the table, holding
    the lock ".~<key>" (which only the package's writers take, each for its two renames) so that
    two writers leave one writer's pair; a write that fails between the two puts the old sidecar
    back from a link kept to it. The reader waits for no lock. It parses the file written as it
    is (and sees that it was not written over meanwhile), and any other, such as a copy of both
    files (cp), as it sums its bytes up; where the table is not the one named, it reads both
    again as soon as either changes, while a writer holds the pair's lock (it is between its
    renames) or for a moment. A table that stays unnamed by its sidecar (a writer killed
    between its renames; a table edited by hand, or written over by a program that writes no
    sidecar) is refused with a ValueError that names it and says what to do. A sidecar whose
    "table" holds no "crc32" (or without "table", an earlier build's) is taken as it is.
"""
import contextlib
import errno
import fcntl
import hashlib
import itertools
import json
import os
import signal
import stat
import threading
import time
import zlib

from zeb.py._regular import open_regular, refusal

# A folder in which nothing can be made gives one of these: its tables are written in place.
_NOTHING_MADE = (errno.EACCES, errno.EPERM, errno.EROFS)
_LOCK_FLAGS = os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC
# A reader that finds a table its sidecar does not name looks every _LOOK seconds whether either
# changes: for up to _PATIENCE while a writer holds the pair's lock (it is between its renames),
# else for _SETTLE (a writer in place takes no lock, and changes the files as it writes). It
# reads them again at most _ATTEMPTS times.
_LOOK, _SETTLE, _PATIENCE, _ATTEMPTS = 0.002, 0.02, 5.0, 20
_CHUNK = 1 << 18
_LONGEST_NAME = 255  # bytes, as most file systems take them


def _this_machine():
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as handle:
            return handle.read().strip().replace("-", "")[:12] or "0"
    except OSError:
        return "0"


_MACHINE = _this_machine()


def _named(error, name):
    """`error` as it reads when it names `name` (OSError gives the subclass of its errno)."""
    return OSError(error.errno, error.strerror, name)


def _still_at(fd, path):
    try:
        here = os.lstat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (held.st_dev, held.st_ino) == (here.st_dev, here.st_ino)


def _locked(path, wait=False, create=True):
    """A descriptor of `path` that holds it locked; None where another write holds it (unless
    `wait`) or, without `create`, where it does not exist or cannot be opened."""
    while True:
        try:
            fd = os.open(path, _LOCK_FLAGS | (os.O_CREAT if create else 0), 0o666)
        except OSError as error:
            # Another user's lock file, in a folder that both may write, is taken as held.
            if create and not (error.errno == errno.EACCES and os.path.lexists(path)):
                raise
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            os.close(fd)
            return None
        except OSError:
            pass  # a file system without locks
        if _still_at(fd, path):
            return fd
        os.close(fd)  # its write let it go and removed it meanwhile
        if not create:
            return None


def _release(fd, path):
    """Removes the lock file `path` while it is held (a write waiting for it then takes it anew),
    then lets it go. Nothing where it is not held (None)."""
    if fd is not None:
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(fd)


class _Interrupts:
    """Ctrl-C held back for the block and raised when it ends, where Ctrl-C raises
    KeyboardInterrupt (Python's own handler, in the main thread); while ``through`` is set (the
    caller writes its files) it raises at once."""

    def __enter__(self):
        self.came = self.through = False
        handler = signal.getsignal(signal.SIGINT)
        self.own = threading.current_thread() is threading.main_thread() and (
            handler is signal.default_int_handler
            or isinstance(getattr(handler, "__self__", None), _Interrupts))
        if self.own:
            signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, *_):
        if self.through:
            raise KeyboardInterrupt
        self.came = True

    def __exit__(self, *_):
        self.through = False
        # Not where a later write has put its own: a write whose generator the caller left
        # suspended ends when it is collected.
        if self.own and signal.getsignal(signal.SIGINT) == self._note:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        if self.came:
            raise KeyboardInterrupt


def _pair_lock(place):
    """The lock of the table ``place`` (links followed) and its sidecar, which only the
    package's writers take, each for its two renames; its name is also the start of the
    names of the table's hidden files."""
    folder, name = os.path.split(place)
    return os.path.join(folder, ".~" + hashlib.sha256(os.fsencode(name)).hexdigest()[:12])


def _writing(lock):
    """Whether a writer holds the pair's lock ``lock``, without waiting for it."""
    try:
        fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError as error:
        return isinstance(error, BlockingIOError)
    finally:
        os.close(fd)


class _Slot:
    """A write's hidden files beside its places (the table's, then its companions'), in the
    first slot of the table's key that no living write holds."""

    def __init__(self, places):
        self.pair_lock, self.places = _pair_lock(places[0]), places
        for n in itertools.count():
            left = os.path.lexists(self._lock(n))  # by a killed writer, where no one holds it
            self.fd = _locked(self._lock(n))
            if self.fd is not None:
                break
        self.n, self.lock, self.temporaries = n, self._lock(n), self._files(n)
        self.left = list(self.temporaries)  # what may be there when the write ends
        try:
            if left:
                self.remove(self._files(n, kept=True) + self.temporaries)
            for later in itertools.count(n + 1):  # the free slots after it
                if not os.path.lexists(self._lock(later)):
                    break
                fd = _locked(self._lock(later), create=False)
                if fd is not None:
                    self.remove(self._files(later) + self._files(later, kept=True))
                    _release(fd, self._lock(later))
        except BaseException:
            self.close()
            raise

    def _lock(self, n):
        return f"{self.pair_lock}.{_MACHINE}.{n}"

    def _files(self, n, kept=False):
        """The slot's temporaries, or the links kept to the companions that they replace. A
        temporary's name ends in its place's own where the folder takes a name that long, else
        in its extension: libraries choose a format by it."""
        names = []
        for k, place in enumerate(self.places):
            folder, name = os.path.split(place)
            base = os.path.join(folder, os.path.basename(self._lock(n)) + f".{k}")
            if kept:
                names.append(base + "~")
            elif len(os.fsencode(os.path.basename(base) + "." + name)) <= _LONGEST_NAME:
                names.append(base + "." + name)
            else:
                extension = os.path.splitext(name)[1]
                names.append(base + (extension if len(extension) <= 16 else ""))
        return names

    @staticmethod
    def remove(files):
        for name in files:
            with contextlib.suppress(OSError):
                os.unlink(name)

    def take_places(self, modes):
        """The companions, then the table, take their places; where the table cannot, the
        companions go back."""
        for temporary, mode in zip(self.temporaries, modes):
            if mode is not None:
                os.chmod(temporary, mode)
        if len(self.places) == 1:
            os.replace(self.temporaries[0], self.places[0])
            self.left = []
            return
        fd = _locked(self.pair_lock, wait=True)
        back = []
        try:
            for temporary, kept, place in zip(self.temporaries[1:],
                                              self._files(self.n, kept=True)[1:],
                                              self.places[1:]):
                try:
                    os.link(place, kept)
                    self.left.append(kept)
                    back.append((kept, place))
                except FileNotFoundError:
                    back.append((None, place))
                except OSError:
                    pass  # not kept: a table that cannot follow is then refused by its readers
                os.replace(temporary, place)
            os.replace(self.temporaries[0], self.places[0])
            self.left = self.left[len(self.temporaries):]
        except BaseException:
            if os.path.lexists(self.temporaries[0]):
                for kept, place in back:
                    with contextlib.suppress(OSError):
                        os.replace(kept, place) if kept else os.unlink(place)
            raise
        finally:
            _release(fd, self.pair_lock)

    def close(self):
        self.remove(self.left)
        _release(self.fd, self.lock)


def _places(targets):
    """The file that each target names (links followed) and its permissions (None where it does
    not exist yet); raises for a target that is refused."""
    places, modes = [], []
    for target in targets:
        folder = os.path.dirname(target)
        if folder and not os.path.isdir(folder):
            raise FileNotFoundError(f"Cannot save file into a non-existent directory: '{folder}'")
        places.append(os.path.realpath(target))
        try:
            mode = os.stat(places[-1]).st_mode
        except FileNotFoundError:
            modes.append(None)
            continue
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
        if (reason := refusal(mode)) is not None:
            raise OSError(f"{target}: {reason}")
        try:
            os.close(os.open(places[-1], os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC))
        except OSError as error:
            raise _named(error, target) from None
        modes.append(stat.S_IMODE(mode))
    return places, modes


@contextlib.contextmanager
def write_beside(path, *companions):
    """Names to write ``path`` and its companions (files that describe it) under, in the block;
    when it ends normally they take the places of their targets. The rules are in the module's
    documentation."""
    targets = [os.fspath(path), *map(os.fspath, companions)]
    with _Interrupts() as interrupts:
        places, modes = _places(targets)
        try:
            slot = _Slot(places)
        except OSError as error:
            if error.errno not in _NOTHING_MADE:
                raise _named(error, targets[0]) from None
            for target, mode in zip(targets, modes):
                if mode is None:
                    raise _named(error, target) from None
            interrupts.through = True
            try:
                yield list(targets)
            finally:
                interrupts.through = False
            return
        try:
            interrupts.through = True
            try:
                yield list(slot.temporaries)
            finally:
                interrupts.through = False
            slot.take_places(modes)
        except OSError as error:
            if error.filename not in slot.temporaries:
                raise
            target = targets[slot.temporaries.index(error.filename)]
            raise _named(error, target).with_traceback(error.__traceback__) from None
        finally:
            slot.close()


def _encoded(meta):
    return json.dumps(meta, ensure_ascii=False, indent=1).encode("utf-8")


def _file(status):
    """Which file a status names, and when it was last written."""
    return [status.st_dev, status.st_ino, status.st_mtime_ns]


def _named_table(name):
    """What a sidecar says of its table: its size, the CRC-32 of its bytes and which file it is
    (a rename keeps it)."""
    crc, size = 0, 0
    with open(name, "rb") as handle:
        while chunk := handle.read(_CHUNK):
            crc, size = zlib.crc32(chunk, crc), size + len(chunk)
        return {"size": size, "crc32": crc, "file": _file(os.fstat(handle.fileno()))}


def write_pair(path, sidecar, write, meta):
    """``write(name)`` writes the table ``path``; its sidecar is ``meta`` (a JSON object) with
    the table named in it. The rules are in the module's documentation."""
    # A text that cannot be encoded fails before anything is written (JSON's fast encoder).
    json.dumps(meta, ensure_ascii=False).encode("utf-8")
    with write_beside(path, sidecar) as (table, companion):
        write(table)
        content = _encoded({**meta, "table": _named_table(table)})
        with open(companion, "wb") as handle:
            handle.write(content)


class _Summed:
    """A binary reader of a table that sums up what it gives (CRC-32 and size)."""
    mode = "rb"

    def __init__(self, raw):
        self._raw, self.crc, self.size = raw, 0, 0

    def read(self, n=-1):
        data = self._raw.read(n)
        self.crc, self.size = zlib.crc32(data, self.crc), self.size + len(data)
        return data

    def names(self, named):
        while self.read(_CHUNK):  # what the parser left
            pass
        return [self.size, self.crc] == [named.get("size"), named.get("crc32")]


def _parsed(raw, named, parse):
    """(whether the table ``raw`` is the one ``named``, ``parse(raw)``). The file written, as
    it was written (a rename keeps it), is parsed as it is; any other (a copy) is summed up as
    it is parsed."""
    written = [named.get("file"), named.get("size")]
    status = os.fstat(raw.fileno())
    if [_file(status), status.st_size] == written:
        result = parse(raw)
        status = os.fstat(raw.fileno())  # not written over in place meanwhile
        return [_file(status), status.st_size] == written, result
    summed = _Summed(raw)
    result = parse(summed)
    return summed.names(named), result


def _state(*paths):
    """What the readers look at to see a file change: which file each path names, its size and
    when it was written."""
    found = []
    for path in paths:
        try:
            s = os.stat(path)
            found.append((s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns))
        except OSError:
            found.append(None)
    return found


def _meta(sidecar):
    try:
        handle = open_regular(sidecar)
    except FileNotFoundError:
        return None
    with handle:
        return json.loads(handle.read().decode("utf-8"))


def read_pair(path, sidecar, parse):
    """``parse(meta, table)`` of the table ``path`` and its sidecar as one write wrote them:
    ``meta`` is the sidecar's JSON object (None where there is none), ``table`` a binary reader
    of the table. The rules are in the module's documentation."""
    for _ in range(_ATTEMPTS):
        state = _state(path, sidecar)
        meta = _meta(sidecar)
        with open_regular(path) as raw:
            named = meta.get("table") if isinstance(meta, dict) else None
            if not isinstance(named, dict) or "crc32" not in named:
                return parse(meta, raw)
            whole, result = _parsed(raw, named, lambda table: parse(meta, table))
            if whole:
                return result
        lock, since = _pair_lock(os.path.realpath(path)), time.monotonic()
        while _state(path, sidecar) == state:
            waited = time.monotonic() - since
            if waited > _PATIENCE or (waited > _SETTLE and not _writing(lock)):
                break
            time.sleep(_LOOK)
        else:
            continue
        break
    raise ValueError(
        f"{path}: not the table that its sidecar {sidecar} was written with (a save cut short, "
        "or the table changed since): save the table again, or remove the sidecar to read the "
        "table without it")
