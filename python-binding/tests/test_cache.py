import contextlib
import inspect
import io
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tarq_py
from tarq_py import Node, Quorvex

import cache_streams

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def engine_of(unique_ident):
    """An engine over every streaming type, with two fresh data nodes, all selected."""

    def make():
        x = Node(unique_ident(), [], [])
        y = Node(unique_ident(), [], [])
        engine = Quorvex(cache_streams.build_factors(x, y), 2)
        engine.update_factor_list(0, 0)
        return engine, x, y

    return make


@pytest.mark.parametrize(
    "method, signature",
    [
        (Quorvex._restore, "($self, filename)"),
        (Quorvex._cache, "($self, filename)"),
        (Quorvex.restore, "($self, cache_dir)"),
        (Quorvex.cache, "($self, cache_dir)"),
    ],
)
def test_signatures(method, signature):
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    inspect.signature(method)


def test_restore_continues_bit_for_bit_in_the_same_process(engine_of, tmp_path, capfd):
    engine, x, y = engine_of()
    stream = cache_streams.make_stream(seed=5, ticks=140)
    cache_streams.run(engine, x, y, stream[:80])
    engine.cache(str(tmp_path))
    expected = cache_streams.run(engine, x, y, stream[80:])
    engine.restore(str(tmp_path))
    assert cache_streams.run(engine, x, y, stream[80:]) == expected
    assert "No cache found" not in capfd.readouterr().out


CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import cache_streams, tarq_py
    mode, cache_file, out_file, seed = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    x = tarq_py.Node("process-x", [], [])
    y = tarq_py.Node("process-y", [], [])
    engine = tarq_py.Quorvex(cache_streams.build_factors(x, y), 3)
    engine.update_factor_list(0, 0)
    stream = cache_streams.make_stream(seed=seed, ticks=150)
    if mode == "write":
        cache_streams.run(engine, x, y, stream[:90])
        engine._cache(cache_file)
    else:
        engine._restore(cache_file)
    with open(out_file, "w") as f:
        json.dump(cache_streams.run(engine, x, y, stream[90:]), f)
    """
)


def run_child(*args):
    subprocess.run([sys.executable, "-c", CHILD, TESTS_DIR, *map(str, args)], check=True, capture_output=True)


@pytest.mark.parametrize("seed", [11, 12])
def test_restore_continues_bit_for_bit_in_a_new_process(tmp_path, seed):
    cache_file = tmp_path / "state.cache"
    run_child("write", cache_file, tmp_path / "written.json", seed)
    run_child("read", cache_file, tmp_path / "restored.json", seed)
    written = json.loads((tmp_path / "written.json").read_text())
    restored = json.loads((tmp_path / "restored.json").read_text())
    assert len(written) == 60
    assert restored == written


# The types that leave an absent instrument's state alone, instead of feeding it NaN.
UNFED_WHEN_ABSENT = {"ffill", "cumsum", "cumprod"}


def fed_every_absent_nan(engine, x, y, ticks):
    """What feeding every absent instrument NaN on every tick gives: each tick's list with
    the instruments it leaves out (those seen before) listed after its own and given NaN.
    Returns the outputs at each tick's own positions."""
    seen, out = set(), []
    for names, xs, ys in ticks:
        absent = sorted(seen - set(names))
        missing = [float("nan")] * len(absent)
        x.set_instrument_list(names + absent)
        x.set_value(xs + missing)
        y.set_instrument_list(names + absent)
        y.set_value(ys + missing)
        result = engine.compute()
        out.append({k: cache_streams.bits(v[: len(names)]) for k, v in sorted(result.items()) if k not in UNFED_WHEN_ABSENT})
        seen.update(names)
    return out


# Absent instruments are fed their NaN when next looked at; a state saved in the middle
# of an absence, and restored in a new process, goes on as if each had been fed at once.
def test_a_restore_in_the_middle_of_absences_goes_on_as_if_every_absent_nan_was_fed(make_node, tmp_path):
    seed = 13
    cache_file = tmp_path / "state.cache"
    run_child("write", cache_file, tmp_path / "written.json", seed)
    run_child("read", cache_file, tmp_path / "restored.json", seed)
    restored = json.loads((tmp_path / "restored.json").read_text())
    stream = cache_streams.make_stream(seed=seed, ticks=150)
    seen_before_the_cut = set().union(*(names for names, _, _ in stream[:90]))
    assert seen_before_the_cut - set(stream[89][0]), "the cut falls in an absence"
    x, y = make_node([], []), make_node([], [])
    engine = Quorvex(cache_streams.build_factors(x, y), 3)
    engine.update_factor_list(0, 0)
    expected = fed_every_absent_nan(engine, x, y, stream)[90:]
    got = [{k: v for k, v in tick.items() if k not in UNFED_WHEN_ABSENT} for tick in restored]
    assert got == expected


