"""Files written beside their place and put there only when whole; a file read with its companion.

Every table the package writes goes through ``write_beside``, the CSV tables with their sidecar
as its companion (a file that describes the table and must never describe another one).

Writing
    - A target that exists and that the caller may not write (a read-only table or sidecar, for
      a user without root rights) is refused before anything is written, as a direct write
      refuses it: the same error, naming the target. A file that is replaced keeps its
      permissions; a link stays a link, the file it names is the one replaced.
    - The files are written into a hidden folder ".~<pid>.<n>.<machine>" beside their places
      (n counts the writes of one process under way in a folder at once; the machine is the
      running system's boot id, shortened), under their own names (a library that goes by the extension writes the same format, and every name
      that the folder takes is taken there too). When they are whole, the companions take their
      places, then the file, and the hidden folder goes. A write that fails or is interrupted
      removes the hidden folder and keeps the old files as they were.
    - Where nothing can be made beside the file (a folder without write rights), the files are
      written in place, as a direct write writes them; a file that does not exist there yet is
      refused with the folder's error, naming the file.
    - Errors name the targets, never a file of the hidden folder.

A file and its companions
    The companions and the file take their places under an exclusive lock of their folder (an
    advisory lock of the folder itself, so no lock file is left behind), and ``read_pair`` opens
    the companion and the file under the same lock shared: a reader gets one writer's pair,
    waiting for a writer's renames if it comes in between, and two writers leave one writer's
    pair. The old companion's bytes are kept while the file takes its place, and put back where
    it cannot: a failed write never leaves the old file beside the new companion, nor without
    its own. A write in place holds the lock for the whole write.
    Where the folder cannot be locked (a network file system that refuses a lock on a folder,
    a folder that the caller may not list), files are written and read without the lock: each
    file is still whole and a failed write still leaves the old pair, but a reader that comes
    between a writer's two renames, or a second writer whose renames fall between them, may
    pair one write's file with another's companion.

Leftovers
    A writer holds a lock on its hidden folder as long as it lives. Every write removes, from
    the folders it writes in, this machine's hidden folders that no one holds: those of writers
    killed mid-write, whatever process namespace they ran in. Those of other machines, and of
    this one before its last start, are left alone: a network file system may keep its locks
    on each machine, so that a lock taken on one is not seen on another. Where the file system
    cannot lock a folder, no hidden folder is ever taken for a leftover.
"""
import contextlib
import errno
import fcntl
import itertools
import os
import re
import stat

# A folder in which nothing can be made gives one of these: its files are written in place.
_NOTHING_MADE = (errno.EACCES, errno.EPERM, errno.EROFS)
_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _this_machine():
    """The running system's boot id, shortened: the same in every process namespace of this
    machine, another on every other machine and after every start. None where it is unknown."""
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as handle:
            return handle.read().strip().replace("-", "")[:12] or None
    except OSError:
        return None


_MACHINE = _this_machine()
_LEFTOVER = re.compile(r"\.~\d+\.\d+\." + re.escape(_MACHINE)) if _MACHINE else None


def _named(error, name):
    """`error` as it reads when it names `name` (OSError gives the subclass of its errno)."""
    return OSError(error.errno, error.strerror, name)


def _still_at(fd, path):
    """Whether `path` still names the file or folder that `fd` holds."""
    try:
        here = os.lstat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (held.st_dev, held.st_ino) == (here.st_dev, here.st_ino)


@contextlib.contextmanager
def _folder_locked(folder, how):
    """The folder locked (``fcntl.LOCK_EX`` or ``LOCK_SH``) for the block, or not locked where
    it cannot be opened or its file system does not lock folders."""
    try:
        fd = os.open(folder or ".", _FOLDER_FLAGS)
    except OSError:
        fd = None
    try:
        if fd is not None:
            with contextlib.suppress(OSError):
                fcntl.flock(fd, how)
        yield
    finally:
        if fd is not None:
            os.close(fd)  # and with it the lock


