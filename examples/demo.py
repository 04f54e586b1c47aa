"""A day of synthetic market data streamed through a factor set, tick by tick.

    python3 examples/demo.py

Three hundred instruments trade for 240 ticks; twenty list during the session and
twenty-five delist. Every tick the new cross-sections go into the data nodes and the
engine evaluates every factor once. The history is replayed in chunks, and before each
chunk the engine selects by look-back the factors that need the parallel phase.
"""

import math
import random
import time

from tarq_py import Node, Quorvex

TICKS = 240
CHUNK = 40
UNIVERSE = 300
JOINING = 20  # list at tick 90
LEAVING = 25  # delist at tick 160


def simulate(rng):
    """Per instrument: a drift, a volatility, a market beta and a volume level."""
    names = [f"S{k:03d}" for k in range(UNIVERSE + JOINING)]
    traits = {
        name: (rng.gauss(0.0, 4e-4), rng.uniform(0.004, 0.02), rng.uniform(0.5, 1.5), rng.uniform(8.0, 12.0))
        for name in names
    }
    return names, traits


def listed_at(tick, names):
    """The instruments trading at a tick: the original universe, the newcomers from tick 90,
    without the delisted from tick 160."""
    current = names[:UNIVERSE]
    if tick >= 90:
        current = current + names[UNIVERSE:]
    if tick >= 160:
        current = current[LEAVING:]
    return current


def build_factors(close, volume):
    ret = (close / close.shift(1)).log()
    market = ret - ret.csdemean()  # the cross-sectional mean return, per instrument
    log_volume = volume.log()
    return {
        # Momentum over 20 ticks, as a cross-sectional z-score.
        "mom_z": (close / close.shift(20)).log().csstd(),
        # How returns move with trading activity.
        "rv_corr": ret.rolling_corr(log_volume, 30, 10),
        # Where this tick's volume ranks among the last 20 (1 = the highest).
        "vol_rank": volume.rolling_rank(20, 5),
        # The return not explained by the market over the last 60 ticks.
        "resid": ret.rolling_residual(market, 60, 10),
        "beta": ret.rolling_ols(market, 60, 10),
        "vol_z": ret.rolling_std(20).csstd(),
        # Position of the price in its 40-tick range, 0 at the low and 1 at the high.
        "range": ((close - close.rolling_min(40)) / (close.rolling_max(40) - close.rolling_min(40))).fillna(0.5),
        "drawdown": close / close.expanding_max(120) - 1.0,
        "skew": ret.rolling_skew(30).clip(-3.0, 3.0),
        "surge": (volume / volume.rolling_mean(20)).log().clip(-3.0, 3.0),
        "close": close,
    }


def main():
    started = time.perf_counter()
    rng = random.Random(2024)
    names, traits = simulate(rng)
    price = {name: 100.0 for name in names}

    close = Node("demo.close", [], [])
    volume = Node("demo.volume", [], [])
    factors = build_factors(close, volume)
    engine = Quorvex(factors, 2)
    lookbacks = engine.get_factor_lookback_count()
    print("look-back per factor: " + ", ".join(f"{name} {lookbacks[name]}" for name in factors))

    results = {}
    for tick in range(TICKS):
        if tick % CHUNK == 0:
            # Selected: the factors whose look-back reaches into the ticks still to come.
            engine.update_factor_list(TICKS - tick, CHUNK)
            chosen = engine.get_factor_list()
            print(f"ticks {tick:3d}-{tick + CHUNK - 1:3d}: {len(chosen):2d} of {len(factors)} factors "
                  f"in the parallel phase, {len(listed_at(tick, names))} instruments listed")
        market = rng.gauss(0.0, 0.006)
        listed = listed_at(tick, names)
        closes, volumes = [], []
        for name in listed:
            drift, vol, beta, level = traits[name]
            move = drift + beta * market + rng.gauss(0.0, vol)
            price[name] *= math.exp(move)
            closes.append(price[name])
            volumes.append(math.exp(level + 40.0 * abs(move) + rng.gauss(0.0, 0.3)))
        close.set_instrument_list(listed)
        volume.set_instrument_list(listed)
        close.set_value(closes)
        volume.set_value(volumes)
        results = engine.compute()

    listed = listed_at(TICKS - 1, names)
    columns = ["mom_z", "rv_corr", "vol_rank", "resid", "beta", "vol_z", "range", "drawdown", "skew", "surge"]
    rows = sorted(range(len(listed)), key=lambda i: results["mom_z"][i], reverse=True)
    shown = rows[:5] + rows[-5:]
    newcomers = [i for i, name in enumerate(listed) if name >= f"S{UNIVERSE:03d}"][:2]

    print(f"\nlast tick, {len(listed)} instruments: the five highest and lowest momentum, two newcomers")
    print(f"{'':6}" + "".join(f"{c:>10}" for c in columns))
    for label, indices in (("top", shown[:5]), ("bottom", shown[5:]), ("new", newcomers)):
        for i in indices:
            cells = "".join(f"{results[c][i]:10.4f}" for c in columns)
            print(f"{listed[i]:6}{cells}   {label}")
    print(f"\n{TICKS} ticks in {time.perf_counter() - started:.2f} s")


if __name__ == "__main__":
    main()