def test_lines_go_to_the_process_standard_output(engine_of, tmp_path, capfd):
    engine, x, y = engine_of()
    cache_streams.run(engine, x, y, cache_streams.make_stream(seed=1, ticks=5))
    path = str(tmp_path / "f.cache")
    replaced = io.StringIO()
    with contextlib.redirect_stdout(replaced):
        engine._cache(path)
        engine._restore(path)
    assert replaced.getvalue() == ""
    assert capfd.readouterr().out == f"Dumping cache to file: {path}\nLoading cache from file: {path}\n"

    # Another selection: its roots that the file lacks are named, and the rest of the
    # file is ignored.
    other, _, _ = engine_of()
    other._restore(path)
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == f"Loading cache from file: {path}"
    assert len(lines) == 1 + 23
    assert all(re.fullmatch(r"No cache found for node: [0-9a-f]{40}", line) for line in lines[1:])


def test_before_any_selection_the_file_holds_an_empty_map(make_node, tmp_path, capfd):
    engine = Quorvex({"f": make_node([1.0]).rolling_mean(3)}, 1)
    engine.cache(str(tmp_path / "new" / "dir"))
    (written,) = (tmp_path / "new" / "dir").iterdir()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.cache", written.name)
    assert written.read_bytes() == b"\x08\x00\x00\x00\x80" + bytes(8)
    engine.restore(str(tmp_path / "new" / "dir"))
    assert capfd.readouterr().out == (
        f"Dumping cache to file: {written}\nLoading cache from file: {written}\n"
    )


def test_restore_takes_the_greatest_regular_cache_file(engine_of, tmp_path, capfd):
    engine, x, y = engine_of()
    cache_streams.run(engine, x, y, cache_streams.make_stream(seed=2, ticks=3))
    engine._cache(str(tmp_path / "2024-05-01-10-00-00.cache"))
    (tmp_path / "2024-05-01-10-00-00.cache.old").write_bytes(b"junk")
    (tmp_path / "2999-01-01-00-00-00.cache").mkdir()
    (tmp_path / ".2024-05-02-10-00-00.cache.tmp-1-0").write_bytes(b"half")
    (tmp_path / "2024-04-01-10-00-00.cache").write_bytes(b"old and broken")
    capfd.readouterr()
    engine.restore(str(tmp_path))
    assert capfd.readouterr().out == f"Loading cache from file: {tmp_path / '2024-05-01-10-00-00.cache'}\n"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e, d: e._cache(str(d / "missing" / "f.cache")), "^Fail to create cache file! No such file or directory$"),
        (lambda e, d: e._cache(str(d)), "^Fail to create cache file! Is a directory$"),
        (lambda e, d: e._restore(str(d)), "^Fail to load cache file! Is a directory$"),
        (lambda e, d: e._restore(str(d / "absent.cache")), "^Fail to load cache file! No such file or directory$"),
        (lambda e, d: e.restore(str(d)), "no cache file in"),
        (lambda e, d: e.restore(str(d / "absent")), "cannot list"),
        (lambda e, d: ((d / "f.cache").write_bytes(b"\x08\x00\x00\x00"), e._restore(str(d / "f.cache"))), "too short"),
    ],
)
def test_file_failures(make_node, tmp_path, capfd, call, message):
    engine = Quorvex({"f": make_node([1.0]) + 1.0}, 1)
    with pytest.raises(RuntimeError, match=message):
        call(engine, tmp_path)


@pytest.mark.parametrize("method, parameter", [("cache", "cache_dir"), ("restore", "cache_dir"), ("_cache", "filename"), ("_restore", "filename")])
def test_path_arguments(make_node, tmp_path, capfd, method, parameter):
    engine = Quorvex({"f": make_node([1.0]) + 1.0}, 1)
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        getattr(engine, method)(3)
    target = str(tmp_path / "k.cache") if parameter == "filename" else str(tmp_path)
    if method in ("cache", "_cache"):
        assert getattr(engine, method)(**{parameter: target}) is None
    else:
        engine._cache(str(tmp_path / "k.cache"))
        assert getattr(engine, method)(**{parameter: target}) is None


