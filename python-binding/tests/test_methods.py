"""The operator methods of Node and the module functions that mirror them: signatures,
argument binding and conversion, the fillna and clip dispatch, node sharing, and the
element-wise values they build."""

import inspect
import math
import sys
import types

import pytest

import tarq_py
from tarq_py import Node

from callbacks import CallsBack
from operations import OPERATION_NAMES

NAN = float("nan")
INF = float("inf")


class Role:
    """A Node argument in a table row, resolved against the test's inputs."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


COND = Role("cond")
OTHER = Role("other")


class Inputs:
    """The data nodes a test builds over. grow() gives every one of them one more
    instrument and value: an operator node evaluated before the growth still holds
    the old number of values until it is reset, a node evaluated for the first time
    after it has the new number."""

    def __init__(self, make_node):
        self.size = 2
        names = self.names()
        self.x = make_node([1.0, 4.0], names)
        self.cond = make_node([1.0, 0.0], names)
        self.other = make_node([2.0, 3.0], names)
        self.spare = make_node([5.0, 6.0], names)

    def names(self):
        return [f"i{k}" for k in range(self.size)]

    def resolve(self, values):
        return [getattr(self, v.name) if isinstance(v, Role) else v for v in values]

    def grow(self):
        self.size += 1
        for k, node in enumerate((self.x, self.cond, self.other, self.spare)):
            node.set_instrument_list(self.names())
            node.set_value([float(k + i + 1) for i in range(self.size)])

    def shares_core(self, a, b):
        """Whether the Python Nodes a and b hold one core node: a is evaluated, the
        inputs grow, and b answers with a's values of this tick only if it is a's node."""
        a.reset()
        before = a.eval()
        self.grow()
        return len(b.eval()) == len(before)


@pytest.fixture
def inputs(make_node):
    return Inputs(make_node)


def hexes(values):
    return [float.hex(v) for v in values]


# ---- One table over the 64 callables ------------------------------------------------------

# name; the method's text signature and required count; the function's text signature and
# required count; values for the method's required parameters (the function takes x first).
OPERATIONS = [
    ("log", "($self)", 0, "(x)", 1, ()),
    ("log1p", "($self)", 0, "(x)", 1, ()),
    ("abs", "($self)", 0, "(x)", 1, ()),
    ("sign", "($self)", 0, "(x)", 1, ()),
    ("pow", "($self, n)", 1, "(x, n)", 2, (2,)),
    ("csdemean", "($self)", 0, "(x)", 1, ()),
    ("csstd", "($self)", 0, "(x)", 1, ()),
    ("replace", "($self, to_replace, value)", 2, "(x, to_replace, value)", 3, (0.0, 1.0)),
    ("fillna", "($self, y)", 1, "(x, y)", 2, (0.0,)),
    ("filter", "($self, cond, other=None)", 1, "(x, cond, other=None)", 2, (COND,)),
    ("clip", "($self, lower, upper)", 2, "(x, lower, upper)", 3, (0.0, 1.0)),
    ("ffill", "($self)", 0, "(x)", 1, ()),
    ("cumsum", "($self)", 0, "(x)", 1, ()),
    ("cumprod", "($self)", 0, "(x)", 1, ()),
    ("rolling_sum", "($self, window, min_periods=1, calc_freq=1)", 1,
     "(x, window, min_periods=1, calc_freq=1)", 2, (5,)),
    ("rolling_mean", "($self, window, min_periods=1, calc_freq=1)", 1,
     "(x, window, min_periods=1, calc_freq=1)", 2, (5,)),
    ("rolling_max", "($self, window, min_periods=1)", 1, "(x, window, min_periods=1)", 2, (5,)),
    ("rolling_min", "($self, window, min_periods=1)", 1, "(x, window, min_periods=1)", 2, (5,)),
    ("rolling_argmax", "($self, window, min_periods=1)", 1, "(x, window, min_periods=1)", 2, (5,)),
    ("rolling_argmin", "($self, window, min_periods=1)", 1, "(x, window, min_periods=1)", 2, (5,)),
    ("rolling_skew", "($self, window, min_periods=1)", 1, "(x, window, min_periods=1)", 2, (5,)),
    ("rolling_kurt", "($self, window, min_periods=1)", 1, "(x, window, min_periods=1)", 2, (5,)),
    ("rolling_rank", "($self, window, min_periods=1)", 1, "(x, window, min_periods=4)", 2, (5,)),
    ("rolling_std", "($self, window, min_periods=2, ddof=1, calc_freq=1)", 1,
     "(x, window, min_periods=2, ddof=1, calc_freq=1)", 2, (5,)),
    ("rolling_var", "($self, window, min_periods=1, ddof=1)", 1, "(x, window, min_periods=4, ddof=1)", 2, (5,)),
    ("rolling_corr", "($self, other, window, min_periods=1, ddof=1)", 2,
     "(x, y, window, min_periods=4, ddof=1)", 3, (OTHER, 5)),
    ("rolling_cov", "($self, other, window, min_periods=1, ddof=1)", 2,
     "(x, y, window, min_periods=4, ddof=1)", 3, (OTHER, 5)),
    ("expanding_max", "($self, reset_freq)", 1, "(x, reset_freq=48)", 1, (3,)),
    ("expanding_min", "($self, reset_freq)", 1, "(x, reset_freq=48)", 1, (3,)),
    ("shift", "($self, periods)", 1, "(x, periods)", 2, (1,)),
    ("rolling_ols", "($self, other, window, min_periods)", 3, "(x, y, window, min_periods=1)", 3, (OTHER, 5, 1)),
    ("rolling_residual", "($self, other, window, min_periods)", 3, "(x, y, window, min_periods=1)", 3,
     (OTHER, 5, 1)),
]

# (form, name, text signature, required count, sample positional values)
CALLABLES = [
    row
    for name, method_signature, method_required, function_signature, function_required, sample in OPERATIONS
    for row in (
        ("method", name, method_signature, method_required, sample),
        ("function", name, function_signature, function_required, sample),
    )
]


def callable_id(row):
    form, name = row[0], row[1]
    return f"Node.{name}" if form == "method" else f"tarq_py.{name}"


def target(form, name):
    return getattr(Node, name) if form == "method" else getattr(tarq_py, name)


def caller(form, name, inputs):
    """The callable with everything in front of its own parameters bound: the receiver,
    or nothing for a function (whose x is its first parameter)."""
    return getattr(inputs.x, name) if form == "method" else getattr(tarq_py, name)


def positional(form, sample, inputs, required):
    values = inputs.resolve(sample)
    return (values if form == "method" else [inputs.x, *values])[:required]


def parameters(signature):
    inner = signature[1:-1]
    names = [part.split("=")[0] for part in inner.split(", ") if part]
    return [n for n in names if n != "$self"]


def full_name(form, name):
    return f"Node.{name}()" if form == "method" else f"{name}()"


def test_the_table_follows_publication_order():
    assert [row[0] for row in OPERATIONS] == OPERATION_NAMES


@pytest.mark.parametrize("row", CALLABLES, ids=callable_id)
def test_signature_and_required_parameters(inputs, row):
    form, name, signature, required, sample = row
    assert target(form, name).__text_signature__ == signature
    assert target(form, name).__doc__ is None
    call = caller(form, name, inputs)
    names = parameters(signature)
    args = positional(form, sample, inputs, required)
    assert type(call(*args)) is Node

    full = full_name(form, name)
    if not names:
        with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
            call(1)
        return
    if required:
        with pytest.raises(TypeError) as caught:
            call(*args[:-1])
        assert str(caught.value) == f"{full} missing 1 required positional argument: '{names[required - 1]}'"
    span = f"from {required} to {len(names)}" if required != len(names) else f"{len(names)}"
    with pytest.raises(TypeError) as caught:
        call(*args, *[0] * (len(names) - required + 1))
    assert str(caught.value) == f"{full} takes {span} positional arguments but {len(names) + 1} were given"
    with pytest.raises(TypeError) as caught:
        call(*args, colour=1)
    assert str(caught.value) == f"{full} got an unexpected keyword argument 'colour'"


def defaults_of(form, name, inputs):
    signature = inspect.signature(caller(form, name, inputs))
    return [(p.name, p.default) for p in signature.parameters.values() if p.default is not p.empty]


DEFAULTED = [row for row in CALLABLES if "=" in row[2]]


@pytest.mark.parametrize("row", DEFAULTED, ids=callable_id)
def test_an_omitted_parameter_builds_the_node_of_its_default(inputs, row):
    form, name, signature, required, sample = row
    call = caller(form, name, inputs)
    args = positional(form, sample, inputs, required)
    for parameter, default in defaults_of(form, name, inputs):
        # By keyword, so that each default is checked on its own.
        assert inputs.shares_core(call(*args), call(*args, **{parameter: default})), parameter
        changed = inputs.other if default is None else default + 1
        assert not inputs.shares_core(call(*args), call(*args, **{parameter: changed})), parameter


@pytest.mark.parametrize("row", OPERATIONS, ids=lambda row: row[0])
def test_method_function_and_repeated_calls_share_one_node(inputs, row):
    name, method_signature, method_required, function_signature, _, sample = row
    values = inputs.resolve(sample)[:method_required]
    method_names = parameters(method_signature)
    # Every parameter spelled out, by keyword for the function (x and y included).
    explicit = dict(zip(method_names, values))
    explicit.update(
        (p.name, p.default)
        for p in inspect.signature(getattr(inputs.x, name)).parameters.values()
        if p.default is not p.empty
    )
    renamed = {("y" if key == "other" and "y" in parameters(function_signature) else key): value
               for key, value in explicit.items()}
    by_method = getattr(inputs.x, name)(*values)
    again = getattr(inputs.x, name)(*values)
    by_function = getattr(tarq_py, name)(**{"x": inputs.x, **renamed})
    assert len({id(by_method), id(again), id(by_function)}) == 3
    assert inputs.shares_core(by_method, again)
    assert inputs.shares_core(by_method, by_function)


@pytest.mark.parametrize("name", ["rolling_corr", "rolling_cov", "rolling_ols", "rolling_residual"])
def test_the_second_input_is_other_in_the_method_and_y_in_the_function(inputs, name):
    assert type(getattr(inputs.x, name)(other=inputs.other, window=5, min_periods=1)) is Node
    assert type(getattr(tarq_py, name)(inputs.x, y=inputs.other, window=5)) is Node
    with pytest.raises(TypeError) as caught:
        getattr(tarq_py, name)(inputs.x, other=inputs.other, window=5)
    assert str(caught.value) == f"{name}() got an unexpected keyword argument 'other'"
    with pytest.raises(TypeError) as caught:
        getattr(inputs.x, name)(y=inputs.other, window=5, min_periods=1)
    assert str(caught.value) == f"Node.{name}() got an unexpected keyword argument 'y'"


# ---- Conversion edges ---------------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NOT_AN_INTEGER = "'float' object cannot be interpreted as an integer"
RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "build, error, message",
    [
        # Unsigned 64-bit integers.
        (lambda i: i.x.rolling_mean(-1), OverflowError, None),
        (lambda i: i.x.rolling_mean(2**64), OverflowError, None),
        (lambda i: i.x.rolling_mean(2**64 - 1, 2**64 - 1), None, None),
        (lambda i: i.x.rolling_mean(2.0), TypeError, f"argument 'window': {NOT_AN_INTEGER}"),
        (lambda i: tarq_py.rolling_mean(i.x, window=2.0), TypeError, f"argument 'window': {NOT_AN_INTEGER}"),
        (lambda i: i.x.shift(-1), OverflowError, None),
        (lambda i: i.x.rolling_sum(5, calc_freq=0.5), TypeError, f"argument 'calc_freq': {NOT_AN_INTEGER}"),
        # Signed 8-bit ddof.
        (lambda i: i.x.rolling_var(5, ddof=-128), None, None),
        (lambda i: i.x.rolling_var(5, ddof=127), None, None),
        (lambda i: i.x.rolling_var(5, ddof=128), OverflowError, RANGE),
        (lambda i: i.x.rolling_std(5, ddof=-129), OverflowError, RANGE),
        (lambda i: tarq_py.rolling_cov(i.x, i.other, 5, ddof=128), OverflowError, RANGE),
        (lambda i: i.x.rolling_corr(i.other, 5, ddof=2**70), OverflowError, None),
        (lambda i: i.x.rolling_var(5, ddof=1.0), TypeError, f"argument 'ddof': {NOT_AN_INTEGER}"),
        # Unsigned 8-bit reset_freq.
        (lambda i: i.x.expanding_max(255), None, None),
        (lambda i: i.x.expanding_max(0), None, None),
        (lambda i: i.x.expanding_max(256), OverflowError, RANGE),
        (lambda i: i.x.expanding_min(-1), OverflowError, RANGE),
        (lambda i: tarq_py.expanding_min(i.x, 300), OverflowError, RANGE),
        (lambda i: i.x.expanding_max(2.0), TypeError, f"argument 'reset_freq': {NOT_AN_INTEGER}"),
        # Signed 64-bit n.
        (lambda i: i.x.pow(-(2**63)), None, None),
        (lambda i: i.x.pow(2**63), OverflowError, None),
        (lambda i: i.x.pow(2.0), TypeError, f"argument 'n': {NOT_AN_INTEGER}"),
        # Doubles.
        (lambda i: i.x.replace("a", 1.0), TypeError, "argument 'to_replace': must be real number, not str"),
        (lambda i: i.x.replace(0.0, 10**400), OverflowError, "int too large to convert to float"),
        # Node arguments.
        (lambda i: tarq_py.log(2.0), TypeError, "argument 'x': 'float' object cannot be converted to 'Node'"),
        (lambda i: tarq_py.log(None), TypeError, "argument 'x': 'NoneType' object cannot be converted to 'Node'"),
        (lambda i: i.x.filter(1.0), TypeError, "argument 'cond': 'float' object cannot be converted to 'Node'"),
        (lambda i: i.x.filter(i.cond, 0.0), TypeError, "argument 'other': 'float' object cannot be converted to 'Node'"),
        (lambda i: tarq_py.filter(i.x, i.cond, other=[i.x]), TypeError,
         "argument 'other': 'list' object cannot be converted to 'Node'"),
        (lambda i: i.x.rolling_corr(1, 5), TypeError, "argument 'other': 'int' object cannot be converted to 'Node'"),
        (lambda i: tarq_py.rolling_ols(i.x, 1, 5), TypeError, "argument 'y': 'int' object cannot be converted to 'Node'"),
        # Declaration order, first failure wins: later arguments are not looked at.
        (lambda i: i.x.rolling_std(2.0, None, 128), TypeError, f"argument 'window': {NOT_AN_INTEGER}"),
        (lambda i: i.x.rolling_std(5, -1, 2.0), OverflowError, None),
        (lambda i: tarq_py.rolling_corr(None, 1.0, 2.0), TypeError,
         "argument 'x': 'NoneType' object cannot be converted to 'Node'"),
        (lambda i: i.x.rolling_residual(1.0, -1, 1.5), TypeError,
         "argument 'other': 'float' object cannot be converted to 'Node'"),
    ],
)
def test_conversion_edges(inputs, build, error, message):
    if error is None:
        assert type(build(inputs)) is Node
        return
    with pytest.raises(Exception) as caught:
        build(inputs)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    if error is TypeError:
        assert type(caught.value.__cause__) is TypeError
    else:
        assert not str(caught.value).startswith("argument")


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda i: i.x.rolling_sum(None), "window"),
        (lambda i: i.x.rolling_sum(5, None), "min_periods"),
        (lambda i: i.x.rolling_mean(5, calc_freq=None), "calc_freq"),
        (lambda i: i.x.rolling_std(5, ddof=None), "ddof"),
        (lambda i: i.x.expanding_max(None), "reset_freq"),
        (lambda i: tarq_py.expanding_max(i.x, None), "reset_freq"),
        (lambda i: i.x.shift(None), "periods"),
        (lambda i: i.x.pow(None), "n"),
        (lambda i: i.x.replace(None, 1.0), "to_replace"),
        (lambda i: i.x.replace(1.0, None), "value"),
        (lambda i: tarq_py.rolling_ols(i.x, i.other, 5, None), "min_periods"),
        (lambda i: i.x.filter(None), "cond"),
        (lambda i: i.x.rolling_cov(None, 5), "other"),
        (lambda i: tarq_py.rolling_cov(i.x, None, 5), "y"),
    ],
)
def test_none_is_refused_as_a_supplied_argument(inputs, call, parameter):
    with pytest.raises(TypeError) as caught:
        call(inputs)
    assert str(caught.value).startswith(f"argument '{parameter}': ")
    assert "NoneType" in str(caught.value)


# ---- Node sharing --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, shared",
    [
        (lambda i: i.x.log1p(), lambda i: (i.x + 1.0).log(), True),
        (lambda i: tarq_py.log1p(i.x), lambda i: (i.x + 1).log(), True),
        (lambda i: i.x.rolling_rank(10), lambda i: tarq_py.rolling_rank(i.x, 10), False),
        (lambda i: i.x.rolling_rank(10), lambda i: tarq_py.rolling_rank(i.x, 10, 1), True),
        (lambda i: tarq_py.rolling_var(i.x, 5), lambda i: i.x.rolling_var(5, 4, 1), True),
        (lambda i: tarq_py.rolling_corr(i.x, i.other, 5), lambda i: i.x.rolling_corr(i.other, 5, 4, 1), True),
        (lambda i: tarq_py.rolling_cov(i.x, i.other, 5), lambda i: tarq_py.rolling_cov(i.other, i.x, 5), False),
        (lambda i: tarq_py.expanding_max(i.x), lambda i: i.x.expanding_max(48), True),
        (lambda i: tarq_py.rolling_ols(i.x, i.other, 10), lambda i: i.x.rolling_ols(i.other, 10, 1), True),
        (lambda i: i.x.rolling_ols(i.other, 10, 1), lambda i: i.x.rolling_residual(i.other, 10, 1), False),
        (lambda i: i.x.rolling_std(10), lambda i: tarq_py.rolling_std(i.x, 10, 2, 1, 1), True),
        (lambda i: i.x.rolling_std(10, ddof=0), lambda i: i.x.rolling_std(10, 2, 0, 1), True),
        (lambda i: i.x.rolling_sum(window=5, calc_freq=2), lambda i: i.x.rolling_sum(5, 1, 2), True),
        (lambda i: i.x.rolling_mean(10, 1, 2), lambda i: i.x.rolling_mean(11, 1, 2), False),
        (lambda i: i.x.rolling_sum(5), lambda i: i.x.rolling_mean(5), False),
        (lambda i: i.x.rolling_max(5), lambda i: i.x.rolling_min(5), False),
        (lambda i: i.x.fillna(0), lambda i: i.x.fillna(0.0), True),
        (lambda i: i.x.fillna(False), lambda i: tarq_py.fillna(i.x, 0), True),
        (lambda i: i.x.fillna(0.0), lambda i: i.x.fillna(-0.0), False),
        (lambda i: i.x.filter(i.cond), lambda i: tarq_py.filter(i.x, i.cond, None), True),
        (lambda i: i.x.filter(i.cond), lambda i: i.x.filter(i.cond, i.other), False),
        (lambda i: i.x.clip(0, 1), lambda i: tarq_py.clip(i.x, 0.0, True), True),
        (lambda i: i.x.expanding_max(True), lambda i: i.x.expanding_max(1), True),
        (lambda i: i.x.rolling_max(Index(7)), lambda i: i.x.rolling_max(7), True),
        (lambda i: i.x.pow(2), lambda i: i.x.pow(3), False),
        (lambda i: i.x.abs(), lambda i: i.x.sign(), False),
    ],
)
def test_equal_calls_share_one_core_node(inputs, a, b, shared):
    first, second = a(inputs), b(inputs)
    assert first is not second
    assert inputs.shares_core(first, second) is shared


# Each parameter of each payload kind changed on its own: (method, arguments, position of
# the changed one, its other value).
ONE_PARAMETER_APART = [
    ("pow", (2,), 0, 3),
    ("replace", (1.0, 5.0), 0, 2.0),
    ("replace", (0.0, 5.0), 0, -0.0),
    ("replace", (1.0, 5.0), 1, 6.0),
    ("rolling_max", (5, 1), 0, 6),
    ("rolling_rank", (5, 1), 1, 2),
    ("rolling_ols", (OTHER, 5, 1), 2, 2),
    ("rolling_mean", (10, 1, 1), 0, 11),
    ("rolling_sum", (10, 1, 1), 1, 2),
    ("rolling_mean", (10, 1, 1), 2, 2),
    ("rolling_var", (5, 1, 1), 0, 6),
    ("rolling_cov", (OTHER, 5, 1, 1), 2, 2),
    ("rolling_corr", (OTHER, 5, 1, 1), 3, 0),
    ("rolling_std", (10, 2, 1, 1), 0, 12),
    ("rolling_std", (10, 2, 1, 1), 1, 3),
    ("rolling_std", (10, 2, 1, 1), 2, 0),
    ("rolling_std", (10, 2, 1, 1), 3, 2),
    ("expanding_min", (3,), 0, 4),
    ("shift", (1,), 0, 2),
]


@pytest.mark.parametrize("name, arguments, position, value", ONE_PARAMETER_APART)
def test_calls_one_parameter_apart_are_two_nodes_and_equal_calls_one(inputs, name, arguments, position, value):
    call = getattr(inputs.x, name)
    given = inputs.resolve(arguments)
    changed = [*given[:position], value, *given[position + 1:]]
    first = call(*given)
    assert inputs.shares_core(first, call(*given))
    # The first call's node exists before the second call asks for its own.
    assert not inputs.shares_core(first, call(*changed))


def test_a_node_found_again_keeps_its_streaming_state(inputs):
    first = inputs.x.cumsum()
    assert first.eval() == [1.0, 4.0]
    inputs.x.set_value([10.0, 20.0])
    first.reset()
    again = tarq_py.cumsum(inputs.x)
    assert again.eval() == [11.0, 24.0]


# ---- fillna and clip dispatch ---------------------------------------------------------------------

EXAMINED = []


class Recorded:
    """A number whose conversion is recorded: shows whether an argument was examined."""

    def __float__(self):
        EXAMINED.append(self)
        return 1.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda i: i.x.fillna("s"), "Unsupported operand type for fillna"),
        (lambda i: i.x.fillna(None), "Unsupported operand type for fillna"),
        (lambda i: i.x.fillna([1.0]), "Unsupported operand type for fillna"),
        (lambda i: i.x.fillna(10**400), "Unsupported operand type for fillna"),
        (lambda i: tarq_py.fillna(i.x, "s"), "Unsupported operand type for fillna"),
        (lambda i: i.x.clip(1.0, "s"), "Unsupport operation type for clip"),
        (lambda i: i.x.clip(0.0, None), "Unsupport operation type for clip"),
        (lambda i: tarq_py.clip(i.x, 1, "s"), "Unsupport operation type for clip"),
        (lambda i: i.x.clip(i.other, "s"), "Unsupported operand type for clip"),
        (lambda i: tarq_py.clip(i.x, i.other, None), "Unsupported operand type for clip"),
        (lambda i: i.x.clip("s", 1.0), "Unsupported operand type for clip"),
        (lambda i: i.x.clip("s", "s"), "Unsupported operand type for clip"),
        (lambda i: i.x.clip(None, 0.0), "Unsupported operand type for clip"),
        (lambda i: tarq_py.clip(i.x, "s", 1.0), "Unsupported operand type for clip"),
        # upper is not examined once lower is refused.
        (lambda i: i.x.clip("s", Recorded()), "Unsupported operand type for clip"),
    ],
)
def test_dispatch_errors(inputs, call, message):
    EXAMINED.clear()
    with pytest.raises(TypeError) as caught:
        call(inputs)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert EXAMINED == []


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda i: i.x.clip(2.0, 3.0), [2.0, 3.0, NAN, 2.0]),
        (lambda i: i.x.clip(i.other, 3.0), [1.0, 3.0, NAN, 0.0]),
        (lambda i: tarq_py.clip(i.x, 2.0, i.other), [0.0, -1.0, NAN, 2.0]),
        (lambda i: tarq_py.clip(i.x, i.other, i.spare), [1.0, 3.0, NAN, 0.0]),
        (lambda i: i.x.clip(10, 0), [0.0, 0.0, NAN, 10.0]),  # lower above upper: upper is tested first
        (lambda i: i.x.fillna(7), [1.0, 4.0, 7.0, -5.0]),
        (lambda i: tarq_py.fillna(i.x, i.other), [1.0, 4.0, 2.0, -5.0]),
    ],
)
def test_dispatch_builds_from_numbers_and_nodes(make_node, call, expected):
    names = ["a", "b", "c", "d"]
    four = types.SimpleNamespace(
        x=make_node([1.0, 4.0, NAN, -5.0], names),
        other=make_node([0.0, -1.0, 2.0, 0.0], names),
        spare=make_node([3.0, 3.0, 1.0, 9.0], names),
    )
    assert hexes(call(four).eval()) == hexes(expected)


# ---- Failing calls ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fail, twin",
    [
        # A refused upper bound after a number lower bound: no constant of the lower bound.
        (lambda a, c: a.clip(1.0, "s"), lambda b, c: b.clip(1.0, 2.0)),
        (lambda a, c: tarq_py.clip(a, 1.0, None), lambda b, c: tarq_py.clip(b, 1.0, 2.0)),
        # A refused other after the condition: no NaN constant of the default.
        (lambda a, c: a.filter(c, 0.0), lambda b, c: b.filter(c)),
        (lambda a, c: a.fillna("s"), lambda b, c: b.fillna(NAN)),
    ],
)
def test_a_failing_call_registers_nothing(unique_ident, fail, twin):
    # Data nodes with one ident have one key, so an operator node registered over a would
    # be found again over b, and would evaluate over a's two instruments, not b's three.
    ident = unique_ident()
    a = Node(ident, ["p", "q"], [1.0, 2.0])
    b = Node(ident, ["p", "q", "r"], [1.0, 2.0, 3.0])
    cond = Node(unique_ident(), ["p", "q", "r"], [1.0, 1.0, 1.0])
    before = sys.getrefcount(a)
    with pytest.raises(TypeError):
        fail(a, cond)
    assert sys.getrefcount(a) == before
    assert len(twin(b, cond).eval()) == 3


@pytest.mark.parametrize(
    "call",
    [
        lambda x: x.rolling_mean(10, 1, 0),
        lambda x: x.rolling_sum(10, calc_freq=0),
        lambda x: x.rolling_std(10, 2, 1, 0),
        lambda x: tarq_py.rolling_mean(x, 10, calc_freq=0),
        lambda x: tarq_py.rolling_std(x, 10, calc_freq=0),
    ],
)
def test_a_calc_freq_of_zero_fails_and_leaves_the_input_usable(make_node, call):
    x = make_node([1.0, 2.0])
    before = sys.getrefcount(x)
    with pytest.raises(RuntimeError) as caught:
        call(x)
    assert str(caught.value) == "attempt to divide by zero"
    del caught  # its traceback holds the frame that holds x
    assert sys.getrefcount(x) == before
    x.set_value([3.0, 4.0])  # the exclusive borrow is free: no borrow was left held
    assert x.abs().eval() == [3.0, 4.0]  # and its lock was not poisoned


@pytest.mark.parametrize(
    "call",
    [
        lambda broken, good: broken.log(),
        lambda broken, good: broken.rolling_mean(5),
        lambda broken, good: tarq_py.cumsum(broken),
        lambda broken, good: broken.clip(0.0, 1.0),
        lambda broken, good: good.rolling_corr(broken, 5),
        lambda broken, good: tarq_py.rolling_residual(good, broken, 5),
        lambda broken, good: good.filter(broken),
        lambda broken, good: good.fillna(broken),
        lambda broken, good: good.clip(broken, 1.0),
    ],
)
def test_a_poisoned_input_fails_every_construction(make_node, call):
    x = make_node([1.0], ["a", "b"])
    broken = x * 2
    good = make_node([1.0, 2.0])
    built = call(broken, good)  # built once while the input was sound
    with pytest.raises(RuntimeError, match="Two vectors are not equal in length!"):
        broken.eval()
    with pytest.raises(RuntimeError, match="poisoned"):
        call(broken, good)
    del built


@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda n, o: n.rolling_mean(5), RuntimeError, "Already mutably borrowed"),
        (lambda n, o: n.log(), RuntimeError, "Already mutably borrowed"),
        (lambda n, o: tarq_py.log(n), RuntimeError, "Already mutably borrowed"),
        (lambda n, o: o.rolling_corr(n, 5), RuntimeError, "Already mutably borrowed"),
        (lambda n, o: tarq_py.rolling_cov(o, y=n, window=5), RuntimeError, "Already mutably borrowed"),
        (lambda n, o: o.filter(n), RuntimeError, "Already mutably borrowed"),
        # A bound or fill value that cannot be borrowed is neither a number nor a Node.
        (lambda n, o: o.fillna(n), TypeError, "Unsupported operand type for fillna"),
        (lambda n, o: o.clip(n, 1.0), TypeError, "Unsupported operand type for clip"),
        (lambda n, o: o.clip(0.0, n), TypeError, "Unsupport operation type for clip"),
    ],
)
def test_methods_take_shared_borrows(make_node, action, error, message):
    node = make_node([1.0])
    other = make_node([2.0])
    probe = CallsBack(lambda: action(node, other))
    node.set_value([probe])  # holds node's exclusive borrow while it converts the probe
    assert type(probe.outcome) is error
    assert str(probe.outcome) == message
    # Shared borrows of one Node by several arguments of one call do not conflict.
    assert type(other.rolling_corr(other, 5)) is Node
    assert type(tarq_py.clip(other, other, other)) is Node


# ---- Element-wise values through the method and the function ------------------------------------

LOG_INPUT = [1.0, 0.0, -1.0, NAN, math.e]


@pytest.mark.parametrize(
    "name, args, x, expected",
    [
        ("log", (), LOG_INPUT, [0.0, -INF, NAN, NAN, math.log(math.e)]),
        ("log1p", (), [0.0, -1.0, 1.0, NAN], [0.0, -INF, math.log(2.0), NAN]),
        ("abs", (), [-0.0, -2.0, NAN, 3.0], [0.0, 2.0, NAN, 3.0]),
        ("sign", (), [-0.0, NAN, 2.0, -3.0], [0.0, 0.0, 1.0, -1.0]),
        ("pow", (0,), [NAN, 2.0], [1.0, 1.0]),
        ("pow", (-1,), [NAN, 2.0], [NAN, 0.5]),
        ("pow", (3,), [2.0, -1.5], [8.0, -3.375]),
        ("csdemean", (), [1.0, NAN, 3.0], [-1.0, NAN, 1.0]),
        ("csstd", (), [1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
        ("csstd", (), [4.0, 4.0, 4.0], [NAN, NAN, NAN]),
        ("replace", (NAN, 0.0), [NAN, 1.0, NAN], [0.0, 1.0, 0.0]),
        ("replace", (0.0, 5.0), [0.0, -0.0, 1.0], [5.0, 5.0, 1.0]),
        ("fillna", (9.0,), [NAN, INF, -INF, 3.0], [9.0, 9.0, 9.0, 3.0]),
    ],
)
def test_element_wise_values(make_node, name, args, x, expected):
    for form in ("method", "function"):
        node = make_node(x)
        built = getattr(node, name)(*args) if form == "method" else getattr(tarq_py, name)(node, *args)
        assert hexes(built.eval()) == hexes(expected), form


def test_filter_selects_x_or_other(make_node):
    x = [1.0, 2.0, 3.0, 4.0]
    for form in ("method", "function"):
        data = make_node(x)
        cond = make_node([0.5, 0.49, NAN, 1.0])
        other = make_node([-1.0, -2.0, -3.0, -4.0])
        call = (lambda *a: data.filter(*a)) if form == "method" else (lambda *a: tarq_py.filter(data, *a))
        assert hexes(call(cond, other).eval()) == hexes([1.0, -2.0, -3.0, 4.0]), form
        assert hexes(call(cond).eval()) == hexes([1.0, NAN, NAN, 4.0]), form


def test_a_node_built_over_a_twin_is_not_found_again_by_another_node(unique_ident):
    # A data node with another's ident gets the operator node over the other; once it is
    # gone, a new data node may take its place in memory and must get a node of its own.
    ident = unique_ident()
    original = Node(ident, ["p", "q"], [1.0, 2.0])
    assert original.abs().eval() == [1.0, 2.0]
    for k in range(20):
        twin = Node(ident, ["p"], [5.0])
        assert twin.abs().eval() == [1.0, 2.0]  # the node over the original, this tick's values
        del twin
        newcomer = Node(unique_ident(), ["r", "s", "t"], [-1.0, -2.0, float(-k)])
        assert newcomer.abs().eval() == [1.0, 2.0, float(k)]
        del newcomer
