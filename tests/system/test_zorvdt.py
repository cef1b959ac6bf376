"""What zorvasmxl answers its users on the umx profile, under simkernel
with mplend's loops: the data tables through /dev/hwtbl by both requests
(69 and 70) with 69's temperature fix-up, the controller's state before
and after monitoring, the UID
light, the firmware variables, the small requests and the ones the driver
does not know, and the controller's watchdog (simctl umx watchdog, a
forgotten watchdog, its pre-time-out NMI)."""
from test_mplend import Lender, requests, rows, wait_for
from test_umx import Kernel
from vnltest import Root, main

EPERM = 1
REFUSED = {"result": "-1", "errno": "1"}   # a request answered 1
# (type, index bytes, length) of every type the profile has.
TYPES = [
    (51, [0], 3), (52, [0], 11), (151, [0], 5), (156, [1], 136), (159, [1], 3), (162, [1], 13),
    (251, [0], 3), (253, [1], 4), (254, [1], 7), (256, [1], 13), (351, [0], 4), (353, [1], 11),
    (356, [1], 13), (1251, [0], 3), (1252, [1], 2), (1253, [1], 13), (1500, [0], 3), (1501, [1], 5),
    (1502, [1], 13), (1503, [1, 0, 1, 4], 5), (1504, [1, 1, 8, 4], 32), (2001, [0], 4), (2002, [1], 4),
    (5000, [0], 2), (5001, [0], 1), (5050, [0], 41), (6000, [0], 3), (6001, [1], 9),
]


class Served:
    """simkernel on umx.json with mplend polling every 30 s, monitoring up."""

    def __init__(self, root, change=None, *lender_args):
        self.k = Kernel(root, change)
        self.ctl = lambda *a: root.run([self.k.ctl_bin] + [str(x) for x in a])
        self.m = Lender(self.k, *(lender_args or ("--poll-period", 30)))
        assert wait_for(lambda: rows(self.k, "ipmi", "driver loaded")), requests(self.k)

    def mgmt(self, type_, wants, *index, uid=None):
        return self.k.run(self.k.chan, "mgmt", type_, wants, *index, uid=uid)

    def dt(self, type_, size, *index, uid=None):
        return self.k.run(self.k.chan, "dt", type_, size, *index, uid=uid)

    def stop(self):
        self.m.stop()
        assert self.k.stop()[0] == 0


def dt_index(index):
    """The 69 request's bytes for the 70 request's index bytes: the first
    two are 1-based there, 1503's and 1504's last two go as they are."""
    out = [max(index[0] - 1, 0)] + ([max(index[1] - 1, 0)] if len(index) > 1 else [])
    return out + index[2:]


def without_memory(p):
    """The profile without its CRU memory model."""
    p["cru"].pop("memory", None)


def test_data_tables_through_both_requests():
    with Root() as r:
        s = Served(r, without_memory)
        for type_, index, length in TYPES:
            got = s.mgmt(type_, 1024, *index)
            assert got["result"] == "0" and got["has"] == str(length), (type_, got)
            # 69 copies the same bytes, as many as asked, without the length word
            by_dt = s.dt(type_, length, *dt_index(index))
            assert by_dt == {"result": "0", "data": got["data"]}, (type_, got, by_dt)
            assert len(by_dt["data"]) == 2 * length, (type_, by_dt)
        assert s.mgmt(5000, 2, 0)["data"] == "0101"
        assert s.mgmt(1251, 3, 0)["data"] == "010101"
        assert s.mgmt(2001, 4, 0)["data"][4:6] == "01"   # no blades: maximum id 1
        assert len([t for _, _, t in rows(s.k, "cru", "function 8 subfunction 4 ebx 0x101")]) == 2
        # four of 256's thirteen wanted: four copied, thirteen reported
        whole = s.mgmt(256, 1024, 1)["data"]
        part = s.mgmt(256, 4, 1)
        assert part["has"] == "13" and part["data"] == whole[:8] + "00" * 9, (whole, part)
        assert s.dt(256, 4, 0) == {"result": "0", "data": whole[:8]}
        # the SMBIOS structures and their strings
        smbios = r.run([s.k.chan, "smbios"]).stdout.splitlines()
        bios = dict(kv.split("=", 1) for kv in [l for l in smbios if l.startswith("type=0 ")][0].split())
        struct = s.mgmt(4101, 1024, 0, 1)
        assert struct["result"] == "0" and int(struct["has"]) == int(bios["length"]), (struct, bios)
        assert int(struct["data"][2:4], 16) == int(bios["length"])
        string = s.mgmt(4102, 1024, 0, 1, 1)
        assert bytes.fromhex(string["data"]) == bios["string1"].encode() + b"\0", (string, bios)
        assert s.mgmt(4102, 1024, 0, 1, 0)["data"] == "00"
        # refusals, nothing copied: 156 resolving to position 8, a missing
        # structure, an unknown type, a memory type with no answer, board 10, slot 33
        assert s.dt(156, 136, 8) == dict(REFUSED, data="cc" * 136)
        for type_, index in ((4101, [0, 2]), (4102, [0, 2, 1]), (999, [0]), (1703, [0]), (1705, [10]),
                             (1707, [0, 33])):
            assert s.mgmt(type_, 64, *index) == dict(REFUSED, has="0", data=""), type_
        # the memory model (no memory arrays in this profile): an empty configuration
        config = s.mgmt(1700, 200, 0)
        assert config["result"] == "0" and config["has"] == "108", config
        assert s.mgmt(1711, 16, 0)["data"] == "0100000000"
        # a sensor reading 0x80: 69 answers 0xFF as its temperature, 70 the
        # number as it stands; the other sensors as they read
        assert s.ctl("umx", "sensor", 1, "reading", 128).returncode == 0
        assert wait_for(lambda: s.mgmt(254, 7, 1)["data"][:2] == "80")
        assert s.dt(254, 7, 0)["data"][:2] == "ff"
        assert s.dt(254, 7, 1)["data"][:2] == s.mgmt(254, 7, 2)["data"][:2] == "29"
        s.stop()


