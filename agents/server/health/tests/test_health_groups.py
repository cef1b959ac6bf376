"""vokhealthd's cooling and power groups end to end: simkernel with tovekd,
the driver's /dev/sysst and /dev/hwtbl left to scripted nodes of the test,
voksvrsmuxd starting the agent before the standard equipment agent, snmpd as
SMUX master with snmptrapd and the mail stand-in. The scripted states change
between polls; the objects are read with snmpget and snmpwalk, the traps
counted at snmptrapd, and the final poll of the SIGTERM shutdown seen at the
nodes. Last, on the driver's own data, a sensor and a supply driven through
simctl."""
import json
import os
import re
import signal
import struct
import subprocess
import time

import vnltest
from scripted_node import HwtblScript, ScriptedNode, SysstScript, word
from vnltest import PackageManager, Root, SimMachine, Snmpd, TrapSink, wait_for

E = "1.3.6.1.4.1.48391"
HE = E + ".6"
THERMAL = HE + ".2.6"
FAN = THERMAL + ".6.1"            # vnlHeThermalFanEntry
FT_FAN = THERMAL + ".7.1"         # vnlHeFltTolFanEntry
TEMP = THERMAL + ".8.1"           # vnlHeTemperatureEntry
FTPS = HE + ".2.9"
PS = FTPS + ".3.1"                # vnlHeFltTolPowerSupplyEntry
CONV = HE + ".2.18"
ASR = HE + ".2.5"
HOST_STATUS = E + ".11.2.11.1.0"
HEALTH = "/var/spool/varnel/server/registry/health"
SMUX_DIR = "/opt/varnel/server/etc/smux"
FAILED_FANS = 0x22                # asked once per present fan in each poll
PER_POLL = 2


def pids_of(root, name):
    out = root.run([root.p("/bin/ps"), "-e"]).stdout.splitlines()[1:]
    return [int(l.split()[0]) for l in out if l.split()[-1:] == [name]]


def end_copies(root, name):
    pids = pids_of(root, name)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 10
    while pids and time.time() < deadline:
        pids = [p for p in pids if os.path.exists("/proc/%d" % p)]
        time.sleep(0.1)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l)["stdin"] for l in f if l.strip()]
    except OSError:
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


def numbers(sink):
    return [n for n, _ in traps(sink) if 6000 <= n < 6100]


# ---- the scripted hardware ----

def sensor(severity, celsius):
    """A private temperature record: severity byte 5, locale 10, Celsius 11, threshold 44."""
    b = bytearray(48)
    b[5], b[10], b[11], b[44] = severity, 2, celsius, 70
    return bytes(b)


def fan(present, failing):
    """A fan's common record: present, failing, redundant, group 0 of minimum 2."""
    c = bytearray(13)
    c[0], c[1], c[7], c[9] = 1, (1 if present else 0) | (2 if failing else 0) | 4, 2, 1 | 2 << 1
    return bytes(c)


def supply(severity):
    d = bytearray(136)
    d[0] = 1
    struct.pack_into("<III", d, 1, 230500, 500000, 120000)
    d[17], d[22] = severity, 1
    d[67:72] = b"SN123"
    d[99:105] = b"PS-900"
    d[134], d[135] = 2, 5
    return bytes(d)


def converter(state):
    c = bytearray(13)
    c[0], c[1], c[9] = 1, state, 3 << 6
    return bytes(c)


