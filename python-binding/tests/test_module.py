import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarq_py

from operations import OPERATION_NAMES


def test_members_are_listed_in_all_in_the_order_they_were_added():
    assert tarq_py.__all__ == ["Node", "Quorvex", *OPERATION_NAMES]
    assert [name for name in vars(tarq_py) if not name.startswith("__")] == tarq_py.__all__
    assert all(hasattr(tarq_py, name) for name in tarq_py.__all__)
    assert tarq_py.__doc__ == ""


def test_star_import_binds_exactly_all():
    namespace = {}
    exec("from tarq_py import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(tarq_py.__all__)
    assert namespace["Node"] is tarq_py.Node


def test_initialising_again_returns_the_first_module():
    first = sys.modules.pop("tarq_py")
    try:
        again = importlib.import_module("tarq_py")
        assert again is first
    finally:
        sys.modules["tarq_py"] = first


def test_a_second_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    code = textwrap.dedent(
        """
        import _testcapi, tarq_py
        status = _testcapi.run_in_subinterp("import tarq_py")
        print("status", status)
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "status -1" in run.stdout
    assert "ImportError: tarq_py supports a single interpreter per process" in run.stderr


def test_the_library_exports_only_its_initialisation_entry():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tarq_py.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_tarq_py"]
