"""voksm2d under a private root: its command line and refused starts, and on
simkernel's umx machine with the remote board its start-up exchange with
the board (class, clock write, module information), its frame objects and
a clean stop."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from vnltest import Daemon, PackageManager, Root, Snmpd, TrapSink, main, read_registry_object, wait_for
from scripted_node import KCB_CANCELREQ, KCB_GETPKT, RcardScript, ScriptedNode

VKCB = "/var/spool/varnel/server/registry/vkcb"
SM2 = "1.3.6.1.4.1.48391.9"
CTLR = SM2 + ".2.2."
ENXIO_LINE = "vnlsm2d : Unable to open Lumeris Board.Please check the Lumeris Board configuration \n"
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

    def __init__(self, root, board=None):
        self.root = root
        with open(root.p("/opt/varnel/sim/profiles/umx.json")) as f:
            profile = json.load(f)
        # A healthy battery unless the test says otherwise.
        profile["remote_board"].update({"status_word": "0x0064"}, **(board or {}))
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


def handles_sigterm(pid):
    """True once the process caught SIGTERM (its start-up is over)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            caught = [l for l in f if l.startswith("SigCgt:")][0].split()[1]
        return bool(int(caught, 16) & (1 << (signal.SIGTERM - 1)))
    except (OSError, IndexError):
        return False


def read_object(path):
    o = read_registry_object(path)
    return {n: it.value[:it.max_size] for n, it in o["items"].items()}, o["size"]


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

        # A node nothing serves (ENXIO).
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        os.makedirs(r.p("/dev"), exist_ok=True)
        stale.bind(r.p("/dev/rcard"))
        stale.close()
        a = Sm2(r, ["-p", "5"])
        assert a.wait_exit() == 0
        assert a.stderr_text() == ENXIO_LINE, a.stderr_text()
        os.unlink(r.p("/dev/rcard"))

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
        reply = b"\x30\x03\x02\x01\x09"
        daemon = Responder(reply)
        try:
            a = Sm2(r, ["-p", "500"], env=dict(r.env, VARNEL_SNMP_ADDR=daemon.addr))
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

            wait_for(lambda: handles_sigterm(a.pid), 20, what="the end of the start-up")
            wait_for(lambda: children(a.pid), 10, what="the pass-through child")
            reader = children(a.pid)
            # A second agent: its child's KCB_GETPKT finds the first child waiting, gets 2 and ends.
            b = Sm2(r, ["-p", "500", "-d", "OK"], env=dict(r.env, VARNEL_SNMP_ADDR=daemon.addr))
            wait_for(lambda: handles_sigterm(b.pid) and "getpkt() routine is going to be called" in b.stderr_text(),
                     30, what="the second agent's start-up")
            wait_for(lambda: not children(b.pid), 10, what="the second agent's child ended")
            assert children(a.pid) == reader and b.proc.poll() is None
            # The first child still relays.
            msg = b"\x30\x02\x05\x00"
            k.ctl("rboard", "passthru", msg.hex())
            wait_for(lambda: [p for p in k.packets("card") if p[0] == 0x800D], 15, what="the pass-through answer")
            _, length, data = [p for p in k.packets("card") if p[0] == 0x800D][0]
            assert daemon.got == [msg] and length == 12 + len(reply) and data == bytes(4) + reply, (length, data)

            # SIGTERM: KCB_CANCELREQ resets the interface (the board journals it) and ends the
            # waiting reader, whichever agent started it.
            resets = lambda: [l for l in k.ctl("journal").splitlines() if l.endswith("\treset interface")]
            before = len(resets())
            assert b.stop() == 0, b.stderr_text()
            wait_for(lambda: len(resets()) > before, 10, what="the second agent's cancel")
            wait_for(lambda: not children(a.pid), 10, what="the first agent's reader ended by the cancel")
            before = len(resets())
            rc = a.stop()
            assert rc == 0, (rc, a.stderr_text())
            wait_for(lambda: len(resets()) > before, 10, what="the first agent's cancel")
            assert not agent_pids(r), agent_pids(r)
            assert not os.path.exists(r.p(VKCB)), os.listdir(r.p(VKCB))
        finally:
            k.stop()
            daemon.close()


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
        mgr = PackageManager(r, "server", env)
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
            ctlr_sets(r, k, snmpd)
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


def get(snmpd, *oids):
    out = snmpd.tool("snmpget", *oids)
    assert out.returncode == 0, out
    return [l.split(" = ", 1)[1] for l in out.stdout.strip().splitlines()]


