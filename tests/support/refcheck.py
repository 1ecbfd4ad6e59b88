"""Repeated calls of one function, checking that reference counts and traced memory stay steady.

A reference leaked or released once per call moves a count by the number of calls; an object
kept alive once per call makes traced memory grow with them. Both are measured after a few
warm-up rounds, so that caches which fill on first use do not count.

Counts are exact. Memory is not: free lists, caches that fill over several calls and a
collector's timing all move it, by amounts that depend on what ran before in the process. So
memory is read only after a full collection (which also empties the free lists), at the ends
of a few blocks of rounds, and a leak is what every block shows: the least growth of any block,
per round, times the rounds. A cache that fills, or a free list, grows in one block and then
stops; an object kept per call grows in all of them.
"""
import contextlib
import functools
import gc
import logging
import sys
import tracemalloc
import warnings
from dataclasses import dataclass, field

WARMUP = 2
# A count may move once or twice for reasons outside the calls (a cache slot filled once);
# a leak moves it in every round, and every row runs many more rounds than this.
SLACK = 2


@dataclass
class Call:
    """One way of calling a function: its arguments and the error it must end in (if any).

    `result_refs`: the reference count a new result has on return (the caller's variable
    and the count's own argument); a result the callee also keeps elsewhere (a module placed
    in sys.modules) declares its other holders here.
    `none_leak`: a library operation the call goes through that itself adds references to
    None on every call; while it does, None's count is not compared for this call.
    """

    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    raises: type = None
    result_refs: int = 2
    none_leak: object = None

    def describe(self, name):
        shown = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        text = ", ".join(shown)
        if len(text) > 120:
            text = text[:117] + "..."
        return f"{name}({text})"


def call(*args, **kwargs):
    return Call(args, kwargs)


def fails(error, *args, **kwargs):
    return Call(args, kwargs, raises=error)


class Sink:
    """Standard output that keeps nothing (a capture buffer would grow with every call)."""

    encoding = "utf-8"

    def write(self, text):
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False


class _DropRecords(logging.Handler):
    """Formats every record, as a real handler would, and keeps none."""

    def emit(self, record):
        self.format(record)


@contextlib.contextmanager
def quiet(stdout):
    """Logging at every level into a handler that keeps nothing, standard output into
    `stdout`, warnings ignored: nothing outside the function grows with the calls."""
    root = logging.getLogger()
    saved = root.handlers[:], root.level
    root.handlers[:] = [_DropRecords()]
    root.setLevel(logging.DEBUG)
    saved_stdout = sys.stdout
    sys.stdout = stdout
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        sys.stdout = saved_stdout
        root.handlers[:], level = saved
        root.setLevel(level)


@contextlib.contextmanager
def _collector_paused():
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


