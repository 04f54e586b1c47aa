"""Per-tick conversion costs of tarq_py.Node, each next to a plain-Python yardstick.

    python3 bench/node_conversion_bench.py [--size 5000]

Rows:
  set_value(list)        vs array.array('d', list)      target: at most 1.5x
  set_value(np.float64)  vs array.array('d', list)      target: at most 0.2x
  reset + eval of a three-node graph  vs list(array)    (reported)
"""

import argparse
import array
import random
import timeit

import tarq_py

try:
    import numpy
except ImportError:  # the numpy row is skipped
    numpy = None


def best(statement, number, repeat=9):
    """Best time of one call, in microseconds."""
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number * 1e6


def row(name, ours, yardstick_name, yardstick, target=None):
    ratio = ours / yardstick
    verdict = "" if target is None else ("  ok" if ratio <= target else f"  ABOVE TARGET {target}x")
    print(f"{name:<34} {ours:9.2f} us   {yardstick_name:<26} {yardstick:9.2f} us   {ratio:6.3f}x{verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=5000)
    parser.add_argument("--number", type=int, default=2000)
    options = parser.parse_args()
    size, number = options.size, options.number

    rng = random.Random(7)
    values = [rng.gauss(0.0, 1.0) for _ in range(size)]
    instruments = [f"inst{k:05d}" for k in range(size)]
    ident = f"bench-{rng.getrandbits(64):016x}"
    x = tarq_py.Node(ident + "-x", instruments, values)
    y = tarq_py.Node(ident + "-y", instruments, [v + 1.0 for v in values])
    graph = x + y  # three nodes: x, y and their sum
    packed = array.array("d", values)

    print(f"{size} values, best of 9 runs of {number} calls each")
    array_from_list = best(lambda: array.array("d", values), number)
    row("Node.set_value(list)", best(lambda: x.set_value(values), number),
        "array('d', list)", array_from_list, 1.5)
    if numpy is not None:
        as_numpy = numpy.array(values, dtype=numpy.float64)
        row("Node.set_value(float64 ndarray)", best(lambda: x.set_value(as_numpy), number),
            "array('d', list)", array_from_list, 0.2)
    else:
        print("numpy is not installed: set_value(ndarray) skipped")

    x.set_value(values)

    def tick():
        graph.reset()
        return graph.eval()

    row("reset + eval, three-node graph", best(tick, number), "list(array('d'))", best(lambda: list(packed), number))


if __name__ == "__main__":
    main()