def refused(out):
    return out.returncode != 0 or "Error" in out.stdout + out.stderr


def ctlr_sets(r, k, snmpd):
    """The controller object's cells and SETs against the board of the profile."""
    items, size = read_object(r.p(VKCB + "/ctlr"))
    assert 252 + 80 * len(items) + size == 2760 and size == 188, (len(items), size)
    misc = os.path.getsize(r.p(VKCB + "/misc"))
    assert misc == 588, misc
    assert get(snmpd, CTLR + "1.0", CTLR + "2.0", CTLR + "21.0", CTLR + "4.0", CTLR + "5.0", CTLR + "17.0",
               CTLR + "14.0", CTLR + "15.0") == [
        'STRING: "03/14/1999"', 'STRING: "2.05"', "INTEGER: 3", "INTEGER: 2", "INTEGER: 2", "INTEGER: 2",
        "INTEGER: 3", 'STRING: "RB00000001"'], get(snmpd, CTLR + "1.0")

    def set_int(n, v):
        return snmpd.tool("snmpset", CTLR + "%d.0" % n, "i", str(v), community="private")

    def set_text(v):
        return snmpd.tool("snmpset", CTLR + "18.0", "s", v, community="private")

    def writes(command):
        return [p for p in k.packets("card") if p[0] == command]

    def bits_of(w):
        return struct.unpack_from("<H", w[2], 4)[0]

    # Battery 2 to 3: the board's bit 0x0001 goes; 2 to 2 is refused.
    assert refused(set_int(4, 2))
    n = len(writes(3))
    assert set_int(4, 3).returncode == 0
    wait_for(lambda: any(bits_of(w) == 0x000A for w in writes(3)[n:]), 10, what="the battery bit cleared")
    wait_for(lambda: get(snmpd, CTLR + "4.0") == ["INTEGER: 3"], 10, what="battery item 3")
    # Pending alerts: 4 sets 0x0004, 3 is refused.
    assert refused(set_int(8, 3))
    n = len(writes(3))
    assert set_int(8, 4).returncode == 0
    wait_for(lambda: any(bits_of(w) == 0x000E for w in writes(3)[n:]), 10, what="the pending-alerts bit")
    # The system id: five digits go zero-filled to 62 of command 5.
    for bad in ("1234567890123", "12a45"):
        assert refused(set_text(bad)), bad
    n = len(writes(5))
    assert set_text("12345").returncode == 0
    wait_for(lambda: len(writes(5)) > n, 10, what="the server record write")
    write = writes(5)[n]
    assert write[1] == 386 and write[2][62 - 8:77 - 8] == b"12345" + bytes(10), write
    wait_for(lambda: get(snmpd, CTLR + "18.0") == ['STRING: "12345"'], 10, what="the stored system id")
    # Cold reboot is refused; the action resets the board once.
    assert refused(set_int(13, 2))
    resets = lambda: [l for l in k.ctl("journal").splitlines() if l.endswith("reset card")]
    before = len(resets())
    assert set_int(29, 1).returncode == 0
    wait_for(lambda: len(resets()) == before + 1, 10, what="the board reset")
    time.sleep(0.5)
    assert len(resets()) == before + 1


def traps(sink):
    """(number, [oid]) of every enterprise-specific trap so far."""
    out = []
    for record in re.split(r"\n(?=\d{4}-\d\d-\d\d )", sink.text()):
        m = re.search(r"Enterprise Specific Trap \((\d+)\)[^\n]*\n", record)
        if m:
            oids = [p.strip().partition(" = ")[0].lstrip(".") for p in record[m.end():].split("\t") if " = " in p]
            out.append((int(m.group(1)), oids))
    return out


def mails(r):
    try:
        with open(r.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l)["stdin"] for l in f if l.strip()]
    except OSError:
        return []


