"""What it costs to build factor graphs from Python with the operator methods of Node and
the module functions.

    python3 bench/methods_bench.py [--instruments 300]

Rows:
  a 300-factor graph built with methods, then with functions: per node-building call,
      for new nodes and for the same graph built again                (reported)
  a method call with three keyword arguments vs a bare Python function call
      of the same arity, timed in turns in one run                    target: at most 3x
"""

import argparse
import itertools
import random
import time
import timeit

import tarq_py
from tarq_py import Node

WINDOWS = [5, 10, 20, 40, 60]
FIELDS = ["open", "high", "low", "close", "volume"]

# Twelve factor shapes, each once with methods and once with module functions, and the
# number of node-building calls (methods, functions and operators) each makes.
SHAPES = [
    (lambda d, o, w: d.rolling_mean(w).csstd(),
     lambda d, o, w: tarq_py.csstd(tarq_py.rolling_mean(d, w)), 2),
    (lambda d, o, w: (d / d.shift(w)).log(),
     lambda d, o, w: tarq_py.log(d / tarq_py.shift(d, w)), 3),
    (lambda d, o, w: d.rolling_std(w, ddof=0),
     lambda d, o, w: tarq_py.rolling_std(d, w, ddof=0), 1),
    (lambda d, o, w: d.rolling_rank(w, 2),
     lambda d, o, w: tarq_py.rolling_rank(d, w, 2), 1),
    (lambda d, o, w: d.rolling_skew(w).fillna(0.0),
     lambda d, o, w: tarq_py.fillna(tarq_py.rolling_skew(d, w), 0.0), 2),
    (lambda d, o, w: d.rolling_corr(o, w, 4),
     lambda d, o, w: tarq_py.rolling_corr(d, o, w), 1),
    (lambda d, o, w: d.rolling_residual(o, w, 1),
     lambda d, o, w: tarq_py.rolling_residual(d, o, w), 1),
    (lambda d, o, w: d.rolling_argmax(w) - d.rolling_argmin(w),
     lambda d, o, w: tarq_py.rolling_argmax(d, w) - tarq_py.rolling_argmin(d, w), 3),
    (lambda d, o, w: d.rolling_kurt(w).clip(-5.0, 5.0),
     lambda d, o, w: tarq_py.clip(tarq_py.rolling_kurt(d, w), -5.0, 5.0), 2),
    (lambda d, o, w: (d - d.rolling_mean(w)).csdemean(),
     lambda d, o, w: tarq_py.csdemean(d - tarq_py.rolling_mean(d, w)), 3),
    (lambda d, o, w: d.ffill().rolling_sum(w, calc_freq=1),
     lambda d, o, w: tarq_py.rolling_sum(tarq_py.ffill(d), w, calc_freq=1), 2),
    (lambda d, o, w: d.rolling_cov(o, w, 4, 1).sign(),
     lambda d, o, w: tarq_py.sign(tarq_py.rolling_cov(d, o, w)), 2),
]


def data_nodes(tag, instruments, rng):
    return {field: Node(f"methods-bench.{tag}.{field}", instruments, [rng.gauss(0.0, 1.0) for _ in instruments])
            for field in FIELDS}


def build_graph(nodes, form):
    """300 factors: 12 shapes x 5 fields x 5 windows. Returns the factors and the calls made."""
    factors, calls = {}, 0
    for (method, function, count), field, window in itertools.product(SHAPES, FIELDS, WINDOWS):
        shape = method if form == "method" else function
        other = nodes["volume" if field != "volume" else "close"]
        factors[f"{field}.{len(factors)}"] = shape(nodes[field], other, window)
        calls += count
    return factors, calls


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def in_turns(statements, namespace, number, repeat):
    """Best time of one run of each statement, in nanoseconds, the statements timed in
    turns so that a busy machine slows them alike."""
    best = [float("inf")] * len(statements)
    for _ in range(repeat):
        for i, statement in enumerate(statements):
            seconds = timeit.timeit(statement, globals=namespace, number=number)
            best[i] = min(best[i], seconds / number * 1e9)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--instruments", type=int, default=300)
    parser.add_argument("--number", type=int, default=100000)
    options = parser.parse_args()
    rng = random.Random(11)
    run = f"{rng.getrandbits(64):016x}"
    instruments = [f"inst{k:04d}" for k in range(options.instruments)]

    print(f"300-factor graph over {len(FIELDS)} data nodes of {len(instruments)} instruments")
    for form in ("method", "function"):
        nodes = data_nodes(f"{run}.{form}", instruments, rng)
        seconds, (factors, calls) = timed(lambda: build_graph(nodes, form))
        again, _ = timed(lambda: build_graph(nodes, form))
        print(f"  {form + 's':<10} {len(factors)} factors, {calls} calls: new nodes {seconds / calls * 1e6:7.2f} us"
              f" per call, built again {again / calls * 1e6:7.2f} us per call")

    x = Node(f"methods-bench.{run}.x", instruments, [1.0] * len(instruments))

    def bare(window, min_periods, calc_freq):
        return None

    method = x.rolling_mean
    method(window=5, min_periods=1, calc_freq=1)
    ours, yardstick = in_turns(
        ["method(window=5, min_periods=1, calc_freq=1)", "bare(window=5, min_periods=1, calc_freq=1)"],
        {"method": method, "bare": bare}, options.number, 9)
    ratio = ours / yardstick
    verdict = "ok" if ratio <= 3.0 else "ABOVE TARGET 3x"
    print(f"x.rolling_mean(window=5, min_periods=1, calc_freq=1) {ours:8.1f} ns   "
          f"bare(window=5, min_periods=1, calc_freq=1) {yardstick:8.1f} ns   {ratio:5.2f}x  {verdict}")


if __name__ == "__main__":
    main()
