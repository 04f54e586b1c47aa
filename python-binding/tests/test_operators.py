import fractions
import math
import operator
import sys

import pytest

from tarq_py import Node

NAN = float("nan")

X = [2.0, -4.0, 0.0, NAN, 1e-9]
Y = [1.0, -4.0, 3.0, 1.0, NAN]


def hexes(values):
    return [float.hex(v) for v in values]


def elementwise(function, *columns):
    return [function(*row) for row in zip(*columns)]


def divide(a, b):
    return NAN if abs(b) < 1e-8 else a / b


def truth(condition):
    return 1.0 if condition else 0.0


@pytest.fixture
def xy(make_node):
    return make_node(X), make_node(Y)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda x, y: x + 1, elementwise(lambda a: a + 1, X)),
        (lambda x, y: 1 + x, elementwise(lambda a: a + 1, X)),
        (lambda x, y: x + True, elementwise(lambda a: a + 1, X)),
        (lambda x, y: x + fractions.Fraction(1, 2), elementwise(lambda a: a + 0.5, X)),
        (lambda x, y: x - 5, elementwise(lambda a: a - 5, X)),
        (lambda x, y: 5 - x, elementwise(lambda a: 5 - a, X)),
        (lambda x, y: fractions.Fraction(1, 2) - x, elementwise(lambda a: 0.5 - a, X)),
        (lambda x, y: 3 * x, elementwise(lambda a: 3 * a, X)),
        (lambda x, y: x / 4, elementwise(lambda a: a / 4, X)),
        (lambda x, y: 1 / x, elementwise(lambda a: divide(1, a), X)),
        (lambda x, y: x / 1e-9, elementwise(lambda a: divide(a, 1e-9), X)),
        (lambda x, y: x + y, elementwise(operator.add, X, Y)),
        (lambda x, y: x - y, elementwise(operator.sub, X, Y)),
        (lambda x, y: y - x, elementwise(operator.sub, Y, X)),
        (lambda x, y: x * y, elementwise(operator.mul, X, Y)),
        (lambda x, y: x / y, elementwise(divide, X, Y)),
        (lambda x, y: y / x, elementwise(divide, Y, X)),
        (lambda x, y: x - x, elementwise(operator.sub, X, X)),
    ],
)
def test_arithmetic_builds_the_written_graph(xy, build, expected):
    result = build(*xy)
    assert type(result) is Node
    assert hexes(result.eval()) == hexes(expected)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda x, y: x < 1, elementwise(lambda a: truth(a < 1), X)),
        (lambda x, y: 1 < x, elementwise(lambda a: truth(a > 1), X)),  # mirrored: x > 1
        (lambda x, y: x <= y, elementwise(lambda a, b: truth(a <= b), X, Y)),
        (lambda x, y: 0 >= x, elementwise(lambda a: truth(a <= 0), X)),
        (lambda x, y: x == y, elementwise(lambda a, b: truth(a == b), X, Y)),
        (lambda x, y: x == x, elementwise(lambda a: truth(a == a), X)),  # NaN is unequal to itself
        (lambda x, y: x != x, elementwise(lambda a: truth(a != a), X)),
        (lambda x, y: 2 == x, elementwise(lambda a: truth(a == 2), X)),
        (lambda x, y: x > y, elementwise(lambda a, b: truth(a > b), X, Y)),
        (lambda x, y: x >= -4, elementwise(lambda a: truth(a >= -4), X)),
        (lambda x, y: (x > 0) & (y > 0), elementwise(lambda a, b: truth(a > 0 and b > 0), X, Y)),
        (lambda x, y: (x > 0) | (y > 2), elementwise(lambda a, b: truth(a > 0 or b > 2), X, Y)),
    ],
)
def test_comparisons_and_logic_build_nodes_of_ones_and_zeros(xy, build, expected):
    result = build(*xy)
    assert type(result) is Node
    assert hexes(result.eval()) == hexes(expected)


