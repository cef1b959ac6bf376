"""Benchmark (not a test): ioctls per second on simkernel's /dev/simloop
with and without copies, beside a Unix-socket ping-pong and a real kernel
ioctl, measured by devnode_bench in the same run.

    python3 bench/devnode_bench.py [--count N] [--runs N]

Needs a build (VNL_BUILD_DIR, default build/)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import vnltest  # noqa: E402
from vnltest import Root  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    with Root() as r:
        kernel = r.spawn([r.p("/opt/varnel/sim/bin/simkernel"), "--clock-multiple", "1", "--test-node"])
        line = kernel.stdout.readline()
        if line != "simkernel ready\n":
            raise SystemExit("simkernel did not start: %r" % line)
        bench = os.path.join(vnltest.BUILD_DIR, "bench", "devnode_bench")
        for _ in range(args.runs):
            out = r.run([bench, str(args.count)], timeout=600)
            sys.stdout.write(out.stdout)
            if out.returncode != 0:
                raise SystemExit("devnode_bench failed: %s" % out.stderr)


if __name__ == "__main__":
    main()
