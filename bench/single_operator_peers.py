"""Single streaming operators beside KunQuant's stream mode, in one run: nanoseconds per
instrument-update of rolling mean, std, corr and rank at windows 20 and 250.

    pip install -r bench/requirements.txt
    python3 bench/single_operator_peers.py [--instruments 4000] [--rounds 5] [--ticks 200]
                                           [--operators build/x/bench/operators_bench]

Each round runs, for every operator and window, KunQuant's run() over a module that
computes that operator alone (1 thread, double, inputs pushed before the clock starts),
then `operators_bench` for the same type and window over the same number of instruments
(its operator column: `compute()` through the operator's interface, a stable universe).
The two alternate round by round, so that the machine's load reaches both alike. Reported:
the median over the rounds of each side's median per tick divided by the instruments, and
the ratio tarq_py / KunQuant. The data differ (KunQuant: a random walk generated here;
operators_bench: its own walks with 2% missing values); both fill the windows first.
"""

import argparse
import os
import re
import statistics
import subprocess
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

# (label, KunQuant operator factory, operators_bench type)
OPERATORS = [
    ("mean", lambda ops, x, y, w: ops.WindowedAvg(x, w), "RollingMeanSum (mean)"),
    ("std", lambda ops, x, y, w: ops.WindowedStddev(x, w), "RollingStd"),
    ("corr", lambda ops, x, y, w: ops.WindowedCorrelation(x, w, y), "RollingCorr"),
    ("rank", lambda ops, x, y, w: ops.TsRank(x, w), "RollingRank"),
]
WINDOWS = [20, 250]


def kunquant_modules():
    """One compiled stream-mode module per (operator, window)."""
    import KunQuant.ops as ops
    from KunQuant.Driver import KunCompilerConfig
    from KunQuant.jit import cfake
    from KunQuant.Op import Builder, Input, Output
    from KunQuant.Stage import Function

    config = KunCompilerConfig(dtype="double", input_layout="STREAM", output_layout="STREAM")
    modules = {}
    for label, make, _ in OPERATORS:
        for window in WINDOWS:
            builder = Builder()
            with builder:
                x, y = Input("x"), Input("y")
                Output(make(ops, x, y, window), "out")
            name = f"{label}{window}"
            library = cfake.compileit([(name, Function(builder.ops), config)], f"single_op_{name}",
                                      cfake.CppCompilerConfig())
            modules[(label, window)] = (library, library.getModule(name))
    return modules


def run_kunquant(module, instruments, ticks, window, rng):
    from KunQuant.runner import KunRunner as kr
    executor = kr.createSingleThreadExecutor()
    stream = kr.StreamContext(executor, module, instruments)
    x = stream.queryBufferHandle("x")
    try:
        y = stream.queryBufferHandle("y")
    except RuntimeError:  # a one-input operator: the compiler drops the unused input
        y = None
    warmup = window + 10
    px = 100.0 * np.exp(np.cumsum(0.01 * rng.standard_normal((warmup + ticks, instruments)), axis=0))
    py = px * np.exp(0.02 * rng.standard_normal(px.shape))
    samples = []
    clock = time.perf_counter
    for t in range(warmup + ticks):
        stream.pushData(x, px[t])
        if y is not None:
            stream.pushData(y, py[t])
        start = clock()
        stream.run()
        stop = clock()
        if t >= warmup:
            samples.append((stop - start) * 1e9 / instruments)
    return statistics.median(samples)


def run_ours(binary, kind, window, instruments, ticks):
    """operators_bench's operator median, ns per update, for one type and window."""
    out = subprocess.run([binary, kind.split(" ")[0], "1", str(ticks), str(instruments)], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        match = re.match(r"^(.*?)\s+(\d+)\s+\|\s+([\d.]+)", line)
        if match and match.group(1).strip() == kind and int(match.group(2)) == window:
            return float(match.group(3))
    raise RuntimeError(f"no line for {kind} at window {window} in:\n{out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--instruments", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--ticks", type=int, default=200, help="measured ticks per round and side")
    parser.add_argument("--operators", help="the operators_bench binary (default: look in build/*/bench)")
    options = parser.parse_args()
    binary = options.operators or next((os.path.join(root, "operators_bench")
                                        for root, _, files in os.walk(os.path.join(os.path.dirname(__file__), "..", "build"))
                                        if "operators_bench" in files and root.endswith("bench")), None)
    if binary is None:
        raise SystemExit("operators_bench not found: build with -DTARQ_BUILD_BENCH=ON or pass --operators")

    start = time.perf_counter()
    modules = kunquant_modules()
    print(f"KunQuant: {len(modules)} modules compiled in {time.perf_counter() - start:.1f} s")
    print(f"{options.instruments} instruments, {options.rounds} rounds x {options.ticks} ticks, 1 thread, "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    rng = np.random.default_rng(20240611)
    theirs, ours = {}, {}
    for _ in range(options.rounds):
        for label, _, kind in OPERATORS:
            for window in WINDOWS:
                module = modules[(label, window)][1]
                theirs.setdefault((label, window), []).append(
                    run_kunquant(module, options.instruments, options.ticks, window, rng))
                ours.setdefault((label, window), []).append(
                    run_ours(binary, kind, window, options.instruments, options.ticks))

    print(f"\nns per instrument-update: median of the round medians [range]")
    print(f"{'operator':<10}{'window':>7} | {'tarq_py':>22} | {'KunQuant':>26} | ratio")
    for label, _, _ in OPERATORS:
        for window in WINDOWS:
            a, b = ours[(label, window)], theirs[(label, window)]
            ma, mb = statistics.median(a), statistics.median(b)
            print(f"{label:<10}{window:>7} | {ma:8.2f} [{min(a):6.2f}..{max(a):6.2f}] | "
                  f"{mb:9.2f} [{min(b):7.2f}..{max(b):7.2f}] | {ma / mb:5.2f}")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
