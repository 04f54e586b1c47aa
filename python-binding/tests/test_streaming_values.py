"""Streaming operators end to end: each built through its method and through its module
function, fed tick by tick while instruments join, leave and change places."""

import math

import pytest

import tarq_py

NAN = float("nan")
INF = float("inf")


def skew(values):
    n = len(values)
    mean = sum(values) / n
    m2 = sum((v - mean) ** 2 for v in values) / n
    m3 = sum((v - mean) ** 3 for v in values) / n
    return math.sqrt(n * (n - 1)) / (n - 2) * m3 / m2**1.5


def kurt(values):
    n = len(values)
    mean = sum(values) / n
    m2 = sum((v - mean) ** 2 for v in values) / n
    m4 = sum((v - mean) ** 4 for v in values) / n
    g2 = m4 / m2**2 - 3.0
    return ((n + 1) * g2 + 6.0) * (n - 1) / ((n - 2) * (n - 3))


def build(form, name, data, params):
    if form == "method":
        return getattr(data[0], name)(*data[1:], *params)
    return getattr(tarq_py, name)(*data, *params)


def close(actual, expected, tolerance):
    if math.isnan(expected):
        return math.isnan(actual)
    if math.isinf(expected):
        return actual == expected
    return math.isclose(actual, expected, rel_tol=tolerance, abs_tol=tolerance)


