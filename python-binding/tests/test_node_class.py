import gc
import inspect
import sys
import weakref

import pytest

from tarq_py import Node, Quorvex

from callbacks import CallsBack
from operations import OPERATION_NAMES


def hexes(values):
    return [float.hex(v) for v in values]


# ---- The class itself ------------------------------------------------------------------


def test_class_identity():
    assert repr(Node) == "<class 'builtins.Node'>"
    assert (Node.__name__, Node.__qualname__, Node.__module__) == ("Node", "Node", "builtins")
    assert Node.__bases__ == (object,)


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (Node,), {})


def test_instances_are_unhashable(make_node):
    x = make_node([1.0])
    assert Node.__hash__ is None
    for use in (hash, lambda n: {n}, lambda n: {n: 1}):
        with pytest.raises(TypeError, match="unhashable type"):
            use(x)


def test_instances_have_no_attributes_weak_references_or_gc_tracking(make_node):
    x = make_node([1.0])
    with pytest.raises(AttributeError):
        x.anything = 1
    with pytest.raises(AttributeError):
        x.__dict__
    with pytest.raises(TypeError):
        weakref.ref(x)
    assert not gc.is_tracked(x)


@pytest.mark.parametrize(
    "use", [len, iter, lambda n: n[0], float, int, complex], ids=["len", "iter", "item", "float", "int", "complex"]
)
def test_no_container_or_numeric_conversion(make_node, use):
    with pytest.raises(TypeError):
        use(make_node([1.0]))


def test_every_node_is_true(make_node):
    assert bool(make_node([]))
    assert bool(make_node([0.0]))


def test_methods_in_publication_order():
    assert [name for name in vars(Node) if not name.startswith("_")] == [
        "set_instrument_list",
        "set_value",
        "reset",
        "eval",
        *OPERATION_NAMES,
    ]


def test_constructor_signature_and_empty_documentation():
    assert Node.__text_signature__ == "(ident, instrument_list, values)"
    assert str(inspect.signature(Node)) == "(ident, instrument_list, values)"
    assert not Node.__doc__


@pytest.mark.parametrize(
    "name, parameters",
    [
        ("set_instrument_list", ["instrument_list"]),
        ("set_value", ["new_value"]),
        ("reset", []),
        ("eval", []),
    ],
)
def test_method_signatures_without_documentation(make_node, name, parameters):
    method = getattr(Node, name)
    assert method.__text_signature__ == "(" + ", ".join(["$self", *parameters]) + ")"
    assert method.__doc__ is None
    assert list(inspect.signature(getattr(make_node([1.0]), name)).parameters) == parameters


# ---- Construction and the state methods --------------------------------------------------


@pytest.mark.parametrize(
    "instruments, values, expected",
    [
        (["a", "b"], [1.0], [1.0]),  # lengths are not compared
        ([], [], []),
        (("a", "b"), (1, True), [1.0, 1.0]),
    ],
)
def test_constructor_keeps_the_values_as_given(unique_ident, instruments, values, expected):
    assert Node(unique_ident(), instruments, values).eval() == expected


def test_constructor_takes_keywords_in_any_order(unique_ident):
    x = Node(values=[2.0], ident=unique_ident(), instrument_list=["a"])
    assert x.eval() == [2.0]


def test_eval_returns_a_new_list_each_time(make_node):
    x = make_node([1.0, 2.0])
    first = x.eval()
    first.append(99.0)
    first[0] = -1.0
    second = x.eval()
    assert second == [1.0, 2.0]
    assert second is not first


def test_state_methods_return_none(make_node):
    x = make_node([1.0])
    assert x.set_value([1.0, 2.0, 3.0]) is None  # any length is accepted
    assert x.set_instrument_list(["a", "b"]) is None
    assert x.reset() is None


def test_an_operator_node_is_evaluated_once_per_tick(make_node):
    x = make_node([1.0])
    doubled = x * 2
    assert doubled.eval() == [2.0]
    x.set_value([5.0])
    assert doubled.eval() == [2.0]  # still this tick's value
    doubled.reset()
    assert doubled.eval() == [10.0]


def test_set_instrument_list_replaces_the_list(make_node):
    x = make_node([1.0, 2.0], ["a", "b"])
    plus_one = x + 1  # the constant takes one value per instrument of x
    assert plus_one.eval() == [2.0, 3.0]
    x.set_instrument_list(["a"])
    x.set_value([7.0])
    plus_one.reset()
    assert plus_one.eval() == [8.0]


