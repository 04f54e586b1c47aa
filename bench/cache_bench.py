"""Quorvex.cache() and Quorvex.restore() of a large state, beside lz4.block.

300 streaming factors (every streaming type in turn, window 20) over 4,000 instruments,
their windows full. Reports the payload and file sizes, the time of each call and its
MB/s of payload, and lz4.block compressing the same payload in one call: the floor for
the compression step of cache(). Needs the lz4 module (pip install lz4) besides tarq_py.
Run: python3 bench/cache_bench.py
"""

import os
import random
import shutil
import struct
import sys
import tempfile
import time

import lz4.block

import tarq_py as t
from tarq_py import Node, Quorvex

INSTRUMENTS = 4000
FACTORS = 300
WINDOW = 20
WARM_TICKS = 30
REPEATS = 3


def streaming(kind, x, y, k):
    builders = [
        lambda: t.rolling_mean(x, WINDOW, 1, 1),
        lambda: t.rolling_sum(x, WINDOW, 1, 1),
        lambda: t.rolling_max(x, WINDOW, 1),
        lambda: t.rolling_min(x, WINDOW, 1),
        lambda: t.rolling_argmax(x, WINDOW, 1),
        lambda: t.rolling_argmin(x, WINDOW, 1),
        lambda: t.rolling_skew(x, WINDOW, 3),
        lambda: t.rolling_kurt(x, WINDOW, 4),
        lambda: t.rolling_rank(x, WINDOW, 2),
        lambda: t.rolling_std(x, WINDOW, 2, 1, 1),
        lambda: t.rolling_var(x, WINDOW, 2, 1),
        lambda: t.rolling_corr(x, y, WINDOW, 2, 1),
        lambda: t.rolling_cov(x, y, WINDOW, 2, 1),
        lambda: t.expanding_max(x, WINDOW),
        lambda: t.expanding_min(x, WINDOW),
        lambda: t.shift(x, WINDOW),
        lambda: t.rolling_ols(x, y, WINDOW, 2),
        lambda: t.rolling_residual(x, y, WINDOW, 2),
        lambda: t.ffill(x),
        lambda: t.cumsum(x),
        lambda: t.cumprod(x),
    ]
    return builders[kind % len(builders)]()


def factor_set():
    names = [f"{i:06d}.XSHG" for i in range(INSTRUMENTS)]
    x = Node("cache_bench/x", names, [0.0] * INSTRUMENTS)
    y = Node("cache_bench/y", names, [0.0] * INSTRUMENTS)
    # Each factor reads its own shifted copy of the inputs, so that every one of the
    # 300 is a node of its own.
    factors = {f"f{k:03d}": streaming(k, x + float(k), y - float(k), k) for k in range(FACTORS)}
    return x, y, factors


def best(call):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = random.Random(1)
    x, y, factors = factor_set()
    engine = Quorvex(factors, 2)
    engine.update_factor_list(0, 0)
    for _ in range(WARM_TICKS):
        x.set_value([rng.gauss(100.0, 5.0) for _ in range(INSTRUMENTS)])
        y.set_value([rng.gauss(50.0, 5.0) for _ in range(INSTRUMENTS)])
        engine.compute()

    work = tempfile.mkdtemp(prefix="cache_bench-")
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        os.dup2(devnull, 1)  # the calls print a line each on the process's stdout
        try:
            cache_time = best(lambda: engine.cache(work))
            restore_time = best(lambda: engine.restore(work))
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)

        newest = max(name for name in os.listdir(work) if name.endswith(".cache"))
        data = open(os.path.join(work, newest), "rb").read()
        (payload_size,) = struct.unpack("<I", data[:4])
        payload = lz4.block.decompress(data[4:], uncompressed_size=payload_size)
        compress_time = best(lambda: lz4.block.compress(payload, store_size=False))
    finally:
        shutil.rmtree(work)

    mb = payload_size / 1e6
    print(f"cache / restore: {FACTORS} streaming factors, {INSTRUMENTS} instruments, window {WINDOW}")
    print(f"  payload {mb:8.1f} MB, file {len(data) / 1e6:8.1f} MB (ratio {payload_size / len(data):.2f})")
    print(f"  cache()              {cache_time * 1e3:8.1f} ms   {mb / cache_time:8.1f} MB/s of payload")
    print(f"  restore()            {restore_time * 1e3:8.1f} ms   {mb / restore_time:8.1f} MB/s of payload")
    print(f"  lz4.block.compress() {compress_time * 1e3:8.1f} ms   {mb / compress_time:8.1f} MB/s (the floor)")


if __name__ == "__main__":
    sys.exit(main())
