"""vokhealthd's bus utilisation, management processor and IRC objects end to
end: snmpd as SMUX master, voksvrsmuxd starting the agents, snmptrapd.
First on the driver's own nodes (tovekd): the lifetime from the ROM and then
from Linux's uptime once the resource manager lists the board, the EISA
items never computed, the IRC of a machine whose SIT 15 is longer than 8
bytes. Then, on a machine with PCI functions, with scripted sysst and hwtbl nodes: PCI utilisation (the
groups' clock sped up so each poll is a minute), the UID light switched by
snmpset, and the management processor's reset traps. Then one run on the
machine with the embedded management processor, and the UID light of the
system board driver switched through the CRU."""
import json
import os
import struct
import threading

import vnltest
from scripted_node import DT_IOCTL, DT_IOCTL_CMD, EFAULT, ENOTTY
from test_health_groups import HE, Hardware, Stack, numbers
from vnltest import Root, wait_for

SYSUTIL = HE + ".2.11"
PCI = SYSUTIL + ".6.1"
MGMT = HE + ".2.12"
IRC = HE + ".2.10.1.0"
HEALTH = "/var/spool/varnel/server/registry/health"
UNSET = "Gauge32: 4294967295"


def gauge(st, oid):
    v = st.get(oid)[0]
    assert v.startswith("Gauge32: "), v
    return int(v.split()[1])


def uptime_minutes():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) / 60


