"""Benchmark (not a test): the foundation SMUX peer manager behind a real
snmpd. GETs per second of one scalar and a walk of a 1000-row table column
through snmpd to the manager, beside snmpd answering from a scalar and a table
of its own (hrSWInstalledName, else hrSWRunName) in the same run.

    python3 bench/smux_manager_bench.py [--rows N] [--gets N]

Needs a build (VNL_BUILD_DIR, default build/) and snmpd on the path."""
import argparse
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import vnltest  # noqa: E402
from vnltest import Root, Snmpd, ber_int, ber_oid, ber_split, ber_oid_text, ber_tlv, wait_for  # noqa: E402

PROGRAM = "vokfdtnsmuxd"
IDENTITY = "1.3.6.1.4.1.48391.100.1"
PASSWORD = "bench-password"
GROUP = "1.3.6.1.4.1.48391.10"
SCALAR = GROUP + ".1.0"
COLUMN = GROUP + ".2.1.1"
REGISTRY = "/var/spool/varnel/foundation/registry"
OWN_SCALAR = "1.3.6.1.2.1.1.3.0"                 # sysUpTime.0
OWN_TABLES = [("hrSWInstalledName", "1.3.6.1.2.1.25.6.3.1.2"), ("hrSWRunName", "1.3.6.1.2.1.25.4.2.1.2")]

DEFS = """sysName          1.3.6.1.2.1.1.5     DisplayString read-write
vnlThresholdMgmt %s
vnlBenchScalar   vnlThresholdMgmt.1  INTEGER       read-only
vnlBenchTable    vnlThresholdMgmt.2
vnlBenchEntry    vnlBenchTable.1
vnlBenchName     vnlBenchEntry.1     DisplayString read-only
vnlHostOs        1.3.6.1.4.1.48391.11
""" % GROUP

REGISTRY_MIB = """registry %s
"bench/scalars" "vnlBenchScalar" SCALAR
table_index 1
"bench/row" "vnlBenchName" TABLE
""" % REGISTRY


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
        t0 = time.perf_counter()
        for _ in range(count):
            status, _ = self.request(0xA0, oid)
            if status:
                raise SystemExit("GET %s failed with status %d" % (oid, status))
        return count / (time.perf_counter() - t0)

    def walk(self, column):
        rows, name = 0, column
        t0 = time.perf_counter()
        while True:
            status, name = self.request(0xA1, name)
            if status or not name.startswith(column + "."):
                break
            rows += 1
        return rows, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--gets", type=int, default=2000)
    args = ap.parse_args()

    with Root(install=False) as r:
        etc = r.p("/opt/varnel/foundation/etc")
        os.makedirs(etc, exist_ok=True)
        for path, text in ((etc + "/config", ""), (r.p("/opt/varnel/mailcfg"), ""),
                           (etc + "/registry.mib", REGISTRY_MIB), (etc + "/%s.defs" % PROGRAM, DEFS),
                           (r.p("/etc/netmgt/snmpd.peers"), "%s %s %s\n" % (PROGRAM, IDENTITY, PASSWORD))):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        registry_file(r, "bench/scalars", "vnlBenchScalar", 1, struct.pack("<i", 42), 4)
        for i in range(1, args.rows + 1):
            registry_file(r, "bench/row.%d" % i, "vnlBenchName", 2, b"row %d" % i, 16, instance=(i,))

        snmpd = Snmpd(r, peers=[(IDENTITY, PASSWORD)])
        manager = os.path.join(vnltest.BUILD_DIR, "framework", "manager", PROGRAM)
        r.spawn([manager], cwd=etc, env=dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr),
                stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
        c = Client(snmpd.agent)
        wait_for(lambda: c.request(0xA0, SCALAR)[0] == 0, 15, what="the manager's session")

        own_name, own_rows, own_time = None, 0, 0.0
        for name, column in OWN_TABLES:
            rows, took = c.walk(column)
            if rows >= 10:
                own_name, own_rows, own_time = name, rows, took
                break
        mgr_gets = c.gets(SCALAR, args.gets)
        own_gets = c.gets(OWN_SCALAR, args.gets)
        mgr_rows, mgr_time = c.walk(COLUMN)
        own_rows, own_time = c.walk(dict(OWN_TABLES)[own_name]) if own_name else (0, 0.0)

        print("GET, one scalar, %d requests:" % args.gets)
        print("  manager through snmpd   %8.0f GET/s" % mgr_gets)
        print("  snmpd's own sysUpTime.0 %8.0f GET/s" % own_gets)
        print("  ratio manager/snmpd     %8.2f" % (mgr_gets / own_gets))
        print("walk, one table column:")
        print("  manager, %d rows        %8.3f s  %8.0f rows/s" % (mgr_rows, mgr_time, mgr_rows / mgr_time))
        if own_name:
            print("  snmpd's %s, %d rows  %8.3f s  %8.0f rows/s" % (own_name, own_rows, own_time,
                                                                  own_rows / own_time))
            print("  ratio (rows/s) manager/snmpd %5.2f" % ((mgr_rows / mgr_time) / (own_rows / own_time)))
        else:
            print("  snmpd offers none of its own tables here")
        if mgr_rows != args.rows:
            raise SystemExit("the walk saw %d rows, not %d" % (mgr_rows, args.rows))


if __name__ == "__main__":
    main()