class Hardware:
    """What the scripted nodes answer: the fan masks and states, two sensors,
    two fault tolerant fans, a supply, a converter and ftps."""

    def __init__(self):
        self.sysst = SysstScript({
            0x31: bytes([0, 0, 0, 0x01, 0x05, 0x04, 0, 0]),   # required fan 1, present 1 and 3, processor fan 3
            0x33: word(1),                                      # status bit 0
            0x36: word(0),                                      # no health driver
            0x22: word(0x04),                                   # fan 3 failed
            0x23: word(0),
        })
        self.hwtbl = HwtblScript()
        h = self.hwtbl
        h.set(251, 0, bytes([2, 1, 2]))
        for n in (0, 1):
            h.set(253, n, bytes(5))
            h.set(351 + 2, n, bytes([1, 4, 0, 1, 1, 1, 1, 0, 0, 0, 0]))
        h.set(351, 0, bytes([2, 1, 1, 2]))
        h.set(151, 0, bytes([1, 1, 1, 1, 1]))
        h.set(162, 0, bytes(13))
        h.set(159, 0, bytes([1, 1, 0]))
        h.set(451, 0, bytes([1, 1, 1]))
        h.set(453, 0, bytes([1, 0, 0, 0, 3, 7]))
        # The management processor's display and indicator headers (nothing
        # shown); PCI utilisation answers a size of 0 (switched off).
        h.set(1071, 0, bytes(2))
        h.set(1500, 0, bytes(3))
        self.sysst.set(0x34, word(0))
        self.state(t1=0, t2=10, fan2=(True, False), ps=15, conv=5)

    def state(self, t1, t2, fan2, ps, conv):
        h = self.hwtbl
        h.set(252, 0, sensor(t1, 40))
        h.set(252, 1, sensor(t2, 50))
        h.set(356, 0, fan(True, False))
        h.set(356, 1, fan(*fan2))
        h.set(156, 0, supply(ps))
        h.set(456, 0, converter(conv))