# name, parameters after the inputs, the input series (one per input), the outputs of one
# instrument fed those series from its first tick, whether an instrument joining a tick
# later sees the same outputs a tick later (not so for the expanding operators, whose
# resets come every reset_freq ticks of the operator, whoever is listed), tolerance.
SERIES = [
    ("rolling_sum", (3, 1), ([1.0, 2.0, 3.0, 4.0],), [1.0, 3.0, 6.0, 9.0], True, 0.0),
    ("rolling_mean", (3, 1), ([1.0, 2.0, 3.0, 4.0],), [1.0, 1.5, 2.0, 3.0], True, 0.0),
    ("rolling_sum", (3, 2), ([1.0, NAN, NAN, 5.0],), [NAN, NAN, NAN, NAN], True, 0.0),
    ("rolling_mean", (3, 1), ([1.0, NAN, 3.0],), [1.0, 1.0, 2.0], True, 0.0),
    ("rolling_mean", (3, 1), ([1.0, INF, 3.0],), [1.0, 1.0, 2.0], True, 0.0),
    ("rolling_max", (3, 1), ([1.0, 3.0, 2.0, 1.0, 0.0],), [1.0, 3.0, 3.0, 3.0, 2.0], True, 0.0),
    ("rolling_min", (3, 1), ([3.0, 1.0, 2.0, 5.0, 4.0],), [3.0, 1.0, 1.0, 1.0, 2.0], True, 0.0),
    ("rolling_argmax", (3, 1), ([1.0, 3.0, 2.0, 1.0, 0.0],), [0.0, 1.0, 1.0, 0.0, 0.0], True, 0.0),
    ("rolling_argmax", (3, 1), ([5.0, 5.0, 5.0, 5.0],), [0.0, 1.0, 2.0, 2.0], True, 0.0),
    ("rolling_argmin", (3, 1), ([2.0, 1.0, 1.0],), [0.0, 1.0, 2.0], True, 0.0),
    ("rolling_max", (3, 1), ([NAN, 4.0, NAN, NAN, NAN],), [NAN, 4.0, 4.0, 4.0, NAN], True, 0.0),
    ("rolling_argmax", (3, 1), ([NAN, 4.0, NAN, NAN, NAN],), [NAN, 1.0, 1.0, 0.0, NAN], True, 0.0),
    ("rolling_max", (2, 1), ([INF, 3.0],), [NAN, 3.0], True, 0.0),
    ("expanding_max", (3,), ([1.0, 5.0, 2.0, 0.0, 4.0, 3.0, 6.0],), [1.0, 5.0, 5.0, 0.0, 4.0, 4.0, 6.0], False, 0.0),
    ("expanding_min", (3,), ([4.0, NAN, 2.0, 5.0, NAN, 1.0, 0.0],), [4.0, 4.0, 2.0, 5.0, 5.0, 1.0, 0.0], False, 0.0),
    ("expanding_min", (2,), ([3.0, 1.0, NAN, NAN, 7.0],), [3.0, 1.0, NAN, NAN, 7.0], False, 0.0),
    ("shift", (2,), ([1.0, 2.0, 3.0, 4.0],), [NAN, NAN, 1.0, 2.0], True, 0.0),
    ("shift", (0,), ([1.0, NAN, 3.0],), [1.0, NAN, 3.0], True, 0.0),
    ("shift", (1,), ([1.0, NAN, 3.0],), [NAN, 1.0, NAN], True, 0.0),
    ("ffill", (), ([NAN, 1.0, NAN, INF, 2.0],), [NAN, 1.0, 1.0, 1.0, 2.0], True, 0.0),
    ("cumsum", (), ([NAN, 1.0, NAN, 2.0],), [0.0, 1.0, 1.0, 3.0], True, 0.0),
    ("cumprod", (), ([NAN, 2.0, NAN, 3.0],), [1.0, 2.0, 2.0, 6.0], True, 0.0),
    ("cumprod", (), ([1e300, 1e300, 0.0, 5.0],), [1e300, INF, NAN, NAN], True, 0.0),
    ("rolling_var", (3, 1, 1), ([1.0, 2.0, 3.0, NAN, 4.0, 5.0],), [0.0, 0.5, 1.0, 0.5, 0.5, 0.5], True, 1e-15),
    ("rolling_var", (3, 2, 1), ([1.0, 2.0, 3.0, 4.0],), [NAN, 0.5, 1.0, 1.0], True, 1e-15),
    ("rolling_var", (2, 1, 0), ([1.0, 3.0, 5.0],), [0.0, 1.0, 1.0], True, 1e-15),
    ("rolling_std", (3, 1, 1, 1), ([1.0, 2.0, 3.0, NAN, 4.0, 5.0],),
     [0.0, math.sqrt(0.5), 1.0, math.sqrt(0.5), math.sqrt(0.5), math.sqrt(0.5)], True, 1e-15),
    ("rolling_cov", (3, 1, 1), ([1.0, 2.0, 3.0, 4.0], [2.0, 4.0, 7.0, NAN]), [0.0, 1.0, 2.5, 1.5], True, 1e-15),
    ("rolling_corr", (3, 1, 1), ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0]), [0.0, -1.0, -1.0], True, 1e-15),
    ("rolling_corr", (3, 1, 1), ([1.0, 2.0, 3.0, 4.0], [5.0, 5.0, 5.0, NAN]), [0.0, 0.0, 0.0, 0.0], True, 1e-15),
    ("rolling_skew", (3, 1), ([0.0, 0.0, 3.0],), [NAN, NAN, math.sqrt(3.0)], True, 1e-12),
    ("rolling_skew", (5, 1), ([1.0, 2.0, 3.0, 10.0, NAN, 4.0],),
     [NAN, NAN, 0.0, skew([1, 2, 3, 10]), skew([1, 2, 3, 10]), skew([2, 3, 10, 4])], True, 1e-12),
    ("rolling_kurt", (5, 1), ([1.0, 2.0, 3.0, 4.0, NAN, 10.0],),
     [NAN, NAN, NAN, -1.2, -1.2, kurt([2, 3, 4, 10])], True, 1e-12),
    ("rolling_rank", (3, 1), ([1.0, 3.0, 2.0, 3.0, NAN, 5.0],), [1.0, 1.0, 2.0, 1.5, NAN, 1.0], True, 0.0),
    ("rolling_rank", (4, 4), ([1.0, 1.0, 1.0, 1.0, 2.0],), [NAN, NAN, NAN, 2.5, 1.0], True, 0.0),
    ("rolling_ols", (3, 1), ([2.0, 4.0, 5.0, NAN, 3.0], [1.0, 2.0, 2.0, 1.0, 0.0]),
     [2.0, 2.0, 20 / 9, 2.25, 2.5], True, 0.0),
    ("rolling_residual", (3, 1), ([2.0, 4.0, 5.0, NAN, 3.0], [1.0, 2.0, 2.0, 1.0, 0.0]),
     [0.0, 0.0, 5.0 - 20 / 9 * 2.0, NAN, 3.0], True, 0.0),
    ("rolling_ols", (2, 1), ([1.0, 2.0, 3.0], [0.0, 0.0, 1.0]), [NAN, NAN, 3.0], True, 0.0),
]


def may_be_absent(series, t):
    """Whether leaving the instrument out of tick t gives the same later outputs as its
    input there. An absent instrument is fed NaN (or, for ffill, cumsum and cumprod, left
    as it is, which a NaN input does too); a pair with a missing side counts like a pair of
    NaNs. Not on the first tick: an instrument not seen yet is not fed."""
    if t == 0:
        return False
    if len(series) == 1:
        return math.isnan(series[0][t])
    return not (math.isfinite(series[0][t]) and math.isfinite(series[1][t]))


def series_id(row):
    name, params = row[0], row[1]
    return f"{name}{params}"


