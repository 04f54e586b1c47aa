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


# ---- The classes ---------------------------------------------------------------------
#
# Each case runs in a child interpreter: on a class that can be patched, an instance can
# be made that holds nothing and kills the process when used, and a patch would reach
# every later test. The child prints one outcome per attempt.


def _outcomes_in_child(code):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr}"
    return [tuple(line.split(" | ")) for line in run.stdout.splitlines()]


_ATTEMPT = """
    import copy, pickle
    import tarq_py
    from tarq_py import Node, Quorvex

    def attempt(label, action):
        try:
            action()
        except TypeError as e:
            print(label, "|", "TypeError", "|", e)
        else:
            print(label, "|", "allowed", "|", "")
"""


def test_the_classes_cannot_be_patched():
    # Replacing __new__ once let Node() make an instance without a node (a crash at eval).
    code = _ATTEMPT + """
    fake_new = staticmethod(lambda cls, *args: object.__new__(cls))
    for cls, method in ((Node, "eval"), (Quorvex, "compute")):
        name = cls.__name__
        attempt(name + " __new__", lambda: setattr(cls, "__new__", fake_new))
        attempt(name + " method", lambda: setattr(cls, method, None))
        attempt(name + " del method", lambda: delattr(cls, method))
        attempt(name + " new attribute", lambda: setattr(cls, "extra", 1))
        attempt(name + " type.__setattr__", lambda: type.__setattr__(cls, "__new__", fake_new))
        attempt(name + " __hash__", lambda: setattr(cls, "__hash__", object.__hash__))
        attempt(name + " __doc__", lambda: setattr(cls, "__doc__", "patched"))
    """
    cases = [("__new__", "__new__"), ("method", "{m}"), ("del method", "{m}"), ("new attribute", "extra"),
             ("type.__setattr__", "__new__"), ("__hash__", "__hash__"), ("__doc__", "__doc__")]
    expected = []
    for name, method in (("Node", "eval"), ("Quorvex", "compute")):
        for label, attribute in cases:
            message = f"cannot set '{attribute.format(m=method)}' attribute of immutable type 'builtins.{name}'"
            expected.append((f"{name} {label}", "TypeError", message))
    assert _outcomes_in_child(code) == expected


def test_no_instance_is_made_past_the_constructor():
    # Every way to an instance other than the constructor is refused, or leaves an
    # instance that works: calling __init__ again does nothing.
    code = _ATTEMPT + """
    node = Node("test_module/past_constructor/x", ["a"], [1.5])
    engine = Quorvex({"f": node * 2.0}, 1)
    engine.update_factor_list(0, 0)
    for cls, instance, other in ((Node, node, Quorvex), (Quorvex, engine, Node)):
        name = cls.__name__
        attempt(name + " object.__new__", lambda: object.__new__(cls))
        attempt(name + " __new__ without arguments", lambda: cls.__new__(cls))
        attempt(name + " copy", lambda: copy.copy(instance))
        attempt(name + " deepcopy", lambda: copy.deepcopy(instance))
        attempt(name + " pickle", lambda: pickle.dumps(instance))
        attempt(name + " __class__", lambda: setattr(instance, "__class__", other))
        attempt(name + " __init__ again", lambda: instance.__init__())
    print("works |", node.eval(), "|", engine.compute())
    """
    outcomes = _outcomes_in_child(code)
    assert outcomes[-1] == ("works", "[1.5]", "{'f': [3.0]}")
    for name, outcome, message in outcomes[:-1]:
        assert outcome == ("allowed" if name.endswith("__init__ again") else "TypeError"), (name, message)