def test_equal_expressions_share_one_core_node(make_node):
    x = make_node([1.0])
    built = [x + 1, 1 + x, x + 1.0, x + True]
    assert len({id(node) for node in built}) == len(built)
    assert built[0].eval() == [2.0]
    x.set_value([10.0])
    # The same core node was evaluated this tick already, whichever object reaches it.
    assert [node.eval() for node in built] == [[2.0]] * 4
    built[3].reset()
    assert [node.eval() for node in built] == [[11.0]] * 4


def test_in_place_operators_rebind_to_a_new_node(make_node):
    x = make_node([1.0])
    original = x
    x += 1
    x *= 3
    assert x is not original
    assert original.eval() == [1.0]
    assert x.eval() == [6.0]


def test_comparisons_are_nodes_and_always_true(xy):
    x, y = xy
    assert bool(x == y) and bool(x != x)
    assert x in [y]


@pytest.mark.parametrize(
    "build, symbol",
    [
        (lambda x: x + "a", "+"),
        (lambda x: "a" + x, "+"),
        (lambda x: x + None, "+"),
        (lambda x: [1.0] + x, "+"),
        (lambda x: x + 10**400, "+"),
        (lambda x: 10**400 - x, "-"),
        (lambda x: x * {}, "*"),
        (lambda x: () / x, "/"),
        (lambda x: x == None, "=="),  # noqa: E711 - the operator itself is under test
        (lambda x: None == x, "=="),  # noqa: E711
        (lambda x: x != "a", "!="),
        (lambda x: x < "a", "<"),
        (lambda x: "a" < x, ">"),  # mirrored by the interpreter
        (lambda x: x >= [1], ">="),
    ],
)
def test_unusable_operands_raise_the_operators_type_error(make_node, build, symbol):
    x = make_node([1.0])
    before = sys.getrefcount(x)
    with pytest.raises(TypeError) as caught:
        build(x)
    assert str(caught.value) == "Unsupported operand type for " + symbol
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    del caught  # its traceback holds the frame that holds x
    assert sys.getrefcount(x) == before


@pytest.mark.parametrize(
    "build",
    [
        lambda x: -x,
        lambda x: +x,
        lambda x: abs(x),
        lambda x: ~x,
        lambda x: x // 2,
        lambda x: x % 2,
        lambda x: divmod(x, 2),
        lambda x: x**2,
        lambda x: pow(x, 2),
        lambda x: x << 1,
        lambda x: x >> 1,
        lambda x: x ^ x,
        lambda x: x @ x,
        lambda x: x & 1,
        lambda x: 1 & x,
        lambda x: x | 0.5,
        lambda x: True | x,
    ],
    ids=["neg", "pos", "abs", "invert", "floordiv", "mod", "divmod", "pow", "builtin-pow",
         "lshift", "rshift", "xor", "matmul", "and-int", "rand-int", "or-float", "ror-bool"],
)
def test_absent_operations_fall_to_the_interpreters_type_error(make_node, build):
    with pytest.raises(TypeError) as caught:
        build(make_node([1.0]))
    assert not str(caught.value).startswith("Unsupported operand type for")


def test_operators_on_a_poisoned_node_raise_its_failure(make_node):
    x = make_node([1.0], ["a", "b"])
    broken = x * 2
    with pytest.raises(RuntimeError, match="Two vectors are not equal in length!"):
        broken.eval()
    for build in (lambda n: n + 1, lambda n: 1 - n, lambda n: n < 1, lambda n: n & n):
        with pytest.raises(RuntimeError, match="poisoned"):
            build(broken)


def test_division_by_near_zero_is_nan(make_node):
    x = make_node([1e-8, 9e-9, -9e-9, 0.0])
    values = (1 / x).eval()
    assert values[0] == pytest.approx(1e8)
    assert all(math.isnan(v) for v in values[1:])
