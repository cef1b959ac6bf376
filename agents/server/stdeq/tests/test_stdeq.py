"""vokstdeqd under a private root on the simulated machine: its command line,
its objects through voksvrsmuxd and snmpd, the shared segment, a second copy
and the ends, machine profiles and what they give, the system partition
search, and the reboot sets from a scripted manager."""
import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

import vnltest
from vnltest import Daemon, PackageManager, Root, SimMachine, Snmpd, read_registry_object, wait_for

sys.path.insert(0, os.path.join(vnltest.SOURCE_DIR, "framework", "tests", "agent"))
from agentrt import ACK, CONNECT, DISCONNECT, REFUSE, TEST, COMMIT, Manager  # noqa: E402

E = "1.3.6.1.4.1.48391"
SE, SI = E + ".1", E + ".2"
REGISTRY = "/var/spool/varnel/server/registry"
STDEQ = REGISTRY + "/stdeq"
SMUX_DIR = "/opt/varnel/server/etc/smux"

USAGE = ("USAGE vokstdeqd: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n"
         "  -a arg : snmp agent flag\n"
         "  -r arg : Configure system reboot\n"
         "             OK     - enable reboot\n"
         "             NOT_OK - disable reboot\n")


def read_object(path):
    """{name: (type, access, data offset, length, value bytes)} and the sizes."""
    o = read_registry_object(path)
    items = {n: (it.type, it.access, it.offset, it.length, it.value[:it.max_size]) for n, it in o["items"].items()}
    return {"owner": o["owner"], "count": o["count"], "size": o["size"], "total": o["total"], "items": items,
            "data": o["data"]}


def num(item):
    return struct.unpack("<l", item[4][:4])[0]


def text(item):
    return item[4].split(b"\0")[0].decode("latin-1")


def obj(root, name):
    return read_object(root.p(STDEQ + "/" + name))


def items(root, name):
    return obj(root, name)["items"]


_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]


def segment(root):
    """(id, mode, size, the 179 bytes) of the root's segment, or None."""
    seg = vnltest.sysv_segments().get(root.segment_key())
    if not seg:
        return None
    at = _libc.shmat(seg[0], None, 0o10000)   # SHM_RDONLY
    assert at not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
    try:
        return seg[0], seg[1] & 0o777, seg[2], ctypes.string_at(at, 179)
    finally:
        _libc.shmdt(at)


def words(seg_bytes):
    return struct.unpack_from("<ll", seg_bytes, 166)


class Stdeq(Daemon):
    """vokstdeqd started by the test, its standard error read live."""

    name = "vokstdeqd"

    def __init__(self, root, args, wrap=(), cwd=None):
        binary = root.p("/opt/varnel/server/bin/vokstdeqd")
        self.proc = root.spawn(list(wrap) + [binary] + list(args), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, cwd=cwd)
        self.read_errors()


def end_agents(root):
    """Ends the copies of vokstdeqd of this root that the manager started
    (they outlive a manager that ends before they connect)."""
    out = root.run([root.p("/bin/ps"), "-e"]).stdout.splitlines()[1:]
    pids = [int(l.split()[0]) for l in out if l.split()[-1:] == ["vokstdeqd"]]
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 10
    while pids and time.time() < deadline:
        pids = [p for p in pids if os.path.exists("/proc/%d" % p)]
        time.sleep(0.1)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)


def collected(root, timeout=20):
    """Until the start-up collection is written (common.1 comes last)."""
    return wait_for(lambda: os.path.exists(root.p(STDEQ + "/common.1")), timeout, what="stdeq objects")


def installed_profile(root):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        return json.load(f)


def machine(root, profile=None):
    """simkernel with tovekd on the profile (the installed default without one)."""
    path = None
    if profile is not None:
        path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
        with open(path, "w") as f:
            json.dump(profile, f)
    return SimMachine(root, 100, profile=path)


def stop_machine(m):
    for p in (m.daemon, m.kernel):
        if p and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            p.wait(15)


def structures(profile):
    return profile["rom"]["smbios"]["structures"]


def set_bytes(profile, region, address, hexbytes):
    for m in profile["memory"]:
        if m["name"] == region:
            m.setdefault("bytes", {})[address] = hexbytes