KILLED = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import cache_streams, tarq_py
    x = tarq_py.Node("killed-x", [], [])
    y = tarq_py.Node("killed-y", [], [])
    engine = tarq_py.Quorvex(cache_streams.build_factors(x, y), 2)
    engine.update_factor_list(0, 0)
    cache_streams.run(engine, x, y, cache_streams.make_stream(seed=3, ticks=30, universe=800))
    while True:
        engine.cache(sys.argv[2])
    """
)


def test_a_process_killed_while_caching_leaves_a_newest_file_that_restores(tmp_path, capfd):
    rng = random.Random(8)
    cache_dir = tmp_path / "cache"
    x = Node("killed-x", [], [])
    y = Node("killed-y", [], [])
    engine = Quorvex(cache_streams.build_factors(x, y), 1)
    engine.update_factor_list(0, 0)
    for _ in range(10):
        child = subprocess.Popen([sys.executable, "-c", KILLED, TESTS_DIR, str(cache_dir)], stdout=subprocess.PIPE)
        try:
            # Its first line says that it has started caching; it is killed at some
            # point of the cache calls that follow.
            assert child.stdout.readline().startswith(b"Dumping cache to file: ")
            time.sleep(rng.uniform(0.0, 0.3))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        engine.restore(str(cache_dir))
        for path in cache_dir.iterdir():
            if path.name.endswith(".cache"):
                engine._restore(str(path))
        out = capfd.readouterr().out
        assert "No cache found" not in out


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e, d: e._cache(str(d / "a\0b.cache")), "create"),
        (lambda e, d: e._cache(str(d / "sub\0" / "x.cache")), "create"),
        (lambda e, d: e.cache(str(d / "new\0" / "dir")), "create"),
        (lambda e, d: e._restore(str(d / "a\0zzz")), "load"),
        (lambda e, d: e.restore(str(d / "r\0zzz")), "load"),
    ],
)
def test_a_path_holding_a_nul_is_refused_before_any_file_is_touched(make_node, tmp_path, capfd, call, message):
    # Regression: the path was cut at the NUL, so it named (and wrote or read) another file.
    engine = Quorvex({"f": make_node([1.0]).rolling_mean(3)}, 1)
    engine.update_factor_list(0, 0)
    engine.compute()
    engine._cache(str(tmp_path / "a"))
    (tmp_path / "r").mkdir()
    engine._cache(str(tmp_path / "r" / "2024-01-01-00-00-00.cache"))
    before = (tmp_path / "a").read_bytes()
    with pytest.raises(RuntimeError, match=f"^Fail to {message} cache file! Invalid argument: the path holds a NUL byte$"):
        call(engine, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "r"]
    assert [p.name for p in (tmp_path / "r").iterdir()] == ["2024-01-01-00-00-00.cache"]
    assert (tmp_path / "a").read_bytes() == before


KILLED_WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import cache_streams, tarq_py
    x = tarq_py.Node("killed-writer-x", [], [])
    y = tarq_py.Node("killed-writer-y", [], [])
    engine = tarq_py.Quorvex(cache_streams.build_factors(x, y), 2)
    engine.update_factor_list(0, 0)
    cache_streams.run(engine, x, y, cache_streams.make_stream(seed=4, ticks=30, universe=2000))
    while True:
        engine._cache(sys.argv[2])
    """
)


def open_in(pid, directory):
    """Whether process `pid` holds a file of `directory` open (the directory itself aside)."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        with contextlib.suppress(OSError):
            if os.readlink(f"{fds}/{fd}").startswith(f"{directory}/"):
                return True
    return False


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc to see the writer's open files")
def test_a_writer_killed_while_it_writes_leaves_only_the_target(tmp_path, capfd):
    # Regression: a writer killed mid-write left its temporary file behind for good.
    rng = random.Random(19)
    target = tmp_path / "state.cache"
    x = Node("killed-writer-x", [], [])
    y = Node("killed-writer-y", [], [])
    engine = Quorvex(cache_streams.build_factors(x, y), 1)
    engine.update_factor_list(0, 0)
    for _ in range(5):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, TESTS_DIR, str(target)], stdout=subprocess.PIPE)
        try:
            # The second line says that the first file is complete. The writer is killed
            # at a random moment of the writes that follow, once it holds the file that it
            # writes open.
            for _ in range(2):
                assert child.stdout.readline().startswith(b"Dumping cache to file: ")
            time.sleep(rng.uniform(0.0, 0.2))
            deadline = time.monotonic() + 20
            while not open_in(child.pid, tmp_path):
                assert time.monotonic() < deadline, "the writer never opened a file"
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        assert [p.name for p in tmp_path.iterdir()] == ["state.cache"]
        engine._restore(str(target))
        assert "No cache found" not in capfd.readouterr().out
