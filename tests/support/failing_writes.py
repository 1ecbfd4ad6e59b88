"""Writes that fail part way, for the tests of the table writers (zeb.py.io, zeb.py.matched)."""

# A name that cannot be encoded (bytes decoded with "surrogateescape"): a CSV writer fails on it
# after writing every line before it.
UNWRITABLE = b"Station \xff".decode("utf-8", "surrogateescape")


def write_then_interrupt(monkeypatch, owner, name):
    """The writer method `name` of `owner` writes its whole file, then the user interrupts."""
    real = getattr(owner, name)

    def writer(self, path, *args, **kwargs):
        real(self, path, *args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(owner, name, writer)
