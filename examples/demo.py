"""A day of synthetic market data streamed through a factor set, tick by tick.

    python3 examples/demo.py

Three hundred instruments trade for 240 ticks; twenty list during the session and
twenty-five delist. Every tick the new cross-sections go into the data nodes and the
engine evaluates every factor once. The history is replayed in chunks, and before each
chunk the engine selects by look-back the factors that need the parallel phase.

Halfway through the day the engine saves its streaming state with `cache`. A second
process, as a job started at noon would, builds the same factors over new data nodes,
restores that state and streams the afternoon; the demo then checks that its results
equal, bit for bit, those of the engine that saw the whole day.
"""

import math
import os
import pickle
import random
import subprocess
import sys
import tempfile
import time
from array import array

from tarq_py import Node, Quorvex

TICKS = 240
HALF = TICKS // 2
CHUNK = 40
UNIVERSE = 300
JOINING = 20  # list at tick 90
LEAVING = 25  # delist at tick 160


def listed_at(tick, names):
    """The instruments trading at a tick: the original universe, the newcomers from tick 90,
    without the delisted from tick 160."""
    current = names[:UNIVERSE]
    if tick >= 90:
        current = current + names[UNIVERSE:]
    if tick >= 160:
        current = current[LEAVING:]
    return current


def market_day(seed=2024):
    """The whole day's cross-sections, the same on every call: per tick the instruments
    listed, their closes and their volumes. Per instrument a drift, a volatility, a market
    beta and a volume level drive the prices."""
    rng = random.Random(seed)
    names = [f"S{k:03d}" for k in range(UNIVERSE + JOINING)]
    traits = {
        name: (rng.gauss(0.0, 4e-4), rng.uniform(0.004, 0.02), rng.uniform(0.5, 1.5), rng.uniform(8.0, 12.0))
        for name in names
    }
    price = {name: 100.0 for name in names}
    day = []
    for tick in range(TICKS):
        market = rng.gauss(0.0, 0.006)
        listed = listed_at(tick, names)
        closes, volumes = [], []
        for name in listed:
            drift, vol, beta, level = traits[name]
            move = drift + beta * market + rng.gauss(0.0, vol)
            price[name] *= math.exp(move)
            closes.append(price[name])
            volumes.append(math.exp(level + 40.0 * abs(move) + rng.gauss(0.0, 0.3)))
        day.append((listed, closes, volumes))
    return names, day


def build_factors(close, volume):
    """The factors shown, and the streaming operators they use below their roots."""
    ret = (close / close.shift(1)).log()
    market = ret - ret.csdemean()  # the cross-sectional mean return, per instrument
    log_volume = volume.log()
    factors = {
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
    # A cache holds the state of the engine's factor roots, not of the nodes below them.
    # The streaming operators inside the expressions above are therefore factors of their
    # own as well (equal expressions give the same node), so that an engine restored from
    # the cache continues every window where it stood.
    inner = {
        "_close.shift(1)": close.shift(1),
        "_close.shift(20)": close.shift(20),
        "_ret.rolling_std(20)": ret.rolling_std(20),
        "_close.rolling_min(40)": close.rolling_min(40),
        "_close.rolling_max(40)": close.rolling_max(40),
        "_close.expanding_max(120)": close.expanding_max(120),
        "_ret.rolling_skew(30)": ret.rolling_skew(30),
        "_volume.rolling_mean(20)": volume.rolling_mean(20),
    }
    return factors, inner


def new_engine():
    close = Node("demo.close", [], [])
    volume = Node("demo.volume", [], [])
    factors, inner = build_factors(close, volume)
    return close, volume, factors, Quorvex({**factors, **inner}, 2)


def stream(engine, close, volume, day, ticks, on_chunk=None):
    """Feeds the given ticks of the day through the engine and returns the last tick's
    results, with every result of every tick as the bytes of its doubles."""
    results, record = {}, bytearray()
    for tick in ticks:
        if tick % CHUNK == 0:
            # Selected: the factors whose look-back reaches into the ticks still to come.
            engine.update_factor_list(TICKS - tick, CHUNK)
            if on_chunk:
                on_chunk(tick)
        listed, closes, volumes = day[tick]
        close.set_instrument_list(listed)
        volume.set_instrument_list(listed)
        close.set_value(closes)
        volume.set_value(volumes)
        results = engine.compute()
        for name in sorted(results):
            record += array("d", results[name]).tobytes()
    return results, bytes(record)


def resume(cache_dir, out_path):
    """The second process: the same factors over new data nodes, the state restored from
    the cache, the afternoon streamed; the results go to out_path."""
    _, day = market_day()
    close, volume, _, engine = new_engine()
    engine.update_factor_list(0, 0)  # every factor: restore reaches the selected roots
    started = time.perf_counter()
    engine.restore(cache_dir)
    restore_seconds = time.perf_counter() - started
    _, record = stream(engine, close, volume, day, range(HALF, TICKS))
    with open(out_path, "wb") as out:
        pickle.dump({"restore_seconds": restore_seconds, "record": record}, out)


def main():
    started = time.perf_counter()
    _, day = market_day()
    close, volume, factors, engine = new_engine()
    lookbacks = engine.get_factor_lookback_count()
    print("look-back per factor: " + ", ".join(f"{name} {lookbacks[name]}" for name in factors))

    def chunk_line(tick):
        chosen = [name for name in engine.get_factor_list() if name in factors]
        print(f"ticks {tick:3d}-{tick + CHUNK - 1:3d}: {len(chosen):2d} of {len(factors)} factors "
              f"in the parallel phase, {len(day[tick][0])} instruments listed")

    with tempfile.TemporaryDirectory(prefix="tarq-demo-") as workdir:
        cache_dir = os.path.join(workdir, "cache")
        stream(engine, close, volume, day, range(HALF), chunk_line)

        engine.update_factor_list(0, 0)  # every factor, so that the cache holds every state
        sys.stdout.flush()
        cache_started = time.perf_counter()
        engine.cache(cache_dir)
        cache_seconds = time.perf_counter() - cache_started
        (cache_file,) = os.listdir(cache_dir)
        cache_bytes = os.path.getsize(os.path.join(cache_dir, cache_file))

        results, record = stream(engine, close, volume, day, range(HALF, TICKS), chunk_line)
        sys.stdout.flush()
        out_path = os.path.join(workdir, "resumed.pickle")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--resume", cache_dir, out_path], check=True)
        with open(out_path, "rb") as f:
            resumed = pickle.load(f)

    agree = "agree bit for bit" if resumed["record"] == record else "DIFFER"
    print(f"restored in a new process at tick {HALF}: the afternoon's results of both engines {agree}; "
          f"cache file {cache_bytes / 1024:.1f} KiB, cache {cache_seconds * 1e3:.1f} ms, "
          f"restore {resumed['restore_seconds'] * 1e3:.1f} ms")

    listed = day[TICKS - 1][0]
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
    print(f"\n{TICKS} ticks in {time.perf_counter() - started:.2f} s, the second process's afternoon included")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--resume":
        resume(sys.argv[2], sys.argv[3])
    else:
        main()