@pytest.mark.parametrize("row", SERIES, ids=series_id)
def test_streams_with_churn(make_node, row):
    name, params, series, expected, joins_late, tolerance = row
    ticks = len(series[0])
    graphs = []
    for form in ("method", "function"):
        data = [make_node([], []) for _ in series]
        graphs.append((form, data, build(form, name, data, params)))

    # a: every tick, then leaves. b: as a, but absent where that changes nothing.
    # c: joins on the second tick and runs the series a tick behind. Every other tick
    # lists the instruments in reverse order.
    seen = {(form, who): [] for form, _, _ in graphs for who in "abc"}
    for t in range(ticks + (1 if joins_late else 0)):
        listed = []
        if t < ticks:
            listed.append(("a", t))
            if not may_be_absent(series, t):
                listed.append(("b", t))
        if joins_late and t >= 1:
            listed.append(("c", t - 1))
        if t % 2:
            listed.reverse()
        for form, data, node in graphs:
            for k, d in enumerate(data):
                d.set_instrument_list([who for who, _ in listed])
                d.set_value([series[k][step] for _, step in listed])
            node.reset()
            out = node.eval()
            assert len(out) == len(listed)
            for (who, step), value in zip(listed, out):
                seen[(form, who)].append((step, value))

    for (form, who), outputs in seen.items():
        for step, value in outputs:
            assert close(value, expected[step], tolerance), (form, who, step, value, expected[step])
    assert len(seen[("method", "a")]) == ticks
    if joins_late:
        assert [step for step, _ in seen[("function", "c")]] == list(range(ticks))


# The calc_freq gate: fed ticks are 1, 1 + f, 1 + 2f, ... of the operator's own count. On
# the others nothing is read or fed, the listed instruments report their current
# statistic and a newcomer reports NaN; an instrument absent on a fed tick is fed NaN.
GATED = [
    (
        "rolling_sum", (4, 1, 2),  # an operator window of 4 // 2 = 2 fed values
        [
            ([("a", 1.0)], [1.0]),
            ([("a", 2.0), ("n", 10.0)], [1.0, NAN]),
            ([("n", 20.0), ("a", 3.0)], [20.0, 4.0]),
            ([("a", 4.0)], [4.0]),
            ([("n", 40.0)], [60.0]),
            ([("a", 6.0), ("n", 60.0)], [3.0, 60.0]),
        ],
    ),
    (
        "rolling_mean", (4, 1, 2),
        [
            ([("a", 1.0)], [1.0]),
            ([("a", 2.0), ("n", 10.0)], [1.0, NAN]),
            ([("n", 20.0), ("a", 3.0)], [20.0, 2.0]),
            ([("a", 4.0)], [2.0]),
            ([("n", 40.0)], [30.0]),
            ([("a", 6.0), ("n", 60.0)], [3.0, 30.0]),
        ],
    ),
    (
        "rolling_std", (6, 1, 1, 3),  # an operator window of 6 // 3 = 2 fed values
        [
            ([("a", 1.0)], [0.0]),
            ([("a", 100.0), ("n", 100.0)], [0.0, NAN]),
            ([("n", 100.0), ("a", 100.0)], [NAN, 0.0]),
            ([("a", 3.0), ("n", 5.0)], [math.sqrt(2.0), 0.0]),
            ([("n", 100.0), ("a", 100.0)], [0.0, math.sqrt(2.0)]),
            ([("n", 100.0)], [0.0]),
            ([("n", 9.0)], [math.sqrt(8.0)]),
            ([("a", 100.0), ("n", 100.0)], [0.0, math.sqrt(8.0)]),
        ],
    ),
]


@pytest.mark.parametrize("name, params, script", GATED, ids=[f"{row[0]}{row[1]}" for row in GATED])
def test_calc_freq_gate(make_node, name, params, script):
    for form in ("method", "function"):
        x = make_node([], [])
        node = build(form, name, [x], params)
        for t, (listed, expected) in enumerate(script):
            x.set_instrument_list([who for who, _ in listed])
            x.set_value([value for _, value in listed])
            node.reset()
            out = node.eval()
            assert len(out) == len(expected), (form, t)
            assert all(close(v, e, 1e-15) for v, e in zip(out, expected)), (form, t, out, expected)


def test_one_state_advances_once_per_tick_however_many_factors_use_it(make_node):
    x = make_node([], [])
    factors = [x.rolling_sum(2), tarq_py.rolling_sum(x, 2), x.rolling_sum(2, 1, 1)]
    outputs = []
    for value in (1.0, 2.0, 4.0):
        x.set_instrument_list(["a"])
        x.set_value([value])
        for factor in factors:
            factor.reset()
        outputs.append([factor.eval() for factor in factors])
    assert outputs == [[[1.0]] * 3, [[3.0]] * 3, [[6.0]] * 3]
