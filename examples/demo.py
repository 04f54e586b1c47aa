"""Builds a few element-wise factors over synthetic market data and prints some ticks.

    python3 examples/demo.py
"""

import random

from tarq_py import Node

INSTRUMENTS = ["AAA", "BBB", "CCC", "DDD", "EEE"]


def main():
    rng = random.Random(7)
    price = [10.0, 20.0, 30.0, 40.0, 50.0]

    # Data nodes: one cross-section per tick, replaced with set_value.
    open_ = Node("demo.open", INSTRUMENTS, price)
    close = Node("demo.close", INSTRUMENTS, price)
    volume = Node("demo.volume", INSTRUMENTS, [0.0] * len(INSTRUMENTS))

    # Factors: graphs of operator nodes. Nothing is computed while they are built.
    ret = (close - open_) / open_
    rose_on_volume = (ret > 0.0) & (volume > 1500)
    turnover = close * volume / 1e3
    fell_sharply = (ret <= -0.01) | (1 / close > 0.05)

    factors = {"ret": ret, "rose_on_volume": rose_on_volume, "turnover": turnover, "fell_sharply": fell_sharply}

    for tick in range(1, 5):
        next_price = [p * (1.0 + rng.gauss(0.0, 0.01)) for p in price]
        open_.set_value(price)
        close.set_value(next_price)
        volume.set_value([rng.uniform(500.0, 2500.0) for _ in INSTRUMENTS])
        price = next_price

        # Each factor is evaluated once per tick; shared inputs are computed once.
        values = {name: node.eval() for name, node in factors.items()}
        print(f"tick {tick}")
        print("  " + "  ".join(f"{name:>14}" for name in ["instrument", *factors]))
        for i, instrument in enumerate(INSTRUMENTS):
            cells = [f"{values[name][i]:14.5f}" for name in factors]
            print("  " + "  ".join([f"{instrument:>14}", *cells]))
        for node in factors.values():
            node.reset()


if __name__ == "__main__":
    main()
