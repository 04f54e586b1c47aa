"""Two builds of the benchmarks side by side, alternating run by run, so that a change of
the machine's load hits both.

    python3 bench/side_by_side.py operators BEFORE NOW [--runs 11] [--rounds 11] [--ticks 60] [--cpu 3]
    python3 bench/side_by_side.py factor-set BEFORE NOW [--runs 10] [--rounds 2] [--cpu 3] [--callgrind]

BEFORE and NOW are the build directories (each with bench/operators_bench and
bench/factor_set_core_bench). `operators`: every type's operator ns per update, the
median over runs of each run's median, and the ratio now / before taken within each run
(median and range over the runs). `factor-set`: the core's tick on 1 worker, the same,
after checking that the two builds' last-tick dumps are byte-identical; `--callgrind`
also counts the instructions of one round (a run of 2 rounds less a run of 1 round, so
that the data generation cancels) under valgrind.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run(cmd, cpu):
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def ordered(runs, builds):
    """Alternates which build goes first, run by run."""
    for r in range(runs):
        yield from (builds if r % 2 == 0 else builds[::-1])


def parse_operators(text):
    """(type, window) -> the operator's median ns of one operators_bench run."""
    rows = {}
    for line in text.split("\n\n")[0].splitlines():  # the timing table, not the bytes after it
        parts = line.split("|")
        if len(parts) != 4 or parts[1].split()[0] == "operator:":
            continue
        name, window = parts[0].rstrip().rsplit(None, 1)
        rows[(name.strip(), window)] = float(parts[1].split()[0])
    return rows


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("| " + " | ".join(["---"] + ["---:"] * (len(header) - 1)) + " |")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def compare_operators(args):
    figures = {"before": [], "now": []}
    for which in ordered(args.runs, ["before", "now"]):
        exe = os.path.join(getattr(args, which), "bench", "operators_bench")
        figures[which].append(parse_operators(run([exe, "all", str(args.rounds), str(args.ticks)], args.cpu)))
    rows = []
    for key in figures["before"][0]:
        before = [f[key] for f in figures["before"]]
        now = [f[key] for f in figures["now"]]
        ratios = [n / b for b, n in zip(before, now)]
        rows.append([key[0], key[1], f"{statistics.median(before):.2f}", f"{statistics.median(now):.2f}",
                     f"{statistics.median(ratios):.2f}", f"{min(ratios):.2f}-{max(ratios):.2f}"])
    table(["type", "window", "ns before", "ns now", "ratio", "ratio range"], rows)


def core_bench(build):
    return os.path.join(build, "bench", "factor_set_core_bench")


def instructions(build, rounds):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", core_bench(build),
                        "--workers", "1", "--rounds", str(rounds)], check=True, capture_output=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError("no instruction total in the callgrind output")


def compare_factor_set(args):
    with tempfile.TemporaryDirectory() as tmp:
        dumps = []
        for build in (args.before, args.now):
            dumps.append(os.path.join(tmp, f"dump{len(dumps)}"))
            run([core_bench(build), "--workers", "1", "--rounds", "1", "--dump", dumps[-1]], args.cpu)
        with open(dumps[0], "rb") as a, open(dumps[1], "rb") as b:
            same = a.read() == b.read()
    print(f"last tick's dump: {'byte-identical' if same else 'DIFFERENT'}")
    medians = {"before": [], "now": []}
    for which in ordered(args.runs, ["before", "now"]):
        cmd = [core_bench(getattr(args, which)), "--workers", "1", "--rounds", str(args.rounds), "--json"]
        medians[which].append(statistics.median(json.loads(run(cmd, args.cpu).splitlines()[0])["samples"]))
    ratios = [n / b for b, n in zip(medians["before"], medians["now"])]
    print("us per tick, 1 worker, median of each run:")
    for which in ("before", "now"):
        print(f"  {which:6s} " + " ".join(f"{m:.0f}" for m in medians[which]))
    print(f"before {statistics.median(medians['before']):.0f} us, now {statistics.median(medians['now']):.0f} us, "
          f"ratio {statistics.median(ratios):.3f} (runs {min(ratios):.3f}-{max(ratios):.3f})")
    if args.callgrind:
        per_round = [instructions(b, 2) - instructions(b, 1) for b in (args.before, args.now)]
        print(f"instructions per round (300 ticks): before {per_round[0]:,}, now {per_round[1]:,}, "
              f"ratio {per_round[1] / per_round[0]:.3f}")
    return 0 if same else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench", choices=["operators", "factor-set"])
    parser.add_argument("before")
    parser.add_argument("now")
    parser.add_argument("--runs", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--ticks", type=int, default=60)
    parser.add_argument("--cpu", type=int, default=None, help="pin every run to this core")
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    if args.bench == "operators":
        args.runs, args.rounds = args.runs or 11, args.rounds or 11
        compare_operators(args)
        return 0
    args.runs, args.rounds = args.runs or 10, args.rounds or 2
    return compare_factor_set(args)


if __name__ == "__main__":
    sys.exit(main())