def set_cmos(profile, index, value):
    cmos = bytearray.fromhex(profile.get("cmos", "").replace(" ", "")).ljust(128, b"\0")
    cmos[index] = value
    profile["cmos"] = cmos.hex()


def test_command_line_errors_and_usage():
    """Each refused start prints its text exactly, ends with status 0 and
    leaves neither a directory nor a segment."""
    cases = [
        (["-t", "maybe"], "vokstdeqd: Bad trap argument: maybe  (SMUX3005)\n"),
        (["-p", "-1"], "vokstdeqd: Invalid polling rate  (SMUX3002)\n"),
        (["-x"], "vokstdeqd: Unknown command line option: x  (SMUX3022)\n" + USAGE),
        (["-h"], USAGE),
    ]
    with Root() as root:
        for args, want in cases:
            s = Stdeq(root, args)
            assert s.wait_exit() == 0, args
            assert s.stderr_text() == want, (args, s.stderr_text())
        assert not os.path.exists(root.p(STDEQ))
        assert segment(root) is None


def test_default_profile_through_snmpd():
    with Root() as r:
        m = machine(r)
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        mgr = PackageManager(r, "server", env)
        try:
            collected(r)
            wait_for(lambda: "Connect agent:           vokstdeqd" in mgr.text(), 20, what="the agent's connect")
            for name, size in (("misc", 2916), ("sinfo", 4470), ("common.1", 1184), ("sinfo1.1", 1181)):
                st = os.stat(r.p(STDEQ + "/" + name))
                assert st.st_size == size and st.st_mode & 0o7777 == 0o2640, (name, st)
            revisions = [SE + ".1.2.0", SI + ".1.2.0", SE + ".1.3.0", SI + ".1.3.0"]
            got = wait_for(lambda: (lambda out: out.count("INTEGER") == 4 and out)(
                snmpd.tool("snmpget", *revisions).stdout), 20, what="the revision scalars")
            assert got.split("\n")[:4] == [".%s.1.2.0 = INTEGER: 19" % SE, ".%s.1.2.0 = INTEGER: 23" % SI,
                                           ".%s.1.3.0 = INTEGER: 2" % SE, ".%s.1.3.0 = INTEGER: 1" % SI], got
            with open("/proc/meminfo") as f:
                total_kb = int(next(l for l in f if l.startswith("MemTotal:")).split()[1])
            got = snmpd.tool("snmpget", SE + ".2.3.2.0", SE + ".2.7.4.0", SI + ".2.4.17.0", SE + ".2.7.1.0",
                             SE + ".2.10.1.1.3.1", SE + ".2.12.1.1.2.0").stdout.split("\n")
            assert got[:6] == [".%s.2.3.2.0 = Gauge32: %d" % (SE, total_kb), '.%s.2.7.4.0 = STRING: "2.3"' % SE,
                               '.%s.2.4.17.0 = STRING: "VNL1603"' % SI,
                               '.%s.2.7.1.0 = STRING: "P31, 11/07/2005,  Type A2"' % SE,
                               '.%s.2.10.1.1.3.1 = STRING: "COM1 (Address 0x3F8)"' % SE,
                               ".%s.2.12.1.1.2.0 = INTEGER: 5" % SE], got

            # The segment: under the root's key, 179 bytes, 0600; done, taken, ready; not EISA.
            # The health agent posts a batch (handshake 0) when it reads the IML at
            # start; vokstdeqd takes it at its next poll (30 s).
            seg = wait_for(lambda: (lambda s: s and s[3][36] == 1 and s)(segment(r)), 45,
                           what="the handshake taken: %s" % (segment(r),))
            assert seg and seg[1:3] == (0o600, 179), seg
            data = seg[3]
            assert (data[0], data[2], data[36], data[165]) == (1, 1, 1, 1), data.hex()
            assert words(data) == (-1, -1)

            # SETs: the form factor through QXHQLM, the poll frequency into misc.
            def snmpset(oid, value):
                return snmpd.tool("snmpset", oid, "i", str(value), community="private")

            def qxhqlm():
                got = m.chan("rom-read", "QXHQLM", 2)
                assert got["result"] == "0" and got["size"] == "2", got
                return got["value"]

            for value, bit in ((7, "\x01"), (4, "")):
                assert snmpset(SI + ".2.4.6.0", value).returncode == 0, value
                assert qxhqlm() == bit, (value, qxhqlm())
                assert num(items(r, "sinfo")["vnlSiFormFactor"]) == value
            assert snmpset(SI + ".2.4.6.0", 8).returncode != 0
            assert num(items(r, "sinfo")["vnlSiFormFactor"]) == 4
            assert snmpset(SE + ".2.1.1.1.0", 0).returncode != 0
            assert snmpset(SE + ".2.1.1.1.0", 60).returncode == 0
            misc = obj(r, "misc")
            assert struct.unpack_from("<l", misc["data"], 12)[0] == 60
            assert misc["items"]["vnlSeOsCommonPollFreq"][2] == 12

            # A second copy refuses to start and leaves files and segment alone.
            pid = misc["owner"]
            before = {n: os.stat(r.p(STDEQ + "/" + n)).st_mtime_ns for n in os.listdir(r.p(STDEQ))}
            second = Stdeq(r, ["-p", "1"])
            assert second.wait_exit() == 0
            assert second.stderr_text() == "vokstdeqd: Already Running\n", second.stderr_text()
            assert {n: os.stat(r.p(STDEQ + "/" + n)).st_mtime_ns for n in os.listdir(r.p(STDEQ))} == before
            assert segment(r) == seg[:3] + (segment(r)[3],) and segment(r)[3][0] == 1

            # SIGTERM: the directory and the segment go.
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not os.path.exists(r.p(STDEQ)) and segment(r) is None, 15,
                     what="the end's removals")
        finally:
            end_agents(r)
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def profile_rows(base):
    """(what, profile, options, checks): each check a function of the root."""
    rows = []

    p = json.loads(json.dumps(base))
    p["firmware"]["variables"]["QXHCSM"] = {"hex": "000b0705"}
    p["firmware"]["variables"]["QXHSRV"] = "SVC-4711"
    set_bytes(p, "low memory", "0x400", "0000 f802 0000 0000 0000 7802 0000")
    set_cmos(p, 0x10, 0x04)
    set_cmos(p, 0x12, 0x10)
    set_cmos(p, 0x13, 0x09)
    structures(p).extend([
        {"type": 1, "handle": 1, "formatted": "010203" + "00" * 17, "strings": ["Varnel", "ProServe 580", "G4"]},
        {"type": 8, "handle": 0x800, "formatted": "0000000010", "strings": []},
        {"type": 8, "handle": 0x801, "formatted": "0000000009", "strings": []},
        {"type": 8, "handle": 0x802, "formatted": "0000000010", "strings": []},
        {"type": 11, "handle": 0xB00, "formatted": "02", "strings": ["ABC", "Product ID: 382147-B21"]},
        {"type": 193, "handle": 0xC100, "formatted": "0101", "strings": ["09/30/2004"]},
        {"type": 194, "handle": 0xC200, "formatted": "15", "strings": []},
        {"type": 198, "handle": 0xC600, "formatted": "1f00", "strings": []},
    ])

    def smbios_rich(r):
        s, m = items(r, "sinfo"), items(r, "misc")
        assert s["vnlSiQuickTestRomDate"][4] == bytes.fromhex("07d50b07000000"), s["vnlSiQuickTestRomDate"]
        assert text(m["vnlSeSysRomVer"]) == "P31, 11/07/2005,  Type A2"
        assert text(m["vnlSeRedundantSysRomVer"]) == "P31, 09/30/2004, Type A2"
        assert num(s["vnlSiFormFactor"]) == 7 and num(s["vnlSiFlashRomSupport"]) == 3
        assert text(s["vnlSiProductName"]) == "ProServe 580 G4"
        assert text(s["vnlSiSysProductId"]) == "382147-B21"
        assert text(s["vnlSiSysServiceNum"]) == "SVC-4711"
        assert text(s["vnlSiSysSerialNum"]) == "VNL0602AB17"
        # Security from the maker's structure: c = 0x09 (power-on and diskette bits).
        assert [num(s[k]) for k in ("vnlSiPowerOnPassword", "vnlSiNetServerMode", "vnlSiDisketteBootControl",
                                    "vnlSiQuickLockPassword", "vnlSiQuickBlank")] == [3, 2, 2, 2, 2]
        # Port controls from its override byte 0x15: serial A, parallel, fixed disk.
        assert [num(s[k]) for k in ("vnlSiSerialPortAControl", "vnlSiSerialPortBControl",
                                    "vnlSiParallelPortControl", "vnlSiFloppyDiskControl",
                                    "vnlSiFixedDiskControl")] == [3, 2, 3, 2, 3]
        serial = items(r, "serial.1")
        assert text(serial["vnlSeSerialPortDesc"]) == "COM1 (Address 0x0)" and num(serial["vnlSeSerialPortAddr"]) == 0
        assert text(items(r, "serial.2")["vnlSeSerialPortDesc"]) == "COM2 (Address 0x2F8)"
        parallel = items(r, "parallel.1")
        assert text(parallel["vnlSeParallelPortDesc"]) == "LPT2 (Address 0x278)"
        assert not os.path.exists(r.p(STDEQ + "/parallel.2"))
        floppy = items(r, "floppyDisk.0")
        assert (num(floppy["vnlSeFloppyDiskIndex"]), num(floppy["vnlSeFloppyDiskType"])) == (0, 5)
        assert not os.path.exists(r.p(STDEQ + "/floppyDisk.1"))
        disk = items(r, "fixedDisk.0")
        assert [num(disk[k]) for k in ("vnlSeFixedDiskIndex", "vnlSeFixedDiskType", "vnlSeFixedDiskCyls",
                                       "vnlSeFixedDiskHeads", "vnlSeFixedDiskSectors",
                                       "vnlSeFixedDiskCapacity")] == [0, 1, 306, 4, 17, 10]
        assert sorted(n for n in os.listdir(r.p(STDEQ)) if n.startswith("usb.")) == ["usb.1", "usb.2"]
        assert num(items(r, "usb.2")["vnlSeUSBPortType"]) == 2
    rows.append(("SMBIOS with the maker's structures", p, [], smbios_rich))

    p = json.loads(json.dumps(base))
    p["rom"]["smbios"]["structures"] = [s for s in structures(p) if s.get("type") not in (0, 3)]
    p["firmware"]["variables"]["QXHCSM"] = {"hex": "00000000"}
    p["rom"]["sit"]["records"].insert(0, {"type": 128, "data": "0b07d507"})
    p["rom"]["sit"]["records"].insert(0, {"type": 7, "data": "040005"})
    p["rom"]["sit"]["records"].insert(0, {"type": 5, "data": "05000000"})
    p["chipset"] = {"c94": "0x50", "c94_keeps": "0x07", "c9b": [1, 0, 1, 0], "c9a": 0, "c98": 1, "c99": 0}
    set_cmos(p, 0x13, 0x01)

    def sit_only(r):
        s, m = items(r, "sinfo"), items(r, "misc")
        assert text(m["vnlSeSysRomVer"]) == "P31, 11/07/2005,  Type A2"   # the date from entry 128
        assert num(s["vnlSiFormFactor"]) == 5 and num(s["vnlSiFlashRomSupport"]) == 3
        assert text(s["vnlSiProductName"]) == "Varnel Personal Computer"
        assert s["vnlSiQuickTestRomDate"][4] == bytes.fromhex("07d50b07000000")
        # Mask 5 from the table: power-on (set), diskette boot (CMOS bit 3 clear: enabled), the rest absent.
        assert [num(s[k]) for k in ("vnlSiPowerOnPassword", "vnlSiNetServerMode", "vnlSiDisketteBootControl",
                                    "vnlSiQuickLockPassword", "vnlSiQuickBlank")] == [3, 1, 3, 1, 1]
        # A chipset probed to kind 4 through the I/O ports.
        assert [num(s[k]) for k in ("vnlSiSerialPortAControl", "vnlSiSerialPortBControl",
                                    "vnlSiParallelPortControl", "vnlSiFloppyDiskControl",
                                    "vnlSiFixedDiskControl")] == [3, 2, 3, 3, 2]
    rows.append(("no BIOS and chassis structures: the system information table and a chipset", p, [], sit_only))

    p = json.loads(json.dumps(base))
    p["rom"]["smbios"]["structures"] = [s for s in structures(p) if s.get("type") != 0]
    set_bytes(p, "system ROM", "0xFFFF5", "00" * 8)

    def no_date(r):
        s, m = items(r, "sinfo"), items(r, "misc")
        assert text(m["vnlSeSysRomVer"]) == "" and m["vnlSeBiosRomDataRaw"][4][:5] == b"\xf8\x03\xf8\x02\0"
        assert s["vnlSiQuickTestRomDate"][4] == bytes(7) and num(s["vnlSiFlashRomSupport"]) == 2
    rows.append(("no date anywhere: eight zero bytes at 0xFFFF5", p, [], no_date))

    p = json.loads(json.dumps(base))
    set_bytes(p, "system ROM", "0xFFFD9", "45495341")   # "EISA"
    set_bytes(p, "system ROM", "0xFFFF5", {"text": "12/01/99"})
    p["rom"]["smbios"]["structures"] = [s for s in structures(p) if s.get("type") != 3]
    p["firmware"]["serial_number"] = "ABC123"

    def eisa(r):
        data = segment(r)[3]
        assert words(data) == (0, -1), data.hex()   # EISA, the board id not read
        s = items(r, "sinfo")
        assert text(s["vnlSiSysSerialNum"]) == "ABC123"
        assert text(s["vnlSiServerSystemId"]) == "VNL1603" and num(s["vnlSiSystemId"]) == 0
    rows.append(("an EISA system", p, [], eisa))

    def eisa_ruled_out(r):
        assert words(segment(r)[3]) == (-1, -1)
        assert text(items(r, "sinfo")["vnlSiSysSerialNum"]) == ""
    rows.append(("an EISA system with -e 100 -o 300", p, ["-e", "100", "-o", "300"], eisa_ruled_out))

    p = json.loads(json.dumps(base))
    del p["rom"]["eisa_port_id"]
    structures(p).append({"type": 195, "handle": 0xC300, "formatted": "01", "strings": ["$59CC0A7B"]})

    def id_from_smbios(r):
        assert text(items(r, "sinfo")["vnlSiServerSystemId"]) == "VNL0A7B"
    rows.append(("no id ports: the maker's SMBIOS id", p, [], id_from_smbios))

    p = json.loads(json.dumps(base))
    del p["rom"]["eisa_port_id"]
    p["rom"]["virtual_eisa_id"] = {"address": "0xFE000", "bytes": "59CC00D7"}

    def id_from_memory(r):
        assert text(items(r, "sinfo")["vnlSiServerSystemId"]) == "VNL00d7"
    rows.append(("no id ports, no SMBIOS id: the ROM's virtual id", p, [], id_from_memory))
    return rows