class Stack:
    """simkernel's board, snmptrapd, snmpd and voksvrsmuxd running voksm2d."""

    def __init__(self, r, args, board=None, extra=""):
        self.r = r
        with open(r.p(SMUX_DIR + "/config"), "w") as f:
            f.write("agent voksm2d %s;\n" % args)
        self.k = Kernel(r, board)
        self.sink = TrapSink(r)
        self.snmpd = Snmpd(r, trap_port=self.sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")], extra=extra)
        env = dict(r.env, VARNEL_SMUX_ADDR=self.snmpd.smux_addr, VARNEL_SNMP_ADDR=self.snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", VNL_TEST_RETRY_SLEEP_MS="100", PATH="/nonexistent")
        self.mgr = PackageManager(r, "server", env)
        try:
            wait_for(lambda: re.search(r"Connect agent: +voksm2d", self.mgr.text()), 60, what="the agent's connect")
        except AssertionError:
            raise AssertionError(self.mgr.text())

    def numbers(self):
        return [n for n, _ in traps(self.sink) if 9000 <= n < 9100]

    def wait_trap(self, number, count=1):
        wait_for(lambda: self.numbers().count(number) >= count, 20, what="trap %d" % number)

    def ctlr(self, name):
        return num(read_object(self.r.p(VKCB + "/ctlr"))[0][name])

    def condition(self):
        return num(read_object(self.r.p(VKCB + "/misc"))[0]["vnlSm2MibCondition"])

    def wait_condition(self, c):
        wait_for(lambda: self.condition() == c, 20, what="condition %d" % c)

    def close(self):
        self.mgr.proc.send_signal(signal.SIGTERM)
        try:
            self.mgr.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.mgr.proc.kill()
        self.k.stop()


def test_board_traps():
    """The board traps through snmpd to snmptrapd, with traps switched off on
    the command line: the self-test trap at start, battery, bad-login and a
    dead board that ends the agent after its retries."""
    with Root() as r:
        s = Stack(r, "-t NOT_OK", board={"selftest": 4})
        try:
            s.wait_trap(9005)
            t = [v for n, v in traps(s.sink) if n == 9005][0]
            assert CTLR + "9.0" in t, t
            assert any(m.startswith("Server Agents Trap-ID=9005\n\nThe Remote Lumeris f/w has detected a board "
                                    "self test error") for m in mails(r)), mails(r)
            assert s.condition() == 3
            s.k.ctl("rboard", "selftest", 0)
            s.wait_condition(2)
            # Disconnected battery: 9007, not 9004; condition 3, then back to 2.
            s.k.ctl("rboard", "battery", "0x4064")
            s.wait_trap(9007)
            t = [v for n, v in traps(s.sink) if n == 9007][0]
            assert len(t) == 2, t
            s.wait_condition(3)
            s.k.ctl("rboard", "battery", "0x0064")
            s.wait_condition(2)
            s.k.ctl("rboard", "battery", "0x8064")
            s.wait_trap(9004)
            s.wait_condition(3)
            s.k.ctl("rboard", "battery", "0x0064")
            s.wait_condition(2)
            assert 9004 not in s.numbers()[:s.numbers().index(9007) + 1], s.numbers()
            # Bad logins: 9003 with the threshold, the bit written away.
            s.k.ctl("rboard", "bits", "0x004B")
            s.wait_trap(9003)
            t = [v for n, v in traps(s.sink) if n == 9003][0]
            assert CTLR + "14.0" in t, t
            wait_for(lambda: s.ctlr("vnlSm2CntlrAlertStatus") == 2 and
                     struct.unpack_from("<H", [p for p in s.k.packets("card") if p[0] == 3][-1][2], 4)[0] == 0x000B,
                     10, what="the status write without the bad-login bit")
            # An error answer: objects unchanged.
            s.k.ctl("rboard", "answer-error", 2, "ffff")
            s.k.ctl("rboard", "bits", "0x0000")
            time.sleep(1.5)
            assert s.ctlr("vnlSm2CntlrAlertStatus") == 2 and s.condition() == 2
            s.k.ctl("rboard", "answer-error", 2, "off")
            # A dead board: 9006 once, interface status 3, condition 4, then the end.
            s.k.ctl("rboard", "dead", "on")
            s.wait_trap(9006)
            wait_for(lambda: not os.path.exists(r.p(VKCB + "/ctlr")) or
                     (s.ctlr("vnlSm2CntlrInterfaceStatus") == 3 and s.condition() == 4), 20, what="interface 3")
            wait_for(lambda: not os.path.exists(r.p(VKCB + "/ctlr")), 60, what="the agent's end")
            assert s.numbers().count(9006) == 1, s.numbers()
        finally:
            s.close()


def test_model4_board_traps():
    """Model bytes 1, 1: fixed battery items and the cable traps."""
    with Root() as r:
        s = Stack(r, "-t OK", board={"model_a": 1, "model_b": 1, "status_bits": "0x00A0", "status_word": "0x8000"})
        try:
            wait_for(lambda: os.path.exists(r.p(VKCB + "/ctlr")), 20, what="ctlr")
            assert get(s.snmpd, CTLR + "21.0", CTLR + "4.0", CTLR + "5.0", CTLR + "6.0", CTLR + "19.0",
                       CTLR + "23.0") == ["INTEGER: 4", "INTEGER: 4", "INTEGER: 1", "INTEGER: 0", "INTEGER: 2",
                                          "INTEGER: 2"]
            assert s.condition() == 2
            for control, value, trap in (("bits", "0x0080", 9008), ("bits", "0x0000", 9009),
                                         ("battery", "0x4000", 9010)):
                s.k.ctl("rboard", control, value)
                s.wait_trap(trap)
            time.sleep(1.5)
            assert s.numbers() == [9008, 9009, 9010], s.numbers()
        finally:
            s.close()


def status60(bits=0x000B, battery=0x0050, last=0):
    """A class 0 status record from byte 8 on (60 bytes in all)."""
    b = bytearray(52)
    struct.pack_into("<H", b, 4, bits)
    struct.pack_into("<H", b, 8, 0x0110)
    struct.pack_into("<L", b, 10, (8 << 26) | (6 << 22) | (1 << 17))
    struct.pack_into("<L", b, 22, last)
    b[26:46] = b"QRL-SERIAL-000000001"
    struct.pack_into("<H", b, 46, battery)
    return bytes(b)


def comm_answer(type2, dial, trap, page):
    """A class 0 communication answer (command 6) from byte 8 on."""
    b = bytearray(358)

    def put(off, v):
        struct.pack_into("<H", b, off - 8, v)

    def put_text(off, t):
        b[off - 8:off - 8 + len(t)] = t.encode()

    for off, v in ((12, 1), (14, 0x0205), (142, type2), (144, 0x018E), (314, 7), (316, dial), (318, trap),
                   (320, page), (322, 0xF08C)):
        put(off, v)
    for off, t in ((16, "ATZ"), (58, "AT&F"), (100, "ATDT"), (146, "R2"), (188, "I2"), (230, "P2"), (272, "PI2")):
        put_text(off, t)
    return bytes(b)


COMM_INTS = ("vnlSm2CommPort", "vnlSm2CommType", "vnlSm2CommBaudRate", "vnlSm2CommParity", "vnlSm2CommDataBits",
             "vnlSm2CommStopBits", "vnlSm2CommDialin", "vnlSm2CommDialbackRequired", "vnlSm2CommNonPppConnections",
             "vnlSm2CommSnmpTrapDelivery", "vnlSm2CommPageDelivery", "vnlSm2CommPagerBaudRate",
             "vnlSm2CommPagerParity", "vnlSm2CommPagerDataBits", "vnlSm2CommPagerStopBits")
COMM_TEXTS = ("vnlSm2CommModemReset", "vnlSm2CommModemInit", "vnlSm2CommModemDialPrefix", "vnlSm2CommPortInit",
              "vnlSm2CommPcmciaModel")


def comm_cells(r, port):
    items, size = read_object(r.p(VKCB + "/comm.%d" % port))
    assert size == 313
    return [num(items[n]) for n in COMM_INTS], [text(items[n]) for n in COMM_TEXTS]


class Responder:
    """A UDP 'SNMP daemon' on loopback: answers each datagram with `reply`,
    after a stray datagram from another port to the same sender."""

    def __init__(self, reply):
        self.reply = reply
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.got = []
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.got.append(data)
            self.stray.sendto(b"stray", sender)
            time.sleep(0.2)
            self.sock.sendto(self.reply, sender)

    def close(self):
        self.closing = True
        self.thread.join(5)
        self.sock.close()
        self.stray.close()


def agent_pids(r):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and is_agent(r, p)]


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(p))
    return out


