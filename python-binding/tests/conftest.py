import itertools

import pytest

import tarq_py

# The node registry lives for the whole process and deduplicates operator nodes by key;
# a data node's key is the digest of its ident. Tests that reused an ident would share
# operator nodes (and their evaluated marks) with each other, so every data node made
# here gets an ident no other node of the run has.
_serial = itertools.count()


@pytest.fixture
def unique_ident(request):
    def make():
        return f"{request.node.nodeid}#{next(_serial)}"

    return make


@pytest.fixture
def make_node(unique_ident):
    def make(values, instruments=None):
        if instruments is None:
            instruments = [f"i{k}" for k in range(len(values))]
        return tarq_py.Node(unique_ident(), instruments, values)

    return make