def test_uid_light_and_the_controller_state():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        now = lambda: float(ctl("clock").stdout.split()[1]) / 1e6
        # before the controller is up: 5000 00 00; 70 for 1503 refuses
        # after its 500 ms wait, 69 at once
        assert ctl("clock", "multiple", 1).returncode == 0
        assert k.run(k.chan, "mgmt", 5000, 2, 0)["data"] == "0000"
        start = now()
        assert k.run(k.chan, "mgmt", 1503, 5, 1, 0, 1, 4) == dict(REFUSED, has="0", data="")
        waited = now() - start
        start = now()
        assert k.run(k.chan, "dt", 1503, 5, 0, 0, 1, 4)["result"] == "-1"
        at_once = now() - start
        assert waited >= 0.5 and at_once < waited - 0.25, (waited, at_once)
        assert ctl("clock", "multiple", 1000).returncode == 0
        m = Lender(k, "--poll-period", 30)
        assert wait_for(lambda: rows(k, "ipmi", "driver loaded"))
        assert k.run(k.chan, "mgmt", 5000, 2, 0)["data"] == "0101"
        # read, on, off, blink: the controller's light and ucCurrState
        light = lambda: ctl("umx", "raw", "36", "01", "0101").stdout.split()[3][4:6]
        for action, state in ((1, "01"), (4, "01"), (3, "02"), (4, "02"), (2, "00"), (4, "00")):
            got = k.run(k.chan, "mgmt", 1503, 5, 1, 0, 1, action)
            assert got["result"] == "0" and got["data"][:2] == state, (action, got)
            assert light() == state, action
        for index in ([1, 0, 1, 5], [1, 0, 2, 1]):
            assert k.run(k.chan, "mgmt", 1503, 5, *index) == dict(REFUSED, has="0", data=""), index
        assert k.run(k.chan, "mgmt", 1503, 5, 1, 0, 1, 1, uid=65534)["errno"] == str(EPERM)
        assert light() == "00"
        # 5001: 1 in service, 2 while the controller answers nothing
        assert k.run(k.chan, "mgmt", 5001, 1, 0)["data"] == "01"
        assert ctl("umx", "silent", "on").returncode == 0
        assert wait_for(lambda: rows(k, "console", "zorvasmxl: Unable to communicate with uMX"))
        assert k.run(k.chan, "mgmt", 5001, 1, 0)["data"] == "02"
        assert ctl("umx", "silent", "off").returncode == 0
        m.stop()
        assert k.stop()[0] == 0


