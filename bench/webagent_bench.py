"""Benchmark (not a test): kivohost serving a 1 KiB file beside lighttpd
serving the same file from the same document root, in one network namespace
and one run. wrk drives each in turn with a new connection per request (the
web agent answers one request per connection).

    python3 bench/webagent_bench.py [--seconds N] [--connections N]

Needs a build (VNL_BUILD_DIR, default build/), root for the namespace,
lighttpd and wrk on the path (scripts/setup installs them)."""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "webagent", "host", "tests"))
import vnltest  # noqa: E402
from vnltest import wait_for  # noqa: E402
from test_kivohost import Host  # noqa: E402

BASE = "/opt/varnel/wbem"
FILE = "bench1k.txt"
PORT = 2301

LIGHTTPD_CONF = """server.document-root = "%(root)s"
server.bind = "127.0.0.1"
server.port = %(port)d
server.errorlog = "%(dir)s/error.log"
server.max-connections = 1024
mimetype.assign = (".txt" => "text/plain", ".htm" => "text/html")
"""


def get(port):
    """The body of one GET of the file, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(b"GET /%s HTTP/1.0\r\n\r\n" % FILE.encode())
            out = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                out += chunk
    except OSError:
        return None
    head, _, body = out.partition(b"\r\n\r\n")
    return body if head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0] else None


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, args, pid):
    """Rate, socket errors and the server's CPU per request (µs)."""
    before = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t4", "-c%d" % args.connections, "-d%ds" % args.seconds,
                          "-H", "Connection: close", "http://127.0.0.1:%d/%s" % (port, FILE)],
                         capture_output=True, text=True, timeout=args.seconds + 60)
    if out.returncode != 0:
        raise SystemExit("wrk failed: " + out.stderr)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    if not rate:
        raise SystemExit("no rate in wrk's output:\n" + out.stdout)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out.stdout)
    other = re.search(r"Non-2xx or 3xx responses: (\d+)", out.stdout)
    counts = dict(zip(("connect", "read", "write", "timeout"), map(int, errors.groups()))) if errors else \
        dict(connect=0, read=0, write=0, timeout=0)
    counts["non-2xx"] = int(other.group(1)) if other else 0
    total = re.search(r"(\d+) requests in", out.stdout)
    used = cpu_seconds(pid) - before
    per_request = used / int(total.group(1)) * 1e6 if total and int(total.group(1)) else 0.0
    return float(rate.group(1)), counts, per_request


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    # 32 stays below the web agent's guard of 70 request pools.
    ap.add_argument("--connections", type=int, default=32)
    args = ap.parse_args()
    for tool in ("lighttpd", "wrk"):
        if not shutil.which(tool):
            raise SystemExit("%s is not on the path: run scripts/setup" % tool)
    if not vnltest.private_network():
        raise SystemExit(1)

    with vnltest.Root() as r:
        base = r.p(BASE)
        content = bytes((i * 7 + 13) % 95 + 32 for i in range(1024))
        with open(os.path.join(base, FILE), "wb") as f:
            f.write(content)
        host = Host(r, ["-n", "A"])
        host.started("A")
        wait_for(lambda: get(PORT) == content, 10, what="kivohost serving the file")

        conf_dir = r.p("/tmp/lighttpd")
        os.makedirs(conf_dir, exist_ok=True)
        port = vnltest.free_port()
        conf = os.path.join(conf_dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(LIGHTTPD_CONF % dict(root=base, port=port, dir=conf_dir))
        peer_proc = r.spawn(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: get(port) == content, 10, what="lighttpd serving the file")

        ours, our_errors, our_cpu = wrk(PORT, args, host.proc.pid)
        assert host.proc.poll() is None, host.text()
        peer, peer_errors, peer_cpu = wrk(port, args, peer_proc.pid)

        print("GET of a 1 KiB file, wrk -t4 -c%d -d%ds, Connection: close:" % (args.connections, args.seconds))
        print("  kivohost  %9.0f req/s  %6.1f µs CPU per request  errors %s" % (ours, our_cpu, our_errors))
        print("  lighttpd  %9.0f req/s  %6.1f µs CPU per request  errors %s" % (peer, peer_cpu, peer_errors))
        print("  ratio kivohost/lighttpd %6.2f (rate), %.2f (CPU per request)" %
              (ours / peer, our_cpu / peer_cpu if peer_cpu else 0.0))
        code, _ = host.stop()
        if code != 0:
            raise SystemExit("kivohost ended with %d:\n%s" % (code, host.text()))


if __name__ == "__main__":
    main()
