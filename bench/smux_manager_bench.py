"""Benchmark (not a test): the foundation SMUX peer manager behind a real
snmpd. GETs per second of one scalar, and walks of a table column of 100, 1000
and 10,000 rows (each in a registry directory of its own), through snmpd to
the manager; in the same run, the same through snmpd to a minimal SMUX peer
on platform/smux that answers from memory (the limit of the snmpd-to-peer
path; the first N rows of its column), and snmpd answering a scalar and a
table of its own (hrSWInstalledName, else hrSWRunName).

The machine may be shared, so the measurements interleave: GETs go in
batches of 100 to each of the three in turn, and every walk (one per table
size and side) advances 100 rows at a time in turn with all the others, each
walk starting again at its column after its n rows, until each has served as
many rows as the largest table. Rates are over the sums. Beside them the CPU
time per request of the manager and the minimal peer (from the scheduler's
/proc/PID/schedstat), over all their batches, and the ratio of the two: over
the sums and, less swayed by bursts of other load, the median of the ratios
of the batches that ran one after the other in the same pass.

The private root is made in /dev/shm when that is there: in /tmp a busy
machine's other work pushes the registry files out of the page cache, and a
walk of 10,000 of them then measures the disk.

Then strace -c counts the system calls of each server per request, GET and
walk row, apart from the timed batches.

    python3 bench/smux_manager_bench.py [--sizes 100,1000,10000] [--gets N] [--rounds N] [--perf FILE]
                                        [--syscall-requests N]

Needs a build (VNL_BUILD_DIR, default build/), snmpd and strace on the path."""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import vnltest  # noqa: E402
from vnltest import Root, Snmpd, ber_int, ber_oid, ber_split, ber_oid_text, ber_tlv, wait_for  # noqa: E402

PROGRAM = "vokfdtnsmuxd"
IDENTITY = "1.3.6.1.4.1.48391.100.1"
PASSWORD = "bench-password"
GROUP = "1.3.6.1.4.1.48391.10"
SCALAR = GROUP + ".1.0"
MIN_PEER = "vnlminpeer"
MIN_IDENTITY = "1.3.6.1.4.1.48391.100.2"
MIN_GROUP = "1.3.6.1.4.1.48391.98"
MIN_SCALAR = MIN_GROUP + ".1.0"
MIN_COLUMN = MIN_GROUP + ".2.1.1"
REGISTRY = "/var/spool/varnel/foundation/registry"
OWN_SCALAR = "1.3.6.1.2.1.1.3.0"                 # sysUpTime.0
OWN_TABLES = [("hrSWInstalledName", "1.3.6.1.2.1.25.6.3.1.2"), ("hrSWRunName", "1.3.6.1.2.1.25.4.2.1.2")]

MIN_DEFS = """vnlMinGroup  %s
vnlMinScalar vnlMinGroup.1  INTEGER       read-only
vnlMinTable  vnlMinGroup.2
vnlMinEntry  vnlMinTable.1
vnlMinName   vnlMinEntry.1  DisplayString read-only
""" % MIN_GROUP


def column(k):
    """The manager's column of the k-th table size."""
    return "%s.%d.1.1" % (GROUP, k + 2)


def manager_defs(sizes):
    text = """sysName          1.3.6.1.2.1.1.5     DisplayString read-write
vnlThresholdMgmt %s
vnlBenchScalar   vnlThresholdMgmt.1  INTEGER       read-only
""" % GROUP
    for k, _ in enumerate(sizes):
        text += "vnlBenchTable%d vnlThresholdMgmt.%d\n" % (k, k + 2)
        text += "vnlBenchEntry%d vnlBenchTable%d.1\n" % (k, k)
        text += "vnlBenchName%d vnlBenchEntry%d.1 DisplayString read-only\n" % (k, k)
    return text + "vnlHostOs        1.3.6.1.4.1.48391.11\n"


def registry_mib(sizes):
    text = 'registry %s\n"bench/scalars" "vnlBenchScalar" SCALAR\ntable_index 1\n' % REGISTRY
    for k, n in enumerate(sizes):
        text += '"bench%d/row" "vnlBenchName%d" TABLE\n' % (n, k)
    return text