def test_class0_board_on_a_scripted_node():
    """A class 0 board (GETSMIF's third word 0x10000) served by the test:
    60-byte records, command 6 for both ports, a pass-through request,
    the retries and resets of a busy or failing driver, a failed request
    that left a good NIC statistics answer, and the cancel at the stop."""
    with Root() as r:
        script = RcardScript(smif=0x10000)
        last = (10 << 26) | (2 << 22) | (3 << 17) | (4 << 12) | (5 << 6) | 6
        script.answers[2] = status60(last=last)
        script.answers[6] = comm_answer(1, 0x0001, 1, 1)
        server = bytearray(354)
        server[62 - 8:62 - 8 + 5] = b"77777"
        script.answers[4] = bytes(server)
        reply = b"\x30\x03\x02\x01\x07"
        daemon = Responder(reply)
        with ScriptedNode(r.p("/dev/rcard"), script):
            a = Sm2(r, ["-p", "1"], env=dict(r.env, VARNEL_SNMP_ADDR=daemon.addr))
            try:
                wait_for(lambda: os.path.exists(r.p(VKCB + "/ctlr")) or a.proc.poll() is not None, 30, what="ctlr")
                assert a.proc.poll() is None, a.stderr_text()
                items, _ = read_object(r.p(VKCB + "/ctlr"))
                assert num(items["vnlSm2CntlrModel"]) == 2 and num(items["vnlSm2CntlrSelfTestErrorMask"]) == 511
                assert text(items["vnlSm2CntlrRomDate"]) == "06/01/1998"
                assert text(items["vnlSm2CntlrRomRevision"]) == "1.16"
                assert items["vnlSm2CntlrLastDataUpdate"] == bytes([0x07, 0xD0, 2, 3, 4, 5, 6])
                assert num(items["vnlSm2CntlrBadLoginAttemptsThresh"]) == 7
                assert text(items["vnlSm2CntlrSystemId"]) == "77777"
                assert num(items["vnlSm2CntlrBatteryPercentCharged"]) == 0x50
                writes = script.requests(3)
                assert writes and all(len(w) == 60 for w in writes), [len(w) for w in writes]
                assert not script.requests(0x37)

                # Both ports from one command 6 answer each, each port reading its bits its own way.
                wait_for(lambda: os.path.exists(r.p(VKCB + "/comm.2")), 10, what="comm.2")
                assert comm_cells(r, 1) == ([1, 3, 9600, 3, 3, 3, 3, 3, 3, 3, 3, 0, 1, 1, 1],
                                            ["ATZ", "AT&F", "ATDT", "NULL", ""]), comm_cells(r, 1)
                assert comm_cells(r, 2) == ([2, 3, 7200, 1, 2, 2, 2, 3, 3, 2, 2, 2400, 2, 3, 2],
                                            ["R2", "I2", "P2", "PI2", ""]), comm_cells(r, 2)
                script.answers[6] = comm_answer(0, 0xFFFF, 1, 1)
                wait_for(lambda: comm_cells(r, 2)[0][1] == 2, 10, what="port 2 of type 0")
                assert comm_cells(r, 2) == ([2, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1], [""] * 5), \
                    comm_cells(r, 2)
                assert comm_cells(r, 1)[0][6:11] == [3, 2, 2, 3, 3], comm_cells(r, 1)

                # The child's reader: one request relayed; the stray datagram is not the answer.
                script_getpkts = lambda: script.ioctls().count(KCB_GETPKT)
                wait_for(lambda: script_getpkts() == 1, 10, what="the child's KCB_GETPKT")
                msg = b"\x30\x05hello"
                script.passthru(struct.pack("<HHHH", 8 + len(msg), 0x1234, 13, 0) + msg)
                wait_for(lambda: script.requests(0x800D), 10, what="the pass-through answer")
                answer = script.requests(0x800D)[0]
                assert daemon.got == [msg], daemon.got
                assert answer == struct.pack("<HHHHI", len(reply) + 12, 0x1234, 0x800D, 0, 0) + reply, answer.hex()
                # A length word beyond what can arrive: the message is the 4096 bytes less the head.
                big = bytes(range(256)) * 16
                script.passthru(struct.pack("<HHHH", 6000, 0x1235, 13, 0) + big[8:])
                wait_for(lambda: len(script.requests(0x800D)) == 2, 10, what="the second answer")
                assert daemon.got[1] == big[8:4096], len(daemon.got[1])
                wait_for(lambda: script_getpkts() == 3, 10, what="the reader again")

                def settle():
                    n = len(script.log)
                    wait_for(lambda: len(script.log) > n + 4, 10, what="a poll")

                # Four EBUSY answers: no reset; five: SETSMIF 0x40, then
                # KCB_RESET when that fails.
                for busy, setsmif_errors, tail in ((4, [], []), (5, [], [0x5A04, 0x5A05]),
                                                   (5, [5], [0x5A04, 0x5A05, 0x5A02])):
                    settle()
                    with script.lock:
                        start = len(script.log)
                        script.errors = {0x5A00: [16] * busy, 0x5A05: list(setsmif_errors)}
                    wait_for(lambda: len(script.log) > start + busy + len(tail) + 1, 10, what="the retries")
                    seen = script.ioctls()[start:start + busy + len(tail) + 1]
                    assert seen == [0x5A00] * busy + tail + [0x5A00], (busy, [hex(c) for c in seen])
                    if busy == 5:
                        assert struct.unpack("<I", script.log[start + busy + 1][1])[0] == 0x4 | 0x40
                # A failed request that left a good NIC statistics answer counts as answered: no reset.
                settle()
                with script.lock:
                    start = len(script.log)
                    script.leave = struct.pack("<HHHHI", 156, 0, 0x8034, 0, 62)
                    script.errors = {0x5A00: [5]}
                wait_for(lambda: len(script.log) > start + 3, 10, what="the next requests")
                assert 0x5A04 not in script.ioctls()[start:start + 3] and 0x5A02 not in script.ioctls()[start:], \
                    [hex(c) for c in script.ioctls()[start:]]
                wait_for(lambda: handles_sigterm(a.pid), 20, what="the end of the start-up")
                # The stop cancels the child's wait: KCB_CANCELREQ, and no process of the agent after it.
                assert len(agent_pids(r)) == 2, agent_pids(r)
                start = len(script.log)
                assert a.stop() == 0
                assert KCB_CANCELREQ in script.ioctls()[start:], [hex(c) for c in script.ioctls()[start:]]
                wait_for(lambda: not agent_pids(r), 10, what="no process of the agent")
            finally:
                if a.proc.poll() is None:
                    a.proc.kill()
                daemon.close()