def test_nodes_with_one_ident_are_distinct_but_share_operator_nodes(unique_ident):
    ident = unique_ident()
    a = Node(ident, ["i"], [1.0])
    b = Node(ident, ["i"], [2.0])
    assert a is not b
    assert (a.eval(), b.eval()) == ([1.0], [2.0])
    # Equal keys: b + 1 is the node a + 1 built, and it was evaluated this tick already.
    assert (a + 1).eval() == [2.0]
    assert (b + 1).eval() == [2.0]


def test_numpy_values_are_copied_exactly(unique_ident):
    np = pytest.importorskip("numpy")
    raw = [0.1, -0.0, float("inf"), float("nan"), 5e-324, -1.7976931348623157e308]
    array = np.array(raw, dtype=np.float64)
    x = Node(unique_ident(), ["a"] * len(raw), array)
    assert hexes(x.eval()) == hexes(raw)
    array[0] = 42.0  # the node holds a copy
    assert x.eval()[0] == 0.1


# ---- Failures inside the core --------------------------------------------------------------


def test_a_failed_evaluation_poisons_the_node(make_node):
    x = make_node([1.0], ["a", "b"])  # the constant gets two values, x has one
    broken = x + 1
    with pytest.raises(RuntimeError, match="^Two vectors are not equal in length!"):
        broken.eval()
    later_uses = [broken.eval, broken.reset, lambda: broken.set_value([1.0]),
                  lambda: broken.set_instrument_list(["a"]), lambda: broken + 1]
    for use in later_uses:
        with pytest.raises(RuntimeError, match="poisoned"):
            use()
    assert x.eval() == [1.0]  # the input was released before the failure


# ---- Borrows ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "action, error_type, message",
    [
        (lambda n, o: n.eval(), RuntimeError, "Already borrowed"),
        (lambda n, o: n.reset(), RuntimeError, "Already borrowed"),
        (lambda n, o: n.set_value([1.0]), RuntimeError, "Already borrowed"),
        (lambda n, o: n.set_instrument_list(["a"]), RuntimeError, "Already borrowed"),
        # Its own number slot declines, and so does the int's: the interpreter's error.
        (lambda n, o: n + 1, TypeError, "unsupported operand type(s) for +: 'builtins.Node' and 'int'"),
        (lambda n, o: n & o, TypeError, "unsupported operand type(s) for &: 'builtins.Node' and 'builtins.Node'"),
        # As the other operand it cannot be borrowed either.
        (lambda n, o: o + n, TypeError, "Unsupported operand type for +"),
        (lambda n, o: o < n, TypeError, "Unsupported operand type for <"),
        # An engine takes its factors' nodes by shared borrows; the conflict carries no argument name.
        (lambda n, o: Quorvex({"f": n}, 1), RuntimeError, "Already mutably borrowed"),
    ],
)
def test_set_value_holds_the_exclusive_borrow_while_converting(make_node, action, error_type, message):
    node = make_node([1.0])
    other = make_node([2.0])
    probe = CallsBack(lambda: action(node, other))
    node.set_value([probe])
    assert type(probe.outcome) is error_type
    assert str(probe.outcome) == message
    assert node.eval() == [0.0]  # the borrow is free again


def test_equality_falls_back_to_identity_while_both_sides_decline(make_node):
    node = make_node([1.0])
    probe = CallsBack(lambda: node == 1)
    node.set_value([probe])
    assert probe.outcome is False


def test_failed_calls_leave_the_node_and_reference_counts_unchanged(make_node, unique_ident):
    class Refuses:
        def __float__(self):
            raise ValueError("no number here")

    node = make_node([1.0])
    bad = Refuses()
    values = [2.0, bad]
    before = (sys.getrefcount(node), sys.getrefcount(bad), sys.getrefcount(values))
    for _ in range(3):
        with pytest.raises(ValueError, match="no number here"):
            node.set_value(values)
        with pytest.raises(TypeError):
            node.set_value(values, extra=1)
        with pytest.raises(TypeError):
            node + "a"
        with pytest.raises(ValueError):
            Node(unique_ident(), ["a"], values)
    assert (sys.getrefcount(node), sys.getrefcount(bad), sys.getrefcount(values)) == before
    assert node.eval() == [1.0]