def registry_file(root, subpath, name, typ, value, size, instance=()):
    """One item; type 1 SIGNED, 2 STRING (the registry's i386 memory image)."""
    data = value.ljust(size, b"\0")
    total = 252 + 80 + len(data)
    path = REGISTRY + "/" + subpath
    inst = list(instance) + [0] * (15 - len(instance))
    head = struct.pack("<l100s60sL15lllllLL", 1, path.encode(), subpath.encode(), 1, *inst,
                       len(instance), total, 1, len(data), 0, 0)
    desc = struct.pack("<60sHHBBBBLlH2s", name.encode(), size, 0, typ, 2, 1, 0, 0, 80, 0, b"")
    full = root.p(path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(head + desc + data)


class Client:
    """SNMPv1 GET and GETNEXT over UDP, one request at a time."""

    def __init__(self, addr):
        host, port = addr.split(":")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect((host, int(port)))
        self.sock.settimeout(5)
        self.rid = 0

    def request(self, tag, oid):
        self.rid += 1
        vb = ber_tlv(0x30, ber_tlv(0x30, ber_oid(oid) + b"\x05\x00"))
        pdu = ber_tlv(tag, ber_int(self.rid) + ber_int(0) + ber_int(0) + vb)
        self.sock.send(ber_tlv(0x30, ber_int(0) + ber_tlv(0x04, b"public") + pdu))
        while True:
            msg = self.sock.recv(65536)
            _, body, _ = ber_split(msg)
            _, _, rest = ber_split(body)          # version
            _, _, rest = ber_split(rest)          # community
            _, pdu, _ = ber_split(rest)
            _, rid, rest = ber_split(pdu)
            if int.from_bytes(rid, "big", signed=True) != self.rid:
                continue
            _, status, rest = ber_split(rest)
            _, _, rest = ber_split(rest)
            _, vbl, _ = ber_split(rest)
            _, vb, _ = ber_split(vbl)
            _, name, _ = ber_split(vb)
            return int.from_bytes(status, "big"), ber_oid_text(name)

    def gets(self, oid, count):
        """Seconds for `count` GETs."""
        t0 = time.perf_counter()
        for _ in range(count):
            status, _ = self.request(0xA0, oid)
            if status:
                raise SystemExit("GET %s failed with status %d" % (oid, status))
        return time.perf_counter() - t0

    def walk(self, column, limit=None):
        rows, name = 0, column
        t0 = time.perf_counter()
        while limit is None or rows < limit:
            status, name = self.request(0xA1, name)
            if status or not name.startswith(column + "."):
                break
            rows += 1
        return rows, time.perf_counter() - t0


def cpu_ns(pid):
    """The process's CPU time so far, in nanoseconds; 0 when unknown."""
    if not pid:
        return 0
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


class Stream:
    """A measured series of requests to one server: seconds, requests and the
    server's CPU time, summed over the batches, and each batch's CPU per request."""

    def __init__(self, client, pid=None):
        self.c, self.pid = client, pid
        self.count, self.seconds, self.cpu = 0, 0.0, 0
        self.batches = []

    def measure(self, work):
        cpu0 = cpu_ns(self.pid)
        took, n = work()
        cpu = cpu_ns(self.pid) - cpu0
        self.cpu += cpu
        self.seconds += took
        self.count += n
        self.batches.append(cpu / n)

    def rate(self):
        return self.count / self.seconds

    def us(self):
        return 1e6 * self.seconds / self.count

    def cpu_us(self):
        return self.cpu / 1e3 / self.count


class GetStream(Stream):
    def __init__(self, client, oid, pid=None):
        super().__init__(client, pid)
        self.oid = oid

    def batch(self, count):
        self.measure(lambda: (self.c.gets(self.oid, count), count))


class WalkStream(Stream):
    """GETNEXTs down a column, n rows a pass, each pass from the column's own OID."""

    def __init__(self, client, column, n, pid=None, strict=True):
        super().__init__(client, pid)
        self.column, self.n, self.strict = column, n, strict
        self.name, self.at = column, 0

    def batch(self, count):
        def work():
            t0 = time.perf_counter()
            for _ in range(count):
                status, self.name = self.c.request(0xA1, self.name)
                if status or not self.name.startswith(self.column + "."):
                    if not self.strict:       # a table that changes meanwhile
                        self.name, self.at = self.column, 0
                        continue
                    raise SystemExit("the walk of %s ended after %d rows, not %d" % (self.column, self.at, self.n))
                self.at += 1
                if self.at == self.n:
                    self.name, self.at = self.column, 0
            return time.perf_counter() - t0, count
        self.measure(work)


def cpu_ratios(mine, theirs):
    """CPU per request of `mine` over `theirs`: over the sums, and the median
    of the batches' ratios pass by pass."""
    pairs = [a / b for a, b in zip(mine.batches, theirs.batches) if b > 0]
    return mine.cpu_us() / theirs.cpu_us(), statistics.median(pairs) if pairs else float("nan")


def traced(pid):
    """The process's tracer's pid, 0 when none."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def syscalls(pid, work):
    """System calls of `pid` while work() runs, by name, under strace -c;
    None when strace is missing or cannot attach."""
    import tempfile
    fd, out = tempfile.mkstemp(prefix="vnlbench.strace.")
    os.close(fd)
    try:
        try:
            st = subprocess.Popen(["strace", "-c", "-q", "-o", out, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            return None
        deadline = time.time() + 10
        while not traced(pid) and st.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        if not traced(pid):
            st.kill()
            st.wait()
            return None
        work()
        st.send_signal(signal.SIGINT)
        st.wait(30)
        counts = {}
        with open(out) as f:
            for line in f:
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors,] syscall
                if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
        return counts
    finally:
        os.unlink(out)


def per_request(counts, n):
    """ "9.0 (ppoll 1.0, recvfrom 2.0, ...)" from strace counts over n requests."""
    if counts is None:
        return "unknown (no strace)"
    parts = ", ".join("%s %.1f" % (name, c / n) for name, c in sorted(counts.items(), key=lambda kv: -kv[1])
                      if c / n >= 0.05)
    return "%.1f (%s)" % (sum(counts.values()) / n, parts)


def interleave(streams, total, batch=100):
    """Batches to each stream in turn, the order reversed every other time,
    until each has had `total` requests."""
    done = 0
    while done < total:
        n = min(batch, total - done)
        for s in (streams if (done // batch) % 2 == 0 else streams[::-1]):
            s.batch(n)
        done += n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100,1000,10000")
    ap.add_argument("--gets", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=2, help="rounds of the interleaved measurements")
    ap.add_argument("--perf", metavar="FILE", help="run the manager under perf record -g into FILE")
    ap.add_argument("--syscall-requests", type=int, default=1000, metavar="N",
                    help="requests of each kind whose system calls strace counts")
    args = ap.parse_args()
    sizes = sorted(set(int(n) for n in args.sizes.split(",")))

    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        tempfile.tempdir = "/dev/shm"
    with Root(install=False) as r:
        etc = r.p("/opt/varnel/foundation/etc")
        os.makedirs(etc, exist_ok=True)
        peers = "%s %s %s\n%s %s %s\n" % (PROGRAM, IDENTITY, PASSWORD, MIN_PEER, MIN_IDENTITY, PASSWORD)
        for path, text in ((etc + "/config", ""), (r.p("/opt/varnel/mailcfg"), ""),
                           (etc + "/registry.mib", registry_mib(sizes)),
                           (etc + "/%s.defs" % PROGRAM, manager_defs(sizes)),
                           (r.p("/tmp/vnlminpeer.defs"), MIN_DEFS),
                           (r.p("/etc/netmgt/snmpd.peers"), peers)):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        registry_file(r, "bench/scalars", "vnlBenchScalar", 1, struct.pack("<i", 42), 4)
        for k, n in enumerate(sizes):
            for i in range(1, n + 1):
                registry_file(r, "bench%d/row.%d" % (n, i), "vnlBenchName%d" % k, 2, b"row %d" % i, 16,
                              instance=(i,))

        snmpd = Snmpd(r, peers=[(IDENTITY, PASSWORD), (MIN_IDENTITY, PASSWORD)])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr)
        manager = os.path.join(vnltest.BUILD_DIR, "framework", "manager", PROGRAM)
        mgr = r.spawn([manager], cwd=etc, env=env, stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
        min_peer = os.path.join(vnltest.BUILD_DIR, "bench", "smux_min_peer")
        peer = r.spawn([min_peer, MIN_PEER, r.p("/tmp/vnlminpeer.defs"), str(max(sizes))], env=env,
                       stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
        c = Client(snmpd.agent)
        wait_for(lambda: c.request(0xA0, SCALAR)[0] == 0, 15, what="the manager's session")
        wait_for(lambda: c.request(0xA0, MIN_SCALAR)[0] == 0, 15, what="the minimal peer's session")

        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", os.path.abspath(args.perf),
                                     "-p", str(mgr.pid)], stdout=subprocess.DEVNULL)
            time.sleep(1)
        own_name, own_rows = None, 0
        for name, col in OWN_TABLES:
            rows, took = c.walk(col)
            if rows >= 10:
                own_name, own_rows = name, rows
                break
        mgr_get = GetStream(c, SCALAR, mgr.pid)
        min_get = GetStream(c, MIN_SCALAR, peer.pid)
        own_get = GetStream(c, OWN_SCALAR)
        for _ in range(args.rounds):
            interleave([mgr_get, min_get, own_get], args.gets)
        print("GET, one scalar, %d requests each, %d rounds, interleaved:" % (args.gets, args.rounds))
        print("  manager through snmpd      %8.0f GET/s  (CPU %5.1f us/request)" % (mgr_get.rate(), mgr_get.cpu_us()))
        print("  minimal peer through snmpd %8.0f GET/s  (CPU %5.1f us/request)" % (min_get.rate(), min_get.cpu_us()))
        print("  snmpd's own sysUpTime.0    %8.0f GET/s" % own_get.rate())
        get_cpu = cpu_ratios(mgr_get, min_get)
        print("  ratio manager/minimal peer %8.2f  (CPU %5.2f over all, %5.2f the median of batch pairs)" % (
            mgr_get.rate() / min_get.rate(), get_cpu[0], get_cpu[1]))
        print("  ratio manager/snmpd        %8.2f" % (mgr_get.rate() / own_get.rate()))

        # The manager's columns end where they should.
        for k, n in enumerate(sizes):
            rows, _ = c.walk(column(k))
            if rows != n:
                raise SystemExit("the manager's walk saw %d rows, not %d" % (rows, n))
        walks = []
        for k, n in enumerate(sizes):
            walks.append((n, WalkStream(c, column(k), n, mgr.pid), WalkStream(c, MIN_COLUMN, n, peer.pid)))
        streams = [s for _, m, p in walks for s in (m, p)]
        own = WalkStream(c, dict(OWN_TABLES)[own_name], own_rows, strict=False) if own_name else None
        if own:
            streams.append(own)
        for _ in range(args.rounds):
            interleave(streams, max(sizes))
        if own:
            print("walk of snmpd's own %s: %d rows, %.0f rows/s" % (own_name, own_rows, own.rate()))
        else:
            print("snmpd offers none of its own tables here")
        print("walk, one table column, %d rows each, %d rounds, interleaved (rows/s; per row: "
              "time, and the server's CPU, in microseconds; CPU ratio over all and the median "
              "of batch pairs):" % (max(sizes), args.rounds))
        for n, m, p in walks:
            line = ("  %6d rows: manager %7.0f (%5.0f us, CPU %5.1f)  minimal peer %7.0f (%5.0f us, CPU %5.1f)"
                    "  ratio %5.2f (CPU %5.2f, pairs %5.2f)") % (
                (n, m.rate(), m.us(), m.cpu_us(), p.rate(), p.us(), p.cpu_us(), m.rate() / p.rate()) +
                cpu_ratios(m, p))
            if own:
                line += "  manager/snmpd's own %5.2f" % (m.rate() / own.rate())
            print(line)
        if len(walks) > 1:
            (small, ms, ps), (large, ml, pl) = walks[0], walks[-1]
            print("  manager per-row cost, %d rows over %d rows: %.2f (CPU %.2f; minimal peer %.2f)" % (
                large, small, ml.us() / ms.us(), ml.cpu_us() / ms.cpu_us(), pl.us() / ps.us()))
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(30)

        # System calls, counted apart from the timed batches (the tracer slows
        # the traced process down).
        n = args.syscall_requests
        print("system calls per request (strace -c over %d requests each):" % n)
        for what, mgr_work, peer_work in (
                [("GET", lambda: GetStream(c, SCALAR).batch(n), lambda: GetStream(c, MIN_SCALAR).batch(n))] +
                [("walk row, %d rows" % size,
                  lambda k=k, size=size: WalkStream(c, column(k), size).batch(n),
                  lambda size=size: WalkStream(c, MIN_COLUMN, size).batch(n)) for k, size in enumerate(sizes)]):
            print("  %s:" % what)
            print("    manager      %s" % per_request(syscalls(mgr.pid, mgr_work), n))
            print("    minimal peer %s" % per_request(syscalls(peer.pid, peer_work), n))
        medians = [get_cpu[1]] + [cpu_ratios(m, p)[1] for _, m, p in walks]
        rate_ratio = mgr_get.rate() / min_get.rate()
        print("goal: manager CPU at most 1.25 times the minimal peer's (worst median of batch pairs %.2f), "
              "GET rate at least 0.9 of its rate (%.2f): %s" % (
                  max(medians), rate_ratio, "met" if max(medians) <= 1.25 and rate_ratio >= 0.9 else "not met"))


if __name__ == "__main__":
    main()
