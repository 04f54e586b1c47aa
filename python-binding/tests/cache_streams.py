"""A factor of every streaming type and random tick streams with churn, shared by the
cache tests and the processes they start (which import this file by path)."""

import random
import struct

import tarq_py as t


def build_factors(x, y):
    # Every streaming node is a factor root: only the roots of the evaluation list are
    # saved and restored.
    return {
        "mean": t.rolling_mean(x, 6, 2, 2),
        "sum": t.rolling_sum(x, 5, 1, 1),
        "max": t.rolling_max(x, 5, 2),
        "min": t.rolling_min(x, 5, 1),
        "argmax": t.rolling_argmax(x, 4, 2),
        "argmin": t.rolling_argmin(x, 4, 1),
        "skew": t.rolling_skew(x, 6, 3),
        "kurt": t.rolling_kurt(x, 7, 4),
        "rank": t.rolling_rank(x, 5, 2),
        "std": t.rolling_std(x, 8, 2, 1, 3),
        "var": t.rolling_var(x, 5, 2, 0),
        "corr": t.rolling_corr(x, y, 5, 2, 1),
        "cov": t.rolling_cov(x, y, 4, 2, 1),
        "emax": t.expanding_max(x, 7),
        "emin": t.expanding_min(x, 5),
        "shift": t.shift(x, 2),
        "ols": t.rolling_ols(x, y, 5, 2),
        "resid": t.rolling_residual(x, y, 6, 3),
        "ffill": t.ffill(x),
        "cumsum": t.cumsum(x),
        "cumprod": t.cumprod(x * 0.5 + 0.75),
        "mean_of_diff": t.rolling_mean(x - y, 3, 1, 1),
        "diff": x - y,
    }


def make_stream(seed, ticks, universe=12):
    """Ticks of (names, xs, ys): instruments leave, return and join, values repeat, and
    runs of NaN and infinities come and go."""
    rng = random.Random(seed)
    names = [f"s{i}" for i in range(universe)]
    listed = names
    stream = []
    for tick in range(ticks):
        if tick == 0 or rng.random() < 0.3:
            listed = [n for n in names if rng.random() < 0.75] or names[:1]
            rng.shuffle(listed)

        def draw():
            r = rng.random()
            if r < 0.1:
                return float("nan")
            if r < 0.13:
                return rng.choice([float("inf"), -float("inf")])
            if r < 0.3:
                return float(rng.randint(-2, 2))
            return rng.gauss(0.0, 10.0)

        stream.append((list(listed), [draw() for _ in listed], [draw() for _ in listed]))
    return stream


def bits(values):
    return [struct.pack("<d", v).hex() for v in values]


def run(engine, x, y, ticks):
    """Feeds each tick to both data nodes and returns every factor's outputs, as bit
    patterns, tick by tick."""
    out = []
    for names, xs, ys in ticks:
        x.set_instrument_list(names)
        x.set_value(xs)
        y.set_instrument_list(names)
        y.set_value(ys)
        result = engine.compute()
        out.append({name: bits(values) for name, values in sorted(result.items())})
    return out