def sit15_profile(r):
    """The installed default machine with QXPHOB 10000 and a SIT 15 record of
    9 bytes whose byte 8 has bit 0 set."""
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["firmware"]["variables"]["QXPHOB"] = {"hex": "10270000"}
    sit = profile["rom"]["sit"]["records"]
    profile["rom"]["sit"]["records"] = [s for s in sit if "system_division" not in s and s.get("type") != 0] + \
        [{"type": 15, "data": "00 00 00 00 00 00 00 06 01"}, {"type": 0}]
    path = r.p("/tmp/sit15.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def test_lifetime_eisa_and_irc_under_the_driver():
    with Root() as r, Stack(r, None, profile=sit15_profile(r)) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/sysutil")), 30, what="sysutil")
        assert st.get(SYSUTIL + ".1.0") == ["Gauge32: 10000"]
        # nvfw answers the EISA flag 1 and sysst no status bit: never computed, no PCI objects.
        st.expect([SYSUTIL + ".%d.0" % i for i in (2, 3, 4, 5)], [UNSET] * 4)
        assert not [f for f in os.listdir(r.p(HEALTH)) if f.startswith("sysutilpci.")]
        # The driver leaves AH of the 0x4502 call at 0x20: the IRC reads 1.
        assert st.get(IRC) == ["INTEGER: 1"]
        # The management processor object from the driver's tables.
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/mgmt_info")), 10, what="mgmt_info")
        assert st.get(MGMT + ".1.0")[0] in ("INTEGER: 1", "INTEGER: 3")
        text = st.get(MGMT + ".2.0")
        assert text in (['""'], ['STRING: ""']), text
        # The board appears in the resource manager's list: Linux's uptime in minutes.
        run = r.p("/opt/varnel/sim/run/profile.json")
        with open(run) as f:
            profile = json.load(f)
        profile["boards"].append({"key": 9, "driver": "vnlmgmt", "values": {"BRDID": "0x4D2A3302"}})
        with open(run + ".new", "w") as f:
            json.dump(profile, f)
        os.rename(run + ".new", run)
        wait_for(lambda: abs(gauge(st, SYSUTIL + ".1.0") - uptime_minutes()) <= 1.5, 20,
                 what="the lifetime from uptime")


class PciSysst:
    """The scripted system status node with 0x34 answered by its argument: the
    size query (0xFFFFFFFF in) or the sample buffer."""

    def __init__(self, base, buffer):
        self.base, self.buffer = base, buffer

    def __call__(self, call, cmd, arg):
        if cmd != 0x34:
            return self.base(call, cmd, arg)
        raw = call.copyin(arg, 4)
        if raw is None:
            return EFAULT
        if struct.unpack("<I", raw)[0] == 0xFFFFFFFF:
            return call.copyout(arg, struct.pack("<I", len(self.buffer)))
        return call.copyout(arg, self.buffer)


def pci_buffer(busy_ticks):
    """One bus of 60 one-second samples, 1 ms ticks, each busy_ticks busy."""
    head = struct.pack("<6I", 0, 1, 1000000, 1, 60, 0)
    return head + struct.pack("<60I", *([busy_ticks] * 60)) + bytes(4)


class MgmtHwtbl:
    """The scripted data table node with the management processor's tables:
    the display tables, the indicator (its state byte reported by 1501 and
    1503 and switched by 1503's subfunctions 1 to 3) and the processor's
    state (5001). `controls` keeps 1503's (function, subfunction) pairs."""

    def __init__(self, base):
        self.base = base
        self.light, self.state = 2, 0
        self.controls = []
        self.lock = threading.Lock()

    def __call__(self, call, cmd, arg):
        if cmd != DT_IOCTL_CMD:
            return ENOTTY
        raw = call.copyin(arg, DT_IOCTL.size)
        if raw is None:
            return EFAULT
        size, dt_type, _, _, function, sub, _, data_at = DT_IOCTL.unpack(raw)
        with self.lock:
            if dt_type == 1503:
                self.controls.append((function, sub))
                if function != 1 or not 1 <= sub <= 4:
                    return 1
                if sub < 4:
                    self.light = {1: 1, 2: 0, 3: 2}[sub]
            answers = {1071: bytes([1, 1]), 1072: bytes([1]), 1500: bytes([1, 1, 1]),
                       1502: bytes([0, 0, 0, 0, 0, 0, 2]), 1501: bytes([1, self.light]),
                       1503: bytes([1, self.light]), 5000: bytes([1, 1]), 5001: bytes([self.state])}
        if dt_type not in answers:
            return self.base(call, cmd, arg)
        return call.copyout(data_at, answers[dt_type][:size].ljust(size, b"\0"))


def test_pci_utilisation_uid_light_and_processor_traps():
    hw = Hardware()
    hw.sysst = PciSysst(hw.sysst, pci_buffer(250))
    hw.hwtbl = MgmtHwtbl(hw.hwtbl)
    with Root() as r:
        r.env["VNL_TEST_HEALTH_CLOCK_SPEED"] = "60"
        os.chmod(r.path, 0o755)
        # A machine whose PCI functions give vokstdeqd's bus list bus 0.
        with Stack(r, hw, profile=r.p("/opt/varnel/sim/profiles/noiml.json")) as st:
            st.connected()
            wait_for(lambda: os.path.exists(r.p(HEALTH + "/sysutilpci.0")), 30, what="sysutilpci.0")
            assert not os.path.exists(r.p(HEALTH + "/sysutilpci.1"))   # the buffer has one bus
            assert st.get(PCI + ".3.0") == [UNSET]   # the device item
            # A quarter of each second busy: Min 75 once a minute passed, FiveMin after five.
            wait_for(lambda: st.get(PCI + ".4.0") != [UNSET], 20, what="Min")
            assert 74 <= gauge(st, PCI + ".4.0") <= 75
            wait_for(lambda: st.get(PCI + ".5.0") != [UNSET], 30, what="FiveMin")
            assert 74 <= gauge(st, PCI + ".5.0") <= 75
            # The display tables say 3; the light's state byte 2 reads UID 5.
            st.expect([MGMT + ".1.0", MGMT + ".3.0"], ["INTEGER: 3", "INTEGER: 5"])
            set_uid = lambda v: st.snmpd.tool("snmpset", MGMT + ".3.0", "i", str(v), community="private")
            ok = lambda out: out.returncode == 0 and "Error" not in out.stdout + out.stderr
            mgmt = st.hwtbl.handler
            with mgmt.lock:
                mgmt.controls.clear()
            # 5 while it blinks: only the report requests (test and commit).
            assert ok(set_uid(5))
            with mgmt.lock:
                assert mgmt.controls and set(mgmt.controls) == {(1, 4)}, mgmt.controls
                mgmt.controls.clear()
            assert ok(set_uid(3))
            with mgmt.lock:
                assert (1, 1) in mgmt.controls and mgmt.light == 1, mgmt.controls
            wait_for(lambda: st.get(MGMT + ".3.0") == ["INTEGER: 3"], 10, what="UID 3")
            assert not ok(set_uid(2))
            with mgmt.lock:
                mgmt.light = 3
            wait_for(lambda: st.get(MGMT + ".3.0") == ["INTEGER: 1"], 10, what="UID 1")
            assert not ok(set_uid(4))
            # Processor states 0 (first poll), 3, 1: 6061, then 6062.
            with mgmt.lock:
                mgmt.state = 3
            wait_for(lambda: 6061 in numbers(st.sink), 15, what="trap 6061: " + st.sink.text())
            with mgmt.lock:
                mgmt.state = 1
            wait_for(lambda: 6062 in numbers(st.sink), 15, what="trap 6062: " + st.sink.text())
            got = [n for n in numbers(st.sink) if n in (6061, 6062, 6063)]
            assert got == [6061, 6062], got


def test_the_management_processor_machine():
    """The server with the embedded management processor: its board id is in
    the resource manager's list, so the lifetime is Linux's uptime; the
    management processor driver refuses the display tables and answers its
    indicator and processor tables without data yet: display 1, UID 2 (sets
    refused), no reset trap."""
    with Root() as r:
        os.chmod(r.path, 0o755)
        with Stack(r, None, profile=r.p("/opt/varnel/sim/profiles/umx.json")) as st:
            st.connected()
            wait_for(lambda: os.path.exists(r.p(HEALTH + "/mgmt_info")), 30, what="mgmt_info")
            assert abs(gauge(st, SYSUTIL + ".1.0") - uptime_minutes()) <= 1.5
            st.expect([MGMT + ".1.0", MGMT + ".3.0"], ["INTEGER: 1", "INTEGER: 2"])
            out = st.snmpd.tool("snmpset", MGMT + ".3.0", "i", "3", community="private")
            assert out.returncode != 0 or "Error" in out.stdout + out.stderr, out
            assert not [n for n in numbers(st.sink) if n in (6061, 6062, 6063)]


def test_uid_light_sets_reach_the_cru():
    """The default machine with its indicator of the CRU-state kind (the UID
    light): the object reads the light's state, and each set goes to the CRU
    as function 1: the report (subfunction 4), then the switch (1 on, 3
    blinking, 2 off), seen in the journal."""
    def uid_light(p):
        for f in p["rom"]["shaft"]["table"]["regions"][1]["features"]:
            if f["type"] == "0xD0":
                f["sub"] = 2
    with Root() as r:
        os.chmod(r.path, 0o755)
        with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
            profile = json.load(f)
        uid_light(profile)
        path = r.p("/tmp/uid.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        with Stack(r, None, profile=path) as st:
            st.connected()
            wait_for(lambda: st.get(MGMT + ".3.0") == ["INTEGER: 4"], 30, what="UID 4 (the light off)")
            for value, sub in ((3, 1), (5, 3), (4, 2)):
                mark = st.m.last()
                out = st.snmpd.tool("snmpset", MGMT + ".3.0", "i", str(value), community="private")
                assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
                calls = [c for c in st.m.journal("cru", mark) if c.startswith("function 1 ")]
                assert "function 1 subfunction 4 ebx 0x0 status 0" in calls, calls
                assert "function 1 subfunction %d ebx 0x0 status 0" % sub in calls, calls
                wait_for(lambda: st.get(MGMT + ".3.0") == ["INTEGER: %d" % value], 10, what="UID %d" % value)


if __name__ == "__main__":
    vnltest.main([test_lifetime_eisa_and_irc_under_the_driver, test_pci_utilisation_uid_light_and_processor_traps,
                  test_the_management_processor_machine, test_uid_light_sets_reach_the_cru])
