import subprocess
import sys

# Run in a process of its own: a million registered nodes stay for the life of the
# process, and a crash must show as a failed test, not end the session.
CHAIN = r"""
import sys
from tarq_py import Node, Quorvex

depth = int(sys.argv[1])
x = Node(sys.argv[2], ["a", "b"], [1.0, 2.0])
y = x
for _ in range(depth):
    y = y + x


def expected(tick):
    return [tick * (depth + 1), 2.0 * tick * (depth + 1)]


assert y.eval() == expected(1.0)
y.reset()
engine = Quorvex({"deep": y, "x": x, "small": x * 3.0}, 8)
assert engine.get_factor_lookback_count() == {"deep": 0, "x": 0, "small": 0}
engine.update_factor_list(0, 0)
for tick in (1.0, 2.0):
    x.set_value([tick, 2.0 * tick])
    result = engine.compute()
    assert result["deep"] == expected(tick), result["deep"]
    assert result["small"] == [3.0 * tick, 6.0 * tick]
x.set_value([3.0, 6.0])
assert y.eval() == expected(3.0)
del engine, y
print("done")
"""


def test_a_chain_of_a_million_levels_evaluates_and_computes_on_eight_workers(unique_ident):
    run = subprocess.run(
        [sys.executable, "-c", CHAIN, "1000000", unique_ident()], capture_output=True, text=True, timeout=900
    )
    assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr[-3000:]