def test_machine_profiles():
    with Root() as r:
        for what, profile, options, check in profile_rows(installed_profile(r)):
            m = machine(r, profile)
            try:
                s = Stdeq(r, ["-p", "1"] + options)
                collected(r)
                try:
                    check(r)
                except AssertionError:
                    raise AssertionError(what + "\n" + s.stderr_text())
                assert s.stop() == 0, what
                assert not os.path.exists(r.p(STDEQ)) and segment(r) is None, what
            finally:
                stop_machine(m)


def test_starts_that_fail_and_a_segment_left_behind():
    with Root() as r:
        m = machine(r)
        try:
            first = Stdeq(r, ["-p", "1"])
            collected(r)
            seg = segment(r)
            names = sorted(os.listdir(r.p(STDEQ)))
            # Refused before the segment step: the running copy keeps everything.
            pkglist = r.p("/opt/varnel/pkginfo.list")
            with open(pkglist) as f:
                original = f.read()
            for args, package, want in ((["-t", "maybe"], "7.80", "Bad trap argument: maybe"),
                                        (["-p", "1"], "7.70", 'Incompatible package found: "ptfnvfw" version 7.70. '
                                                              'Expecting version 7.74.')):
                with open(pkglist, "w") as f:
                    f.write(original.replace("ptfnvfw   7.80", "ptfnvfw   " + package))
                s = Stdeq(r, args)
                assert s.wait_exit() == 0 and want in s.stderr_text(), s.stderr_text()
                assert sorted(os.listdir(r.p(STDEQ))) == names and segment(r) == seg[:3] + (segment(r)[3],)
            with open(pkglist, "w") as f:
                f.write(original)

            # Killed: its segment stays, attached by nobody, ready byte set. A health
            # agent started meanwhile does not trust it and waits; the next copy
            # removes it and makes its own (count 1), which the health agent then
            # takes; a clean end leaves no segment of the key.
            first.proc.kill()
            first.wait_exit()
            stale = segment(r)
            assert stale[3][0] == 1 and stale[3][165] == 1, stale
            health = subprocess.Popen([r.p("/opt/varnel/server/bin/vokhealthd"), "-p", "30"], start_new_session=True,
                                      env=dict(r.env, VNL_TEST_HEALTH_SEGMENT_SLEEP_MS="200"),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                rev = r.p("/var/spool/varnel/server/registry/health/health_rev")
                time.sleep(2)
                assert health.poll() is None and not os.path.exists(rev)
                again = Stdeq(r, ["-p", "1"])
                wait_for(lambda: segment(r) and segment(r)[0] != stale[0] and segment(r)[3][2] == 1, 20,
                         what="the new copy's own segment")
                assert segment(r)[3][0] == 1
                wait_for(lambda: os.path.exists(rev), 20, what="the health agent's start")
                health.send_signal(signal.SIGTERM)
                health.wait(20)
                assert "Failed to communicate" not in health.stderr.read().decode()
            finally:
                if health.poll() is None:
                    health.kill()
                    health.wait()
            assert again.stop() == 0
            assert not os.path.exists(r.p(STDEQ))
            ipcs = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, check=True).stdout
            assert segment(r) is None and "0x%08x " % r.segment_key() not in ipcs, ipcs
        finally:
            stop_machine(m)

        # A failure after the segment step (no machine to read: not the
        # maker's ROM) removes its own segment and directory.
        s = Stdeq(r, ["-p", "1"])
        assert s.wait_exit() == 0
        assert s.stderr_text().endswith("Cannot run this utility on a non-Varnel machine\n"), s.stderr_text()
        assert not os.path.exists(r.p(STDEQ)) and segment(r) is None


