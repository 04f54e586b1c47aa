"""Tick cost and memory under full churn: every tick one listed instrument leaves for
good and a name never seen before joins, so the names seen grow by one per tick while
the listed universe stays at 50.

    python3 bench/churn_bench.py                  # windows at 5,000 and 35,000 names seen
    python3 bench/churn_bench.py --names 20000    # the second window at 20,000
    python3 bench/churn_bench.py --quick          # 2,000 and 8,000: a smoke test of seconds

The set: eight factors of one engine (Quorvex, 1 worker) over one field x, with a second
field y for the correlation: x.rolling_mean(10), x.rolling_std(20), x.cumsum(),
x.rolling_rank(5), x.rolling_corr(y, 10), x.rolling_max(15), x.shift(3), x.csstd().
Data: a random walk per instrument (x: 1% per tick; y: x's step plus noise of its own).

A tick is what a user's loop does when its universe changes: set_instrument_list() of
both data nodes with the tick's list, set_value() of both from numpy rows, compute()
(the previous tick's result dict is freed inside the timed region). Streaming states are
kept per name for the life of an operator, so the names that left still have states;
what they cost each tick is what this program shows.

Reported: the median cost per tick over the window of ticks just after the names seen
reach each point, and beside each window the same set on a second engine over a stable
universe of 50 (the same list object passed every tick, warmed up before the first
window). The stable ticks are interleaved with the churn ones in blocks, so that a
change in the machine's load reaches both; the churn universe does not move during a
stable block. Then the ratios, and the resident memory growth between the two points
(/proc/self/statm) per new name.
"""

import argparse
import os
import subprocess
import time

# OpenBLAS's own threads, idle here, would only compete with the engine being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from tarq_py import Node, Quorvex

PAGE = os.sysconf("SC_PAGE_SIZE")
LISTED = 50
FACTORS = ["mean10", "std20", "cumsum", "rank5", "corr10", "max15", "shift3", "csstd"]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def machine():
    line = f"nproc {os.cpu_count()}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}"
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
        line += "".join("; " + " ".join(x.split()) for x in lscpu if x.startswith("Model name"))
    except OSError:
        pass
    return line


class Market:
    """A random walk of the two fields for every instrument ever listed, stepped every
    tick. Sized in full up front, so that new names touch no new memory here."""

    def __init__(self, rng, capacity):
        self.rng = rng
        self.x = np.exp(3.0 + 0.5 * rng.standard_normal(capacity))
        self.y = self.x * np.exp(0.1 * rng.standard_normal(capacity))

    def step(self, ids):
        step = 0.01 * self.rng.standard_normal(len(ids))
        self.x[ids] *= np.exp(step)
        self.y[ids] *= np.exp(step + 0.005 * self.rng.standard_normal(len(ids)))
        return self.x[ids], self.y[ids]


