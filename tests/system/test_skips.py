"""A test that cannot run here ends with status 77 (ctest's skipped), never 0:
a namespace test started as an unprivileged user or without unshare on the
path, and a script one of whose test functions raised Skipped."""
import os
import subprocess
import sys

from vnltest import SKIPPED, main

HERE = os.path.dirname(os.path.abspath(__file__))
NAMESPACE_TEST = """
import vnltest
if vnltest.private_network():
    print("ran in a namespace")
"""
FUNCTIONS = """
import vnltest
def ok():
    pass
def cannot():
    raise vnltest.Skipped("not here")
def broken():
    assert False
vnltest.main([ok, cannot%s])
"""


def python(code, env=None, wrap=()):
    env = dict(os.environ if env is None else env, PYTHONPATH=HERE)
    env.pop("VNL_PRIVATE_NETWORK", None)
    return subprocess.run(list(wrap) + [sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)


def test_no_namespace_is_a_skip():
    cases = [("unprivileged", None, ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"]),
             ("no unshare on the path", dict(os.environ, PATH=os.path.dirname(sys.executable) + "/nowhere"), [])]
    for what, env, wrap in cases:
        if wrap and os.geteuid() != 0:
            continue
        r = python(NAMESPACE_TEST, env, wrap)
        assert r.returncode == SKIPPED, (what, r)
        assert r.stdout.startswith("skipped: needs root, unshare and ip") and "ran in" not in r.stdout, (what, r)


def test_a_skipped_function_marks_the_script():
    r = python(FUNCTIONS % "")
    assert r.returncode == SKIPPED, r
    assert "PASS ok\nSKIP cannot: not here\n1 passed, 0 failed, 1 skipped\n" in r.stdout, r
    # A failure outweighs the skip.
    r = python(FUNCTIONS % ", broken")
    assert r.returncode == 1 and "1 passed, 1 failed, 1 skipped" in r.stdout, r


if __name__ == "__main__":
    main([test_no_namespace_is_a_skip, test_a_skipped_function_marks_the_script])