def _remove_leftovers(folder):
    """Removes this machine's hidden folders in `folder` that no writer holds."""
    if _LEFTOVER is None:
        return
    try:
        # A folder's link count is 2 where its file system counts its subfolders and it has
        # none: then there is nothing to look for (a folder of many tables is not listed at
        # every write). Other counts, such as the 1 of file systems that do not count, list it.
        if os.stat(folder).st_nlink == 2:
            return
        names = [n for n in os.listdir(folder) if n.startswith(".~") and _LEFTOVER.fullmatch(n)]
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        try:
            fd = os.open(path, _FOLDER_FLAGS | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # refused while its writer lives
            if _still_at(fd, path):
                for inner in os.listdir(fd):
                    os.unlink(inner, dir_fd=fd)
                os.rmdir(path)
        except OSError:
            pass
        finally:
            os.close(fd)


def _hidden_folder(folder):
    """A new hidden folder in `folder` and a descriptor that holds it locked: (path, fd). The
    name is the same for every write of one process while no other write of it is under way
    in the folder, so that the libraries' caches of path texts do not grow with the writes."""
    for attempt in itertools.count():
        path = os.path.join(folder, f".~{os.getpid()}.{attempt}.{_MACHINE or 0}")
        try:
            os.mkdir(path)
        except FileExistsError:
            continue
        try:
            fd = os.open(path, _FOLDER_FLAGS)
        except FileNotFoundError:
            continue  # a later write took it for a leftover at once
        with contextlib.suppress(OSError):  # not locked: never taken for a leftover either
            fcntl.flock(fd, fcntl.LOCK_EX)
        if _still_at(fd, path):
            return path, fd
        os.close(fd)  # a later write took it for a leftover between its making and the lock


def _refuse_unwritable(target, place):
    """The mode of `place` (None where it does not exist); raises as a direct write of the
    target would where the caller may not write it."""
    try:
        mode = os.stat(place).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISREG(mode):
        try:
            os.close(os.open(place, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC))
        except OSError as error:
            raise _named(error, target) from None
    return stat.S_IMODE(mode)


def _bytes_of(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def _put_back(path, content):
    if content is None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
    else:
        with open(path, "wb") as handle:
            handle.write(content)


def _take_places(temporaries, places, modes):
    """The companions, then the file, take their places; a companion whose file cannot take its
    place gets its old bytes back."""
    for temporary, mode in zip(temporaries, modes):
        if mode is not None:
            os.chmod(temporary, mode)
    kept = []
    try:
        for temporary, place in zip(temporaries[1:], places[1:]):
            kept.append((place, _bytes_of(place)))
            os.replace(temporary, place)
        os.replace(temporaries[0], places[0])
    except BaseException:
        for place, content in reversed(kept):
            _put_back(place, content)
        raise


def _names_targets(error, names):
    """`error` naming the target where it names one of the hidden folder's files."""
    if isinstance(error, OSError) and error.filename in names:
        return _named(error, names[error.filename]).with_traceback(error.__traceback__)
    return None


@contextlib.contextmanager
def write_beside(path, *companions):
    """Files for ``path`` and its companions (files that describe it, such as the CSV sidecar),
    to be written in the block. When the block ends normally they take the places of their
    targets; on every other way out (an error, an interrupt) the targets stay as they were.
    Yields the names to write, in the order of the targets. The rules are in the module's
    documentation."""
    targets = [os.fspath(path), *(os.fspath(c) for c in companions)]
    for target in targets:
        folder = os.path.dirname(target)
        if folder and not os.path.isdir(folder):
            raise FileNotFoundError(f"Cannot save file into a non-existent directory: '{folder}'")
        if os.path.isdir(target):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    places = [os.path.realpath(target) for target in targets]
    modes = [_refuse_unwritable(t, p) for t, p in zip(targets, places)]
    # Readers lock the folder that they name, which is the writer's folder as given.
    pair_lock = (_folder_locked(os.path.dirname(targets[0]), fcntl.LOCK_EX) if companions
                 else contextlib.nullcontext())
    hidden = {}  # folder -> (hidden folder, its descriptor)
    try:
        nothing_made = None
        try:
            for place in places:
                folder = os.path.dirname(place)
                if folder not in hidden:
                    _remove_leftovers(folder)
                    hidden[folder] = _hidden_folder(folder)
        except OSError as error:
            if error.errno not in _NOTHING_MADE:
                raise _named(error, targets[0]) from None
            nothing_made = error
        if nothing_made is not None:
            for target, mode in zip(targets, modes):
                if mode is None:
                    raise _named(nothing_made, target)
            with pair_lock:
                yield list(targets)
            return
        temporaries = [os.path.join(hidden[os.path.dirname(p)][0], os.path.basename(p))
                       for p in places]
        names = dict(zip(temporaries, targets))
        try:
            yield list(temporaries)
            with pair_lock:
                _take_places(temporaries, places, modes)
        except BaseException as error:
            renamed = _names_targets(error, names)
            if renamed is None:
                raise
            raise renamed from None
    finally:
        for folder, fd in hidden.values():
            with contextlib.suppress(OSError):
                for inner in os.listdir(fd):
                    os.unlink(inner, dir_fd=fd)
                os.rmdir(folder)
            os.close(fd)


def read_pair(path, companion):
    """The companion's bytes (None where there is none) and the file opened for reading in
    binary, both of one writer's write."""
    with _folder_locked(os.path.dirname(os.fspath(path)), fcntl.LOCK_SH):
        content = _bytes_of(companion)
        return content, open(path, "rb")