def ber(tag, body):
    n = len(body)
    head = bytes([n]) if n < 128 else (bytes([0x81, n]) if n < 256 else bytes([0x82, n >> 8, n & 0xFF]))
    return bytes([tag]) + head + body


def ber_int(v):
    out = v.to_bytes(4, "big", signed=True).lstrip(b"\0") or b"\0"
    return ber(0x02, out if out[0] < 0x80 else b"\0" + out)


def ber_oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return ber(0x06, body)


def snmp_request(pdu, request_id, oid):
    """An SNMPv1 message (community public) of one varbind with a NULL value."""
    varbind = ber(0x30, ber_oid(oid) + b"\x05\x00")
    body = ber_int(request_id) + ber_int(0) + ber_int(0) + ber(0x30, varbind)
    return ber(0x30, ber_int(0) + ber(0x04, b"public") + ber(pdu, body))


BOARD_GROUPS = {
    "pcmcia": {"type": 2, "model": "Modem 56K PC Card"},
    "comm": {"type": 1, "line": "0x0205", "texts": ["ATZ", "AT&F", "ATDT", "INIT"], "dial": 2, "pager": "0xF08C"},
    "events": [{"number": 11, "date": "0x2C4A3041", "text": "Board reset"},
               {"number": 12, "date": "0x2C4A3042", "text": "Login failed"},
               {"number": 13, "date": "0x2C4A3043", "text": "x" * 100}],
    "nic": {"flags": 3, "condition": 2, "mtu": 1500, "mac": "00505A010203", "ip": "0x0A000005",
            "mask": "0xFFFFFF00", "gateway": "0x0A000001", "host": "kcb1", "model": "Board NIC",
            "speed": 100, "duplex": 1, "counters": list(range(1000, 1014))},
}


