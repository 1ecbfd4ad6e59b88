"""Writes that fail part way, for the tests of the table writers (zeb.py.io, zeb.py.matched,
and the tables that the other modules write)."""
import os
from pathlib import Path

# A name that cannot be encoded (bytes decoded with "surrogateescape"): a CSV writer fails on it
# after writing every line before it.
UNWRITABLE = b"Station \xff".decode("utf-8", "surrogateescape")

# A good table from an earlier run, at the place a writer is about to write.
OLD_TABLE = b"station_id,time,PM2.5\nA,2024-01-01,1.0\n"


def written_name(path):
    """The name of the file a writer method writes: its path, or the name of the handle it is
    given."""
    return os.fspath(getattr(path, "name", path))


def write_then_interrupt(monkeypatch, owner, name, target=None):
    """The writer method `name` of `owner` writes its whole file, then the user interrupts.
    With `target`, only the write of a file whose name ends in `target` is interrupted (a file
    written beside its place has a name that ends in the place's own)."""
    real = getattr(owner, name)

    def writer(self, path, *args, **kwargs):
        real(self, path, *args, **kwargs)
        if target is None or written_name(path).endswith(target):
            raise KeyboardInterrupt

    monkeypatch.setattr(owner, name, writer)


def files_under(folder):
    """Every file under `folder`, hidden ones too, by its path relative to it: its bytes."""
    folder = Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in folder.rglob("*") if p.is_file()}
