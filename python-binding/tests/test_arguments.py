import array
import fractions
import sys

import pytest

from tarq_py import Node


def hexes(values):
    return [float.hex(v) for v in values]


# ---- Binding arguments to parameters ---------------------------------------------------------

IDENT = "binder-never-built"  # every call below fails before a node is built


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Node.__new__() missing 3 required positional arguments: 'ident', 'instrument_list', and 'values'"),
        ((IDENT,), {}, "Node.__new__() missing 2 required positional arguments: 'instrument_list' and 'values'"),
        ((IDENT, ["a"]), {}, "Node.__new__() missing 1 required positional argument: 'values'"),
        ((IDENT,), {"values": [1.0]}, "Node.__new__() missing 1 required positional argument: 'instrument_list'"),
        ((IDENT, ["a"], [1.0], 4), {}, "Node.__new__() takes 3 positional arguments but 4 were given"),
        ((IDENT, ["a"], [1.0]), {"colour": 1}, "Node.__new__() got an unexpected keyword argument 'colour'"),
        ((IDENT, ["a"], [1.0]), {"ident": IDENT}, "Node.__new__() got multiple values for argument 'ident'"),
        # Too many positionals is reported before any keyword is looked at ...
        ((IDENT, ["a"], [1.0], 4), {"colour": 1}, "Node.__new__() takes 3 positional arguments but 4 were given"),
        # ... and a keyword error before anything is found missing.
        ((IDENT,), {"ident": IDENT}, "Node.__new__() got multiple values for argument 'ident'"),
        # Binding comes before conversion: the bad ident is never looked at.
        ((1, "ab"), {}, "Node.__new__() missing 1 required positional argument: 'values'"),
    ],
)
def test_constructor_argument_count_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        Node(*args, **kwargs)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("set_value", (), {}, "Node.set_value() missing 1 required positional argument: 'new_value'"),
        ("set_value", ([1.0], [2.0]), {}, "Node.set_value() takes 1 positional arguments but 2 were given"),
        ("set_value", ([1.0], [2.0], [3.0]), {}, "Node.set_value() takes 1 positional arguments but 3 were given"),
        ("set_value", (), {"values": [1.0]}, "Node.set_value() got an unexpected keyword argument 'values'"),
        ("set_value", ([1.0],), {"new_value": [1.0]}, "Node.set_value() got multiple values for argument 'new_value'"),
        (
            "set_instrument_list",
            (),
            {},
            "Node.set_instrument_list() missing 1 required positional argument: 'instrument_list'",
        ),
        (
            "set_instrument_list",
            (),
            {"instruments": ["a"]},
            "Node.set_instrument_list() got an unexpected keyword argument 'instruments'",
        ),
    ],
)
def test_method_argument_count_errors(make_node, method, args, kwargs, message):
    x = make_node([1.0])
    with pytest.raises(TypeError) as caught:
        getattr(x, method)(*args, **kwargs)
    assert str(caught.value) == message
    assert x.eval() == [1.0]