class FactorSet:
    """The eight factors on an engine of their own, over two data nodes."""

    def __init__(self, tag, names):
        zeros = [0.0] * len(names)
        self.x = Node(f"churn_bench/{tag}/x", names, zeros)
        self.y = Node(f"churn_bench/{tag}/y", names, zeros)
        x = self.x
        factors = {
            "mean10": x.rolling_mean(10),
            "std20": x.rolling_std(20),
            "cumsum": x.cumsum(),
            "rank5": x.rolling_rank(5),
            "corr10": x.rolling_corr(self.y, 10),
            "max15": x.rolling_max(15),
            "shift3": x.shift(3),
            "csstd": x.csstd(),
        }
        assert list(factors) == FACTORS
        self.engine = Quorvex(factors, 1)
        self.engine.update_factor_list(0, 0)
        self.result = None

    def tick(self, listed, x, y):
        """One tick; returns (seconds for the whole tick, seconds for compute() alone)."""
        clock = time.perf_counter
        start = clock()
        self.x.set_instrument_list(listed)
        self.y.set_instrument_list(listed)
        self.x.set_value(x)
        self.y.set_value(y)
        stored = clock()
        self.result = self.engine.compute()
        stop = clock()
        if len(self.result["csstd"]) != len(listed):
            raise SystemExit(f"{len(self.result['csstd'])} values for {len(listed)} listed instruments")
        return stop - start, stop - stored


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--names", type=int, help="names seen at the second window (default 35,000; --quick 8,000)")
    parser.add_argument("--quick", action="store_true", help="windows at 2,000 and 8,000 names, 200 ticks each")
    parser.add_argument("--window", type=int, help="churn ticks per window (default 500; --quick 200)")
    parser.add_argument("--block", type=int, default=50, help="ticks per interleaved block of churn or stable")
    parser.add_argument("--seed", type=int, default=7)
    options = parser.parse_args()
    low = 2000 if options.quick else 5000
    high = options.names if options.names is not None else (8000 if options.quick else 35000)
    window = options.window if options.window is not None else (200 if options.quick else 500)
    block = max(1, min(options.block, window))
    if high <= low:
        parser.error(f"--names must be above {low:,}, the first window's point")
    if window < 1:
        parser.error("--window must be at least 1")

    # Names seen after t churn ticks: LISTED + t. The last window ends at high + window.
    capacity = high + window
    churn_rng, stable_rng = (np.random.default_rng(s) for s in np.random.SeedSequence(options.seed).spawn(2))
    market = Market(churn_rng, capacity)
    stable_market = Market(stable_rng, LISTED)
    # Written in full before the run, so that recording a tick touches no new memory.
    churn_times = {point: np.full((2, window), np.nan) for point in (low, high)}
    stable_times = {point: np.full((2, window), np.nan) for point in (low, high)}

    active = list(range(LISTED))  # ids listed this tick, in list order
    next_new = LISTED             # the next id never listed so far
    tag = f"{os.getpid()}-{time.time_ns()}"
    churn = FactorSet(f"{tag}/churn", [f"N{i:06d}" for i in active])
    stable_listed = [f"S{i:02d}" for i in range(LISTED)]
    stable = FactorSet(f"{tag}/stable", stable_listed)
    stable_ids = np.arange(LISTED)

    print(f"churn_bench: {len(FACTORS)} factors ({', '.join(FACTORS)}), 1 worker, {LISTED} listed; every tick one "
          f"leaves for good and a new name joins; windows of {window} ticks at {low:,} and {high:,} names seen, "
          f"stable blocks of {block} interleaved; seed {options.seed}")
    print(f"machine: {machine()}")
    print("per tick: set_instrument_list x 2 + set_value x 2 + compute(); median microseconds "
          "(compute() alone in brackets), p90")

    def churn_tick():
        nonlocal next_new
        active.pop(int(churn_rng.integers(len(active))))  # leaves for good
        active.insert(int(churn_rng.integers(len(active) + 1)), next_new)
        next_new += 1
        ids = np.array(active)
        x, y = market.step(ids)
        return churn.tick([f"N{i:06d}" for i in active], x, y)

    def stable_tick():
        x, y = stable_market.step(stable_ids)
        return stable.tick(stable_listed, x, y)

    started = time.perf_counter()
    for _ in range(200):  # fills every window of the stable set, and then some
        stable_tick()
    resident = {}
    for point in (low, high):
        while next_new < point:  # next_new is the number of names seen
            churn_tick()
        resident[point] = resident_bytes()
        done = 0
        while done < window:
            n = min(block, window - done)
            for k in range(done, done + n):
                churn_times[point][:, k] = churn_tick()
            for k in range(done, done + n):
                stable_times[point][:, k] = stable_tick()
            done += n

    def figures(samples):
        whole, compute = samples * 1e6
        return (f"{np.median(whole):9.1f} us ({np.median(compute):.1f} us), "
                f"p90 {np.quantile(whole, 0.9):.1f} us")

    for point in (low, high):
        print(f"  {f'churn, {point:,} names seen':<36}{figures(churn_times[point])}")
        print(f"  {f'stable, {LISTED} names, beside that window':<36}{figures(stable_times[point])}")
    at_low, at_high = (np.median(churn_times[p][0]) for p in (low, high))
    stable_high = np.median(stable_times[high][0])
    print(f"ratio tick@{high:,} / tick@{low:,}: {at_high / at_low:.2f}x")
    print(f"ratio tick@{high:,} / stable:   {at_high / stable_high:.2f}x")
    mib = 1024 * 1024
    growth = resident[high] - resident[low]
    print(f"resident memory at {low:,} names {resident[low] / mib:.1f} MiB, at {high:,} names "
          f"{resident[high] / mib:.1f} MiB: {growth / (high - low):,.0f} bytes per new name")
    print(f"ran in {time.perf_counter() - started:.1f} s; load average at the end "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
