"""Quorvex.compute() per tick from Python, including the result dict and its lists.

300 element-wise factors over 5 data nodes with shared sub-expressions, 5,000
instruments, with 1, 2, 4 and 8 workers. Run: python3 bench/quorvex_bench.py
"""

import math
import random
import statistics
import sys
import time

import tarq_py
from tarq_py import Node, Quorvex

INSTRUMENTS = 5000
DATA_NODES = 5
FACTORS = 300


def factor_set():
    names = [f"{i:06d}.XSHE" for i in range(INSTRUMENTS)]
    data = [Node(f"quorvex_bench/{d}", names, [1.0] * INSTRUMENTS) for d in range(DATA_NODES)]
    shared = []
    for i in range(DATA_NODES):
        for j in range(i + 1, DATA_NODES):
            shared += [data[i] + data[j], data[i] / data[j]]
    factors = {}
    for k in range(FACTORS):
        u = shared[k % len(shared)]
        v = shared[(k % len(shared) + 1 + 3 * (k // len(shared))) % len(shared)]
        f = [u * v, u - v * 0.5, (u + v) > 1.0, (u - v) / (u + 1.0)][k % 4]
        if k % 10 == 9:
            f = f + factors[f"factor_{k - 9}"]
        factors[f"factor_{k}"] = f
    return data, factors


def main(ticks=30):
    random.seed(1)
    data, factors = factor_set()
    inputs = [[[math.exp(random.gauss(3.0, 0.5)) for _ in range(INSTRUMENTS)] for _ in data] for _ in range(4)]
    print(f"Quorvex.compute(): {FACTORS} factors, {DATA_NODES} data nodes, {INSTRUMENTS} instruments")
    base = None
    for n in (1, 2, 4, 8):
        engine = Quorvex(factors, n)
        engine.update_factor_list(0, 0)
        samples = []
        for t in range(ticks + 3):
            for node, values in zip(data, inputs[t % len(inputs)]):
                node.set_value(values)
            start = time.perf_counter()
            result = engine.compute()
            samples.append(time.perf_counter() - start)
            assert len(result) == FACTORS
            del result
        median = statistics.median(samples[3:]) * 1e3
        base = base or median
        print(f"  {n} workers: {median:8.2f} ms per tick   speed-up {base / median:4.2f}x")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
