"""Paths that must name a regular file: what every reader and the table writer refuse.

A character device (a link to /dev/zero) would be read until memory runs out, the opening of a
FIFO waits for a writer and its bytes are gone once read, and a folder or a socket holds no file.
The readers refuse them by name, "<path>: a FIFO, not a regular file", links followed; the table
writer refuses such a place with the same words (``zeb.py._beside``), never replacing it.

A reader tests the kind on the descriptor it then reads (``open_regular``), opened without
waiting (a FIFO's open does not wait for a writer), so that nothing changes between the test
and the read.
"""
import errno
import os
import stat

_OTHER_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"),
                (stat.S_ISSOCK, "a socket"))


def refusal(mode):
    """"<what it is>, not a regular file" for a file mode that is not a regular file's, else
    None."""
    if stat.S_ISREG(mode):
        return None
    kind = next((name for test, name in _OTHER_KINDS if test(mode)), "a file of another kind")
    return f"{kind}, not a regular file"


def descriptor(path):
    """(descriptor, None) for a regular file opened for reading; (None, ``refusal``) for any
    other kind, which is not kept open. The open's own errors are raised."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        # A socket cannot be opened (ENXIO): it is named from its mode.
        if error.errno != errno.ENXIO or (reason := refusal(os.stat(path).st_mode)) is None:
            raise
        return None, reason
    try:
        reason = refusal(os.fstat(fd).st_mode)
        if reason is None:
            os.set_blocking(fd, True)
            return fd, None
    except BaseException:
        os.close(fd)
        raise
    os.close(fd)
    return None, reason


def open_regular(path):
    """The regular file ``path`` opened for reading in binary; OSError "<path>: <refusal>" for
    a path of any other kind."""
    fd, reason = descriptor(path)
    if reason is not None:
        raise OSError(f"{os.fsdecode(path)}: {reason}")
    return open(fd, "rb")


def not_a_regular_file(path, pipes=False):
    """``refusal`` for what ``path`` names, tested on its descriptor; None for a regular file,
    for a path that cannot be opened (its reader then says why) and, where ``pipes``, for a FIFO,
    which is not opened: the observation loader reads a table fed through one, whose writer an
    open and close here would leave without a reader."""
    try:
        if pipes and stat.S_ISFIFO(os.stat(path).st_mode):
            return None
        fd, reason = descriptor(path)
    except (OSError, TypeError, ValueError):
        return None
    if fd is not None:
        os.close(fd)
    return reason
