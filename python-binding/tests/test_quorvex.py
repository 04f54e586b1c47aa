import gc
import inspect
import math
import os
import sys
import time
import weakref

import pytest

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


# Forking a process whose engine has workers running is the very case under test; 3.12
# warns about it.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_children_compute_with_the_inherited_engine_and_a_new_one(make_node):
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
