"""voksm2d under a private root: its command line and refused starts, and on
simkernel's umx machine with the remote board its start-up exchange with
the board (class, clock write, module information), its frame objects and
a clean stop."""
import json
import os
import re
import signal
import struct
import subprocess
import time

from vnltest import Daemon, OutputLines, Root, Snmpd, main, wait_for

VKCB = "/var/spool/varnel/server/registry/vkcb"
SM2 = "1.3.6.1.4.1.48391.9"
SMUX_DIR = "/opt/varnel/server/etc/smux"

USAGE = ("USAGE voksm2d: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n"
         "  -d arg : Configure debug:\n"
         "             OK     - enable debug\n"
         "             NOT_OK - disable debug\n")


class Sm2(Daemon):
    name = "voksm2d"

    def __init__(self, root, args, env=None):
        env = dict(env or root.env)
        env.setdefault("VNL_TEST_SM2_OPEN_SLEEP_MS", "0")
        self.proc = root.spawn([root.p("/opt/varnel/server/bin/voksm2d")] + list(args),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env)
        self.read_errors()


class Kernel:
    """simkernel on the umx machine with the maker's remote board."""

    def __init__(self, root):
        self.root = root
        with open(root.p("/opt/varnel/sim/profiles/umx.json")) as f:
            profile = json.load(f)
        path = root.p("/tmp/umx-sm2.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        bin_dir = root.p("/opt/varnel/sim/bin/")
        self.ctl_bin = bin_dir + "simctl"
        self.proc = root.spawn([bin_dir + "simkernel", "--profile", path, "--clock-multiple", "100"])
        line = self.proc.stdout.readline()
        assert line == "simkernel ready\n", line

    def ctl(self, *args):
        out = self.root.run([self.ctl_bin] + [str(a) for a in args])
        assert out.returncode == 0, out
        return out.stdout

    def packets(self, ring):
        """The board's packets of one ring ("card": from the host, "host": to it)."""
        out = []
        for line in self.ctl("journal").splitlines():
            row = line.split("\t")
            if len(row) <= 4 or row[2] != "rboard":
                continue
            words = row[4].split()
            if words[0] != ring:
                continue
            f = dict(zip(words[1::2], words[2::2]))
            out.append((int(f["command"], 16), int(f["length"]), bytes.fromhex(f.get("data", ""))))
        return out

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=30)