@contextlib.contextmanager
def _older_objects_set_aside():
    """Everything alive now is left out of later collections, which then look only at what
    the calls made: a full collection of a process with pandas and matplotlib loaded would
    take longer than most rows."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def _settle():
    # The collector runs only here while calls are measured. A full collection frees every
    # cycle the calls left, in whatever generation, and empties the interpreter's free
    # lists, whose blocks tracemalloc counts as allocated while they wait for reuse.
    gc.collect()
    # Attribute names that are not interned land in fresh slots of the type-attribute cache,
    # each releasing the None it held and holding the new name: clearing the cache makes
    # None's count and the traced memory comparable.
    sys._clear_type_cache()


def _counts(objects):
    _settle()
    # Floats: a list of small ints would itself hold references to cached ints.
    return [float(sys.getrefcount(o)) for o in objects]


def _call(fn, c):
    return fn(*c.args, **c.kwargs)  # the one line whose allocations are the function's own


_CALL_LINE = _call.__code__.co_firstlineno + 1


def _invoke(fn, c):
    if c.raises is None:
        return _call(fn, c)
    try:
        _call(fn, c)
    except c.raises:
        return None
    raise AssertionError(f"{c.describe(fn.__name__)} did not raise {c.raises.__name__}")


@functools.lru_cache(maxsize=None)
def leaks_none(operation):
    """Whether a library operation adds references to None each time it runs."""
    with quiet(Sink()), _collector_paused():
        operation()
        before = _counts([None])[0]
        for _ in range(20):
            operation()
        return _counts([None])[0] - before >= 20


def _name(obj):
    if obj is None or obj is True or obj is False:
        return repr(obj)
    if isinstance(obj, type):
        return obj.__name__
    text = repr(obj)
    return text if len(text) <= 60 else text[:57] + "..."


def _shared_int(value):
    # The interpreter's cached small ints are used everywhere (and by other threads, such
    # as a pool's workers winding down): their counts say nothing about the calls.
    return type(value) is int and -5 <= value <= 256


def _tracked(fn, calls, with_none):
    objects = {id(o): o for o in (None, True, False, fn) if with_none or o is not None}
    for c in calls:
        for value in (*c.args, *c.kwargs.values()):
            # None given as an argument is None itself: watched above, or not at all.
            if not _shared_int(value) and value is not None:
                objects.setdefault(id(value), value)
        if c.raises is not None:
            objects.setdefault(id(c.raises), c.raises)
    return list(objects.values())


def _rounds(fn, calls, runs, after_each, keep, seen, unsteady):
    """`runs` rounds of every call; a result's reference count is recorded in `seen` the
    first time and compared with it afterwards."""
    for _ in range(runs):
        for i, c in enumerate(calls):
            r = _invoke(fn, c)
            # None, True and False are shared by everyone: their counts are watched as such.
            if r is not None and r is not True and r is not False:
                n = float(sys.getrefcount(r))
                if seen[i] < 0:
                    seen[i] = n
                elif n != seen[i] or (keep[i] is not None and r is not keep[i]):
                    unsteady[i] += 1
            r = None
            after_each()


def _warm_up(fn, calls, after_each, keep):
    """The warm-up rounds. A result that is the same object in the last two of them is
    shared (a constant, a table entry, an argument) and goes into `keep`, so that every
    round checks it is still the one returned; any other result is new."""
    last = [None] * len(calls)
    for n in range(WARMUP):
        for i, c in enumerate(calls):
            r = _invoke(fn, c)
            after_each()
            if n == WARMUP - 2:
                last[i] = r
            elif n == WARMUP - 1 and r is not None and r is last[i]:
                keep[i] = r
            r = None


BLOCKS = 3


def _memory():
    """(traced bytes in all, traced bytes whose innermost Python frame is the call in _call:
    what the function allocated itself, such as its results, its errors and the objects it
    made by calling a type, rather than what library code it called allocated)."""
    _settle()
    total = tracemalloc.get_traced_memory()[0]
    snapshot = tracemalloc.take_snapshot()
    own = sum(s.size for s in snapshot.filter_traces(
        [tracemalloc.Filter(True, __file__, _CALL_LINE)]).statistics("filename"))
    return total, own


def _blocks(rounds):
    """The measured rounds cut into at most BLOCKS runs of nearly equal length."""
    n = min(BLOCKS, rounds)
    return [rounds // n + (i < rounds % n) for i in range(n)]


def _steady_growth(samples, blocks, rounds):
    """The growth every block shows, per round, over all the rounds (in bytes)."""
    rates = [(b - a) / n for a, b, n in zip(samples, samples[1:], blocks)]
    return max(0, round(min(rates) * rounds))


def check_steady(fn, calls, runs, memory_limit, own_memory_limit, stdout=None, name=None,
                 after_each=None):
    """Calls `fn` with each of `calls`, `runs` rounds after the warm-up; returns the problems
    found as texts (an empty list when everything stayed steady).

    Checked: the reference counts of None, True, False, the function, every argument and
    every expected error type end where they began (within SLACK); each call's result has
    the same count every round, and a new result arrives with `Call.result_refs`; over the
    second half of the rounds the traced memory grew steadily (in every block) by at most
    `memory_limit` bytes, of which at most `own_memory_limit` were allocated by the
    function itself. `after_each`
    runs after every call (closing what the call left open).
    """
    assert runs > 2 * SLACK, "too few rounds for a leak to show beyond the slack"
    name = name or fn.__name__
    churns = [c.none_leak is not None and leaks_none(c.none_leak) for c in calls]
    plain = [c for c, churn in zip(calls, churns) if not churn]
    churning = [c for c, churn in zip(calls, churns) if churn]
    problems = []
    for group, with_none in ((plain, True), (churning, False)):
        if group:
            problems += _check_group(fn, group, runs, memory_limit, own_memory_limit,
                                     stdout if stdout is not None else Sink(), name,
                                     after_each or (lambda: None), with_none)
    return problems


def _check_group(fn, calls, runs, memory_limit, own_memory_limit, stdout, name, after_each,
                 with_none):
    tracked = _tracked(fn, calls, with_none)
    keep = [None] * len(calls)
    seen = [-1.0] * len(calls)  # no count yet (floats, for the reason given in _counts)
    unsteady = [0] * len(calls)
    # pandas keeps weak references to the views taken of an argument until it prunes them,
    # and library caches fill over several calls: memory is measured over the second half of
    # the rounds only, once those have filled.
    rounds = runs - runs // 2
    blocks = _blocks(rounds)
    samples = []
    with quiet(stdout), _collector_paused():
        _warm_up(fn, calls, after_each, keep)
        with _older_objects_set_aside():
            before = _counts(tracked)
            tracemalloc.start()
            try:
                _rounds(fn, calls, runs // 2, after_each, keep, seen, unsteady)
                samples.append(_memory())
                for n in blocks:
                    _rounds(fn, calls, n, after_each, keep, seen, unsteady)
                    samples.append(_memory())
            finally:
                tracemalloc.stop()
            after = _counts(tracked)
    problems = []
    for c, k, n in zip(calls, keep, seen):
        if k is None and n >= 0 and n != c.result_refs:
            problems.append(f"{c.describe(name)}: a new result arrives with {n:.0f} references, "
                            f"not {c.result_refs}")
    for obj, b, a in zip(tracked, before, after):
        if abs(a - b) > SLACK:
            problems.append(f"{name}: references to {_name(obj)} moved by {a - b:+.0f} over "
                            f"{runs} rounds")
    for c, n in zip(calls, unsteady):
        if n:
            problems.append(f"{c.describe(name)}: result reference count unsteady in {n} of "
                            f"{runs} rounds")
    total = _steady_growth([t for t, _ in samples], blocks, rounds)
    own = _steady_growth([o for _, o in samples], blocks, rounds)
    if own > own_memory_limit:
        problems.append(f"{name}: memory allocated by the function itself grew by {own} bytes "
                        f"over {rounds} rounds in every block (limit {own_memory_limit})")
    if total > memory_limit:
        problems.append(f"{name}: traced memory grew by {total} bytes over {rounds} rounds "
                        f"in every block (limit {memory_limit})")
    return problems
