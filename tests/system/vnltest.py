"""Harness for end-to-end tests: a private VARNEL_ROOT laid out by the install
rules, free loopback ports, tracked processes and System V queues, all cleaned up.

Standard library only.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

BUILD_DIR = os.environ.get("VNL_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
SOURCE_DIR = os.environ.get("VNL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")

PACKAGES = {"foundation": 0x16323, "server": 0x16324, "storage": 0x16325, "nic": 0x16326}


def ftok(path, proj_id):
    st = os.stat(path)
    return ((proj_id & 0xFF) << 24 | (st.st_dev & 0xFF) << 16 | (st.st_ino & 0xFFFF)) & 0xFFFFFFFF


def sysv_queues():
    """{key: (id, mode, qbytes)} of the live message queues."""
    out = {}
    with open("/proc/sysvipc/msg") as f:
        next(f)
        for line in f:
            fields = line.split()
            key, msqid, perms = int(fields[0]), int(fields[1]), int(fields[2], 8)
            out[key & 0xFFFFFFFF] = (msqid, perms)
    return out


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Root:
    """A private root: `with Root() as r:`; r.path, r.env, r.spawn(), r.run()."""

    def __init__(self, install=True):
        self.path = tempfile.mkdtemp(prefix="vnlsys.")
        self.procs = []
        self.env = dict(os.environ)
        self.env["VARNEL_ROOT"] = self.path
        if install:
            subprocess.run(["cmake", "--install", BUILD_DIR], check=True,
                           env=dict(os.environ, DESTDIR=self.path),
                           stdout=subprocess.DEVNULL)
        for pkg in PACKAGES:
            os.makedirs(self.p("/opt/varnel/" + pkg), exist_ok=True)

    def p(self, target_path):
        """The path under the root of one of the target's absolute paths."""
        return self.path + target_path

    def tool(self, name):
        for sub in ("tests/tools", "sim", "platform/cmds", "framework"):
            cand = os.path.join(BUILD_DIR, sub, name)
            if os.path.exists(cand):
                return cand
        raise FileNotFoundError(name)

    def spawn(self, argv, **kw):
        kw.setdefault("env", self.env)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def run(self, argv, timeout=30, **kw):
        kw.setdefault("env", self.env)
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)

    def queue_key(self, package):
        return ftok(self.p("/opt/varnel/" + package), PACKAGES[package])

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for proc in self.procs:
            try:
                proc.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        queues = sysv_queues()
        for pkg in PACKAGES:
            try:
                key = self.queue_key(pkg)
            except OSError:
                continue
            if key in queues:
                subprocess.run(["ipcrm", "-q", str(queues[key][0])], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def main(tests):
    """Runs test functions in order; prints the closing 'N passed, N failed' line."""
    passed = failed = 0
    for fn in tests:
        try:
            fn()
            passed += 1
            print("PASS", fn.__name__, flush=True)
        except Exception:
            failed += 1
            print("FAIL", fn.__name__, flush=True)
            traceback.print_exc()
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