class ServerManager(OutputLines):
    def __init__(self, root, env):
        self.proc = root.spawn([root.p("/opt/varnel/server/bin/voksvrsmuxd")], cwd=root.p(SMUX_DIR), env=env,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.read_output()


def read_object(path):
    with open(path, "rb") as f:
        data = f.read()
    total, count, size = struct.unpack_from("<lll", data, 0xE8)
    assert total == len(data) == 252 + 80 * count + size, path
    items = {}
    for i in range(count):
        off = 252 + 80 * i
        name = data[off:off + 60].rstrip(b"\0").decode()
        max_size, = struct.unpack_from("<H", data, off + 0x3C)
        value_off, = struct.unpack_from("<l", data, off + 0x48)
        items[name] = data[off + value_off:off + value_off + max_size]
    return items, size


def num(v):
    return struct.unpack("<l", v[:4])[0]


def text(v):
    return v.split(b"\0")[0].decode("latin-1")


def status_write(answer, bits, clock, size=100):
    """The status write request the map gives for a status answer (whole packets)."""
    r = bytearray(size)
    r[0:2] = struct.pack("<H", size)
    r[4:6] = struct.pack("<H", 3)
    r[12:14] = struct.pack("<H", bits)
    for dst, src, n in ((14, 14, 2), (16, 16, 2), (17, 18, 4), (21, 22, 4)):
        r[dst:dst + n] = answer[src:src + n]
    r[26:30] = struct.pack("<L", clock)
    for dst, src, n in ((30, 30, 4), (33, 34, 20), (54, 54, 2), (56, 56, 4)):
        r[dst:dst + n] = answer[src:src + n]
    if size == 100:
        for dst, src, n in ((60, 60, 4), (64, 64, 4), (68, 68, 1), (69, 70, 30)):
            r[dst:dst + n] = answer[src:src + n]
    return bytes(r)


def test_command_line_and_refused_starts():
    with Root() as r:
        for args, want in (([], "voksm2d: Insufficient parameters  (SMUX3001)\n" + USAGE),
                           (["-h"], USAGE),
                           (["-s", "maybe"], "voksm2d: Bad set argument: maybe  (SMUX3005)\n"),
                           (["-t", "x"], "voksm2d: Bad trap argument: x  (SMUX3005)\n"),
                           (["-p", "-1"], "voksm2d: Invalid polling rate  (SMUX3002)\n"
                                          "vnlsm2d : init_agent : poll time -1\n"),
                           (["-q"], "voksm2d: Unknown command line option: q  (SMUX3022)\n" + USAGE),
                           # No board node: a silent end after the sleep.
                           (["-p", "5"], ""),
                           (["-d", "maybe"], "vnlsm2d : Invalid Debug Flag Setting\n")):
            a = Sm2(r, args)
            assert a.wait_exit() == 0, args
            assert a.stderr_text() == want, (args, a.stderr_text())
        assert not os.listdir(r.p(VKCB)) if os.path.isdir(r.p(VKCB)) else True

        # A driver package older than 7.74 refuses the start; 7.8 is later.
        lst = r.p("/opt/varnel/pkginfo.list")
        with open(lst) as f:
            orig = f.read()
        for version, refused in (("7.70", True), ("7.8", False)):
            with open(lst, "w") as f:
                f.write(re.sub(r"(?m)^(ptfrcard\s+)\S+", r"\g<1>" + version, orig))
            a = Sm2(r, ["-d", "maybe"])
            a.wait_exit()
            assert ("Invalid Debug Flag" not in a.stderr_text()) == refused, (version, a.stderr_text())


def test_start_on_the_board_and_stop():
    with Root() as r:
        k = Kernel(r)
        try:
            a = Sm2(r, ["-p", "500"])
            wait_for(lambda: os.path.exists(r.p(VKCB + "/common.2")) or a.proc.poll() is not None,
                     timeout=60, what="common.2")
            assert a.proc.poll() is None, a.stderr_text()

            misc, size = read_object(r.p(VKCB + "/misc"))
            assert size == 16
            assert [num(misc[n]) for n in ("vnlSm2MibRevMajor", "vnlSm2MibRevMinor", "vnlSm2MibCondition",
                                           "vnlSm2OsCommonPollFreq")] == [1, 7, 2, 60]
            c1, size = read_object(r.p(VKCB + "/common.1"))
            assert size == 530
            assert num(c1["vnlSm2OsCommonModuleIndex"]) == 1
            assert text(c1["vnlSm2OsCommonModuleName"]) == "Remote Lumeris Board Agent"
            assert text(c1["vnlSm2OsCommonModuleVersion"]) == "7.80"
            assert c1["vnlSm2OsCommonModuleDate"] == bytes([0x07, 0xCE, 0x01, 0x17, 0, 0, 0])
            assert text(c1["vnlSm2OsCommonModulePurpose"]) == "To gather Remote Lumeris Board data for UnixWare 7 "
            c2, _ = read_object(r.p(VKCB + "/common.2"))
            assert num(c2["vnlSm2OsCommonModuleIndex"]) == 2
            assert text(c2["vnlSm2OsCommonModuleName"]) == "zorv MerVanta Remote Lumeris Driver"
            assert text(c2["vnlSm2OsCommonModuleVersion"]) == "3.0.0"
            assert c2["vnlSm2OsCommonModuleDate"] == bytes([0x07, 0xD9, 0x07, 0x17, 0, 0, 0])
            assert text(c2["vnlSm2OsCommonModulePurpose"]).startswith("Communication with zorv MerVanta")

            # After the driver's own handshake: the agent reads the status
            # record and writes it back with the host clock at 26.
            card = k.packets("card")
            mine = [p for p in card if p[0] in (2, 3)][2:]
            assert [(c, n) for c, n, _ in mine[:2]] == [(2, 8), (3, 100)], mine
            answers = [p for p in k.packets("host") if p[0] == 0x8002]
            assert answers, k.packets("host")
            answer = struct.pack("<HHHH", 100, 0, 0x8002, 0) + answers[-1][2]
            write = struct.pack("<HHHH", 100, 0, 3, 0) + mine[1][2]
            clock, = struct.unpack_from("<L", write, 26)
            assert clock >> 26 == time.localtime().tm_year - 1990 and (clock >> 22) & 15 == time.localtime().tm_mon
            bits, = struct.unpack_from("<H", answer, 12)
            want = status_write(answer, bits, clock)
            assert write[4:] == want[4:], (write.hex(), want.hex())   # the sequence is the driver's

            assert a.stop() == 0
            assert not os.path.exists(r.p(VKCB)), os.listdir(r.p(VKCB))
        finally:
            k.stop()


def test_objects_through_snmpd():
    """voksm2d started by voksvrsmuxd from its agent line, its frame objects
    read and the poll frequency set through snmpd."""
    with Root() as r:
        with open(r.p(SMUX_DIR + "/config"), "w") as f:
            f.write("agent voksm2d -t OK;\n")
        k = Kernel(r)
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        mgr = ServerManager(r, env)
        try:
            try:
                wait_for(lambda: re.search(r"Connect agent: +voksm2d", mgr.text()), 60, what="the agent's connect")
            except AssertionError:
                raise AssertionError(mgr.text())
            got = wait_for(lambda: (lambda out: out.count("INTEGER") == 4 and out)(
                snmpd.tool("snmpget", SM2 + ".1.1.0", SM2 + ".1.2.0", SM2 + ".1.3.0", SM2 + ".2.1.1.1.0").stdout),
                20, what="the scalars")
            assert [l.split(" = ")[1] for l in got.strip().split("\n")] == ["INTEGER: %d" % v for v in (1, 7, 2, 1)], got
            got = snmpd.tool("snmpget", SM2 + ".2.1.1.2.1.2.1", SM2 + ".2.1.1.2.1.3.2").stdout
            assert 'STRING: "Remote Lumeris Board Agent"' in got and 'STRING: "3.0.0"' in got, got
            for value in ("61", "0"):
                refused = snmpd.tool("snmpset", SM2 + ".2.1.1.1.0", "i", value, community="private")
                assert refused.returncode != 0 or "Error" in refused.stdout + refused.stderr, refused
            ok = snmpd.tool("snmpset", SM2 + ".2.1.1.1.0", "i", "60", community="private")
            assert ok.returncode == 0, ok
            wait_for(lambda: num(read_object(r.p(VKCB + "/misc"))[0]["vnlSm2OsCommonPollFreq"]) == 60, 10,
                     what="the stored poll frequency")
        finally:
            mgr.proc.send_signal(signal.SIGTERM)
            try:
                mgr.proc.wait(20)
            except subprocess.TimeoutExpired:
                mgr.proc.kill()
            k.stop()


if __name__ == "__main__":
    main([test_command_line_and_refused_starts, test_start_on_the_board_and_stop, test_objects_through_snmpd])
