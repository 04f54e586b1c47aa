"""Long run: the 20-factor set of factor_set_bench.py over a few hundred instruments with
churn, resident memory sampled along the way.

    python3 bench/soak.py            # 20,000 ticks
    python3 bench/soak.py --full     # 1,000,000 ticks

Every --churn-every ticks a few instruments leave and a few that left earlier return, so
the universe keeps its size; every --join-every ticks one instrument never seen before
joins (and one leaves for good). Streaming states are kept per instrument name for the
life of an operator, so memory may grow with new names only: after the warm-up, the
resident set should stay flat apart from what the new names bring. Resident memory is
read from /proc/self/statm.
"""

import argparse
import os
import sys
import time

# OpenBLAS's own threads, idle here, would only compete with the workers being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from factor_set_bench import FACTORS, FIELDS, tarq_factors  # noqa: E402

from tarq_py import Quorvex  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Market:
    """Random-walk bars for every instrument ever listed, stepped every tick."""

    def __init__(self, rng, capacity):
        self.rng = rng
        self.close = np.exp(3.0 + 0.5 * rng.standard_normal(capacity))
        self.log_volume = 12.0 + 0.5 * rng.standard_normal(capacity)

    def step(self, ids):
        rng, n = self.rng, len(ids)
        previous = self.close[ids]
        close = previous * np.exp(0.01 * rng.standard_normal(n))
        self.close[ids] = close
        open_ = previous * np.exp(0.003 * rng.standard_normal(n))
        high = np.maximum(open_, close) * np.exp(np.abs(0.004 * rng.standard_normal(n)))
        low = np.minimum(open_, close) * np.exp(-np.abs(0.004 * rng.standard_normal(n)))
        self.log_volume[ids] += 0.2 * rng.standard_normal(n)
        # Keep the volume walk in a sane range over a million ticks.
        self.log_volume[ids] = 12.0 + np.clip(self.log_volume[ids] - 12.0, -3.0, 3.0)
        vwap = low + (high - low) * rng.uniform(size=n)
        return close, open_, high, low, np.exp(self.log_volume[ids]), vwap


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ticks", type=int, default=20000)
    parser.add_argument("--full", action="store_true", help="1,000,000 ticks")
    parser.add_argument("--instruments", type=int, default=300)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--churn-every", type=int, default=50)
    parser.add_argument("--churn", type=int, default=3, help="instruments leaving and returning per churn")
    parser.add_argument("--join-every", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    options = parser.parse_args()
    ticks = 1_000_000 if options.full else options.ticks
    warmup = max(2000, ticks // 10)
    joins = ticks // options.join_every + 1
    rng = np.random.default_rng(options.seed)
    market = Market(rng, options.instruments + joins)

    names = [f"S{i:06d}" for i in range(options.instruments + joins)]
    active = list(range(options.instruments))  # ids listed this tick, in list order
    resting = []                               # ids that left and may return
    next_new = options.instruments             # ids never listed so far

    nodes, factors = tarq_factors(f"soak/{os.getpid()}", [names[i] for i in active])
    engine = Quorvex(factors, options.workers)
    engine.update_factor_list(0, 0)

    every = max(1, ticks // options.samples)
    samples = []          # (tick, resident bytes, new names so far)
    # Written in full before the run, so that recording a tick's time touches no new
    # memory that the resident figures would count.
    tick_times = np.full(ticks, np.nan)
    new_names = 0
    started = time.perf_counter()
    print(f"soak: {ticks:,} ticks, {options.instruments} instruments, {options.workers} worker(s), churn of "
          f"{options.churn} every {options.churn_every} ticks, a new name every {options.join_every}; "
          f"warm-up {warmup:,} ticks")
    for t in range(ticks):
        listing_changed = False
        if t and t % options.churn_every == 0:
            # A few leave, a few that left earlier come back (at the end of the list).
            for _ in range(options.churn):
                resting.append(active.pop(int(rng.integers(len(active)))))
            for _ in range(min(options.churn, len(resting) - options.churn)):
                active.append(resting.pop(int(rng.integers(len(resting) - options.churn))))
            listing_changed = True
        if t and t % options.join_every == 0:
            active.pop(int(rng.integers(len(active))))  # leaves for good
            active.insert(int(rng.integers(len(active) + 1)), next_new)
            next_new += 1
            new_names += 1
            listing_changed = True
        ids = np.array(active)
        if listing_changed:
            listed = [names[i] for i in active]
            for node in nodes:
                node.set_instrument_list(listed)
        rows = market.step(ids)
        start = time.perf_counter()
        for node, row in zip(nodes, rows):
            node.set_value(row)
        result = engine.compute()
        tick_times[t] = time.perf_counter() - start
        if len(result["ret"]) != len(active):
            raise SystemExit(f"tick {t}: {len(result['ret'])} values for {len(active)} instruments")
        if t % every == 0 or t == ticks - 1:
            samples.append((t, resident_bytes(), new_names))
    elapsed = time.perf_counter() - started

    mib = 1024 * 1024
    print(f"ran {ticks:,} ticks in {elapsed:.1f} s; per tick (set_value x 6 + compute): median "
          f"{np.median(tick_times) * 1e6:.0f} us, p90 {np.quantile(tick_times, 0.9) * 1e6:.0f} us")
    print("resident memory along the way (tick: MiB, new names so far):")
    shown = samples[:: max(1, len(samples) // 10)] + ([samples[-1]] if len(samples) % 10 != 1 else [])
    print("  " + "  ".join(f"{t:,}: {r / mib:.1f} ({n})" for t, r, n in shown))
    after = [(t, r, n) for t, r, n in samples if t >= warmup]
    if not after:
        return
    t0, r0, n0 = after[0]
    t1, r1, n1 = after[-1]
    peak = max(r for _, r, _ in after)
    growth = r1 - r0
    added = n1 - n0
    per_name = f", {growth / added / 1024:.1f} KiB per new name" if added else ""
    print(f"after the warm-up (tick {t0:,} to {t1:,}): {r0 / mib:.1f} -> {r1 / mib:.1f} MiB, growth "
          f"{growth / 1024:+.0f} KiB (peak {peak / mib:.1f} MiB), {added} new names{per_name}")
    # Every name ever listed keeps its states, but an absent one costs nothing until it
    # is observed: the tick's cost follows the names listed, not the names seen. While
    # the absent names are no more than the listed ones, the stable ticks between two
    # changes of the list run in the operators' column form, which feeds the absent
    # states too; past that, on the states themselves: one step, at the tick where the
    # absent names first outnumber the listed ones.
    span = max(1, (ticks - warmup) // 20)
    first, last = np.median(tick_times[warmup:warmup + span]), np.median(tick_times[-span:])
    print(f"per tick just after the warm-up {first * 1e6:.0f} us, at the end {last * 1e6:.0f} us "
          f"({len(active)} listed, {next_new} names seen)")
    tenth = max(1, (ticks - warmup) // 10)
    medians = [np.median(tick_times[start:start + tenth]) for start in range(warmup, ticks, tenth)]
    print("median tick per tenth of the run after the warm-up (us): "
          + " ".join(f"{m * 1e6:.0f}" for m in medians))


if __name__ == "__main__":
    main()