def test_comm_event_and_nic_groups_and_the_pass_through():
    """A class 1 board with a PCMCIA modem, three log entries and its NIC:
    the objects through snmpd, the log cleared by a SET, and a board SNMP
    request relayed to snmpd and answered on the board ring."""
    with Root() as r:
        s = Stack(r, "-s OK", board=BOARD_GROUPS, extra="".join(
            "override %s octet_str %s\n" % (oid, chr(0x41 + i) * 1000) for i, oid in enumerate(BIG_VALUES)))
        agent = []
        try:
            wait_for(lambda: os.path.exists(r.p(VKCB + "/nicstat.2")) and os.path.exists(r.p(VKCB + "/event.2")),
                     20, what="the group objects")
            sizes = {n: os.path.getsize(r.p(VKCB + "/" + n)) for n in
                     ("comm.1", "entries", "event.0", "niccfg.2", "nicstat.2")}
            assert sizes == {"comm.1": 2165, "entries": 336, "event.0": 687, "niccfg.2": 1684,
                             "nicstat.2": 1512}, sizes
            assert not os.path.exists(r.p(VKCB + "/comm.2"))
            COMM = SM2 + ".2.3.1.1."
            assert get(s.snmpd, *[COMM + "%d.1" % i for i in (1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 16, 17, 20)]) == [
                "INTEGER: 1", "INTEGER: 3", "INTEGER: 9600", "INTEGER: 3", "INTEGER: 3", "INTEGER: 3",
                'STRING: "ATZ"', 'STRING: "INIT"', "INTEGER: 2", "INTEGER: 2", "INTEGER: 1", "INTEGER: 2400",
                "INTEGER: 2", 'STRING: "Modem 56K PC Card"']
            EV = SM2 + ".2.4."
            assert get(s.snmpd, EV + "1.0", EV + "2.1.2.0", EV + "2.1.4.1", EV + "2.1.1.2") == [
                "INTEGER: 3", "INTEGER: 11", 'STRING: "Login failed"', "INTEGER: 2"]
            assert len(text(read_object(r.p(VKCB + "/event.2"))[0]["vnlSm2EventLogMessage"])) == 99
            date = get(s.snmpd, EV + "2.1.3.0")[0]
            assert date.startswith("Hex-STRING: 07 D1 01 05 03 01 01"), date
            NIC = SM2 + ".2.5."
            nic = get(s.snmpd, NIC + "1.1.5.2", NIC + "1.1.6.2", NIC + "1.1.13.2", NIC + "1.1.12.2",
                      NIC + "1.1.8.2", NIC + "1.1.9.2", NIC + "1.1.10.2", NIC + "1.1.14.2")
            assert nic == [
                "Hex-STRING: 0A 00 00 05 ", "Hex-STRING: FF FF FF 00 ", "Hex-STRING: 0A 00 00 01 ",
                "INTEGER: 1500", "INTEGER: 3", "INTEGER: 100", "INTEGER: 2", '""'], nic
            stats = get(s.snmpd, *[NIC + "2.1.%d.2" % i for i in range(2, 16)])
            assert stats == ["Counter32: %d" % v for v in range(1000, 1014)], stats
            # The NIC condition moves the board condition.
            s.k.ctl("rboard", "nic-condition", 3)
            s.wait_condition(3)
            s.k.ctl("rboard", "nic-condition", 2)
            s.wait_condition(2)
            # Unchanged log: the event files are not rewritten.
            os.unlink(r.p(VKCB + "/event.1"))
            time.sleep(1.5)
            assert not os.path.exists(r.p(VKCB + "/event.1"))
            # A fourth entry: four objects.
            s.k.ctl("rboard", "event-add", 14, "0x2C4A3044", "Fourth", "entry")
            wait_for(lambda: os.path.exists(r.p(VKCB + "/event.3")), 10, what="event.3")
            assert get(s.snmpd, EV + "2.1.4.3") == ['STRING: "Fourth entry"']
            # SET 5 refused, SET 0 clears the board's log.
            bad = s.snmpd.tool("snmpset", EV + "1.0", "i", "5", community="private")
            assert "badValue" in bad.stdout + bad.stderr, bad
            ok = s.snmpd.tool("snmpset", EV + "1.0", "i", "0", community="private")
            assert ok.returncode == 0, ok
            assert any(c == 3 and struct.unpack_from("<H", d, 4)[0] & 0x200 for c, _, d in s.k.packets("card"))
            wait_for(lambda: not any(os.path.exists(r.p(VKCB + "/event.%d" % i)) for i in range(4)), 10,
                     what="the event objects removed")
            assert get(s.snmpd, EV + "1.0") == ["INTEGER: 0"]
            s.k.ctl("rboard", "event-add", 21, "0x2C4A3050", "After")
            wait_for(lambda: os.path.exists(r.p(VKCB + "/event.0")), 10, what="the later entry")
            # The pass-through: a GET and a GETNEXT relayed to snmpd.
            for pdu, rid, oid, tool in ((0xA0, 4242, "1.3.6.1.2.1.1.5.0", "snmpget"),
                                        (0xA1, 4243, "1.3.6.1.2.1.1.5", "snmpgetnext")):
                before = len([p for p in s.k.packets("card") if p[0] == 0x800D])
                s.k.ctl("rboard", "passthru", snmp_request(pdu, rid, oid).hex())
                wait_for(lambda: len([p for p in s.k.packets("card") if p[0] == 0x800D]) > before, 15,
                         what="the pass-through answer")
                _, length, data = [p for p in s.k.packets("card") if p[0] == 0x800D][-1]
                flag, = struct.unpack_from("<L", data, 0)   # data: from byte 8 of the packet
                reply = data[4:]
                assert flag == 0 and length == len(reply) + 12, (flag, length, len(reply))
                assert reply[0] == 0x30 and b"\xa2" in reply, reply.hex()
                seqs = [(w[0], int(w[w.index("sequence") + 1]), w[w.index("command") + 1])
                        for w in (l.split("\t")[4].split() for l in s.k.ctl("journal").splitlines()
                                  if l.count("\t") >= 4 and l.split("\t")[2] == "rboard")
                        if "sequence" in w and "command" in w]
                asked = [q for ring, q, c in seqs if ring == "host" and c == "0xd"][-1]
                answered = [q for ring, q, c in seqs if ring == "card" and c == "0x800d"][-1]
                assert asked == answered, (asked, answered)
                value = get(s.snmpd, "1.3.6.1.2.1.1.5.0")[0].split(": ", 1)[1].strip('"').encode()
                assert value in reply, (value, reply)
            # Five 1000-byte values: snmpd's reply is longer than 4096 bytes; the board gets its first 4096.
            msg = snmp_get(4245, BIG_VALUES)
            direct = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            direct.settimeout(5)
            host, port = s.snmpd.agent.split(":")
            direct.sendto(msg, (host, int(port)))
            whole = direct.recv(65536)
            direct.close()
            assert len(whole) > 5000, len(whole)
            before = len(answers(s.k))
            s.k.ctl("rboard", "passthru", msg.hex())
            wait_for(lambda: len(answers(s.k)) > before, 15, what="the cut answer")
            _, length, data = answers(s.k)[-1]
            assert length == 4108 and data == bytes(4) + whole[:4096], (length, len(data))
            # snmpd stopped: two queued requests, each answered after its 5 s with flag 1,
            # the request's length + 12 and a zero body, one after the other.
            queued = [snmp_request(0xA0, 4246, "1.3.6.1.2.1.1.5.0"), snmp_get(4247, BIG_VALUES[:2])]
            s.snmpd.stop()
            before = len(answers(s.k))
            start = time.monotonic()
            for m in queued:
                s.k.ctl("rboard", "passthru", m.hex())
            seen = []
            wait_for(lambda: (seen.append(time.monotonic()) if len(answers(s.k)) > before + len(seen) else None)
                     or len(seen) == 2, 30, what="two answers of no answer")
            assert seen[0] - start >= 4.5 and seen[1] - seen[0] >= 4.5, (seen[0] - start, seen[1] - seen[0])
            got = answers(s.k)[before:]
            for m, (_, length, data) in zip(queued, got):
                flag, = struct.unpack_from("<L", data, 0)
                assert flag == 1 and length == len(m) + 12 and not any(data[4:]), (flag, length, len(m))
            requests = [q for ring, q, c in sequences(s.k) if ring == "host" and c == "0xd"][-2:]
            assert [q for ring, q, c in sequences(s.k) if ring == "card" and c == "0x800d"][-2:] == requests
            # The stop: the agent's KCB_CANCELREQ resets the board interface.
            agent = agent_pids(r)
            assert len(agent) == 2, agent
            resets = lambda: [l for l in s.k.ctl("journal").splitlines() if l.endswith("\treset interface")]
            before = len(resets())
            s.mgr.proc.send_signal(signal.SIGTERM)
            wait_for(lambda: len(resets()) > before, 20, what="the agent's KCB_CANCELREQ at the stop")
        finally:
            agent = agent_pids(r) + agent
            s.close()
        wait_for(lambda: not [p for p in agent if is_agent(r, p)], 20, what="no process of the agent")