def commands(root):
    try:
        with open(root.p("/var/spool/varnel/commands.log")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def wrap_mount(root):
    """Logs every run of the mount stand-ins, one JSON line of argv each."""
    for name in ("/sbin/mount", "/sbin/umount"):
        path = root.p(name)
        os.rename(path, path + ".real")
        with open(path, "w") as f:
            f.write('#!/usr/bin/python3\nimport json, os, sys\n'
                    'argv = ["/sbin/" + os.path.basename(sys.argv[0])] + sys.argv[1:]\n'
                    'open(os.environ["VARNEL_ROOT"] + "/tmp/mount.log", "a").write(json.dumps(argv) + "\\n")\n'
                    'os.execv(sys.argv[0] + ".real", sys.argv)\n')
        os.chmod(path, 0o755)


def mount_calls(root):
    try:
        with open(root.p("/tmp/mount.log")) as f:
            return [json.loads(l) for l in f]
    except OSError:
        return []


def search_profile(root):
    p = installed_profile(root)
    p["firmware"]["variables"]["QXTBT1"] = {"hex": "0000"}
    p["firmware"]["variables"]["QXHUV"] = {"hex": "00" * 136}
    return p


def no_pwned(root):
    for top, _, files in os.walk(root.path):
        assert "PWNED" not in files, top


def answer(mgr, pid, op, item, value, kind="int"):
    """A set of the sinfo item from the scripted manager: ACK or REFUSE."""
    mgr.set(pid, op, "stdeq/sinfo", item, kind, value)
    while True:
        got = mgr.recv(10)
        assert got is not None, "no answer to the set"
        if got["cmd"] in (ACK, REFUSE):
            return got["cmd"]


WALL = "The system is shutting down due to a Lumeris Console reboot command.  Shutdown in progress.\n"
REBOOT_COMMANDS = [{"command": "/usr/sbin/wall", "argv": [], "stdin": WALL},
                   {"command": "/etc/shutdown", "argv": ["-i6", "-y", "-g1"], "stdin": ""}]


def test_partition_search_and_the_reboot_sets():
    """Sets or reboots off: no search, no reboot set taken. Sets on: the DOS partitions are
    mounted one by one at /CFmnt, their names handed over unchanged; none
    holds cf.exe here, so the reboot items stay 3 and 10, /CFmnt goes again
    and only the plain reboot codes are taken; a committed reboot runs wall
    and the shutdown at once and at every poll after it."""
    with Root() as r:
        wrap_mount(r)
        os.makedirs(r.p("/dev/dsk"))
        for name in ("c0t0d0p1;touch PWNED", "c0t0d0p2 $(touch PWNED)", "c1t0d0p1", "c0t0d0s1"):
            open(r.p("/dev/dsk/" + name), "w").close()
        m = machine(r, search_profile(r))
        mgr = Manager(r, "server")
        mgr.create()
        try:
            for args, reboot, flags, calls in (
                    (["-s", "NOT_OK"], 1, 0, []),
                    (["-r", "NOT_OK"], 1, 0, []),
                    (["-s", "OK"], 3, 10, [["/sbin/mount", "-p"],
                                            ["/sbin/mount", "-F", "dosfs", "/dev/dsk/c0t0d0p1;touch PWNED", "/CFmnt"],
                                            ["/sbin/umount", "/CFmnt"],
                                            ["/sbin/mount", "-F", "dosfs", "/dev/dsk/c0t0d0p2 $(touch PWNED)",
                                             "/CFmnt"],
                                            ["/sbin/umount", "/CFmnt"]])):
                # A poll every 4 seconds: a reboot carried out at once is told from one at the next poll.
                s = Stdeq(r, ["-p", "4"] + args, cwd=r.p("/tmp"))
                mgr.accept(s, timeout=20)
                collected(r)
                si = items(r, "sinfo")
                assert (num(si["vnlSiReboot"]), num(si["vnlSiRebootFlags"])) == (reboot, flags), args
                assert mount_calls(r) == calls, mount_calls(r)
                assert not os.path.exists(r.p("/CFmnt"))
                if not calls:
                    # No search: no reboot code is taken; with sets off nothing at all.
                    assert answer(mgr, s.pid, TEST, 0, 4) == REFUSE
                    assert answer(mgr, s.pid, TEST, 18, 5) == (REFUSE if "-s" in args else ACK)
                    assert s.stop() == 0
                    mgr.expect(DISCONNECT, timeout=10)
                    continue
                os.remove(r.p("/tmp/mount.log"))
                # Test phase: the codes are checked and nothing runs.
                for item, value, want in ((0, 6, ACK), (0, 4, ACK), (0, 5, REFUSE), (0, 3, REFUSE),
                                          (27, 0x80000005 - 2 ** 32, REFUSE), (27, 0x80000009 - 2 ** 32, ACK),
                                          (27, 0x80000010 - 2 ** 32, ACK), (27, 7, REFUSE)):
                    assert answer(mgr, s.pid, TEST, item, value) == want, (item, value)
                # The rack settings and the form factor are checked by value.
                for item, value, want in ((25, 0, REFUSE), (25, 4, REFUSE), (18, 1, REFUSE), (18, 8, REFUSE),
                                          (24, 90, ACK)):
                    assert answer(mgr, s.pid, TEST, item, value) == want, (item, value)
                assert answer(mgr, s.pid, TEST, 26, "m" * 256, "str") == REFUSE
                assert answer(mgr, s.pid, COMMIT, 26, "m" * 255, "str") == ACK
                assert answer(mgr, s.pid, COMMIT, 25, 3) == ACK
                si = items(r, "sinfo")
                assert text(si["vnlSiRackServerMasterName"]) == "m" * 255 and num(si["vnlSiRackServerShutdownRole"]) == 3
                time.sleep(1.5)
                assert commands(r) == [] and num(items(r, "sinfo")["vnlSiReboot"]) == 3
                # A committed reboot: wall and the shutdown at once, then at every poll.
                t0 = time.monotonic()
                assert answer(mgr, s.pid, COMMIT, 0, 4) == ACK
                wait_for(lambda: len(commands(r)) >= 2, 5, what="the reboot commands")
                assert time.monotonic() - t0 < 2.5 and commands(r)[:2] == REBOOT_COMMANDS, commands(r)
                wait_for(lambda: len(commands(r)) >= 4, 10, what="the reboot at the next poll")
                assert commands(r)[2:4] == REBOOT_COMMANDS
                assert num(items(r, "sinfo")["vnlSiReboot"]) == 4
                # The immediate shutdown code runs the shutdown at once; the flags go to QXTBT1.
                assert answer(mgr, s.pid, COMMIT, 0, 6) == ACK
                wait_for(lambda: {"command": "/sbin/shutdown", "argv": ["-y"], "stdin": ""} in commands(r), 5,
                         what="the immediate shutdown")
                assert answer(mgr, s.pid, COMMIT, 27, 0x80000021 - 2 ** 32) == ACK
                assert m.chan("rom-read", "QXTBT1", 2)["value"] == "0"   # 0x30
                assert num(items(r, "sinfo")["vnlSiRebootFlags"]) == 0x80000021 - 2 ** 32
                assert s.stop() == 0
            no_pwned(r)
        finally:
            mgr.close()
            stop_machine(m)


def vfat_image(path, with_cf_exe):
    """A small FAT image; None when this machine cannot make or mount one."""
    if not shutil.which("mkfs.vfat"):
        return None
    if subprocess.run(["mkfs.vfat", "-C", path, "1024"], capture_output=True).returncode != 0:
        return None
    if with_cf_exe:
        point = path + ".mnt"
        os.makedirs(point)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                            'mount -o loop "$0" "$1" && touch "$1/cf.exe" && umount "$1"', path, point],
                           capture_output=True)
        os.rmdir(point)
        if r.returncode != 0:
            return None
    return path