@pytest.mark.parametrize("method", ["reset", "eval"])
def test_methods_without_parameters_refuse_any_argument(make_node, method):
    x = make_node([1.0])
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(x, method)(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        getattr(x, method)(a=1)


def test_keywords_built_at_run_time_match_by_text(make_node, unique_ident):
    # Names made at run time are not the interned parameter names.
    ident, values, instruments = ("".join(p) for p in (("id", "ent"), ("val", "ues"), ("instrument", "_list")))
    x = Node(**{ident: unique_ident(), instruments: ["a"], values: [3.0]})
    x.set_value(**{"".join(("new", "_value")): [4.0]})
    assert x.eval() == [4.0]


# ---- Conversion of the string kinds ----------------------------------------------------------


class Text(str):
    pass


class ItemSequence:
    """A sequence by __len__ and __getitem__ only."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


def test_ident_accepts_str_subclasses(unique_ident):
    assert Node(Text(unique_ident()), ["a"], [1.0]).eval() == [1.0]


@pytest.mark.parametrize(
    "instruments",
    [["a", "b"], ("a", "b"), [Text("a"), "b"], ItemSequence(["a", "b"]), ItemSequence(["a", "b"], length=sys.maxsize)],
    ids=["list", "tuple", "subclass-elements", "sequence", "sequence-lying-about-length"],
)
def test_instrument_lists_accept_sequences(make_node, instruments):
    # One value per instrument shows that the list arrived whole: x + 1's constant
    # has as many values as x has instruments.
    x = make_node([1.0, 2.0], instruments)
    assert (x + 1).eval() == [2.0, 3.0]


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, ["a"], [1.0]), "argument 'ident': 'int' object cannot be converted to 'str'"),
        ((b"x", ["a"], [1.0]), "argument 'ident': 'bytes' object cannot be converted to 'str'"),
        (("x", "ab", [1.0]), "argument 'instrument_list': 'str' object cannot be converted to a list; pass a list or tuple"),
        (("x", Text("ab"), [1.0]), "argument 'instrument_list': 'str' object cannot be converted to a list; pass a list or tuple"),
        (("x", {"a": 1}, [1.0]), "argument 'instrument_list': 'dict' object cannot be converted to 'Sequence'"),
        (("x", {"a"}, [1.0]), "argument 'instrument_list': 'set' object cannot be converted to 'Sequence'"),
        (("x", (s for s in "a"), [1.0]), "argument 'instrument_list': 'generator' object cannot be converted to 'Sequence'"),
        (("x", None, [1.0]), "argument 'instrument_list': 'NoneType' object cannot be converted to 'Sequence'"),
        (("x", ["a", 1], [1.0]), "argument 'instrument_list': 'int' object cannot be converted to 'str'"),
        (("x", ItemSequence(["a", None]), [1.0]), "argument 'instrument_list': 'NoneType' object cannot be converted to 'str'"),
        # Conversion runs in parameter order and stops at the first failure.
        ((1, "ab", "cd"), "argument 'ident': 'int' object cannot be converted to 'str'"),
        (("x", "ab", "cd"), "argument 'instrument_list': 'str' object cannot be converted to a list; pass a list or tuple"),
        (("x", ["a"], "cd"), "argument 'values': 'str' object cannot be converted to a list; pass a list or tuple"),
    ],
)
def test_string_conversion_errors_name_the_argument(args, message):
    with pytest.raises(TypeError) as caught:
        Node(*args)
    assert str(caught.value) == message
    assert type(caught.value.__cause__) is TypeError
    assert "argument" not in str(caught.value.__cause__)


@pytest.mark.parametrize(
    "args", [("\ud800", ["a"], [1.0]), ("x", ["a", "\udc80"], [1.0])], ids=["ident", "instrument"]
)
def test_text_without_utf8_form_raises_the_encoding_error(args):
    with pytest.raises(UnicodeEncodeError):
        Node(*args)


# ---- Conversion of the value kinds -----------------------------------------------------------


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class ReversedList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class ReversedArray(array.array):
    def __iter__(self):
        return reversed(list(super().__iter__()))


RAW = [0.1, -0.0, float("inf"), float("nan"), 5e-324, -1.7976931348623157e308, 3.0]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, True, False, 2.5], [1.0, 1.0, 0.0, 2.5]),
        ((1, True), [1.0, 1.0]),
        ([Floaty(), Indexy(), fractions.Fraction(1, 4)], [2.5, 7.0, 0.25]),
        (ItemSequence([1.5, 2]), [1.5, 2.0]),
        (ItemSequence([1.5, 2, 9.0], length=sys.maxsize), [1.5, 2.0, 9.0]),
        (ReversedList([1.0, 2.0, 3.0]), [3.0, 2.0, 1.0]),  # a list subclass is iterated
        (ReversedArray("d", [1.0, 2.0, 3.0]), [3.0, 2.0, 1.0]),  # and so is an array('d') subclass
        (array.array("d", RAW), RAW),
        (memoryview(array.array("d", RAW)), RAW),
        (memoryview(array.array("d", RAW))[::2], RAW[::2]),  # strided: element by element
        (array.array("f", [0.1, 2.0]), [float(array.array("f", [0.1])[0]), 2.0]),
        (array.array("q", [-3, 2**53]), [-3.0, 2.0**53]),
        (b"\x01\x02", [1.0, 2.0]),  # a byte buffer is not a buffer of doubles
        (range(3), [0.0, 1.0, 2.0]),
    ],
    ids=lambda case: type(case).__name__,
)
def test_values_accept_sequences_of_numbers(make_node, values, expected):
    assert hexes(make_node(values, ["a"]).eval()) == hexes(expected)


def reversed_view(np, base):
    class Reversed(np.ndarray):
        def __iter__(self):
            return reversed(list(np.asarray(self)))

    return base.view(Reversed)


@pytest.mark.parametrize(
    "dtype, order",
    [("float64", "C"), (">f8", "C"), ("float32", "C"), ("int64", "C"), ("float64", "strided"),
     ("float64", "subclass")],
)
def test_numpy_arrays_give_the_values_of_their_elements(make_node, dtype, order):
    np = pytest.importorskip("numpy")
    numbers = [0.1, -0.0, float("inf"), float("nan"), 3.0, -2.5] if dtype != "int64" else [1, -2, 3, 2**40]
    base = np.array(numbers * 2, dtype=dtype)
    values = {"C": base, "strided": base[::2], "subclass": reversed_view(np, base)}[order]
    expected = [float(v) for v in values]
    assert hexes(make_node(values, ["a"]).eval()) == hexes(expected)


def test_masked_numpy_array_reads_masked_elements_as_nan(make_node):
    """Regression: the buffer of a masked array was copied, so masked elements kept their numbers."""
    np = pytest.importorskip("numpy")
    values = np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False])
    with pytest.warns(UserWarning):  # numpy's own note on converting a masked element
        assert hexes(make_node(values, ["a"]).eval()) == hexes([1.0, float("nan"), 3.0])


def test_values_of_a_list_that_an_element_empties(make_node):
    values = [1.0]

    class Clears:
        def __float__(self):
            values.clear()
            return 2.0

    values += [Clears(), 3.0]
    # As the list iterator would: the element in hand converts, then the list has ended.
    assert make_node(values, ["a"]).eval() == [1.0, 2.0]


class RefusesWithValueError:
    def __float__(self):
        raise ValueError("not today")


class TypeErrorSubclass(TypeError):
    pass


class RefusesWithTypeErrorSubclass:
    def __float__(self):
        raise TypeErrorSubclass("a special refusal")


@pytest.mark.parametrize(
    "values, error_type, message",
    [
        (["a"], TypeError, "argument '{}': must be real number, not str"),
        ([1.0, None], TypeError, "argument '{}': must be real number, not NoneType"),
        ([[1.0]], TypeError, "argument '{}': must be real number, not list"),
        (5, TypeError, "argument '{}': 'int' object cannot be converted to 'Sequence'"),
        ({1.0: 1.0}, TypeError, "argument '{}': 'dict' object cannot be converted to 'Sequence'"),
        # Only an error of exactly TypeError gets the argument's name.
        ([10**400], OverflowError, "int too large to convert to float"),
        ([RefusesWithValueError()], ValueError, "not today"),
        ([RefusesWithTypeErrorSubclass()], TypeErrorSubclass, "a special refusal"),
    ],
)
def test_value_conversion_errors(make_node, values, error_type, message):
    x = make_node([1.0])
    calls = [("values", lambda: Node("values-never-built", ["a"], values)), ("new_value", lambda: x.set_value(values))]
    for parameter, call in calls:
        with pytest.raises(Exception) as caught:
            call()
        assert type(caught.value) is error_type
        assert str(caught.value) == message.format(parameter)
    assert x.eval() == [1.0]


def test_named_argument_error_keeps_the_original_as_cause(make_node):
    x = make_node([1.0])
    with pytest.raises(TypeError) as caught:
        x.set_value([1.0, "b"])
    cause = caught.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == "must be real number, not str"
    assert caught.value.__suppress_context__
