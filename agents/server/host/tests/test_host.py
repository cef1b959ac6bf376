"""vokhostd under a private root: its command line, its registry objects on
this machine's data, SETs from a scripted manager and the user trap, the
mounted file systems it follows, and its end."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

import vnltest
from vnltest import Daemon, read_registry_object, wait_for

sys.path.insert(0, os.path.join(vnltest.SOURCE_DIR, "framework", "tests", "agent"))
from agentrt import ACK, CONNECT, DISCONNECT, REFUSE, TEST, COMMIT, TRAP, Manager  # noqa: E402

REGISTRY = "/var/spool/varnel/foundation/registry"
HOST = REGISTRY + "/host"
FAST = {"VNL_TEST_HOST_START_SLEEP_MS": "0"}

USAGE = ("USAGE vokhostd: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")


def read_object(path):
    """Header fields and {name: (type, access, max_size, length, value bytes)}."""
    o = read_registry_object(path)
    items = {}
    for i, (name, it) in enumerate(o["items"].items()):
        assert it.index == i and it.state == 1, (path, name)
        items[name] = (it.type, it.access, it.max_size, it.length, it.value[:it.max_size])
    return {"owner": o["owner"], "subpath": o["subpath"], "instances": o["instances"], "count": o["count"],
            "size": o["size"], "items": items}


def num(item, signed=True):
    return struct.unpack("<l" if signed else "<L", item[4][:4])[0]


def text(item):
    return item[4].split(b"\0")[0].decode()


def write_object(path, items):
    """A registry file of (name, type, bytes) items, as another agent writes it."""
    count = len(items)
    data = b"".join(v for _, _, v in items)
    head = bytearray(252)
    struct.pack_into("<l", head, 0, 1)
    head[4:4 + len(path)] = path.encode()
    struct.pack_into("<llll", head, 0xE8, 252 + 80 * count + len(data), count, len(data), 0)
    descs = bytearray()
    at = 0
    for i, (name, typ, value) in enumerate(items):
        d = bytearray(80)
        d[:len(name)] = name.encode()
        struct.pack_into("<HHBBB", d, 0x3C, len(value), len(value), typ, 2, 1)
        struct.pack_into("<lH", d, 0x48, 80 * (count - i) + at, i)
        descs += d
        at += len(value)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(head) + bytes(descs) + data)


class Host(Daemon):
    """vokhostd with its standard error read live."""

    name = "vokhostd"

    def __init__(self, root, args, env=FAST, wrap=(), by_path=False):
        self.root = root
        env = dict(root.env, **(env or {}))
        binary = root.p("/opt/varnel/foundation/bin/vokhostd")
        argv = list(wrap) + ([binary] if wrap or by_path else ["vokhostd"]) + list(args)
        self.proc = root.spawn(argv, executable=None if wrap else binary, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.read_errors()


def host_file(root, name):
    return root.p(HOST + "/" + name)


def proc_stat_cpus():
    with open("/proc/stat") as f:
        return sum(1 for line in f if re.match(r"cpu\d", line))


def expected_cpus():
    n = proc_stat_cpus()
    return n if n <= 16 else 1


def wait_objects(root, timeout=20):
    """Until the first collection is written: the cpu objects come last."""
    last = host_file(root, "cpu.%d" % (expected_cpus() - 1))
    return wait_for(lambda: os.path.exists(last), timeout, what="host objects")


def meminfo():
    out = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":", 1)
            out[k] = int(v.split()[0])
    return out


def test_command_line_errors_and_usage():
    """Each refused start prints its text exactly and ends with status 0."""
    bad = "vokhostd: Invalid polling rate  (SMUX3002)\n"
    cases = [
        ([], "vokhostd: Insufficient parameters  (SMUX3001)\n"),
        (["-p", "-5"], bad),
        (["-s", "maybe"], "vokhostd: Bad set argument: maybe  (SMUX3005)\n"),
        (["-t", "ok"], "vokhostd: Bad trap argument: ok  (SMUX3005)\n"),
        (["-p", "5", "-x"], "vokhostd: Unknown command line option: x  (SMUX3022)\n" + USAGE),
        (["-p"], "vokhostd: Unknown command line option: p  (SMUX3022)\n" + USAGE),
        (["-h"], USAGE),
    ]
    with vnltest.Root() as root:
        started = time.monotonic()
        # One start without the test setting: it sleeps its 5 seconds first.
        slow = Host(root, ["-p", "-1"], env={})
        hosts = [(Host(root, args), want) for args, want in cases]
        for h, want in hosts:
            assert h.wait_exit() == 0
            assert h.stderr_text() == want, (want, h.stderr_text())
        assert slow.wait_exit() == 0 and slow.stderr_text() == bad, slow.stderr_text()
        assert time.monotonic() - started >= 5.0
        assert not os.path.exists(root.p(HOST)), os.listdir(root.p(REGISTRY))


def test_each_message_is_a_record_named_by_the_base_name():
    """Started by its full path: every line has the stamp and the prefix with
    the base name, and names the program by it; the usage is nine records."""
    usage = USAGE.splitlines()
    cases = [
        (["-z"], ["vokhostd: Unknown command line option: z  (SMUX3022)"] + usage),
        (["-h"], usage),
        (["-p", "-5"], ["vokhostd: Invalid polling rate  (SMUX3002)"]),
    ]
    with vnltest.Root() as root:
        hosts = [(Host(root, args, by_path=True), want) for args, want in cases]
        for h, want in hosts:
            assert h.wait_exit() == 0
            prefix = r"\w{3} \d\d \d\d:\d\d:\d\d %s vokhostd\[%d\]: " % (re.escape(os.uname().nodename), h.proc.pid)
            lines = "".join(h.err).split("\n")
            assert lines[-1] == "" and len(lines) - 1 == len(want), h.err
            for line, text in zip(lines, want):
                assert re.fullmatch(prefix + re.escape(text), line), (line, text)


def test_registry_objects_on_this_machine():
    with vnltest.Root() as root:
        # The threshold agent's misc object: condition 3, revision 4.7.
        write_object(root.p(REGISTRY + "/threshold/misc"),
                     [("vnlMeMibRevMajor", 1, struct.pack("<l", 4)),
                      ("vnlMeMibRevMinor", 1, struct.pack("<l", 7)),
                      ("vnlMeMibCondition", 1, struct.pack("<l", 3))])
        h = Host(root, ["-p", "1"])
        wait_objects(root)
        names = sorted(os.listdir(root.p(HOST)))

        want_cpus = expected_cpus()
        assert sorted(x for x in names if x.startswith("cpu.")) == sorted("cpu.%d" % i for i in range(want_cpus))
        cpu = read_object(host_file(root, "cpu.0"))
        assert cpu["owner"] == h.proc.pid and cpu["subpath"] == "host/cpu.0" and cpu["instances"] == [0]
        assert cpu["size"] == 720 and list(cpu["items"]) == [
            "vnlHoCpuUtilUnitIndex", "vnlHoCpuUtilMin", "vnlHoCpuUtilFiveMin", "vnlHoCpuUtilThirtyMin",
            "vnlHoCpuUtilHour"]
        assert 0 <= num(cpu["items"]["vnlHoCpuUtilMin"], False) <= 100
        assert num(cpu["items"]["vnlHoCpuUtilFiveMin"], False) == 0xFFFFFFFF

        common = read_object(host_file(root, "common.1"))["items"]
        assert common["vnlHoOsCommonModuleIndex"][4][:4] == struct.pack("<l", 1)
        assert text(common["vnlHoOsCommonModuleName"]) == "Varnel UNIXWARE Host OS MIB"
        assert common["vnlHoOsCommonModuleVersion"][4] == b"7.80\0\0"
        assert common["vnlHoOsCommonModuleDate"][2:4] == (4, 7)
        assert text(common["vnlHoOsCommonModulePurpose"]) == "To test OS Common group data collection."

        info = read_object(host_file(root, "info"))
        assert info["size"] == 1032
        i = info["items"]
        u = os.uname()
        version = "%sv%s" % (u.release, u.version)
        assert text(i["vnlHoName"]) == ("SCO_SV" if "6.0.0" in version else "UnixWare")
        assert text(i["vnlHoVersion"]) == ("Release: " + version)[:255]
        assert text(i["vnlHoDesc"]) == "Host Name: " + u.nodename
        assert num(i["vnlHoOsType"]) == 5 and num(i["vnlHoTelnet"]) in (2, 3)
        assert i["vnlHoSystemRole"][1] == 0 and text(i["vnlHoSystemRole"]) == ""

        m = read_object(host_file(root, "memory"))["items"]
        mem = meminfo()
        assert num(m["vnlHoPhysicalMemorySize"]) == (mem["MemTotal"] * 1024 + 524288) // 1048576
        assert num(m["vnlHoPhysicalMemoryFree"]) == -1
        assert num(m["vnlHoPagingMemorySize"]) == (mem["SwapTotal"] * 2 + 1024) // 2048
        assert abs(num(m["vnlHoPagingMemoryFree"]) - (mem["SwapFree"] * 2 + 1024) // 2048) <= 1

        misc = read_object(host_file(root, "misc"))
        assert misc["size"] == 585 and misc["count"] == 14
        x = misc["items"]
        assert [num(x[k]) for k in ("vnlHoMibRevMajor", "vnlHoMibRevMinor", "vnlHoMibCondition",
                                    "vnlHoOsCommonPollFreq", "vnlHoTrapFlags", "vnlHoCodeServer",
                                    "vnlHoWebMgmtPort")] == [1, 21, 1, 1, 0, 0, 2301]
        assert x["vnlHoSwVerAgentsVer"][4] == b"7.80" + bytes(7)
        assert text(x["vnlHoGenericData"]) == "generic trap data"
        assert x["vnlHoClientLastModified"][4] == b"\xff\xff" + bytes(5)
        assert x["vnlHoGUID"][:4] == ("RAW", 0, 17, 17) and x["vnlHoGUID"][4] == bytes(17)
        year, month, day, hour, minute, second = struct.unpack(">HBBBBB", x["vnlHoConfigChangedDate"][4])
        now = time.localtime()
        assert (year, month, day) == (now.tm_year, now.tm_mon, now.tm_mday)
        sa = x["vnlHoMibStatusArray"]
        assert sa[:4] == ("RAW", 2, 256, 76), sa[:4]
        status = wait_for(lambda: read_object(host_file(root, "misc"))["items"]["vnlHoMibStatusArray"][4],
                          what="status array")
        want = bytearray(256)
        want[0:4] = bytes([1, 3, 8, 0])      # overall: the threshold agent's 3
        want[40:44] = bytes([1, 3, 4, 7])    # threshold group
        want[44:48] = bytes([1, 1, 1, 21])   # this agent
        assert status == bytes(want), status[:76].hex()

        rows = {}
        for name in names:
            if name.startswith("swver."):
                o = read_object(host_file(root, name))
                s = o["items"]
                rows[text(s["vnlHoSwVerName"])] = (num(s["vnlHoSwVerIndex"]), num(s["vnlHoSwVerStatus"]),
                                                    num(s["vnlHoSwVerType"]), text(s["vnlHoSwVerDescription"]),
                                                    text(s["vnlHoSwVerVersion"]))
        expect = {
            "CONFIG": (0, 1, 4, "Varnel System Configuration Utility", "0.0"),
            "SYSTEMFERNOK": (1, 1, 4, "Varnel System FERNOK Utility", "0.0"),
            "DIAGS": (2, 1, 4, "Varnel Diagnostics Utility", "0.0"),
            "DISKDR": (3, 1, 4, "Varnel Drive Array Diagnostic Utility", "0.0"),
            "vnlsc": (4, 2, 2, "Varnel Fast-SCSI-2 Monitor Driver", "7.80"),   # installed (pkginfo.list)
            "UW7vokfdtn": (5, 2, 3, "ZORV Lumeris Foundation Agent", "7.80"),
            "UW7voksvr": (6, 2, 3, "ZORV Lumeris Server Agent", "7.80"),
            "UW7vokstor": (7, 2, 3, "ZORV Lumeris Storage Agent", "7.80"),
            "UW7voknic": (8, 2, 3, "ZORV Lumeris NIC Agent", "7.80"),
            "ptfvnlw": (9, 2, 2, "Varnel System Management Driver", "7.80"),
        }
        for k, v in expect.items():
            assert rows.get(k) == v, (k, rows.get(k))
        # Operating-system packages of the vendors come from the Debian database.
        r = root.run([root.p("/usr/bin/pkginfo"), "-x"])
        lines = r.stdout.split("\n")
        vendors = ["zorv", "ZORV Lumeris Foundation Agent", "ZORV Lumeris Server Agent",
                   "ZORV Lumeris Storage Agent", "ZORV Lumeris NIC Agent", "Varnel", "Intel", "Broadcom",
                   "Adaptec", "LSI", "ptfibmmpc"]
        debian = 0
        for at in range(0, len(lines) - 1, 2):
            word = next((v for v in vendors if v in lines[at]), None)
            name = lines[at].split()[0] if lines[at].strip() else ""
            if word and not name.startswith(("vok", "ptf")) and name not in ("qlm", "vnlsc"):
                debian += 1
                version = lines[at + 1].split(")", 1)[1][1:]
                assert rows[name][1:] == (2, 3 if "Agent" in lines[at] else 2,
                                          lines[at][lines[at].index(word):][:127], version[:10]), name
        # The SCSI agent's package qlm is listed as "Agent"; vnlsc fills its built-in row.
        assert rows["Agent"][1:] == (2, 3, "Varnel SCSI Lumeris Agent", "7.80"), rows.get("Agent")
        assert len(rows) == 5 + 9 + debian  # built-in rows, the package list (ptftorf too), Debian
        assert num(x["vnlHoSwVerNextIndex"]) == len(rows)

        fs = [read_object(host_file(root, n)) for n in names if n.startswith("filesys.")]
        descs = [text(o["items"]["vnlHoFileSysDesc"]) for o in fs]
        assert any(d.startswith("/ on ") for d in descs), descs
        assert not any(d.startswith(("/proc on", "/sys on")) for d in descs), descs
        assert sorted(num(o["items"]["vnlHoFileSysIndex"]) for o in fs) == list(range(len(fs)))

        # A second copy under the same root refuses to start and leaves the first alone.
        second = Host(root, ["-p", "1"])
        assert second.wait_exit() == 0
        assert second.stderr_text() == "vokhostd: Already Running\n", second.stderr_text()
        assert h.proc.poll() is None and os.path.exists(host_file(root, "misc"))

        # Files of an earlier run's file systems are removed at start; the end removes the rest.
        assert h.stop() == 0
        assert not os.path.exists(root.p(HOST))
        assert os.path.exists(root.p(REGISTRY + "/threshold/misc"))
        os.makedirs(root.p(HOST))
        stale = host_file(root, "filesys.77")
        open(stale, "w").close()
        h = Host(root, ["-p", "1"])
        wait_objects(root)
        assert not os.path.exists(stale)
        assert h.stop() == 0

        # Without pkginfo the software table cannot be read: the start is refused.
        os.remove(root.p("/usr/bin/pkginfo"))
        h = Host(root, ["-p", "1"])
        assert h.wait_exit() == 0
        # The misc group ran first: without /dev/mem the SMBIOS load logged its failure.
        assert h.stderr_text() == ("open_file FAILED\nReadPhysMem failed\n"
                                   "vokhostd: Can't popen object: pkginfo  (SMUX3023)\n"), h.stderr_text()
        assert not os.path.exists(root.p(HOST))


def test_a_lingering_pkginfo_is_ended_and_its_answer_used():
    """pkginfo prints its answer and then sleeps with its output open: each of
    the start's two runs is ended about 5 seconds after the answer, and the
    start, with its own 5-second sleep, is done within 20 seconds."""
    with vnltest.Root() as root:
        vnltest.linger_after(root, "/usr/bin/pkginfo", "/tmp/pkginfo.pids")
        started = time.monotonic()
        h = Host(root, ["-p", "1"], env={})
        wait_objects(root, timeout=20)
        assert time.monotonic() - started < 20
        common = read_object(host_file(root, "common.1"))["items"]
        assert common["vnlHoOsCommonModuleVersion"][4] == b"7.80\0\0"
        assert read_object(host_file(root, "misc"))["items"]["vnlHoSwVerAgentsVer"][4] == b"7.80" + bytes(7)
        ran = vnltest.ended(root, "/tmp/pkginfo.pids")
        assert ran and len(ran) == 2, open(root.p("/tmp/pkginfo.pids")).read()
        assert h.stop() == 0


def test_status_array_entries_from_the_local_snmp_daemon():
    with vnltest.Root() as root:
        # Group 6 answers condition 4, revision 2.5; group 1 only its revision.
        extra = "".join("override .1.3.6.1.4.1.48391.%s.0 integer %d\n" % (oid, v) for oid, v in
                        [("6.1.3", 4), ("6.1.1", 2), ("6.1.2", 5), ("1.1.1", 9), ("1.1.2", 1)])
        snmpd = vnltest.Snmpd(root, extra=extra)
        with open(root.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        env = dict(FAST, VARNEL_SNMP_ADDR=snmpd.agent)
        # A poll period above a minute is taken as 60 s: the first collection has the array.
        h = Host(root, ["-p", "75"], env=env)
        wait_objects(root)
        assert num(read_object(host_file(root, "misc"))["items"]["vnlHoOsCommonPollFreq"]) == 60
        want = bytearray(256)
        want[0:4] = bytes([1, 4, 8, 0])
        want[4:8] = bytes([0, 0, 9, 1])     # no condition: not marked present
        want[24:28] = bytes([1, 4, 2, 5])
        want[44:48] = bytes([1, 1, 1, 21])
        wait_for(lambda: read_object(host_file(root, "misc"))["items"]["vnlHoMibStatusArray"][4] == bytes(want),
                 timeout=20, what="status array from snmpd: %s" %
                 read_object(host_file(root, "misc"))["items"]["vnlHoMibStatusArray"][4][:76].hex())
        assert h.stop() == 0


def test_sets_through_the_manager_and_the_user_trap():
    with vnltest.Root() as root:
        mgr = Manager(root)
        try:
            mgr.create()
            h = Host(root, ["-p", "1"])
            mail = mgr.expect(CONNECT, timeout=20)
            assert mail["sender"] == h.proc.pid and mail["text"].startswith("vokhostd"), mail
            mgr.send(h.proc.pid, ACK)
            pid = h.proc.pid

            def misc():
                return read_object(host_file(root, "misc"))["items"]

            def set_(op, subpath, item, kind, value):
                mgr.set(pid, op, subpath, item, kind, value)
                while True:
                    m = mgr.recv(10)
                    assert m is not None, "no answer to the set"
                    if m["cmd"] in (ACK, REFUSE):
                        return m["cmd"]

            # Poll frequency: below 2 refused, a test changes nothing, the commit is read back.
            for bad in (1, 0, -3):
                assert set_(TEST, "host/misc", 3, "int", bad) == REFUSE, bad
            assert set_(TEST, "host/misc", 3, "int", 45) == ACK
            time.sleep(1.5)
            assert num(misc()["vnlHoOsCommonPollFreq"]) == 1
            assert set_(COMMIT, "host/misc", 3, "int", 45) == ACK
            assert num(misc()["vnlHoOsCommonPollFreq"]) == 45
            before = os.stat(host_file(root, "cpu.0")).st_mtime_ns
            time.sleep(2.5)
            assert os.stat(host_file(root, "cpu.0")).st_mtime_ns == before  # no poll for 45 s now

            # GUID: stored on commit only, then kept in the GUID file.
            guid = bytes(range(0x40, 0x51))
            guid_file = root.p(REGISTRY + "/vnlhoguid.dat")
            assert set_(TEST, "host/misc", 11, "raw", guid.hex()) == ACK
            assert misc()["vnlHoGUID"][4] == bytes(17) and not os.path.exists(guid_file)
            assert set_(COMMIT, "host/misc", 11, "raw", guid.hex()) == ACK
            assert misc()["vnlHoGUID"][4] == guid
            with open(guid_file, "rb") as f:
                assert f.read() == guid

            # A settable item without a callback: the framework stores it on commit.
            assert set_(TEST, "host/info", 5, "str", "web server") == ACK
            assert text(read_object(host_file(root, "info"))["items"]["vnlHoSystemRole"]) == ""
            assert set_(COMMIT, "host/info", 5, "str", "web server") == ACK
            assert text(read_object(host_file(root, "info"))["items"]["vnlHoSystemRole"]) == "web server"

            # Software rows.
            assert set_(TEST, "host/swver.0", 3, "str", "n" * 128) == REFUSE
            assert set_(TEST, "host/swver.0", 2, "int", 5) == REFUSE
            assert set_(COMMIT, "host/swver.0", 6, "str", "/opt/config") == ACK
            assert text(read_object(host_file(root, "swver.0"))["items"]["vnlHoSwVerLocation"]) == "/opt/config"
            assert set_(TEST, "host/swver.0", 4, "str", "read only") == REFUSE

            # Generic data: 255 characters refused; a commit sends the user trap with item 6.
            assert set_(TEST, "host/misc", 6, "str", "g" * 255) == REFUSE
            assert set_(TEST, "host/misc", 6, "str", "disk replaced") == ACK
            assert text(misc()["vnlHoGenericData"]) == "generic trap data"
            mgr.set(pid, COMMIT, "host/misc", 6, "str", "disk replaced")
            got = [mgr.recv(10), mgr.recv(10)]
            trap = next(m for m in got if m and m["cmd"] == TRAP)
            assert any(m and m["cmd"] == ACK for m in got), got
            assert trap["trap"] == 11003 and trap["subpath"] == "host/misc" and trap["items"] == [6], trap
            assert trap["text"] == "Derodaruvo Zezaro Trap-ID=11003\n\nsendVnlUserTrap: disk replaced", trap
            assert trap["instance_count"] == 0 and trap["reserved_zero"], trap
            assert text(misc()["vnlHoGenericData"]) == "disk replaced"

            # The GUID file is read at the next start.
            assert h.stop() == 0
            assert mgr.expect(DISCONNECT)["text"].startswith("vokhostd")
            h = Host(root, ["-p", "1"])
            mgr.expect(CONNECT, timeout=20)
            mgr.send(h.proc.pid, ACK)
            wait_objects(root)
            assert read_object(host_file(root, "misc"))["items"]["vnlHoGUID"][4] == guid
            assert h.stop() == 0
        finally:
            mgr.close()


def mount_namespace_available():
    return os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter")


def test_mounted_file_system_comes_and_goes():
    if not mount_namespace_available():
        raise vnltest.Skipped("needs root, unshare and nsenter")
    with vnltest.Root() as root:
        point = root.p("/tmp/vnlhost-mnt")
        os.makedirs(point)
        h = Host(root, ["-p", "1"], wrap=["unshare", "--mount", "--propagation", "private", "--"])
        wait_objects(root)

        def ns(*argv):
            r = subprocess.run(["nsenter", "-t", str(h.proc.pid), "-m", "--"] + list(argv),
                               capture_output=True, text=True, timeout=20)
            assert r.returncode == 0, (argv, r.stderr)
            return r.stdout

        def rows():
            out = {}
            for name in os.listdir(root.p(HOST)):
                if name.startswith("filesys."):
                    try:
                        o = read_object(host_file(root, name))
                    except FileNotFoundError:
                        continue
                    out[text(o["items"]["vnlHoFileSysDesc"])] = (name, o["items"])
            return out

        desc = point + " on vnlhosttest"
        before = rows()
        assert desc not in before
        ns("mount", "-t", "tmpfs", "-o", "size=8m,nr_inodes=1000", "vnlhosttest", point)
        wait_for(lambda: desc in rows(), timeout=10, what="the new file system's row")
        name, items = rows()[desc]
        assert num(items["vnlHoFileSysSpaceTotal"]) == 8 and num(items["vnlHoFileSysSpaceUsed"]) == 0
        assert num(items["vnlHoFileSysPercentSpaceUsed"], False) == 0
        assert num(items["vnlHoFileSysAllocUnitsTotal"], False) == 1000
        first_index = num(items["vnlHoFileSysIndex"])
        assert first_index == max(num(i["vnlHoFileSysIndex"]) for _, i in before.values()) + 1

        ns("dd", "if=/dev/zero", "of=" + point + "/fill", "bs=1M", "count=3", "status=none")
        bsize, blocks, avail, files, ffree = map(int, ns("stat", "-f", "-c", "%S %b %a %c %d", point).split())
        pct = min(100, (blocks - avail) * 100 // blocks + 1)
        wait_for(lambda: num(rows()[desc][1]["vnlHoFileSysSpaceUsed"]) == 3, timeout=10, what="3 MB used")
        items = rows()[desc][1]
        assert num(items["vnlHoFileSysPercentSpaceUsed"], False) == pct == 38
        assert num(items["vnlHoFileSysAllocUnitsUsed"], False) == files - ffree

        ns("umount", point)
        wait_for(lambda: desc not in rows(), timeout=10, what="the row removed")
        assert not os.path.exists(host_file(root, name))
        # Mounted again: the smallest free instance, a new index value.
        ns("mount", "-t", "tmpfs", "-o", "size=4m", "vnlhosttest", point)
        wait_for(lambda: desc in rows(), timeout=10, what="the row back")
        again, items = rows()[desc]
        assert again == name and num(items["vnlHoFileSysIndex"]) == first_index + 1
        assert num(items["vnlHoFileSysSpaceTotal"]) == 4
        assert h.stop() == 0
        assert not os.path.exists(root.p(HOST))


# The simulated machine's system structure: UUID 00..0f, wake-up type 6.
MACHINE_UUID = bytes(range(16)) + b"\x06"
# ROM utility version bytes: CONFIG 2.40A, SYSTEMFERNOK 0.0 with a letter,
# DIAGS 1.5 without one, DISKDR 3.10B.
QXHUV = bytearray(136)
QXHUV[3:6] = bytes([2, 40, 0x41])
QXHUV[15:18] = bytes([0, 0, 0x43])
QXHUV[9:12] = bytes([1, 5, 0])
QXHUV[21:24] = bytes([3, 10, 0x42])


def start_simkernel(root):
    """simkernel on the default profile with a system structure and QXHUV
    added; --early-init readies the ROM interface behind /dev/nvfw."""
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["rom"]["smbios"]["structures"].insert(0, {
        "type": 1, "handle": 1, "formatted": "01020000" + MACHINE_UUID.hex(), "strings": ["Varnel", "Box 9"]})
    profile["firmware"]["variables"]["QXHUV"] = {"hex": QXHUV.hex()}
    path = root.p("/tmp/host.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    proc = root.spawn([root.p("/opt/varnel/sim/bin/simkernel"), "--profile", path, "--clock-multiple", "1000",
                       "--early-init"])
    line = proc.stdout.readline()
    assert line == "simkernel ready\n", (line, proc.stderr.read() if proc.poll() is not None else "")
    return proc


def test_guid_and_rom_versions_from_the_simulated_machine():
    with vnltest.Root() as root:
        start_simkernel(root)
        guid_file = root.p(REGISTRY + "/vnlhoguid.dat")
        os.makedirs(os.path.dirname(guid_file), exist_ok=True)
        with open(guid_file, "wb") as f:
            f.write(b"\xaa" * 17)
        mgr = Manager(root)
        try:
            mgr.create()
            h = Host(root, ["-p", "1"])
            mgr.accept(h.proc, timeout=20)
            wait_objects(root)

            def guid():
                return read_object(host_file(root, "misc"))["items"]["vnlHoGUID"][4]

            # The SMBIOS UUID replaces the GUID file's value; the file is left alone.
            assert guid() == MACHINE_UUID, guid().hex()
            with open(guid_file, "rb") as f:
                assert f.read() == b"\xaa" * 17

            rows = {}
            for name in os.listdir(root.p(HOST)):
                if name.startswith("swver."):
                    s = read_object(host_file(root, name))["items"]
                    rows[text(s["vnlHoSwVerName"])] = (num(s["vnlHoSwVerStatus"]), num(s["vnlHoSwVerType"]),
                                                        text(s["vnlHoSwVerVersion"]))
            assert rows["CONFIG"] == (2, 4, "2.40A")
            assert rows["SYSTEMFERNOK"] == (1, 4, "0.0")
            assert rows["DIAGS"] == (2, 4, "1.5")
            assert rows["DISKDR"] == (2, 4, "3.10B")
            assert rows["vnlsc"] == (2, 2, "7.80")   # not a ROM row: the installed package

            # A set GUID goes to the file; the next poll shows the machine's UUID again.
            mine = bytes(range(0x40, 0x51))
            mgr.set(h.proc.pid, COMMIT, "host/misc", 11, "raw", mine.hex())
            assert wait_for(lambda: (mgr.recv(1) or {}).get("cmd") == ACK, timeout=10, what="the set's answer")
            with open(guid_file, "rb") as f:
                assert f.read() == mine
            wait_for(lambda: guid() == MACHINE_UUID, timeout=10, what="the SMBIOS UUID back")
            assert h.stop() == 0
            assert "FAILED" not in h.stderr_text(), h.stderr_text()
        finally:
            mgr.remove()


if __name__ == "__main__":
    vnltest.main([test_command_line_errors_and_usage, test_each_message_is_a_record_named_by_the_base_name,
                  test_registry_objects_on_this_machine, test_a_lingering_pkginfo_is_ended_and_its_answer_used,
                  test_status_array_entries_from_the_local_snmp_daemon,
                  test_sets_through_the_manager_and_the_user_trap,
                  test_mounted_file_system_comes_and_goes,
                  test_guid_and_rom_versions_from_the_simulated_machine])