BIG_VALUES = ["1.3.6.1.4.1.48391.99.%d.0" % i for i in range(1, 6)]


def snmp_get(request_id, oids):
    """An SNMPv1 GET (community public) of several varbinds."""
    varbinds = b"".join(ber(0x30, ber_oid(o) + b"\x05\x00") for o in oids)
    body = ber_int(request_id) + ber_int(0) + ber_int(0) + ber(0x30, varbinds)
    return ber(0x30, ber_int(0) + ber(0x04, b"public") + ber(0xA0, body))


def answers(k):
    """The pass-through answers the board read from its card ring."""
    return [p for p in k.packets("card") if p[0] == 0x800D]


def sequences(k):
    """(ring, sequence, command) of every board packet in the journal."""
    return [(w[0], int(w[w.index("sequence") + 1]), w[w.index("command") + 1])
            for w in (l.split("\t")[4].split() for l in k.ctl("journal").splitlines()
                      if l.count("\t") >= 4 and l.split("\t")[2] == "rboard")
            if "sequence" in w and "command" in w]


def is_agent(r, pid):
    """voksm2d of this root, however it was started (its program file)."""
    try:
        return os.readlink("/proc/%s/exe" % pid) == os.path.realpath(r.p("/opt/varnel/server/bin/voksm2d"))
    except OSError:
        return False


if __name__ == "__main__":
    main([test_command_line_and_refused_starts, test_start_on_the_board_and_stop, test_objects_through_snmpd,
          test_board_traps, test_model4_board_traps, test_class0_board_on_a_scripted_node,
          test_comm_event_and_nic_groups_and_the_pass_through])
