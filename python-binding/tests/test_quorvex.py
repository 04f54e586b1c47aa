import gc
import inspect
import math
import os
import random
import struct
import sys
import time
import weakref

import pytest

try:
    import _testcapi
except ImportError:
    _testcapi = None

import tarq_py
from tarq_py import Node, Quorvex

from callbacks import CallsBack


# ---- The class ---------------------------------------------------------------------


def test_class_identity_and_flags(make_node):
    assert repr(Quorvex) == "<class 'builtins.Quorvex'>"
    assert Quorvex.__bases__ == (object,)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (Quorvex,), {})
    engine = Quorvex({"f": make_node([1.0])}, 1)
    with pytest.raises(AttributeError):
        engine.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(engine)
    assert not gc.is_tracked(engine)


@pytest.mark.parametrize(
    "member, signature, doc",
    [
        (Quorvex, "(factor_nodes, n_threads)", ""),
        (Quorvex.update_factor_list, "($self, current_lookback, data_chunk_size)", None),
        (Quorvex.compute, "($self)", "根据当前需要计算的因子列表, 执行计算, 返回因子值"),
        (Quorvex.get_factor_lookback_count, "($self)", "返回所有因子的回看长度信息"),
        (Quorvex.get_factor_list, "($self)", "返回当前需要计算的因子列表"),
    ],
)
def test_signatures_and_docstrings(member, signature, doc):
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc
    inspect.signature(member)  # parses


def test_methods_in_publication_order():
    assert [name for name in vars(Quorvex) if not name.startswith("__")] == [
        "update_factor_list",
        "compute",
        "get_factor_lookback_count",
        "get_factor_list",
        "_restore",
        "_cache",
        "restore",
        "cache",
    ]