def test_system_partition_found():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        raise vnltest.Skipped("needs root, unshare and nsenter")
    with Root() as r:
        plain = vfat_image(r.p("/tmp/plain.img"), False)
        system = vfat_image(r.p("/tmp/system.img"), True) if plain else None
        if not system:
            raise vnltest.Skipped("no FAT file system can be loop-mounted here")
        loop = subprocess.run(["losetup", "--find", "--show", system], capture_output=True, text=True)
        if loop.returncode != 0:
            raise vnltest.Skipped("no loop device")
        device = loop.stdout.strip()
        holder = None
        m = machine(r, search_profile(r))
        mgr = Manager(r, "server")
        try:
            st = os.stat(device)
            os.makedirs(r.p("/dev/dsk"))
            os.mknod(r.p("/dev/dsk/c0t0d0p1"), 0o600 | 0o060000, st.st_rdev)
            holder = r.spawn(["unshare", "--mount", "--propagation", "private", "--", "sleep", "120"])
            point = r.p("/tmp/a;b $(touch PWNED)")
            os.makedirs(point)

            def ns(*argv):
                out = subprocess.run(["nsenter", "-t", str(holder.pid), "-m", "--"] + list(argv),
                                     capture_output=True, text=True, timeout=20)
                assert out.returncode == 0, (argv, out.stderr)

            wait_for(lambda: os.readlink("/proc/%d/ns/mnt" % holder.pid) != os.readlink("/proc/self/ns/mnt"), 5,
                     what="the namespace")
            ns("mount", "-o", "loop", plain, point)
            mgr.create()
            s = Stdeq(r, ["-p", "1"], wrap=["nsenter", "-t", str(holder.pid), "-m", "--"], cwd=r.p("/tmp"))
            mail = mgr.expect(CONNECT, timeout=20)
            mgr.send(mail["sender"], ACK)
            pid = mail["sender"]
            collected(r)
            si = items(r, "sinfo")
            assert (num(si["vnlSiReboot"]), num(si["vnlSiRebootFlags"])) == (2, 14)
            assert not os.path.exists(r.p("/CFmnt"))

            # With a system partition the partition reboot codes are taken too.
            assert answer(mgr, pid, TEST, 0, 5) == ACK
            assert answer(mgr, pid, TEST, 27, 0x80000005 - 2 ** 32) == ACK
            assert answer(mgr, pid, COMMIT, 27, 0x80000006 - 2 ** 32) == ACK
            assert m.chan("rom-read", "QXTBT1", 2)["value"] == "\x10"
            wait_for(lambda: commands(r)[:2] == REBOOT_COMMANDS, 5, what="the reboot commands")
            no_pwned(r)
            assert s.stop() == 0
        finally:
            mgr.close()
            stop_machine(m)
            if holder and holder.poll() is None:
                holder.kill()
                holder.wait()
            subprocess.run(["losetup", "-d", device], capture_output=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the agent and the simulated machine's nodes need root")
    if sys.argv[1:] == ["--system-partition"]:
        vnltest.main([test_system_partition_found])
    vnltest.main([test_command_line_errors_and_usage, test_default_profile_through_snmpd, test_machine_profiles,
                  test_starts_that_fail_and_a_segment_left_behind, test_partition_search_and_the_reboot_sets])
