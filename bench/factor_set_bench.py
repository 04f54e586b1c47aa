"""A typical 20-factor set streamed over 4,000 instruments, tick by tick, beside what a
user would run instead: KunQuant in stream mode, and pandas, polars and bottleneck
recomputing in batch.

    pip install -r bench/requirements.txt
    python3 bench/factor_set_bench.py [--instruments 4000] [--ticks 240] [--warmup 60]
                                      [--rounds 5] [--core build/x/bench/factor_set_core_bench]

Data: six fields (close c, open o, high h, low l, volume v, vwap w) of a random walk with
a fixed seed, warm-up ticks followed by the measured ticks. Every round streams the whole
history again through fresh graphs (tarq_py, KunQuant) and recomputes it (the batch
peers); the rounds of the different rows are interleaved, so that a change in the
machine's load reaches them alike. Reported per row: the median microseconds per tick
over every measured tick of every round, the 10th and 90th percentiles, and the spread
of the per-round medians.

Rows:
  tarq_py tick       set_value() of the six data nodes from numpy rows + compute()
                     (a dict of lists), 1 and 8 workers; compute() alone beside it
  tarq_py core       FactorEngine::compute() alone, from the C++ driver
                     bench/factor_set_core_bench.cpp over the same graph (--core)
  KunQuant stream    pushData() x 6 + run() + getCurrentBuffer() x 20, 1 and 8 threads;
                     run() alone beside it
  pandas/polars/bottleneck batch
                     the factors over the whole history, divided by its ticks
  pandas last window the factors at the newest tick only, every tick: column
                     reductions over each factor's last rows (cumsum carried)

Then each peer's last-tick outputs are compared with tarq_py's where the definitions
agree, and the largest absolute difference per factor is printed.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

# OpenBLAS's own threads, idle here, would only compete with the workers being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import tarq_py
from tarq_py import Node, Quorvex

FIELDS = ["c", "o", "h", "l", "v", "w"]
FACTORS = ["ret", "ma_ratio", "ret_std20", "corr_cv10", "rank_c10", "skew20", "kurt20", "stoch20",
           "argmax_c10", "vol_ratio20", "cov_ret_vret20", "range10", "ret_csstd", "ma_ratio_csdemean",
           "ols_cw20", "resid_cw20", "ret_cumsum", "c_expmax48", "up10", "logv_var20"]


# ---- data -----------------------------------------------------------------------------

def random_walk(ticks, instruments, seed):
    """Bars of a random walk: dict field -> array (ticks, instruments), C-contiguous."""
    rng = np.random.default_rng(seed)
    close0 = np.exp(3.0 + 0.5 * rng.standard_normal(instruments))
    c = close0 * np.exp(np.cumsum(0.01 * rng.standard_normal((ticks, instruments)), axis=0))
    previous = np.vstack([close0, c[:-1]])
    o = previous * np.exp(0.003 * rng.standard_normal((ticks, instruments)))
    h = np.maximum(o, c) * np.exp(np.abs(0.004 * rng.standard_normal((ticks, instruments))))
    l = np.minimum(o, c) * np.exp(-np.abs(0.004 * rng.standard_normal((ticks, instruments))))
    v = np.exp(12.0 + 0.5 * rng.standard_normal(instruments)
               + np.cumsum(0.2 * rng.standard_normal((ticks, instruments)), axis=0))
    w = l + (h - l) * rng.uniform(size=(ticks, instruments))
    return {name: np.ascontiguousarray(a) for name, a in zip(FIELDS, (c, o, h, l, v, w))}


def write_data(path, data):
    ticks, instruments = data["c"].shape
    with open(path, "wb") as out:
        out.write(np.array([ticks, instruments], dtype="<i8").tobytes())
        for name in FIELDS:
            out.write(data[name].astype("<f8").tobytes())


# ---- tarq_py --------------------------------------------------------------------------

def tarq_factors(tag, names):
    d = {name: Node(f"factor_set_bench/{tag}/{name}", names, [0.0] * len(names)) for name in FIELDS}
    c, o, h, l, v, w = (d[name] for name in FIELDS)
    ret = c / c.shift(1) - 1
    vret = v / v.shift(1) - 1
    ma_ratio = c.rolling_mean(5) / c.rolling_mean(20) - 1
    factors = {
        "ret": ret,
        "ma_ratio": ma_ratio,
        "ret_std20": ret.rolling_std(20),
        "corr_cv10": c.rolling_corr(v, 10),
        "rank_c10": c.rolling_rank(10),
        "skew20": ret.rolling_skew(20),
        "kurt20": ret.rolling_kurt(20),
        "stoch20": (c - c.rolling_min(20)) / (c.rolling_max(20) - c.rolling_min(20)),
        "argmax_c10": c.rolling_argmax(10),
        "vol_ratio20": v / v.rolling_mean(20),
        "cov_ret_vret20": ret.rolling_cov(vret, 20),
        "range10": ((h - l) / c).rolling_mean(10),
        "ret_csstd": ret.csstd(),
        "ma_ratio_csdemean": ma_ratio.csdemean(),
        "ols_cw20": c.rolling_ols(w, 20, 1),
        "resid_cw20": c.rolling_residual(w, 20, 1),
        "ret_cumsum": ret.cumsum(),
        "c_expmax48": c.expanding_max(48),
        "up10": (c > o).rolling_sum(10),
        "logv_var20": (v + 1).log().rolling_var(20),
    }
    assert list(factors) == FACTORS
    return [d[name] for name in FIELDS], factors


def run_tarq(tag, data, names, workers, warmup):
    """Streams the history; returns (whole-tick samples, compute() samples, last tick)."""
    nodes, factors = tarq_factors(tag, names)
    engine = Quorvex(factors, workers)
    engine.update_factor_list(0, 0)
    rows = [data[name] for name in FIELDS]
    ticks = rows[0].shape[0]
    whole, compute = [], []
    clock = time.perf_counter
    result = None
    for t in range(ticks):
        start = clock()
        for node, field in zip(nodes, rows):
            node.set_value(field[t])
        stored = clock()
        result = engine.compute()
        stop = clock()
        if t >= warmup:
            whole.append((stop - start) * 1e6)
            compute.append((stop - stored) * 1e6)
    return whole, compute, {name: np.array(result[name]) for name in FACTORS}


def run_core(binary, data_path, warmup, rounds, dump_path):
    command = [binary, "--data", data_path, "--warmup", str(warmup), "--rounds", str(rounds),
               "--workers", "1,8", "--dump", dump_path, "--json"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


# ---- KunQuant -------------------------------------------------------------------------

def kunquant_library(instruments):
    """The set with KunQuant's nearest operators, compiled for stream mode in double.
    Returns the module, or raises when KunQuant or a compiler is missing."""
    from KunQuant.Driver import KunCompilerConfig
    from KunQuant.jit import cfake
    from KunQuant.Op import Builder, ConstantOp, Input, Output
    from KunQuant.ops import (Accumulator, BackRef, Equals, GreaterThan, Log, ReturnFirstValue, Select,
                              SetAccumulator, TsArgMax, TsRank, WindowedAvg, WindowedCorrelation,
                              WindowedCovariance, WindowedKurt, WindowedMax, WindowedMin, WindowedSkew,
                              WindowedStddev, WindowedSum, WindowedVar)
    from KunQuant.ops.MiscOp import GenericCrossSectionalOp
    from KunQuant.Stage import Function

    class CsDemean(GenericCrossSectionalOp):
        """x minus the mean of the finite values of the cross-section."""
        def __init__(self, v):
            super().__init__([v], None)

        def generate_head(self):
            return ""

        def generate_body(self):
            return """
            T sum = 0; int n = 0;
            for (size_t i = 0; i < num_stocks; i++) { T x = input_0[i]; if (std::isfinite(x)) { sum += x; n++; } }
            T mean = n ? sum / n : NAN;
            for (size_t i = 0; i < num_stocks; i++) output_0[i] = input_0[i] - mean;
            """

    class CsStd(CsDemean):
        """The cross-sectional z-score, ddof 1."""
        def generate_body(self):
            return """
            T sum = 0; int n = 0;
            for (size_t i = 0; i < num_stocks; i++) { T x = input_0[i]; if (std::isfinite(x)) { sum += x; n++; } }
            T mean = n ? sum / n : NAN;
            T ss = 0;
            for (size_t i = 0; i < num_stocks; i++) { T d = input_0[i] - mean; if (std::isfinite(d)) ss += d * d; }
            T s = n > 1 ? std::sqrt(ss / (n - 1)) : NAN;
            for (size_t i = 0; i < num_stocks; i++) output_0[i] = (input_0[i] - mean) / s;
            """

    builder = Builder()
    with builder:
        c, o, h, l, v, w = (Input(name) for name in FIELDS)
        ret = c / BackRef(c, 1) - 1.0
        vret = v / BackRef(v, 1) - 1.0
        ma_ratio = WindowedAvg(c, 5) / WindowedAvg(c, 20) - 1.0
        low20, high20 = WindowedMin(c, 20), WindowedMax(c, 20)
        beta = WindowedSum(c * w, 20) / WindowedSum(w * w, 20)
        # cumsum: a running sum kept in an accumulator, NaN inputs skipped.
        total = Accumulator(ret, "ret_cumsum")
        finite = Equals(ret, ret)
        summed = Select(finite, total + ret, total)
        cumsum = ReturnFirstValue([summed, SetAccumulator(total, finite, summed)])
        outputs = {
            "ret": ret,
            "ma_ratio": ma_ratio,
            "ret_std20": WindowedStddev(ret, 20),
            "corr_cv10": WindowedCorrelation(c, 10, v),
            "rank_c10": TsRank(c, 10),                       # ascending, from 1
            "skew20": WindowedSkew(ret, 20),
            "kurt20": WindowedKurt(ret, 20),
            "stoch20": (c - low20) / (high20 - low20),
            "argmax_c10": TsArgMax(c, 10),                   # the oldest is 1
            "vol_ratio20": v / WindowedAvg(v, 20),
            "cov_ret_vret20": WindowedCovariance(ret, 20, vret),
            "range10": WindowedAvg((h - l) / c, 10),
            "ret_csstd": CsStd(ret),
            "ma_ratio_csdemean": CsDemean(ma_ratio),
            "ols_cw20": beta,
            "resid_cw20": c - beta * w,
            "ret_cumsum": cumsum,
            "c_expmax48": WindowedMax(c, 48),                # no reset: the nearest is a rolling max
            "up10": WindowedSum(Select(GreaterThan(c, o), ConstantOp(1.0), ConstantOp(0.0)), 10),
            "logv_var20": WindowedVar(Log(v + 1.0), 20),
        }
        for name, op in outputs.items():
            Output(op, name)
    function = Function(builder.ops)
    config = KunCompilerConfig(dtype="double", input_layout="STREAM", output_layout="STREAM")
    library = cfake.compileit([("factor_set", function, config)], "factor_set_bench_kun", cfake.CppCompilerConfig())
    return library, library.getModule("factor_set")


def run_kunquant(module, threads, data, warmup):
    from KunQuant.runner import KunRunner as kr
    executor = kr.createSingleThreadExecutor() if threads == 1 else kr.createMultiThreadExecutor(threads)
    ticks, instruments = data["c"].shape
    stream = kr.StreamContext(executor, module, instruments)
    inputs = [(stream.queryBufferHandle(name), data[name]) for name in FIELDS]
    outputs = [(name, stream.queryBufferHandle(name)) for name in FACTORS]
    whole, run = [], []
    clock = time.perf_counter
    last = None
    for t in range(ticks):
        start = clock()
        for handle, field in inputs:
            stream.pushData(handle, field[t])
        pushed = clock()
        stream.run()
        ran = clock()
        last = [stream.getCurrentBuffer(handle) for _, handle in outputs]
        stop = clock()
        if t >= warmup:
            whole.append((stop - start) * 1e6)
            run.append((ran - pushed) * 1e6)
    return whole, run, {name: np.array(values) for (name, _), values in zip(outputs, last)}


# ---- batch peers ----------------------------------------------------------------------

def pandas_factors(frames):
    """The set over DataFrames (rows: ticks, columns: instruments), with rolling windows."""
    import pandas as pd
    from numpy.lib.stride_tricks import sliding_window_view
    c, o, h, l, v, w = (frames[name] for name in FIELDS)
    ret = c / c.shift(1) - 1
    vret = v / v.shift(1) - 1
    ma_ratio = c.rolling(5, min_periods=1).mean() / c.rolling(20, min_periods=1).mean() - 1
    low20, high20 = c.rolling(20, min_periods=1).min(), c.rolling(20, min_periods=1).max()
    # pandas has no rolling argmax: numpy's sliding windows, reversed so that ties go to
    # the newest value, give the offset from the oldest.
    windows = sliding_window_view(c.to_numpy(), 10, axis=0)[..., ::-1]
    argmax = np.full(c.shape, np.nan)
    argmax[9:] = 9 - np.argmax(windows, axis=-1)
    cw, ww = (c * w).rolling(20, min_periods=1).sum(), (w * w).rolling(20, min_periods=1).sum()
    beta = cw / ww
    segments = np.arange(len(c)) // 48
    return {
        "ret": ret,
        "ma_ratio": ma_ratio,
        "ret_std20": ret.rolling(20, min_periods=2).std(),
        "corr_cv10": c.rolling(10, min_periods=1).corr(v),
        "rank_c10": c.rolling(10, min_periods=1).rank(ascending=False),
        "skew20": ret.rolling(20, min_periods=3).skew(),
        "kurt20": ret.rolling(20, min_periods=4).kurt(),
        "stoch20": (c - low20) / (high20 - low20),
        "argmax_c10": pd.DataFrame(argmax, index=c.index, columns=c.columns),
        "vol_ratio20": v / v.rolling(20, min_periods=1).mean(),
        "cov_ret_vret20": ret.rolling(20, min_periods=1).cov(vret),
        "range10": ((h - l) / c).rolling(10, min_periods=1).mean(),
        "ret_csstd": ret.sub(ret.mean(axis=1), axis=0).div(ret.std(axis=1), axis=0),
        "ma_ratio_csdemean": ma_ratio.sub(ma_ratio.mean(axis=1), axis=0),
        "ols_cw20": beta,
        "resid_cw20": c - beta * w,
        "ret_cumsum": ret.cumsum(),
        "c_expmax48": c.groupby(segments).cummax(),
        "up10": (c > o).astype(float).rolling(10, min_periods=1).sum(),
        "logv_var20": np.log(v + 1).rolling(20, min_periods=1).var(),
    }


def run_pandas_batch(frames):
    start = time.perf_counter()
    out = pandas_factors(frames)
    seconds = time.perf_counter() - start
    return seconds, {name: out[name].to_numpy()[-1] for name in FACTORS}


def pandas_last_tick(frames, t, carried):
    """The set at tick t from the last rows only, with column reductions over the
    windows (carried: the returns' cumulative sum before tick t)."""
    c, o, h, l, v, w = (frames[name] for name in FIELDS)

    def last(frame, n):
        return frame.iloc[t - n + 1:t + 1]

    c21, v21 = last(c, 21), last(v, 21)
    ret20 = (c21 / c21.shift(1) - 1).iloc[1:]
    vret20 = (v21 / v21.shift(1) - 1).iloc[1:]
    ret = ret20.iloc[-1]
    c10, c20 = last(c, 10), c21.iloc[1:]
    close = c20.iloc[-1]
    ma_ratio = last(c, 5).mean() / c20.mean() - 1
    low20, high20 = c20.min(), c20.max()
    newest = c10.iloc[-1]
    # Rank from the largest, ties averaged: the values above, plus the middle of the equal ones.
    rank = c10.gt(newest, axis=1).sum() + (c10.eq(newest, axis=1).sum() + 1) / 2
    # Offset from the oldest of the maximum, ties to the newest: idxmax of the reversed window.
    argmax = 9 - c10.iloc[::-1].reset_index(drop=True).idxmax()
    w20 = last(w, 20)
    beta = (c20 * w20).sum() / (w20 * w20).sum()
    ret_dev, vret_dev = ret20 - ret20.mean(), vret20 - vret20.mean()
    hlc10 = (last(h, 10) - last(l, 10)) / c10
    segment = t // 48 * 48
    return {
        "ret": ret,
        "ma_ratio": ma_ratio,
        "ret_std20": ret20.std(),
        "corr_cv10": c10.corrwith(last(v, 10)),
        "rank_c10": rank,
        "skew20": ret20.skew(),
        "kurt20": ret20.kurt(),
        "stoch20": (close - low20) / (high20 - low20),
        "argmax_c10": argmax,
        "vol_ratio20": v21.iloc[-1] / v21.iloc[1:].mean(),
        "cov_ret_vret20": (ret_dev * vret_dev).sum() / 19,
        "range10": hlc10.mean(),
        "ret_csstd": (ret - ret.mean()) / ret.std(),
        "ma_ratio_csdemean": ma_ratio - ma_ratio.mean(),
        "ols_cw20": beta,
        "resid_cw20": close - beta * w20.iloc[-1],
        "ret_cumsum": carried + ret.fillna(0.0),
        "c_expmax48": c.iloc[segment:t + 1].max(),
        "up10": (c10 > last(o, 10)).sum(),
        "logv_var20": np.log(v21.iloc[1:] + 1).var(),
    }


def run_pandas_window(frames, ticks_to_time):
    """The set from the last rows only at each of the last ticks_to_time ticks; returns
    the per-tick samples and the last tick's outputs."""
    total = len(frames["c"])
    first = total - ticks_to_time
    ret = (frames["c"] / frames["c"].shift(1) - 1).fillna(0.0)
    carried = ret.iloc[:first].sum()
    samples, out = [], None
    for t in range(first, total):
        start = time.perf_counter()
        out = pandas_last_tick(frames, t, carried)
        carried = out["ret_cumsum"]
        samples.append((time.perf_counter() - start) * 1e6)
    return samples, {name: out[name].to_numpy() for name in FACTORS}


def run_polars_batch(data):
    import polars as pl
    names = [f"S{i:05d}" for i in range(data["c"].shape[1])]
    frames = {name: pl.DataFrame(data[name], schema=names, orient="row") for name in FIELDS}
    ticks = data["c"].shape[0]
    start = time.perf_counter()
    c, o, h, l, v, w = (frames[name] for name in FIELDS)
    every = pl.all()

    def each(frame, expr):
        return frame.select(expr)

    def pair(a, b, fn):
        # Column-wise function of two frames with the same columns.
        both = pl.concat([a, b.rename({n: n + "#" for n in names})], how="horizontal")
        return both.select([fn(pl.col(n), pl.col(n + "#")).alias(n) for n in names])

    def cs_mean(frame):
        return frame.select(pl.mean_horizontal(every)).to_series()

    ret = each(c / c.select(every.shift(1)), every - 1)
    vret = each(v / v.select(every.shift(1)), every - 1)
    m5, m20 = each(c, every.rolling_mean(5, min_samples=1)), each(c, every.rolling_mean(20, min_samples=1))
    ma_ratio = each(m5 / m20, every - 1)
    low20, high20 = each(c, every.rolling_min(20, min_samples=1)), each(c, every.rolling_max(20, min_samples=1))
    cw = each(c * w, every.rolling_sum(20, min_samples=1))
    ww = each(w * w, every.rolling_sum(20, min_samples=1))
    beta = cw / ww
    ret_mean = cs_mean(ret)
    ret_dev = ret.select([pl.col(n) - ret_mean for n in names])
    ret_sd = (ret_dev.select(pl.sum_horizontal(every.pow(2))).to_series() / (len(names) - 1)).sqrt()
    ma_mean = cs_mean(ma_ratio)
    segments = pl.Series("segment#", np.arange(ticks) // 48)
    up = (c > o).select(every.cast(pl.Float64))
    out = {
        "ret": ret,
        "ma_ratio": ma_ratio,
        "ret_std20": each(ret, every.rolling_std(20, min_samples=2)),
        "corr_cv10": pair(c, v, lambda a, b: pl.rolling_corr(a, b, window_size=10, min_samples=2)),
        "rank_c10": each(c, (-every).rolling_rank(10, min_samples=1)),
        "skew20": each(ret, every.rolling_skew(20, bias=False)),
        "kurt20": each(ret, every.rolling_kurtosis(20, bias=False)),
        "stoch20": (c - low20) / (high20 - low20),
        "argmax_c10": None,
        "vol_ratio20": v / each(v, every.rolling_mean(20, min_samples=1)),
        "cov_ret_vret20": pair(ret, vret, lambda a, b: pl.rolling_cov(a, b, window_size=20, min_samples=2)),
        "range10": each((h - l) / c, every.rolling_mean(10, min_samples=1)),
        "ret_csstd": ret_dev.select([pl.col(n) / ret_sd for n in names]),
        "ma_ratio_csdemean": ma_ratio.select([pl.col(n) - ma_mean for n in names]),
        "ols_cw20": beta,
        "resid_cw20": c - beta * w,
        "ret_cumsum": each(ret, every.fill_nan(None).cum_sum()),
        "c_expmax48": c.with_columns(segments).select(pl.exclude("segment#").cum_max().over("segment#")),
        "up10": each(up, every.rolling_sum(10, min_samples=1)),
        "logv_var20": each(v.select((every + 1).log()), every.rolling_var(20, min_samples=1)),
    }
    seconds = time.perf_counter() - start
    return seconds, {name: (None if f is None else f.row(-1)) for name, f in out.items()}


def run_bottleneck_batch(data):
    import bottleneck as bn
    c, o, h, l, v, w = (data[name] for name in FIELDS)
    ticks = c.shape[0]
    start = time.perf_counter()

    def mean(x, n, minp=1):
        return bn.move_mean(x, n, min_count=minp, axis=0)

    def shift1(x):
        out = np.empty_like(x)
        out[0] = np.nan
        out[1:] = x[:-1]
        return out

    ret = c / shift1(c) - 1
    vret = v / shift1(v) - 1
    ma_ratio = mean(c, 5) / mean(c, 20) - 1
    low20, high20 = bn.move_min(c, 20, min_count=1, axis=0), bn.move_max(c, 20, min_count=1, axis=0)

    def cov(x, y, n):
        k = bn.move_sum(np.isfinite(x * y).astype(float), n, min_count=1, axis=0)
        return (mean(x * y, n) - mean(x, n) * mean(y, n)) * k / (k - 1)

    def corr(x, y, n):
        return cov(x, y, n) / np.sqrt(cov(x, x, n) * cov(y, y, n))

    def power_means(x, n, top):
        return [mean(x ** p, n) for p in range(1, top + 1)]

    k20 = bn.move_sum(np.isfinite(ret).astype(float), 20, min_count=1, axis=0)
    m1, m2, m3, m4 = power_means(ret, 20, 4)
    var = m2 - m1 * m1
    mu3 = m3 - 3 * m1 * m2 + 2 * m1 ** 3
    mu4 = m4 - 4 * m1 * m3 + 6 * m1 * m1 * m2 - 3 * m1 ** 4
    skew = mu3 / var ** 1.5 * np.sqrt(k20 * (k20 - 1)) / (k20 - 2)
    kurt = ((k20 + 1) * (mu4 / var ** 2 - 3) + 6) * (k20 - 1) / ((k20 - 2) * (k20 - 3))
    # move_rank: the newest value's rank scaled to [-1, 1], ascending; turned into the rank
    # from the largest for a full window of 10.
    rank = 10 - (bn.move_rank(c, 10, axis=0) + 1) * 4.5
    argmax = 9 - bn.move_argmax(c, 10, axis=0)  # bottleneck counts back from the newest
    beta = bn.move_sum(c * w, 20, min_count=1, axis=0) / bn.move_sum(w * w, 20, min_count=1, axis=0)
    expmax = np.empty_like(c)
    for s in range(0, ticks, 48):
        expmax[s:s + 48] = np.fmax.accumulate(c[s:s + 48], axis=0)
    ret_dev = ret - bn.nanmean(ret, axis=1)[:, None]
    out = {
        "ret": ret,
        "ma_ratio": ma_ratio,
        "ret_std20": bn.move_std(ret, 20, min_count=2, axis=0, ddof=1),
        "corr_cv10": corr(c, v, 10),
        "rank_c10": rank,
        "skew20": skew,
        "kurt20": kurt,
        "stoch20": (c - low20) / (high20 - low20),
        "argmax_c10": argmax,
        "vol_ratio20": v / mean(v, 20),
        "cov_ret_vret20": cov(ret, vret, 20),
        "range10": mean((h - l) / c, 10),
        "ret_csstd": ret_dev / bn.nanstd(ret, axis=1, ddof=1)[:, None],
        "ma_ratio_csdemean": ma_ratio - bn.nanmean(ma_ratio, axis=1)[:, None],
        "ols_cw20": beta,
        "resid_cw20": c - beta * w,
        "ret_cumsum": np.nancumsum(ret, axis=0),
        "c_expmax48": expmax,
        "up10": bn.move_sum((c > o).astype(float), 10, min_count=1, axis=0),
        "logv_var20": bn.move_var(np.log(v + 1), 20, min_count=1, axis=0, ddof=1),
    }
    seconds = time.perf_counter() - start
    return seconds, {name: out[name][-1] for name in FACTORS}


# ---- comparison -----------------------------------------------------------------------

# Where a peer's operator means something else than ours, the value is turned into ours
# before comparing (None: not comparable).
KUNQUANT_TO_OURS = {
    "rank_c10": lambda x: 11.0 - x,     # ascending from 1 -> from the largest, window 10
    "argmax_c10": lambda x: x - 1.0,    # the oldest is 1 -> the oldest is 0
    "c_expmax48": None,                 # a rolling max of 48, no reset
}


def largest_difference(ours, theirs):
    """Largest |ours - theirs| over the instruments where both are finite, and the number
    of instruments where exactly one side is finite."""
    a = np.asarray(ours, dtype=float)
    b = np.asarray([np.nan if x is None else x for x in theirs], dtype=float)
    both = np.isfinite(a) & np.isfinite(b)
    diff = float(np.max(np.abs(a[both] - b[both]))) if both.any() else math.nan
    return diff, int(np.sum(np.isfinite(a) != np.isfinite(b)))


# ---- reporting ------------------------------------------------------------------------

class Row:
    def __init__(self, label, per_round=None):
        self.label = label
        self.samples = []
        self.round_medians = []

    def add_round(self, samples):
        self.samples.extend(samples)
        self.round_medians.append(statistics.median(samples))

    def median(self):
        return statistics.median(self.samples)

    def line(self, yardstick):
        s = sorted(self.samples)
        p10, p90 = s[int(0.1 * (len(s) - 1))], s[int(0.9 * (len(s) - 1))]
        rounds = " ".join(f"{m:.0f}" for m in self.round_medians)
        ratio = self.median() / yardstick if yardstick else math.nan
        return (f"  {self.label:<44} {self.median():10.1f} {p10:10.1f} {p90:10.1f} {ratio:8.2f}x"
                f"   [{min(self.round_medians):.0f} .. {max(self.round_medians):.0f}]  {rounds}")


def machine():
    lines = [f"nproc {os.cpu_count()}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}"]
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
        model = [x for x in lscpu if x.startswith("Model name")]
        lines += [" ".join(m.split()) for m in model]
    except OSError:
        pass
    return "; ".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--instruments", type=int, default=4000)
    parser.add_argument("--ticks", type=int, default=240, help="measured ticks per round")
    parser.add_argument("--warmup", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--window-ticks", type=int, default=60,
                        help="ticks timed per round for the pandas last-window recomputation")
    parser.add_argument("--core", help="the factor_set_core_bench binary (default: look in build/*/bench)")
    parser.add_argument("--no-kunquant", action="store_true")
    parser.add_argument("--seed", type=int, default=20240611)
    options = parser.parse_args()
    np.seterr(divide="ignore", invalid="ignore")  # the peers' warm-up windows divide by zero

    ticks = options.warmup + options.ticks
    n = options.instruments
    data = random_walk(ticks, n, options.seed)
    names = [f"S{i:05d}" for i in range(n)]
    run_id = f"{os.getpid()}-{time.time_ns()}"
    print(f"20 factors, {n} instruments, 6 data nodes, {options.ticks} measured ticks after "
          f"{options.warmup} warm-up, {options.rounds} rounds")
    print(f"machine: {machine()}")

    kun = None
    if not options.no_kunquant:
        try:
            start = time.perf_counter()
            kun = kunquant_library(n)
            print(f"KunQuant: factor library compiled in {time.perf_counter() - start:.1f} s")
        except Exception as error:  # a missing package or compiler: reference figures instead
            print(f"KunQuant unavailable here ({type(error).__name__}: {error})")

    try:
        import pandas as pd
        frames = {name: pd.DataFrame(data[name], columns=names) for name in FIELDS}
    except ImportError:
        frames = None

    rows = {}

    def row(label):
        return rows.setdefault(label, Row(label))

    outputs = {}
    for r in range(options.rounds):
        for workers in (1, 8):
            whole, compute, last = run_tarq(f"{run_id}/{r}/{workers}", data, names, workers, options.warmup)
            row(f"tarq_py tick, {workers} worker{'s' * (workers > 1)}").add_round(whole)
            row(f"tarq_py compute() only, {workers} w").add_round(compute)
            if r == 0:
                outputs[f"tarq_py/{workers}"] = last
        if kun is not None:
            for threads in (1, 8):
                whole, run, last = run_kunquant(kun[1], threads, data, options.warmup)
                row(f"KunQuant stream tick, {threads} thread{'s' * (threads > 1)}").add_round(whole)
                row(f"KunQuant run() only, {threads} t").add_round(run)
                if r == 0:
                    outputs[f"KunQuant/{threads}"] = last
        if frames is not None:
            seconds, last = run_pandas_batch(frames)
            row("pandas batch, per tick").add_round([seconds * 1e6 / ticks])
            outputs["pandas batch"] = last
            samples, last = run_pandas_window(frames, options.window_ticks)
            row("pandas last window, per tick").add_round(samples)
            outputs["pandas window"] = last
        for label, run in (("polars batch, per tick", run_polars_batch),
                           ("bottleneck batch, per tick", run_bottleneck_batch)):
            try:
                seconds, last = run(data)
            except ImportError:
                continue
            row(label).add_round([seconds * 1e6 / ticks])
            outputs[label.split(",")[0]] = last

    core = None
    binary = options.core or next((os.path.join(root, "factor_set_core_bench")
                                   for root, _, files in os.walk(os.path.join(os.path.dirname(__file__), "..", "build"))
                                   if "factor_set_core_bench" in files and root.endswith("bench")), None)
    if binary:
        with tempfile.TemporaryDirectory() as tmp:
            data_path, dump_path = os.path.join(tmp, "data.bin"), os.path.join(tmp, "dump.bin")
            write_data(data_path, data)
            core = run_core(binary, data_path, options.warmup, options.rounds, dump_path)
            dump = np.fromfile(dump_path, dtype="<f8").reshape(len(FACTORS), n)
        for entry in core:
            label = f"tarq_py core compute(), {entry['workers']} w ({entry['threads']} threads)"
            target = rows.setdefault(label, Row(label))
            per_round = len(entry["samples"]) // len(entry["round_medians"])
            for k in range(len(entry["round_medians"])):
                target.add_round(entry["samples"][k * per_round:(k + 1) * per_round])
        same = all(np.array_equal(dump[i], outputs["tarq_py/1"][name], equal_nan=True)
                   for i, name in enumerate(FACTORS))
        print(f"core driver {binary}: last tick {'bit-identical to' if same else 'DIFFERS FROM'} the Python tick")
    else:
        print("core driver not found (build with -DTARQ_BUILD_BENCH=ON, or pass --core)")

    same = all(np.array_equal(outputs["tarq_py/1"][k], outputs["tarq_py/8"][k], equal_nan=True) for k in FACTORS)
    print(f"tarq_py 1 and 8 workers: last tick {'bit-identical' if same else 'DIFFERENT'}")

    yardstick = rows["tarq_py tick, 1 worker"].median()
    print()
    print(f"per tick, microseconds: median, p10, p90 over all measured ticks; ratio to the tarq_py tick on 1 worker;"
          f" [range of the {options.rounds} round medians]  round medians")
    order = ["tarq_py tick, 1 worker", "tarq_py tick, 8 workers", "tarq_py compute() only, 1 w",
             "tarq_py compute() only, 8 w"] + [k for k in rows if k.startswith("tarq_py core")] + \
            [k for k in rows if k.startswith("KunQuant")] + \
            [k for k in rows if not k.startswith(("tarq_py", "KunQuant"))]
    for label in order:
        print(rows[label].line(yardstick))
    if kun is None:
        print("  KunQuant stream, reference figures measured earlier at 4,000 instruments (not in this run):"
              " 1 thread 1,640 us per tick (run() alone 1,480 us), 8 threads 1,291 us")

    print()
    peers = [k for k in outputs if not k.startswith("tarq_py")]
    print("largest |difference| from tarq_py at the last tick, over instruments where both are finite"
          " (and instruments where only one side is finite); '-' where the definitions differ")
    print(f"  {'factor':<18}" + "".join(f"{p:>22}" for p in peers))
    ours = outputs["tarq_py/1"]
    for name in FACTORS:
        cells = []
        for peer in peers:
            theirs = outputs[peer].get(name)
            convert = KUNQUANT_TO_OURS.get(name, lambda x: x) if peer.startswith("KunQuant") else (lambda x: x)
            if theirs is None or convert is None:
                cells.append("-")
                continue
            if peer.startswith("KunQuant"):
                theirs = convert(np.asarray(theirs, dtype=float))
            diff, mismatched = largest_difference(ours[name], theirs)
            cells.append(f"{diff:.3g}" + (f" ({mismatched})" if mismatched else ""))
        print(f"  {name:<18}" + "".join(f"{cell:>22}" for cell in cells))
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