class Index:
    """An integer by __index__ alone."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    def __init__(self, error_type, message):
        self.error_type = error_type
        self.message = message

    def __index__(self):
        raise self.error_type(self.message)


# ---- Construction ------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], 1), TypeError, "argument 'factor_nodes': 'list' object cannot be converted to 'dict'"),
        (({1: None}, 1), TypeError, "argument 'factor_nodes': 'int' object cannot be converted to 'str'"),
        (({"f": 1.0}, 1), TypeError, "argument 'factor_nodes': 'float' object cannot be converted to 'Node'"),
        (({}, -1), OverflowError, None),
        (({}, 1.0), TypeError, "argument 'n_threads': "),
        (({},), TypeError, "Quorvex.__new__() missing 1 required positional argument: 'n_threads'"),
        # factor_nodes is converted before n_threads.
        (([], -1), TypeError, "argument 'factor_nodes': 'list' object cannot be converted to 'dict'"),
    ],
)
def test_construction_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        Quorvex(*args)
    if message is not None:
        assert str(info.value).startswith(message)


def test_empty_factor_set_is_refused():
    with pytest.raises(RuntimeError, match="missing value"):
        Quorvex({}, 1)


@pytest.mark.parametrize("n_threads", [0, 1, 3, 2**64 - 1, True, Index(2)])
def test_any_worker_count_computes(make_node, n_threads):
    x = make_node([1.0, 2.0])
    engine = Quorvex(factor_nodes={"f": x * 3.0}, n_threads=n_threads)
    assert engine.compute() == {"f": [3.0, 6.0]}


def _threads():
    return len(os.listdir("/proc/self/task"))


def _settled_threads():
    """The thread count once it has not changed for 50 ms: workers of engines dropped
    earlier leave in their own time."""
    last, stable = _threads(), 0
    for _ in range(2000):
        if stable == 10:
            break
        time.sleep(0.005)
        now = _threads()
        stable = stable + 1 if now == last else 0
        last = now
    return last


def _threads_once_down_to(target):
    for _ in range(2000):
        if _threads() <= target:
            break
        time.sleep(0.005)
    return _threads()


@pytest.mark.parametrize(
    "n_threads, workers",
    [(1, 1), (3, 3), (8, 8), (0, min(len(os.sched_getaffinity(0)), 256)), (257, 256), (2**64 - 1, 256)],
)
def test_the_pool_has_n_threads_workers_who_leave_with_the_engine(make_node, n_threads, workers):
    x = make_node([1.0, -2.0])
    before = _settled_threads()
    engine = Quorvex({"f": x * 3.0}, n_threads)
    assert _threads() == before + workers
    engine.update_factor_list(0, 0)
    assert engine.compute() == {"f": [3.0, -6.0]}
    del engine
    assert _threads_once_down_to(before) == before


def test_later_changes_to_the_dict_do_not_reach_the_engine(make_node):
    x = make_node([1.0])
    factors = {"f": x + 1.0}
    engine = Quorvex(factors, 1)
    factors["g"] = x
    del factors["f"]
    assert engine.compute() == {"f": [2.0]}


# ---- Selection ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "current_lookback, chunk, selected",
    [(5, 5, True), (6, 5, False), (0, 0, True), (-3, -3, True), (-2, -3, False), (-(2**63), 0, True),
     (2**63 - 1, 0, False), (True, False, False), (Index(-1), Index(-1), True)],
)
def test_selection_by_lookback_plus_chunk(make_node, current_lookback, chunk, selected):
    # Element-wise factors need no history: look-back 0.
    x = make_node([1.0])
    engine = Quorvex({"f": x + 1.0}, 1)
    assert engine.get_factor_lookback_count() == {"f": 0}
    engine.update_factor_list(current_lookback, chunk)
    assert engine.get_factor_list() == (["f"] if selected else [])


def test_selection_arguments_are_converted_before_anything_changes(make_node):
    engine = Quorvex({"f": make_node([1.0])}, 1)
    engine.update_factor_list(0, 0)
    with pytest.raises(OverflowError):
        engine.update_factor_list(2**63, 0)
    with pytest.raises(TypeError, match="^argument 'data_chunk_size': "):
        engine.update_factor_list(0, "1")
    assert engine.get_factor_list() == ["f"]


@pytest.mark.parametrize(
    "parameter, value, error, message",
    [
        ("n_threads", 2**64, OverflowError, None),
        ("n_threads", Index(-1), OverflowError, None),
        ("n_threads", IndexRaises(ValueError, "no index"), ValueError, "no index"),
        ("n_threads", IndexRaises(TypeError, "no index"), TypeError, "argument 'n_threads': no index"),
        ("current_lookback", -(2**63) - 1, OverflowError, None),
        ("current_lookback", 1.0, TypeError,
         "argument 'current_lookback': 'float' object cannot be interpreted as an integer"),
        ("current_lookback", IndexRaises(ValueError, "no index"), ValueError, "no index"),
        ("data_chunk_size", IndexRaises(TypeError, "no index"), TypeError, "argument 'data_chunk_size': no index"),
    ],
)
def test_integer_argument_errors(make_node, parameter, value, error, message):
    node = make_node([1.0])
    engine = Quorvex({"f": node}, 1)
    engine.update_factor_list(0, 0)
    calls = {
        "n_threads": lambda: Quorvex({"f": node}, n_threads=value),
        "current_lookback": lambda: engine.update_factor_list(current_lookback=value, data_chunk_size=0),
        "data_chunk_size": lambda: engine.update_factor_list(0, data_chunk_size=value),
    }
    with pytest.raises(error) as caught:
        calls[parameter]()
    assert type(caught.value) is error
    if message is None:  # the interpreter's range error, without the argument's name
        assert not str(caught.value).startswith("argument")
    else:
        assert str(caught.value) == message
    assert engine.get_factor_list() == ["f"]


def test_failed_calls_leave_reference_counts_unchanged(make_node):
    node = make_node([1.0])
    factors = {"f": node}
    bad_factors = {"f": node, "g": 1.0}  # the first value is taken before the second fails
    engine = Quorvex(factors, 1)
    hostile = IndexRaises(ValueError, "no index")
    watched = (node, factors, bad_factors, engine, hostile)
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(3):
        with pytest.raises(TypeError):
            Quorvex(bad_factors, 1)
        with pytest.raises(ValueError):
            Quorvex(factors, hostile)
        with pytest.raises(TypeError):
            Quorvex(factors, 1, extra=node)
        with pytest.raises(ValueError):
            engine.update_factor_list(0, hostile)
    assert [sys.getrefcount(obj) for obj in watched] == before


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("update_factor_list", (0, 0), "Already borrowed"),
        ("compute", (), "Already borrowed"),
        ("get_factor_list", (), "Already mutably borrowed"),
        ("get_factor_lookback_count", (), "Already mutably borrowed"),
    ],
)
def test_update_factor_list_holds_the_exclusive_borrow_while_converting(make_node, method, args, message):
    engine = Quorvex({"f": make_node([1.0])}, 1)
    probe = CallsBack(lambda: getattr(engine, method)(*args))
    engine.update_factor_list(probe, 0)
    assert type(probe.outcome) is RuntimeError
    assert str(probe.outcome) == message
    assert engine.get_factor_list() == ["f"]  # the borrow is free again


def test_selected_data_factor_is_listed_and_reports_its_values(make_node):
    x = make_node([1.0, 2.0])
    engine = Quorvex({"data": x, "sum": x + x}, 2)
    engine.update_factor_list(0, 0)
    assert sorted(engine.get_factor_list()) == ["data", "sum"]
    assert engine.compute() == {"data": [1.0, 2.0], "sum": [2.0, 4.0]}


# ---- Ticks -------------------------------------------------------------------------


def test_every_factor_is_in_every_result_selected_or_not(make_node):
    x = make_node([1.0, 2.0])
    y = make_node([10.0, 20.0])
    engine = Quorvex({"a": x - y, "b": y / x, "same_a": x - y}, 4)
    engine.update_factor_list(1, 0)  # selects nothing
    assert engine.get_factor_list() == []
    for tick in range(3):
        x.set_value([1.0 + tick, 2.0 + tick])
        result = engine.compute()
        assert result == {
            "a": [1.0 + tick - 10.0, 2.0 + tick - 20.0],
            "b": [10.0 / (1.0 + tick), 20.0 / (2.0 + tick)],
            "same_a": [1.0 + tick - 10.0, 2.0 + tick - 20.0],
        }
        engine.update_factor_list(0, 0)  # then everything


def test_compute_clears_every_evaluated_mark(make_node):
    x = make_node([1.0])
    total = x + 1.0
    engine = Quorvex({"total": total}, 2)
    engine.update_factor_list(0, 0)
    assert engine.compute() == {"total": [2.0]}
    x.set_value([5.0])
    # A mark left set would return the previous tick's value here.
    assert total.eval() == [6.0]


def test_results_are_new_lists_and_nan_passes_through(make_node):
    x = make_node([1.0, float("nan")])
    engine = Quorvex({"f": 1.0 / x}, 2)
    first = engine.compute()
    first["f"].append(3.0)
    second = engine.compute()
    assert second["f"][0] == 1.0 and math.isnan(second["f"][1])
    assert len(second["f"]) == 2


def test_failure_during_compute_reaches_the_caller_and_poisons(make_node):
    three = make_node([1.0, 2.0, 3.0])
    two = make_node([1.0, 2.0])
    bad = three + two
    good = three * 2.0
    engine = Quorvex({"bad": bad, "good": good}, 4)
    engine.update_factor_list(0, 0)
    with pytest.raises(RuntimeError, match="^Two vectors are not equal in length!$"):
        engine.compute()
    with pytest.raises(RuntimeError, match="poisoned"):
        engine.compute()
    with pytest.raises(RuntimeError, match="poisoned"):
        bad.eval()
    assert three.eval() == [1.0, 2.0, 3.0]  # the inputs themselves are untouched


# ---- Fork --------------------------------------------------------------------------


def _wait_for_departing_threads():
    """Waits (up to ten seconds) until this process's thread count has held for 0.1 s:
    the workers of engines that earlier tests dropped leave in their own time, and a
    fork that copies one inside the allocator leaves the child with that lock taken for
    ever under an allocator that does not reset it (AddressSanitizer's)."""
    gc.collect()
    deadline = time.monotonic() + 10
    count = len(os.listdir("/proc/self/task"))
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = len(os.listdir("/proc/self/task"))
        if now == count:
            return
        count = now


# Forking a process whose engine has workers running is the very case under test; 3.12
# warns about it.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_children_compute_with_the_inherited_engine_and_a_new_one(make_node):
    _wait_for_departing_threads()
    xs = [make_node([1.5 * k - j for k in range(4)]) for j in range(8)]
    factors = {f"f{j}": xs[j] * 2.0 + xs[(j + 1) % 8] for j in range(8)}
    engine = Quorvex(factors, 8)
    engine.update_factor_list(0, 0)
    expected = engine.compute()
    hung = failed = 0
    for _ in range(200):
        engine.compute()  # the workers are still finishing this tick when the fork comes
        pid = os.fork()
        if pid == 0:
            ok = False
            try:
                fresh = Quorvex(factors, 4)
                fresh.update_factor_list(0, 0)
                ok = engine.compute() == expected and fresh.compute() == expected
            finally:
                os._exit(0 if ok else 1)
        deadline = time.monotonic() + 10
        while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                hung += 1
                os.kill(pid, 9)
                status = os.waitpid(pid, 0)
                break
            time.sleep(0.001)
        failed += os.waitstatus_to_exitcode(status[1]) != 0
    assert (hung, failed) == (0, 0)
    assert engine.compute() == expected


# ---- Lists built while the workers run ---------------------------------------------


def _series(instruments, ticks, seed):
    """A close and a volume row per tick, from a seeded random walk."""
    rng = random.Random(seed)
    close = [50.0 + 5.0 * rng.random() for _ in range(instruments)]
    volume = [1000.0 * (1.0 + rng.random()) for _ in range(instruments)]
    rows = []
    for _ in range(ticks):
        close = [x * (1.0 + 0.01 * rng.gauss(0.0, 1.0)) for x in close]
        volume = [x * (1.0 + 0.1 * rng.gauss(0.0, 1.0)) for x in volume]
        rows.append((close, volume))
    return rows


def _factor_set(make_node, instruments):
    """A small factor set over two data nodes: streaming roots (one of them under two
    names, so two factors share a root), a data-node factor, and two stateless factors
    (look-back 0) that a selection of look-back 1 leaves out. "ret", "std" and
    "ret_mean10", the only factor of look-back 11, share c / c.shift(1)."""
    names = [f"i{k}" for k in range(instruments)]
    c = make_node([0.0] * instruments, names)
    v = make_node([0.0] * instruments, names)
    ma = c.rolling_mean(5)
    factors = {
        "ret": c / c.shift(1) - 1.0,
        "ma": ma,
        "corr": c.rolling_corr(v, 10),
        "c": c,
        "ma again": ma,
        "spread": (c - v) / (c + v),
        "std": (c / c.shift(1)).rolling_std(4),
        "scaled": c * 2.0,
        "ret_mean10": (c / c.shift(1)).rolling_mean(10),
    }
    return (c, v), factors


def _store(data, row):
    for node, values in zip(data, row):
        node.set_value(values)


def _reference_tick(factors):
    """Every root evaluated one by one, then reset: what the engine must give."""
    values = {name: root.eval() for name, root in factors.items()}
    for root in factors.values():
        root.reset()
    return values


def _bits(values):
    return struct.pack(f"<{len(values)}d", *values)


def _same(got, want):
    return list(got) == list(want) and all(_bits(got[k]) == _bits(want[k]) for k in want)


@pytest.mark.parametrize("n_threads", [1, 8])
def test_every_factor_once_in_factor_order_with_the_values_of_its_root(make_node, n_threads):
    rows = _series(64, 14, seed=n_threads)
    data, factors = _factor_set(make_node, 64)
    reference_data, reference_factors = _factor_set(make_node, 64)
    engine = Quorvex(factors, n_threads)
    for tick, row in enumerate(rows):
        # Nothing selected at first, then the streaming roots only, then everything.
        if tick == 4:
            engine.update_factor_list(1, 0)
            assert engine.get_factor_list() == ["ret", "ma", "corr", "ma again", "std", "ret_mean10"]
        if tick == 8:
            engine.update_factor_list(0, 0)
        _store(data, row)
        _store(reference_data, row)
        want = _reference_tick(reference_factors)
        got = engine.compute()
        assert _same(got, want), tick
        assert got["ma"] is not got["ma again"]  # one list per factor


@pytest.mark.skipif(_testcapi is None, reason="needs CPython's _testcapi")
def test_memory_error_while_building_a_list_reaches_the_caller_and_the_next_tick_is_right(make_node):
    # One allocation fails, each of compute() in turn: in the first lists (while the
    # workers run), in the data factor's (after them), in the dict; in the first ticks
    # also the new floats, which later ticks mostly take over from the tick before the
    # last. The MemoryError comes out of compute(), and the next tick gives every factor
    # right. The run stops at the first compute() none of whose allocations failed.
    instruments = 40
    rows = _series(instruments, 400, seed=7)
    data, factors = _factor_set(make_node, instruments)
    reference_data, reference_factors = _factor_set(make_node, instruments)
    engine = Quorvex(factors, 8)
    engine.update_factor_list(0, 0)
    failures = 0
    for tick, row in enumerate(rows):
        _store(data, row)
        _store(reference_data, row)
        want = _reference_tick(reference_factors)
        if tick % 2 == 0:
            assert _same(engine.compute(), want), tick
            continue
        _testcapi.set_nomemory(failures, failures + 1)
        try:
            engine.compute()
        except MemoryError:
            failures += 1
        else:
            break  # no allocation of compute() is that late
        finally:
            _testcapi.remove_mem_hooks()
    else:
        pytest.fail("every compute() failed")
    assert failures > len(factors)


# ---- Result floats reused from tick to tick ----------------------------------------


# What a caller holds on to from each tick's result (the dict, the ticks held so far):
# the objects returned are checked after every later tick against the bits they had
# when compute() returned them.
def _keep_nothing(result, held):
    return []


def _keep_the_last_result(result, held):
    held.clear()
    return [result]


def _keep_every_result(result, held):
    return [result]


def _keep_some_floats(result, held):
    return [values[k] for values in result.values() for k in range(0, len(values), 7)]


def _keep_one_list_three_ticks(result, held):
    del held[:-2]
    return [result["mean"]]


def _overwrite_the_lists(result, held):
    # The caller's own floats go in, and some of the engine's move to other places.
    for values in result.values():
        for k in range(0, len(values), 3):
            values[k] = float(k) + 0.25
        values.append(values[1] if len(values) > 1 else -1.0)
        values.reverse()
    del held[:-1]
    return [result]


HOLDERS = [_keep_nothing, _keep_the_last_result, _keep_every_result, _keep_some_floats,
           _keep_one_list_three_ticks, _overwrite_the_lists]


def _snapshot(obj):
    if isinstance(obj, dict):
        return {name: _bits(values) for name, values in obj.items()}
    if isinstance(obj, list):
        return _bits(obj)
    return _bits([obj])


@pytest.mark.parametrize("hold", HOLDERS, ids=lambda hold: hold.__name__[1:])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_results_stay_as_returned_however_the_caller_holds_them(make_node, hold, n_threads):
    # The universe grows and shrinks, so that a tick needs more floats or fewer than
    # the ticks before it; the values change on every tick and include NaN.
    sizes = [5, 5, 5, 9, 9, 2, 2, 2, 12, 12, 12, 12, 0, 3, 3, 3]
    rng = random.Random(17)
    names = [f"i{k}" for k in range(max(sizes))]
    graphs = []
    for _ in range(2):  # the engine's, and the reference evaluated root by root
        x = make_node([0.0])
        graphs.append((x, {"x": x, "mean": x.rolling_mean(3), "scaled": x * 3.0 - 1.0}))
    engine = Quorvex(graphs[0][1], n_threads)
    engine.update_factor_list(0, 0)
    held = []  # (object, its bits when returned)
    for tick, size in enumerate(sizes):
        values = [rng.choice([float("nan"), rng.uniform(-5, 5)]) for _ in range(size)]
        for x, _ in graphs:
            x.set_instrument_list(names[:size])
            x.set_value(values)
        want = _reference_tick(graphs[1][1])
        result = engine.compute()
        assert _same(result, want), tick
        snapshot = _snapshot(result)
        held_objects = [obj for obj, _ in held]
        kept = hold(result, held_objects)
        held = [(obj, bits) for obj, bits in held if any(obj is k for k in held_objects)]
        held += [(obj, _snapshot(obj) if obj is not result else snapshot) for obj in kept]
        if hold is _overwrite_the_lists:
            held = [(obj, _snapshot(obj)) for obj, _ in held]  # as the caller left them
        del result
        for obj, bits in held:
            assert _snapshot(obj) == bits, tick


def test_floats_outlive_the_engine_and_the_engine_keeps_none(make_node):
    # The results' floats stay right after the engine has gone, and the floats an
    # engine kept for reuse go with it.
    x = make_node([float(k) for k in range(500)])
    factors = {"a": x + 0.5, "b": x * -2.0}
    kept = []

    def run_engine():
        engine = Quorvex(factors, 2)
        for tick in range(4):
            x.set_value([float(k + tick) for k in range(500)])
            result = engine.compute()
        return result["a"][:10], result["b"]

    kept.append(run_engine())
    before = sys.getallocatedblocks()
    for _ in range(20):
        run_engine()
    grown = sys.getallocatedblocks() - before
    assert grown < 500, grown  # an engine's floats left behind would be 2,000 per run
    a, b = kept[0]
    assert a == [k + 3.5 for k in range(10)]
    assert b == [-2.0 * (k + 3) for k in range(500)]


class _Hostile:
    """A cycle whose finalizer calls into the module: the engine it was made for (which
    must refuse while it computes), another engine, and nodes of the first engine's
    graph: it evaluates a stateless root and resets it, resets nodes over a streaming
    one that three roots share (in the middle of a tick, it would be fed twice), and stores a
    data node's values again. Outside a compute() of the engine it does nothing.

    The engine computes "ret_mean10" in its parallel phase, and reads "ret" and "std"
    after it: a finalizer that ran in between (while the engine builds the lists) would
    have the shared node fed twice in the tick."""

    def __init__(self, state):
        self.state = state
        self.cycle = self

    def __del__(self):
        state = self.state
        try:
            state["engine"].get_factor_list()
        except RuntimeError as error:
            record = {"tick": state["tick"], "refused": str(error)}
            try:
                state["engine"].compute()
            except RuntimeError as error:
                record["compute"] = str(error)
            record["other"] = state["other"].compute()
            spread = state["factors"]["spread"]
            record["spread"] = spread.eval()
            spread.reset()
            c = state["c"]
            (c / c.shift(1)).reset()  # the registered nodes that the three factors share
            c.set_value(c.eval())
            state["inside"].append(record)


@pytest.mark.parametrize("n_threads", [1, 8])
def test_finalizers_that_call_into_the_module_during_compute(make_node, n_threads):
    instruments = 2000
    rows = _series(instruments, 12, seed=3)
    data, factors = _factor_set(make_node, instruments)
    reference_data, reference_factors = _factor_set(make_node, instruments)
    x = make_node([1.0, 2.0, 3.0])
    other = Quorvex({"sum": x + 1.0, "product": x * x}, 2)
    other.update_factor_list(0, 0)
    engine = Quorvex(factors, n_threads)
    engine.update_factor_list(11, 0)
    assert engine.get_factor_list() == ["ret_mean10"]
    state = {"engine": engine, "other": other, "factors": factors, "c": data[0], "tick": None,
             "inside": []}

    thresholds = gc.get_threshold()
    gc.collect()
    gc.set_threshold(1, 1, 1)
    try:
        for tick, row in enumerate(rows):
            _store(data, row)
            _store(reference_data, row)
            want = _reference_tick(reference_factors)
            state["tick"] = tick
            # CPython takes new lists and dicts from free lists first, and only a new
            # allocation may start a collection: empty both, so that compute() makes
            # new ones.
            held = [[] for _ in range(200)], [{} for _ in range(200)]
            _Hostile(state)  # garbage for the next collection
            result = engine.compute()
            del held
            assert _same(result, want), tick
            for record in state["inside"]:
                if record["tick"] == tick:
                    assert _bits(record["spread"]) == _bits(want["spread"])
    finally:
        gc.set_threshold(*thresholds)
        gc.collect()

    for record in state["inside"]:
        assert record["refused"] == "Already mutably borrowed"
        assert record["compute"] == "Already borrowed"
        assert record["other"] == {"sum": [2.0, 3.0, 4.0], "product": [1.0, 4.0, 9.0]}
    if sys.version_info < (3, 12):
        # Up to 3.11 a collection runs inside the allocating call, so here inside
        # compute() while it builds the dict.
        assert {record["tick"] for record in state["inside"]} == set(range(len(rows)))
    assert engine.get_factor_list() == ["ret_mean10"]  # the borrow is free again
