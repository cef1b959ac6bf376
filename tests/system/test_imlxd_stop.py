"""imlxd's stop is never lost: the daemon started again and again on
simkernel's /dev/vnlevt, its child sent SIGTERM at a random moment of its
first 3 seconds (before its handlers, between its stop test and its wait,
inside the wait); each child must be gone within 2 seconds of the signal."""
import os
import random
import signal
import subprocess
import time

from imlsys import Machine, SyslogSink
from vnltest import Root, main, wait_for

RUNS = 50


def stat(pid):
    """(parent pid, state) of a process, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), fields[0]


def gone(pid):
    s = stat(pid)
    return s is None or s[1] in ("Z", "X")


def child_of(parent):
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = stat(int(name))
            if s and s[0] == parent:
                return int(name)
    return None


def test_sigterm_at_any_moment_ends_the_child():
    seed = int(os.environ.get("VNL_IMLXD_SEED", time.time_ns() % 1000000))
    print("seed", seed, flush=True)
    rng = random.Random(seed)
    with Root() as r:
        Machine(r)
        sink = SyslogSink(r)   # read on every run: a full queue would hold up the daemon's log writes
        late = []
        for run in range(RUNS):
            delay = rng.uniform(0, 3)
            parent = r.spawn([r.p("/usr/bin/varnel/imlxd")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            start = time.monotonic()
            child = wait_for(lambda: child_of(parent.pid) or (parent.poll() is not None and -1), 10,
                             what="run %d: imlxd's child" % run)
            assert child > 0, "run %d: imlxd ended with %s and no child" % (run, parent.returncode)
            sink.datagrams()
            time.sleep(max(0.0, start + delay - time.monotonic()))
            os.kill(child, signal.SIGTERM)
            sent = time.monotonic()
            for _ in range(400):
                if gone(child):
                    break
                sink.datagrams()
                time.sleep(0.01)
            took = time.monotonic() - sent
            if not gone(child):
                os.kill(child, signal.SIGKILL)
            if took > 2:
                late.append((run, round(delay, 3), round(took, 3)))
            parent.wait(10)
            sink.datagrams()
        assert not late, "children still running 2 s after their signal (run, delay, seconds): %s" % late


if __name__ == "__main__":
    main([test_sigterm_at_any_moment_ends_the_child])
