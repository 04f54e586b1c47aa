"""Operators against a NumPy recomputation, over random vectors rich in edge values.

Every result is compared bit for bit (any NaN matches any NaN). The seed is printed in
the failure message, so a failing draw can be replayed.
"""

import random

import numpy as np
import pytest

from tarq_py import Node, Quorvex

SPECIAL = [0.0, -0.0, 1.0, -1.0, 5e-9, -5e-9, 1e-8, np.inf, -np.inf, np.nan, 1e308, -1e308, 0.5]


def draw(rng, n):
    return np.array([rng.choice(SPECIAL) if rng.random() < 0.4 else rng.uniform(-3, 3) for _ in range(n)])


def truth(mask):
    return np.where(mask, 1.0, 0.0)


def div(a, b):
    with np.errstate(all="ignore"):
        return np.where(np.abs(b) < 1e-8, np.nan, a / b)


# (expression over Nodes, the same over arrays)
CASES = {
    "add": (lambda x, y: x + y, lambda a, b: a + b),
    "sub": (lambda x, y: x - y, lambda a, b: a - b),
    "rsub": (lambda x, y: 2.5 - x, lambda a, b: 2.5 - a),
    "mul": (lambda x, y: x * y, lambda a, b: a * b),
    "div": (lambda x, y: x / y, div),
    "rdiv": (lambda x, y: 1 / x, lambda a, b: div(np.ones_like(a), a)),
    "lt": (lambda x, y: x < y, lambda a, b: truth(a < b)),
    "le": (lambda x, y: x <= 0.5, lambda a, b: truth(a <= 0.5)),
    "eq": (lambda x, y: x == y, lambda a, b: truth(a == b)),
    "ne": (lambda x, y: x != y, lambda a, b: truth(a != b)),
    "gt": (lambda x, y: 0 > x, lambda a, b: truth(a < 0)),
    "ge": (lambda x, y: x >= y, lambda a, b: truth(a >= b)),
    "and": (lambda x, y: (x > 0) & (y > 0), lambda a, b: truth((a > 0) & (b > 0))),
    "or": (lambda x, y: (x == 1.0) | (y < 0), lambda a, b: truth((a == 1.0) | (b < 0))),
    "formula": (
        lambda x, y: (x - y) / (x + y) * 2.0 - (x > y),
        lambda a, b: div(a - b, a + b) * 2.0 - truth(a > b),
    ),
}


def same_bits(got, want):
    got = np.asarray(got, dtype=np.float64)
    return got.shape == want.shape and bool(np.all((got.view(np.int64) == want.view(np.int64)) | (np.isnan(got) & np.isnan(want))))


@pytest.mark.parametrize("name", CASES)
def test_operators_match_numpy(unique_ident, name):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    build, reference = CASES[name]
    names = [f"s{i}" for i in range(64)]
    x = Node(unique_ident(), names, [0.0] * 64)
    y = Node(unique_ident(), names, [0.0] * 64)
    node = build(x, y)
    engine = Quorvex({name: node}, 3)
    engine.update_factor_list(0, 0)
    for tick in range(20):
        a, b = draw(rng, 64), draw(rng, 64)
        x.set_value(a)
        y.set_value(list(b))
        with np.errstate(all="ignore"):
            want = reference(a, b)
        got = engine.compute()[name]
        assert same_bits(got, want), f"seed {seed}, tick {tick}"