def test_firmware_variables_and_small_requests():
    with Root() as r:
        s = Served(r)
        k = s.k
        rom = lambda *a, uid=None: k.run(k.chan, *a, uid=uid)
        assert rom("rom-write", "VNLTEST", "abc")["result"] == "0"
        assert rom("rom-read", "VNLTEST", 16) == {"result": "0", "size": "3", "value": "abc"}
        # a 22-byte name (with its zero) is refused, 21 taken; so is an
        # unprivileged write, leaving the value
        assert rom("rom-write", "V" * 20, "x")["result"] == "0"
        assert rom("rom-read", "V" * 20, 16)["value"] == "x"
        assert rom("rom-write", "W" * 21, "x")["result"] != "0"
        assert rom("rom-read", "W" * 21, 16)["result"] != "0"
        refused = rom("rom-write", "VNLTEST", "xyz", uid=65534)
        assert refused["result"] == "-1" and refused["errno"] == str(EPERM), refused
        assert rom("rom-read", "VNLTEST", 16)["value"] == "abc"
        # another selector: 0, nothing copied back (the flags keep their preset)
        other = rom("nvfw-raw", 0x4507, 0xD8A0, 8, 8, 0x55)
        assert other == {"result": "0", "eflags": str(0x55)}, other
        # 14 answers the memory model's data-available byte; 102 the processors; 101 once
        assert k.word("/dev/hwtbl", 14, 7) == {"result": "0", "value": "1"}
        assert k.word("/dev/sysst", 102) == {"result": "0", "value": "2"}
        assert k.word("/dev/sysst", 101, 3600)["result"] == "0"
        assert k.word("/dev/sysst", 101, 7200)["result"] == "0"
        # requests the driver does not know: 0 and the preset left
        unknown = [("/dev/sysst", c) for c in range(0x22, 0x35)] + [
            ("/dev/memfault", c) for c in (0x14, 0x15, 0x25, 0x26)] + [
            ("/dev/wdrec", 9), ("/dev/nvfw", 0x4502), ("/dev/nvfw", 0x4503)]
        for node, cmd in unknown:
            assert k.word(node, cmd, 0x5A5A5A5A) == {"result": "0", "value": str(0x5A5A5A5A)}, (node, hex(cmd))
        s.stop()


def test_watchdog_controls_and_a_forgotten_watchdog():
    with Root() as r:
        s = Served(r)
        shown = s.ctl("umx", "watchdog").stdout.split()
        fields = dict(zip(shown[::2], shown[1::2]))
        assert {k: fields[k] for k in ("use", "running", "action", "pretimeout", "initial", "expired")} == {
            "use": "4", "running": "1", "action": "0x01", "pretimeout": "0", "initial": "6000", "expired": "0"}, shown
        assert 0 < int(fields["present"]) <= 6000, shown
        mark = len(requests(s.k))
        assert s.ctl("umx", "watchdog", "forget").stdout.strip() == "watchdog forgotten"
        # the next pass's Reset answers 0x80: ASR is dropped, and a later
        # pass reads both variables and sets the watchdog again
        settings = "request 36 02 040800" + b"QXHCPR\0".hex()
        assert wait_for(lambda: settings in requests(s.k)[mark:] and
                        "request 06 24 440100007017" in requests(s.k)[mark:], timeout=60), requests(s.k)[mark:]
        after = requests(s.k)[mark:]
        assert after.index("request 06 22") < after.index(settings), after
        assert wait_for(lambda: s.ctl("umx", "watchdog").stdout.split()[3] == "1")
        assert not rows(s.k, "reset")
        assert s.ctl("umx", "watchdog", "bogus").returncode != 0
        s.stop()


def test_pre_timeout_nmi_runs_the_drivers_nmi_handler():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        # the intervals are read off the journal: a slow clock keeps a thread held off the
        # processor for a moment from moving them by tenths of a machine second
        assert ctl("clock", "multiple", 25).stdout.strip().endswith("multiple 25")
        # 20 s, hard reset, an NMI 9 s before; the Reset starts it
        assert ctl("umx", "raw", "06", "24", "042109" + "00c800").stdout.split()[1] == "00"
        assert ctl("umx", "raw", "06", "22").stdout.split()[1] == "00"
        started = rows(k, "ipmi", "request 06 22")[-1][0] if rows(k, "ipmi", "request 06 22") else None
        assert wait_for(lambda: rows(k, "reset"))
        nmi = rows(k, "ipmi", "watchdog pre-timeout NMI")
        fired = rows(k, "reset")
        assert len(nmi) == 1 and len(fired) == 1 and fired[0][2] == "watchdog expired", (nmi, fired)
        assert 8.9 <= fired[0][0] - nmi[0][0] <= 9.5, (nmi, fired)
        if started is not None:
            assert 19.9 <= fired[0][0] - started <= 21, (started, fired)
        said = [t for s, _, t in rows(k, "console", "zorvasmxl:") if nmi[0][0] <= s <= fired[0][0]]
        assert [t for t in said if "NMI" in t], said
        assert k.stop()[0] == 0


if __name__ == "__main__":
    main([
        test_data_tables_through_both_requests,
        test_uid_light_and_the_controller_state,
        test_firmware_variables_and_small_requests,
        test_watchdog_controls_and_a_forgotten_watchdog,
        test_pre_timeout_nmi_runs_the_drivers_nmi_handler,
    ])