class Stack:
    """simkernel with tovekd and the scripted sysst and hwtbl of `hw` (the
    driver's own without), snmptrapd, snmpd and voksvrsmuxd starting
    vokhealthd -p 1 and, `late` seconds after, vokstdeqd."""

    def __init__(self, r, hw, late=0, profile=None, leave=(), stdeq_poll=None):
        self.r, self.hw = r, hw
        bin_dir = r.p("/opt/varnel/server/bin")
        if late:
            os.makedirs(bin_dir + "/late")
            os.rename(bin_dir + "/vokstdeqd", bin_dir + "/late/vokstdeqd")
            with open(bin_dir + "/vokstdeqd", "w") as f:
                f.write('#!/bin/sh\n/bin/sleep %d\nexec "%s/late/vokstdeqd" "$@"\n' % (late, bin_dir))
            os.chmod(bin_dir + "/vokstdeqd", 0o755)
        with open(r.p(SMUX_DIR + "/config"), "w") as f:
            f.write("agent vokhealthd -p 1;\nagent vokstdeqd%s;\n" % (" -p %d" % stdeq_poll if stdeq_poll else ""))
        if hw:
            self.m = SimMachine(r, 100, profile=profile, leave=("/dev/sysst", "/dev/hwtbl"))
            self.sysst = ScriptedNode(r.p("/dev/sysst"), hw.sysst)
            self.hwtbl = ScriptedNode(r.p("/dev/hwtbl"), hw.hwtbl)
        else:
            self.m = SimMachine(r, 1, profile=profile, leave=leave)
            self.sysst = self.hwtbl = None
        self.sink = TrapSink(r)
        self.snmpd = Snmpd(r, trap_port=self.sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")],
                           extra="override %s integer 42\n" % HOST_STATUS)
        env = dict(r.env, VARNEL_SMUX_ADDR=self.snmpd.smux_addr, VARNEL_SNMP_ADDR=self.snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", VNL_TEST_HEALTH_SEGMENT_SLEEP_MS="250", PATH="/nonexistent")
        self.started = time.time()
        self.mgr = PackageManager(r, "server", env)

    def connected(self):
        try:
            wait_for(lambda: re.search(r"Connect agent: +vokhealthd", self.mgr.text()), 60,
                     what="the health agent's connect")
        except AssertionError:
            raise AssertionError(self.mgr.text())

    def get(self, *oids):
        out = self.snmpd.tool("snmpget", *oids)
        assert out.returncode == 0, out
        return [l.split(" = ", 1)[1] for l in out.stdout.splitlines()]

    def expect(self, oids, values):
        got = self.get(*oids)
        assert got == values, (oids, got)

    def polls(self, n=2):
        """Until n more polls have begun: a state set before holds for one whole poll at least."""
        hold = self.sysst.count(FAILED_FANS)
        self.sysst.wait_count(FAILED_FANS, hold + PER_POLL * n)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        r = self.r
        self.mgr.proc.send_signal(signal.SIGTERM)
        try:
            self.mgr.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.mgr.proc.kill()
        end_copies(r, "vokhealthd")
        end_copies(r, "vokstdeqd")
        for node in (self.sysst, self.hwtbl):
            if node:
                node.close()
        for p in (self.m.daemon, self.m.kernel):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(15)
        return False


def test_groups_through_snmpd():
    with Root() as r, Stack(r, Hardware(), late=4) as st:
        hw, sysst, sink, snmpd, mgr, get, expect, polls = (st.hw, st.sysst, st.sink, st.snmpd, st.mgr, st.get,
                                                           st.expect, st.polls)
        started = st.started
        st.connected()
        # The agent waited for the segment: its first poll came after vokstdeqd's start.
        first_poll = sysst.wait_count(FAILED_FANS, PER_POLL)
        assert first_poll >= 1 and time.time() - started >= 4
        assert "Failed to communicate" not in mgr.text(), mgr.text()

        # The first poll's traps, queued before the connect, reach snmptrapd.
        wait_for(lambda: sorted(numbers(sink)) == [6041, 6050], 20,
                 what="the first poll's traps:\n" + sink.text())
        got = traps(sink)
        ps_trap = [vbs for n, vbs in got if n == 6050][0]
        # Items 0, 1, 4, 9, 10, 13; the objects parse no instance from their names, so
        # the varbinds carry the instance 0.
        assert [oid for oid, _ in ps_trap] == ["1.3.6.1.2.1.1.5.0", HOST_STATUS] + [
            "%s.%d.0" % (PS, c) for c in (1, 2, 5, 10, 11, 14)], ps_trap
        assert [v for _, v in ps_trap[2:]] == ["INTEGER: 0", "INTEGER: 1", "INTEGER: 3", 'STRING: "PS-900"',
                                               'STRING: "SN123"', 'STRING: "2.5"'], ps_trap
        temp_trap = [vbs for n, vbs in got if n == 6041][0]
        assert len(temp_trap) == 5, temp_trap
        # Degraded action (1: the machine keeps no thermal ROM variable), chassis 1, and
        # the sensor's locale carried in the index item.
        assert temp_trap[2:] == [(TEMP + ".3.0", "INTEGER: 1"), (TEMP + ".1.0", "INTEGER: 1"),
                                 (TEMP + ".2.0", "INTEGER: 5")], temp_trap
        assert "Server Agents Trap-ID=6041\n\nThe temperature status is degraded.\n" in \
            [t.rstrip("\n") + "\n" for t in mails(r)], mails(r)

        # The objects over SNMP.
        expect([FAN + ".1.1", FAN + ".1.3", FAN + ".2.1", FAN + ".4.3", FAN + ".5.1", FAN + ".5.3"], [
            "INTEGER: 1", "INTEGER: 3", "INTEGER: 3", "INTEGER: 3", "INTEGER: 2", "INTEGER: 4"])
        walk = snmpd.tool("snmpwalk", FAN + ".1").stdout.splitlines()
        assert [l.split(" = ")[0] for l in walk] == ["." + FAN + ".1.1", "." + FAN + ".1.3"], walk
        expect([TEMP + ".4.1.1", TEMP + ".4.1.2", TEMP + ".5.1.1", TEMP + ".6.1.1", TEMP + ".6.1.2"], [
            "INTEGER: 40", "INTEGER: 50", "INTEGER: 70", "INTEGER: 2", "INTEGER: 3"])
        expect([FTPS + ".1.0", PS + ".4.0.1", PS + ".6.0.1", PS + ".8.0.1"], [
            "INTEGER: 4", "INTEGER: 4", "INTEGER: 230", "INTEGER: 500"])
        expect([PS + ".10.0.1"], ['STRING: "PS-900"'])
        expect([FT_FAN + ".9.1.1", FT_FAN + ".9.1.2"], ["INTEGER: 2", "INTEGER: 2"])
        expect([CONV + ".3.1.8.0.1"], ["INTEGER: 2"])
        # The worst group: ftps failed with its supply (thermal degraded with its sensor).
        expect([HE + ".1.3.0", THERMAL + ".3.0"], ["INTEGER: 4", "INTEGER: 3"])

        # Changes between polls: sensor 1 degraded twice then ok (6041, 6042), the
        # supply ok, degraded, ok (6048, 6049, 6048), fan 2 failing, back, removed,
        # inserted (6037; 6039, 6038 and the thermal fan traps), the converter's
        # redundancy lost twice (6045).
        steps = [
            (dict(t1=10, t2=10, fan2=(True, True), ps=0, conv=1), [6041, 6048, 6035, 6037, 6045, 6021]),
            (dict(t1=10, t2=10, fan2=(True, True), ps=0, conv=1), []),
            (dict(t1=0, t2=10, fan2=(True, False), ps=9, conv=5), [6042, 6049, 6028, 6022]),
            (dict(t1=0, t2=10, fan2=(False, False), ps=0, conv=1), [6048, 6039, 6037, 6045]),
            (dict(t1=0, t2=10, fan2=(True, False), ps=0, conv=1), [6038]),
        ]
        for n, (state, want) in enumerate(steps):
            before = len(numbers(sink))
            hw.state(**state)
            polls(2)
            try:
                wait_for(lambda: len(numbers(sink)) - before >= len(want), 20)
            except AssertionError:
                pass
            polls(1)
            time.sleep(1)
            new = numbers(sink)[before:]
            assert sorted(new) == sorted(want), (n, new, want, sink.text())
            if n == 0:
                expect([FT_FAN + ".9.1.2", TEMP + ".6.1.1", PS + ".4.0.1"], [
                    "INTEGER: 3", "INTEGER: 3", "INTEGER: 2"])
        expect([PS + ".4.0.1", FT_FAN + ".9.1.2"], ["INTEGER: 2", "INTEGER: 2"])

        # SIGTERM: one more poll with its traps, then the directory goes.
        ok = snmpd.tool("snmpset", HE + ".2.1.1.1.0", "i", "3600", community="private")
        assert ok.returncode == 0, ok
        polls(1)
        time.sleep(0.5)
        hold = sysst.count(FAILED_FANS)
        time.sleep(1.5)
        assert sysst.count(FAILED_FANS) == hold
        trap_mail = "Server Agents Trap-ID=6041\n\nThe temperature status is degraded.\n"
        before = sum(t.startswith(trap_mail) for t in mails(r))
        hw.state(t1=10, t2=10, fan2=(True, False), ps=0, conv=1)
        pids = pids_of(r, "vokhealthd")
        assert len(pids) == 1, pids
        os.kill(pids[0], signal.SIGTERM)
        sysst.wait_count(FAILED_FANS, hold + PER_POLL)
        wait_for(lambda: not os.path.exists("/proc/%d" % pids[0]), 20, what="the agent's end")
        assert sysst.count(FAILED_FANS) == hold + PER_POLL
        # The final poll's trap, sent after the agent left its manager, is mailed.
        wait_for(lambda: sum(t.startswith(trap_mail) for t in mails(r)) == before + 1, 10,
                 what="the final poll's trap mail")
        assert not os.path.exists(r.p(HEALTH))


def test_ftps_from_the_status_node():
    """No supply table: ftps comes from sysst 0x24. Degraded from the first
    poll it traps on that poll, but its slot stays unreported (the overall
    condition ok) until an ok report; the next degraded spell counts."""
    hw = Hardware()
    hw.hwtbl.set(151, 0, None)
    hw.sysst.set(0x24, word(1) + word(3))
    hw.state(t1=0, t2=0, fan2=(True, False), ps=0, conv=5)
    with Root() as r, Stack(r, hw) as st:
        st.connected()
        wait_for(lambda: numbers(st.sink) == [6028], 20, what="6028:\n" + st.sink.text())
        st.polls(2)
        st.expect([FTPS + ".1.0", FTPS + ".2.0", HE + ".1.3.0"], ["INTEGER: 3", "INTEGER: 1", "INTEGER: 2"])
        for condition, overall in ((2, 2), (3, 3)):
            hw.sysst.set(0x24, word(1) + word(condition))
            st.polls(2)
            st.expect([FTPS + ".1.0", HE + ".1.3.0"], ["INTEGER: %d" % condition, "INTEGER: %d" % overall])
        wait_for(lambda: numbers(st.sink) == [6028, 6028], 10, what="the second 6028:\n" + st.sink.text())
        assert os.path.exists(r.p(HEALTH + "/ftps")) and not os.path.exists(r.p(HEALTH + "/ps.0.1"))


def supply_group_profile(r):
    """The installed default machine with its two supplies in one group that
    needs both, their states polled, and a thermal ROM variable: written
    under the root."""
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    for f in profile["rom"]["shaft"]["table"]["regions"][1]["features"]:
        if f["type"] == "0x40":
            f["red_group"] = "0x0045"
            f["mechanisms"].append({"slot": 7, "kind": "0x20", "sub": 5, "payload": "01 00 00"})
    # The thermal ROM variable: a thermal shutdown noted (byte 4), the degraded action 2.
    profile["firmware"]["variables"]["QXHCSM"] = {"hex": "f00000000500"}
    path = r.p("/tmp/health.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def test_simctl_sensor_and_supply_on_the_driver_data():
    """The driver's own data: an LM75 over its threshold and supply 2's
    monitor line failing, driven through simctl, reach the health objects
    and traps."""
    with Root() as r, Stack(r, None, profile=supply_group_profile(r)) as st:
        st.connected()
        m = st.m
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/ps.0.2")), 20, what="the supply objects")

        # Degraded states a supply and its group pass through on the way
        # (6028, 6049) may or may not fall on a poll: counted out.
        brief = (6028, 6049)

        def settled(oids, values, traps_now):
            wait_for(lambda: st.get(*oids) == values, 20, what="%s = %s: %s" % (oids, values, st.get(*oids)))
            try:
                wait_for(lambda: sorted(n for n in numbers(st.sink) if n not in brief) == sorted(traps_now), 10)
            except AssertionError:
                raise AssertionError((traps_now, numbers(st.sink), mails(r), st.mgr.text()))

        st.expect([TEMP + ".6.1.1", THERMAL + ".3.0", PS + ".4.0.1", PS + ".4.0.2", PS + ".9.0.2", FTPS + ".1.0"],
                  ["INTEGER: 2", "INTEGER: 2", "INTEGER: 2", "INTEGER: 2", "INTEGER: 3", "INTEGER: 2"])
        # The noted thermal shutdown: one 6026 on the first poll.
        wait_for(lambda: numbers(st.sink) == [6026], 10, what="6026:\n" + st.sink.text())
        assert any(t.startswith("Server Agents Trap-ID=6026\n\nThe server has previously been shutdown due to a "
                                "thermal\nanonamly and has just become operational again.\n") for t in mails(r))
        # The watchdog enabled in the ROM (QXHSTS "1"): asr 4. Disabled through a set:
        # status 3, pager, dial-in and dial-out 2; enabled again: 4.
        assert os.path.getsize(r.p(HEALTH + "/asr")) == 1964
        asr_items = [ASR + ".1.0", ASR + ".10.0", ASR + ".16.0", ASR + ".17.0"]
        st.expect([ASR + ".1.0"], ["INTEGER: 4"])
        for value, want in ((3, ["INTEGER: 3", "INTEGER: 2", "INTEGER: 2", "INTEGER: 2"]),
                            (4, ["INTEGER: 4", "INTEGER: 2", "INTEGER: 2", "INTEGER: 2"])):
            out = st.snmpd.tool("snmpset", ASR + ".1.0", "i", str(value), community="private")
            assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
            wait_for(lambda: st.get(*asr_items) == want, 10, what="asr %s: %s" % (value, st.get(*asr_items)))
            if value == 3:   # the ROM's settings as the driver reads them back
                for name in ("QXHSTS", "QXHPGN", "QXHDIS", "QXHDOS"):
                    assert m.chan("rom-read", name, 1)["value"] == "0", name
        # Dial-out 3: dial-in 3 with it (QXHDIS "1"), the watchdog enabled.
        out = st.snmpd.tool("snmpset", ASR + ".17.0", "i", "3", community="private")
        assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
        wait_for(lambda: st.get(ASR + ".1.0", ASR + ".16.0", ASR + ".17.0") == ["INTEGER: 4", "INTEGER: 3",
                                                                                "INTEGER: 3"], 10, what="dial-out")
        assert m.chan("rom-read", "QXHDIS", 1)["value"] == "1"
        assert m.chan("rom-read", "QXHDOS", 1)["value"] == "1"
        # Pager messages: digits, "#" and "*" only.
        for text, taken in (("12#*", True), ("12a", False)):
            out = st.snmpd.tool("snmpset", ASR + ".14.0", "s", text, community="private")
            assert (out.returncode == 0 and "Error" not in out.stdout + out.stderr) == taken, (text, out)
        wait_for(lambda: st.get(ASR + ".14.0") == ['STRING: "12#*"'], 10, what="the pager message")
        # The degraded action: 3 and 2 taken into the ROM variable (read back each poll), 1 and 4 refused.
        action = THERMAL + ".2.0"
        for value, taken in ((3, True), (2, True), (1, False), (4, False), (3, True)):
            out = st.snmpd.tool("snmpset", action, "i", str(value), community="private")
            assert (out.returncode == 0 and "Error" not in out.stdout + out.stderr) == taken, (value, out)
            if taken:
                wait_for(lambda: st.get(action) == ["INTEGER: %d" % value], 10, what="action %d" % value)
        time.sleep(2)   # polls read the action back from the ROM
        st.expect([action], ["INTEGER: 3"])
        # Supply 2's monitor line failing: failed (6050), the group's redundancy lost (6032).
        assert m.ctl("gpi", 10, 1) == "ok"
        settled([PS + ".4.0.1", PS + ".4.0.2", PS + ".9.0.2", FTPS + ".1.0"],
                ["INTEGER: 2", "INTEGER: 4", "INTEGER: 2", "INTEGER: 4"], [6026, 6050, 6032])
        # Back at the driver's next poll: ok again (6048), redundant again (6032).
        assert m.ctl("gpi", 10, 0) == "ok"
        m.ctl("clock", "jump", 61)
        settled([PS + ".4.0.2", PS + ".9.0.2", FTPS + ".1.0"], ["INTEGER: 2", "INTEGER: 3", "INTEGER: 2"],
                [6026, 6050, 6032, 6048])
        # Sensor 1 (threshold 62) at 63 Celsius: degraded, 6041 and the thermal 6018 that,
        # under action 3, announces the shutdown. (The sensor's own reaction, a shutdown a
        # minute later, comes last.)
        assert m.ctl("lm75", 0, "0x92", 63) == "ok"
        m.ctl("clock", "jump", 61)   # the driver's next poll of the sensor
        settled([TEMP + ".4.1.1", TEMP + ".6.1.1", THERMAL + ".3.0"], ["INTEGER: 63", "INTEGER: 3", "INTEGER: 3"],
                [6026, 6050, 6032, 6048, 6041, 6018])
        assert any(t.startswith("Server Agents Trap-ID=6018\n\nThe server's temperature is outside of normal "
                                "operating range.\nThe system will be shutdown.\n") for t in mails(r)), mails(r)
        vbs = [v for n, v in traps(st.sink) if n == 6018][0]
        assert vbs[2:] == [(action, "INTEGER: 3")], vbs


def watchdog_off_profile(r):
    """The installed default machine with the watchdog disabled in the ROM (QXHSTS "0")."""
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["firmware"]["variables"]["QXHSTS"] = "0"
    path = r.p("/tmp/asr.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def test_asr_enable_starts_the_daemon():
    """Without the health driver (scripted sysst), enabling the watchdog needs
    vnlasrd: the set starts it (ps lists it, detached) and writes QXHSTS "1";
    with the daemon's program removed, the set is refused in its test phase:
    snmpset fails, nothing is written, the status stays 3."""
    if os.geteuid() != 0:
        raise vnltest.Skipped("the daemon is looked for with ps -u root")
    for present in (True, False):
        with Root() as r:
            if not present:
                os.remove(r.p("/usr/bin/varnel/asr/vnlasrd"))
            with Stack(r, Hardware(), profile=watchdog_off_profile(r)) as st:
                try:
                    st.connected()
                    wait_for(lambda: st.get(ASR + ".1.0") == ["INTEGER: 3"], 20,
                             what="asr disabled: %s" % st.get(ASR + ".1.0"))
                    assert pids_of(r, "vnlasrd") == []
                    out = st.snmpd.tool("snmpset", ASR + ".1.0", "i", "4", community="private")
                    assert (out.returncode == 0) == present, out
                    if present:
                        wait_for(lambda: pids_of(r, "vnlasrd"), 10, what="vnlasrd running")
                        # The agent writes QXHSTS once it has seen the daemon.
                        wait_for(lambda: st.m.chan("rom-read", "QXHSTS", 1)["value"] == "1", 10,
                                 what="QXHSTS written")
                    else:
                        time.sleep(2)   # polls
                        assert st.get(ASR + ".1.0") == ["INTEGER: 3"]
                        assert st.m.chan("rom-read", "QXHSTS", 1)["value"] == "0"
                        assert pids_of(r, "vnlasrd") == []
                finally:
                    end_copies(r, "vnlasrd")


def asr_profile(r, variables):
    """The installed default machine with more ASR ROM variables."""
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["firmware"]["variables"].update(variables)
    path = r.p("/tmp/asr-count.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


ASR_RECOVERED = ("Server Agents Trap-ID=6025\n\nAn 'ASR Recover Complete' trap signifies that the system has\n"
                 "been shutdown by the ASR feature and has just become operational\nagain.\n")


def test_asr_recovery_count_and_no_watchdog_node():
    """Two recoveries noted in the ROM (QXHRCN "2", reset 1, limit 3): one
    6025 with its mail, count 2, condition 3; the count set to 0 writes "0"
    and its NUL. Three: condition 4. Without /dev/wdrec: status 2, the
    defaults, no status set."""
    variables = {"QXHRCN": "2", "QXHRST": "1", "QXHRLM": "3"}
    with Root() as r, Stack(r, None, profile=asr_profile(r, variables)) as st:
        st.connected()
        wait_for(lambda: 6025 in numbers(st.sink), 20, what="6025: %s" % numbers(st.sink))
        wait_for(lambda: any(t.startswith(ASR_RECOVERED) for t in mails(r)), 10, what="the 6025 mail")
        st.expect([ASR + ".1.0", ASR + ".6.0", ASR + ".8.0", ASR + ".9.0", ASR + ".15.0"],
                  ["INTEGER: 4", "INTEGER: 3", "INTEGER: 3", "INTEGER: 2", "INTEGER: 3"])
        for value, taken in ((5, False), (0, True)):
            out = st.snmpd.tool("snmpset", ASR + ".9.0", "i", str(value), community="private")
            assert (out.returncode == 0 and "Error" not in out.stdout + out.stderr) == taken, (value, out)
        count = st.m.chan("rom-read", "QXHRCN", 8)
        assert (count["value"], count["size"]) == ("0", "2"), count
        wait_for(lambda: st.get(ASR + ".9.0") == ["INTEGER: 0"], 10, what="count 0")
        time.sleep(2)   # polls: the trap is not sent again
        assert numbers(st.sink).count(6025) == 1, numbers(st.sink)
    # The count at the limit: condition 4.
    with Root() as r, Stack(r, None, profile=asr_profile(r, dict(variables, QXHRCN="3"))) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/asr")), 20, what="the asr object")
        st.expect([ASR + ".9.0", ASR + ".15.0"], ["INTEGER: 3", "INTEGER: 4"])
    with Root() as r, Stack(r, None, profile=asr_profile(r, variables), leave=("/dev/wdrec",)) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/asr")), 20, what="the asr object")
        st.expect([ASR + ".1.0", ASR + ".4.0", ASR + ".6.0", ASR + ".9.0", ASR + ".13.0", ASR + ".15.0",
                   ASR + ".17.0", ASR + ".19.0"],
                  ["INTEGER: 2", "INTEGER: 0", "INTEGER: 1", "INTEGER: 0", "INTEGER: 0", "INTEGER: 1", "INTEGER: 1",
                   "INTEGER: 1"])
        for value in (3, 4):
            out = st.snmpd.tool("snmpset", ASR + ".1.0", "i", str(value), community="private")
            assert out.returncode != 0 or "Error" in out.stdout + out.stderr, (value, out)
        assert st.m.chan("rom-read", "QXHSTS", 1)["value"] == "1"
        assert 6025 not in numbers(st.sink), numbers(st.sink)
        st.expect([ASR + ".1.0"], ["INTEGER: 2"])


if __name__ == "__main__":
    vnltest.main([test_groups_through_snmpd, test_ftps_from_the_status_node,
                  test_simctl_sensor_and_supply_on_the_driver_data, test_asr_enable_starts_the_daemon,
                  test_asr_recovery_count_and_no_watchdog_node])
