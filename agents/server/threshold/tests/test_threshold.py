"""vokthreshd behind vokfdtnsmuxd and a real snmpd, beside vokhostd: its
objects over SNMP, rows made as a manager makes them, rising and falling
traps at snmptrapd and in the mail, a delta row on a counter of snmpd's own,
variable texts that are no OID, refused SETs; and the table kept over a
restart, with a link planted at the restart copy's path."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import vnltest
from vnltest import Daemon, OutputLines, Root, Snmpd, TrapSink, wait_for

sys.path.insert(0, os.path.join(vnltest.SOURCE_DIR, "agents", "server", "host", "tests"))
import test_host  # noqa: E402
from test_host import read_object, write_object, num, text  # noqa: E402

test_host.TYPES.setdefault(4, "OID")

E = "1.3.6.1.4.1.48391"
ME = E + ".10"
MISC = ME + ".2.1.1.0"           # vnlMeOsCommonPollFreq
NEXT = ME + ".2.2.1.0"           # vnlMeAlarmNextIndex
COMMON = ME + ".2.1.2.1"         # vnlMeOsCommonModuleEntry
ENTRY = ME + ".2.2.2.1"          # vnlMeAlarmEntry
HOST_POLL = E + ".11.2.1.1.0"    # vnlHoOsCommonPollFreq.0
STATUS = E + ".11.2.11.1.0"      # vnlHoMibStatusArray.0
REGISTRY = "/var/spool/varnel/foundation/registry"
THRESH = REGISTRY + "/threshold"
SMUX_DIR = "/opt/varnel/foundation/etc/smux"
FAST = {"VNL_TEST_HOST_START_SLEEP_MS": "0", "VNL_TEST_THRESH_START_SLEEP_MS": "0"}

# Columns of the alarm entry (item index + 1).
INTERVAL, VARIABLE, SAMPLE_TYPE, VALUE, STARTUP, RISING, FALLING, PERMANENCE, OWNER, ASTATUS, SEVERITY, DESC = \
    range(2, 14)


class Package(OutputLines):
    def __init__(self, root, snmpd):
        env = dict(root.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_REOPEN_WAIT="3", VNL_MANAGER_ACK_WAIT="3", VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        self.proc = root.spawn([root.p("/opt/varnel/foundation/bin/vokfdtnsmuxd")], cwd=root.p(SMUX_DIR), env=env,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.read_output()


class Thresh(Daemon):
    name = "vokthreshd"

    def __init__(self, root, args=(), env=None):
        binary = root.p("/opt/varnel/foundation/bin/vokthreshd")
        self.proc = root.spawn(["vokthreshd"] + list(args), executable=binary, cwd=root.p(SMUX_DIR),
                               env=dict(root.env, **FAST, **(env or {})), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
        self.read_errors()


def value_of(res):
    assert res.returncode == 0, res
    return res.stdout.strip().split(" = ", 1)[1]


def get(snmpd, oid):
    return value_of(snmpd.tool("snmpget", oid))


def integer(snmpd, oid):
    v = get(snmpd, oid)
    assert v.startswith("INTEGER: "), (oid, v)
    return int(v.split(": ", 1)[1])


def col(column, index):
    return "%s.%d.%d" % (ENTRY, column, index)


def snmpset(snmpd, oid, typ, value):
    return snmpd.tool("snmpset", oid, typ, str(value), community="private")


def must_set(snmpd, oid, typ, value):
    res = snmpset(snmpd, oid, typ, value)
    assert res.returncode == 0, (oid, value, res)


def refused(snmpd, oid, typ, value):
    res = snmpset(snmpd, oid, typ, value)
    return res.returncode != 0 and "badValue" in res.stdout + res.stderr


def make_row(snmpd, variable, vtype, settings):
    """A row as a manager makes it; returns its index."""
    index = integer(snmpd, NEXT)
    must_set(snmpd, col(ASTATUS, index), "i", 2)
    assert integer(snmpd, col(ASTATUS, index)) == 3
    assert integer(snmpd, NEXT) == index + 1
    must_set(snmpd, col(VARIABLE, index), vtype, variable)
    for column, typ, value in settings:
        must_set(snmpd, col(column, index), typ, value)
    return index


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l)["stdin"] for l in f]
    except FileNotFoundError:
        return []


def traps(sink):
    """(number, [(oid, value)]) of every enterprise-specific trap so far, in order."""
    out = []
    for record in re.split(r"\n(?=\d{4}-\d\d-\d\d )", sink.text()):
        m = re.search(r"Enterprise Specific Trap \((\d+)\)[^\n]*\n", record)
        if not m:
            continue
        vbs = []
        for part in record[m.end():].split("\t"):
            if " = " in part:
                oid, _, value = part.strip().partition(" = ")
                vbs.append((oid.lstrip("."), " ".join(value.split())))
        out.append((int(m.group(1)), vbs))
    return out


def test_threshold_agent_over_snmp():
    with Root() as r:
        with open(r.p(SMUX_DIR + "/config"), "w") as f:
            f.write("agent vokhostd -p 2;\nagent vokthreshd -p 1;\n")
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        pkg = Package(r, snmpd)
        try:
            # The agent makes common.1 after the ready entry.
            wait_for(lambda: snmpd.tool("snmpget", col(ASTATUS, 1)).stdout.endswith("INTEGER: 4\n")
                     and snmpd.tool("snmpget", COMMON + ".2.1").returncode == 0, 30,
                     what="the ready entry and common.1 over SNMP\n" + pkg.text())

            # Start: misc, common.1, the ready entry and the status array of the host agent.
            assert [integer(snmpd, "%s.1.%d.0" % (ME, i)) for i in (1, 2, 3)] == [1, 4, 2]
            assert integer(snmpd, MISC) == 1 and integer(snmpd, NEXT) == 1
            assert get(snmpd, COMMON + ".2.1") == 'STRING: "Varnel Alarm Agent for UnixWare 7"'
            assert get(snmpd, COMMON + ".3.1") == 'STRING: "7.80"'
            assert get(snmpd, COMMON + ".4.1").split() == ["Hex-STRING:", "00", "5D", "01", "01", "00", "00", "00"]
            sizes = {n: os.path.getsize(r.p(THRESH + "/" + n)) for n in ("misc", "common.1", "entry.1")}
            assert sizes == {"misc": 672, "common.1": 1184, "entry.1": 1716}, sizes
            common = open(r.p(THRESH + "/common.1"), "rb").read()
            assert common[252 + 400 + 273:].split(b"\0")[0] == b"To allow users to set thresholds on SNMP variables."
            assert get(snmpd, col(VARIABLE, 1)) == "OID: .1.3.6.1.4.1.48391.1.2.5.4.1.1"
            def threshold_status():
                res = snmpd.tool("snmpget", STATUS)
                if res.returncode != 0:
                    return False
                return bytes.fromhex(value_of(res).split(": ", 1)[1])[40:44] == bytes([1, 2, 1, 4])
            wait_for(threshold_status, 15, what="the threshold group in the status array")

            # A second copy refuses to start and leaves the files.
            second = Thresh(r)
            assert second.wait_exit() == 0
            assert second.stderr_text() == "vokthreshd: Already Running\n", second.stderr_text()
            assert os.path.exists(r.p(THRESH + "/entry.1"))
            time.sleep(1)
            assert pkg.proc.poll() is None, (pkg.proc.poll(), pkg.text())

            # The host agent must be connected for its SETs.
            wait_for(lambda: re.search(r"Connect agent: +vokhostd", pkg.text()), 40, what="host agent connected")
            # Two rows on the host's poll frequency: as an OID and as a MIB name, severity 1 and 6.
            must_set(snmpd, HOST_POLL, "i", 50)
            common_settings = [(RISING, "i", 80), (FALLING, "i", 20), (STARTUP, "i", 3),
                               (OWNER, "s", "ops team"), (DESC, "s", "host poll period")]
            one = make_row(snmpd, "1.3.6.1.4.1.48391.11.2.1.1.0", "o", common_settings)
            assert one == 1 and integer(snmpd, col(ASTATUS, 2)) == 4
            two = make_row(snmpd, "vnlHoOsCommonPollFreq", "s", common_settings + [(SEVERITY, "i", 6),
                                                                                    (PERMANENCE, "i", 2)])
            assert get(snmpd, col(VARIABLE, 1)) == "OID: .1.3.6.1.4.1.48391.11.2.1.1.0"
            assert get(snmpd, col(VARIABLE, two)) == "OID: .1.3.6.1.4.1.48391.11.2.1.1"
            for index in (one, two):
                must_set(snmpd, col(ASTATUS, index), "i", 1)
            wait_for(lambda: all(integer(snmpd, col(VALUE, i)) == 50 and integer(snmpd, col(ASTATUS, i)) == 1
                                 for i in (one, two)), 10, what="first samples")

            # Refused on a sampling row: nothing changes.
            too_long = "1.3.6.1.4.1.48391." + ".".join(["123456"] * 17)
            assert len(too_long) > 127
            for column, typ, value in [(INTERVAL, "i", 0), (INTERVAL, "i", 1), (ASTATUS, "i", 3), (ASTATUS, "i", 2),
                                       (SEVERITY, "i", 7), (VARIABLE, "o", too_long)]:
                assert refused(snmpd, col(column, one), typ, value), (column, value)
            assert integer(snmpd, col(ASTATUS, one)) == 1 and integer(snmpd, col(INTERVAL, one)) == 1
            assert integer(snmpd, col(SEVERITY, one)) == 1

            for v in (85, 90, 70, 15, 85):
                must_set(snmpd, HOST_POLL, "i", v)
                wait_for(lambda: all(integer(snmpd, col(VALUE, i)) == v for i in (one, two)), 10,
                         what="sample %d" % v)
                time.sleep(2.2)  # held two passes at least
            wait_for(lambda: len(traps(sink)) >= 6, 10, what="six traps:\n" + sink.text())
            time.sleep(1)
            got = traps(sink)
            by_entry = {i: [n for n, vbs in got if ("%s.%d" % (ENTRY + ".3", i)) in dict(vbs)] for i in (one, two)}
            assert by_entry == {one: [10005, 10006, 10005], two: [10007, 10008, 10007]}, got
            assert len(got) == 6, got

            # The first rising trap of row 1: sysName, the status array, items 2, 3, 4, 6, 9, 11, 12.
            number, vbs = [t for t in got if ("%s.%d" % (ENTRY + ".3", one)) in dict(t[1])][0]
            names = [oid for oid, _ in vbs]
            assert names == ["1.3.6.1.2.1.1.5.0", STATUS] + [col(c, one) for c in (3, 4, 5, 7, 10, 12, 13)], vbs
            values = dict(vbs)
            assert values[col(VALUE, one)] == "INTEGER: 85", vbs
            assert values[col(VARIABLE, one)] == "OID: .1.3.6.1.4.1.48391.11.2.1.1.0", vbs
            assert values[col(OWNER, one)] == 'STRING: "ops team"', vbs
            # A variable given as a MIB name goes out as its OID.
            severe = [t for t in got if t[0] == 10007][0][1]
            assert dict(severe)[col(VARIABLE, two)] == "OID: .1.3.6.1.4.1.48391.11.2.1.1", severe
            falling = [t for t in got if t[0] == 10006][0][1]
            assert [oid for oid, _ in falling][5] == col(FALLING, one), falling
            assert dict(falling)[col(VALUE, one)] == "INTEGER: 15", falling
            want = ("Derodaruvo Zezaro Trap-ID=10005\n\nRising Threshold Trap\n"
                    "  Alarm Variable\t  vnlHoOsCommonPollFreq\n  Threshold Value  \t  80\n  Alarm Value \t\t  85\n"
                    "  Alarm Sample Type\t  ABSOLUTE VALUE\n  Alarm Owner\t\t  ops team\n  Alarm Severity\t  1\n"
                    "  Alarm Description\t  host poll period\n")
            sent = mails(r)
            assert sum(m.startswith(want) for m in sent) == 2, sent
            assert sum(m.startswith("Derodaruvo Zezaro Trap-ID=10008\n\nFalling Threshold Trap\n"
                                    "  Alarm Variable\t  vnlHoOsCommonPollFreq\n  Threshold Value  \t  20\n"
                                    "  Alarm Value \t\t  15\n") for m in sent) == 1, sent

            # A delta row on snmpd's own counter of loopback input, read through getone.
            before = len(traps(sink))
            three = make_row(snmpd, "1.3.6.1.2.1.2.2.1.10.1", "o",
                             [(SAMPLE_TYPE, "i", 2), (STARTUP, "i", 1), (RISING, "i", 2000000), (FALLING, "i", 0)])
            must_set(snmpd, col(ASTATUS, three), "i", 1)
            wait_for(lambda: integer(snmpd, col(ASTATUS, three)) == 1, 10, what="delta row sampling")
            assert integer(snmpd, col(VALUE, three)) < 2000000
            assert len(traps(sink)) == before
            rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rx.bind(("127.0.0.1", 0))
            rx.setblocking(False)
            tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            payload = b"x" * 60000

            def traffic():
                for _ in range(60):
                    tx.sendto(payload, rx.getsockname())
                    try:
                        while True:
                            rx.recv(65536)
                    except BlockingIOError:
                        pass
                return any(n == 10005 and col(VALUE, three) in dict(vbs) for n, vbs in traps(sink))
            wait_for(traffic, 30, interval=0.2, what="delta trap")
            rx.close()
            tx.close()
            delta_mail = [m for m in mails(r) if "DELTA VALUE" in m]
            assert delta_mail and delta_mail[0].startswith(
                "Derodaruvo Zezaro Trap-ID=10005\n\nRising Threshold Trap\n"
                "  Alarm Variable\t  1.3.6.1.2.1.2.2.1.10.1\n  Threshold Value  \t  2000000\n"), delta_mail

            # Texts that are no OID: taken, never run, read as failures.
            marker = r.p("/PWNED")
            odd = []
            for variable in ("1.3.6.1.2.1.1.5.0;touch %s" % marker, "$(id)"):
                index = make_row(snmpd, variable, "s", [(RISING, "i", -1000000), (FALLING, "i", -2000000)])
                must_set(snmpd, col(ASTATUS, index), "i", 1)
                odd.append(index)
            before = len(traps(sink))
            time.sleep(3)
            for index in odd:
                must_set(snmpd, col(OWNER, index), "s", "probe")
                assert integer(snmpd, col(ASTATUS, index)) == 5, (index, integer(snmpd, col(ASTATUS, index)), integer(snmpd, col(VALUE, index)))
                raw = read_object(r.p(THRESH + "/entry.%d" % index))["items"]["vnlMeAlarmVariable"]
                assert text(raw).startswith(("1.3.6.1.2.1.1.5.0;touch", "$(id)")), raw
            assert not os.path.exists(marker)
            assert not [t for t in traps(sink)[before:] if any(col(VALUE, i) in dict(t[1]) for i in odd)]

            # Status 4 removes a row after five passes; the ready row stays.
            must_set(snmpd, col(ASTATUS, odd[0]), "i", 4)
            path = r.p(THRESH + "/entry.%d" % odd[0])
            assert os.path.exists(path)
            wait_for(lambda: not os.path.exists(path), 15, what="row removed")
            ready = integer(snmpd, NEXT)
            assert integer(snmpd, col(ASTATUS, ready)) == 4

            # The end: permanence 1 rows go with the agent, the permanence 2 row stays.
            pkg.proc.send_signal(signal.SIGTERM)
            pkg.proc.wait(20)
            wait_for(lambda: not os.path.exists(r.p(THRESH + "/misc")), 10, what="threshold files removed")
            assert sorted(os.listdir(r.p(THRESH))) == ["entry.%d" % two], os.listdir(r.p(THRESH))
        finally:
            print(pkg.text()[-8000:])


def entry_items(index, status, permanence, variable):
    """An entry file as an earlier run wrote it."""
    def text_item(s):
        return s.encode().ljust(128, b"\0")
    i32 = lambda v: struct.pack("<l", v)
    return [("vnlMeAlarmIndex", 1, i32(index)), ("vnlMeAlarmInterval", 1, i32(2)),
            ("vnlMeAlarmVariable", 4, text_item(variable)), ("vnlMeAlarmSampleType", 1, i32(1)),
            ("vnlMeAlarmValue", 1, i32(0)), ("vnlMeAlarmStartupAlarm", 1, i32(3)),
            ("vnlMeAlarmRisingThreshold", 1, i32(80)), ("vnlMeAlarmFallingThreshold", 1, i32(20)),
            ("vnlMeAlarmPermanence", 1, i32(permanence)), ("vnlMeAlarmOwner", 2, text_item("kept")),
            ("vnlMeAlarmStatus", 1, i32(status)), ("vnlMeAlarmSeverity", 1, i32(1)),
            ("vnlMeAlarmExtendedDescription", 2, text_item("over a restart"))]


def test_restart_keeps_permanent_sampling_rows():
    with Root() as r:
        d = r.p(THRESH)
        write_object(d + "/entry.7", entry_items(7, 1, 2, "vnlHoOsCommonPollFreq"))
        write_object(d + "/entry.3", entry_items(3, 1, 1, "vnlHoOsCommonPollFreq"))

        # A link at the copy's path: refused, nothing copied, nothing removed.
        target = r.p("/tmp/elsewhere")
        os.makedirs(target)
        with open(target + "/keep", "w") as f:
            f.write("keep")
        os.symlink(target, r.p("/tmp/vnlalarm"))
        t = Thresh(r, ["-p", "1"])
        assert t.wait_exit() == 0
        assert "vokthreshd: Can't use /tmp/vnlalarm" in t.stderr_text(), t.stderr_text()
        assert os.listdir(target) == ["keep"] and open(target + "/keep").read() == "keep"
        assert sorted(os.listdir(d)) == ["entry.3", "entry.7"], os.listdir(d)
        os.unlink(r.p("/tmp/vnlalarm"))

        # No host agent and no SNMP daemon: the restored row cannot be read and stays in status 5.
        t = Thresh(r, ["-p", "1"])
        wait_for(lambda: os.path.exists(d + "/common.1"), 15, what="started\n" + "".join(t.err))
        assert sorted(os.listdir(d)) == ["common.1", "entry.1", "entry.2", "misc"], os.listdir(d)
        one = read_object(d + "/entry.1")
        assert one["instances"] == [1]
        assert num(one["items"]["vnlMeAlarmIndex"]) == 1
        assert num(one["items"]["vnlMeAlarmStatus"]) == 5
        assert text(one["items"]["vnlMeAlarmVariable"]) == "vnlHoOsCommonPollFreq"
        assert text(one["items"]["vnlMeAlarmExtendedDescription"]) == "over a restart"
        assert num(read_object(d + "/entry.2")["items"]["vnlMeAlarmStatus"]) == 4
        assert num(read_object(d + "/misc")["items"]["vnlMeAlarmNextIndex"]) == 2
        assert not os.path.exists(r.p("/tmp/vnlalarm"))
        time.sleep(2.5)
        assert num(read_object(d + "/entry.1")["items"]["vnlMeAlarmStatus"]) == 5
        assert t.stop() == 0
        assert os.listdir(d) == ["entry.1"], os.listdir(d)


def test_command_line():
    usage = ("USAGE vokthreshd: \n  -p arg : Poll frequency (in seconds)\n  -i     : Ignore SMUX Peer stop message\n"
             "  -s arg : Configure MIB item 'sets':\n             OK     - enable sets\n"
             "             NOT_OK - disable sets\n  -t arg : Configure traps:\n             OK     - enable traps\n"
             "             NOT_OK - disable traps\n")
    cases = [
        (["-p", "-5"], "vokthreshd: Invalid polling rate  (SMUX3002)\n"),
        (["-s", "maybe"], "vokthreshd: Bad set argument: maybe  (SMUX3005)\n"),
        (["-t", "ok"], "vokthreshd: Bad trap argument: ok  (SMUX3005)\n"),
        (["-x"], "vokthreshd: Unknown command line option: x  (SMUX3022)\n" + usage),
        (["-h"], usage),
    ]
    with Root() as r:
        for args, want in cases:
            t = Thresh(r, args)
            assert t.wait_exit() == 0
            assert t.stderr_text() == want, (args, t.stderr_text())
        assert not os.path.exists(r.p(THRESH + "/misc"))


if __name__ == "__main__":
    vnltest.main([test_command_line, test_restart_keeps_permanent_sampling_rows, test_threshold_agent_over_snmp])
