"""vokscsid under a private root on the simulated machine (simkernel
--early-init with a storage section): its start refusals, the SDI fatal
without simkernel, the marker without an adapter, its objects through
vokstorsmuxd and snmpd with the controller trap, the poll SET, a second copy
and the end; pass-throughs in the journal (busy answers, CHECK CONDITION);
two-channel controllers and adst70-only systems."""
import json
import itertools
import os
import re
import signal
import struct
import subprocess
import time

import vnltest
from vnltest import (Daemon, PackageManager, Root, SimMachine, Snmpd, TrapSink, main, read_registry_object,
                    wait_for)

E = "1.3.6.1.4.1.48391"
SCSI = E + ".5"
REGISTRY = "/var/spool/varnel/storage/registry"
SMUX_DIR = "/opt/varnel/storage/etc/smux"
IDENTITY = E + ".100.3"
HOST_STATUS = E + ".11.2.11.1.0"
FAST = {"VNL_TEST_SDI_SLEEP_MS": "0"}

USAGE = ("USAGE vokscsid: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")


def read_object(path):
    """{name: (type, value bytes)}, the owner and the file's size; the agent's
    writer truncates before it writes, so a read between the two is tried again."""
    o = read_registry_object(path, attempts=100)
    return {"owner": o["owner"], "items": {n: (it.type, it.value[:it.max_size]) for n, it in o["items"].items()},
            "total": o["total"]}


def reg(root, name):
    return root.p(REGISTRY + "/" + name)


def num(obj, name):
    return struct.unpack("<I", obj["items"][name][1][:4])[0]


def text(obj, name):
    return obj["items"][name][1].split(b"\0")[0].decode("latin-1")


def disk(tid, **more):
    row = {"id": tid, "type": 0, "vendor": "VARNEL", "product": "BD0366459B", "revision": "3B05"}
    row.update(more)
    return row


def adapter(controller, slot, driver="vnlsc", **more):
    row = {"driver": driver, "controller": controller, "slot": slot, "bus": 0, "board_id": "0x00011000",
           "base_io": "0x%x" % (0x5000 + 0x100 * controller), "state": 1, "width": 8, "targets": []}
    row.update(more)
    return row


def profile_file(root, adapters, variables=None):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["storage"] = {"sdi_device": "0x00C80000", "adapters": adapters}
    profile["firmware"]["variables"].update(variables or {})
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def machine(root, adapters, variables=None):
    return SimMachine(root, 1, daemon=False, profile=profile_file(root, adapters, variables), early_init=True)


def stop_machine(m):
    if m.kernel.poll() is None:
        m.kernel.send_signal(signal.SIGTERM)
        m.kernel.wait(15)


class Scsi(Daemon):
    """vokscsid started by the test, its standard error read live."""

    name = "vokscsid"

    def __init__(self, root, args, env=None):
        self.proc = root.spawn([root.p("/opt/varnel/storage/bin/vokscsid")] + list(args),
                               env=dict(root.env, **(env if env is not None else FAST)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.read_errors()


def poll_value(root):
    """The poll object's value, or None while its file is being rewritten
    (the agents' older writer truncates first)."""
    try:
        return num(read_object(reg(root, "scsi/poll")), "vnlScsiOsCommonPollFreq")
    except (AssertionError, struct.error, OSError):
        return None


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def passthrus(m, dev):
    return [l for l in m.journal("passthru") if " dev %s " % dev in l]


def test_start_refusals():
    with Root() as r:
        pkglist = r.p("/opt/varnel/pkginfo.list")
        with open(pkglist) as f:
            original = f.read()
        cases = [
            ([], None, "vokscsid: insufficient arguments\n"),
            (["-p", "-5"], None, "vokscsid: Bad poll time argument\n"),
            (["-s", "ok"], None, "vokscsid: Bad set argument: ok\n"),
            (["-t", "yes"], None, "vokscsid: Bad trap argument: yes\n"),
            (["-x"], None, "vokscsid: Unknown command line option: x\n" + USAGE),
            (["-h"], None, USAGE),
            (["-p", "1"], "7.70", 'Incompatible package found: "vnlsc" version 7.70. Expecting version 7.74.\n'),
        ]
        for args, version, want in cases:
            with open(pkglist, "w") as f:
                f.write(original if not version else original.replace("vnlsc     7.80", "vnlsc     " + version))
            s = Scsi(r, args)
            assert s.wait_exit() == 0, args
            assert s.stderr_text() == want, (args, s.stderr_text())
            assert not os.path.exists(r.p(REGISTRY)), args
        with open(pkglist, "w") as f:
            f.write(original)

        # No simulated kernel: the SDI device number cannot be had.
        s = Scsi(r, ["-p", "1"])
        assert s.wait_exit() == 255
        assert s.stderr_text() == ("ERROR: :387:ioctl(SI86SDIDEV) failed.\n"
                                   "System Call Error is: No such file or directory\n"), s.stderr_text()


def test_no_supported_adapter_leaves_the_marker():
    with Root() as r:
        m = machine(r, [adapter(0, 2, driver="adss")])
        try:
            s = Scsi(r, ["-p", "1"])
            assert s.wait_exit() == 0, s.stderr_text()
            assert s.stderr_text() == "", s.stderr_text()
            assert os.path.isdir(r.p("/tmp/.no_scsi_found"))
            files = [os.path.join(d, f) for d, _, fs in os.walk(r.p("/var/spool/varnel/storage")) for f in fs]
            assert files == [], files
            # The device table was read through a private temporary node, removed at once.
            assert not [n for n in os.listdir(r.p("/tmp")) if n.startswith("scsi")]
            assert "SI86SDIDEV 0x00C80000" in m.journal("sdi")
        finally:
            stop_machine(m)


def test_objects_trap_sets_and_end_through_the_manager():
    """A failed vnlsc controller in slot 3 (index 0, SDI controller 1) with a
    disk at target 5, and a working one in slot 4."""
    with Root() as r:
        with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
            f.write('mail "/bin/mail root";\nagent vokscsid -p 1;\n')
        os.chmod(r.p("/opt/varnel/storage/mailcfg"), 0o644)
        with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        m = machine(r, [
            adapter(1, 3, fault=8, state=0, board_id="0x000F1000", smgr_board_id="0xB1A959CC", width=16,
                    serial="VSC-0003", counters={"soft_resets": 2, "hard_resets": 1, "timeouts": 5},
                    targets=[disk(5, wide=True, stats={"neg_speed": 160000000, "neg_width": 16,
                                                        "parity_errors": 3})]),
            adapter(4, 4, board_id="0x00031000"),
        ])
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")],
                      extra="override %s integer 42\n" % HOST_STATUS)
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent", **FAST)
        mgr = PackageManager(r, "storage", env)
        try:
            # Start-up objects, then pass 1: the revision object and both controllers.
            for name, size in (("stsys/mib", 420), ("scsi/mod.1", 1181), ("scsi/mod.2", 1181), ("scsi/poll", 336),
                               ("scsi/mib", 504), ("scsi/ha.3.0", 1445), ("scsi/ha.4.0", 1445)):
                wait_for(lambda: os.path.exists(reg(r, name)), 20, what=name)
                assert os.path.getsize(reg(r, name)) == size, name
            stsys = read_object(reg(r, "stsys/mib"))
            assert (num(stsys, "vnlSsMibRevMajor"), num(stsys, "vnlSsMibRevMinor")) == (1, 26)
            mod1, mod2 = read_object(reg(r, "scsi/mod.1")), read_object(reg(r, "scsi/mod.2"))
            assert text(mod1, "vnlScsiOsCommonModuleName") == "Varnel SCSI Lumeris Agent for UnixWare 7"
            assert text(mod1, "vnlScsiOsCommonModuleVersion") == "7.80"
            assert text(mod2, "vnlScsiOsCommonModulePurpose") == "To provide Agent the server SCSI data"
            assert mod1["items"]["vnlScsiOsCommonModuleDate"] == ("RAW", bytes(7))

            # The failed controller's trap: in pass 1, its status item, the mail.
            log = sink.wait(r"\.%s Enterprise Specific Trap \(5005\)" % re.escape(IDENTITY), timeout=20)
            assert re.search(r"\.%s\.2\.2\.1\.1\.5\.3\.0 = Counter32: 3" % re.escape(SCSI), log), log
            trap_text = ("Storage Agents Trap-ID=5005\n\nThe Status of a 32-Bit Fast-SCSI-2 Controller has CHANGED\n"
                         "\tht=cha slot=3 ha=0\n\tPrior status UNKNOWN\n\tNew status FAILED\n")
            wait_for(lambda: any(x["stdin"] == trap_text + "\n" for x in mails(r)), 10, what="the trap mail")
            ha3, ha4 = read_object(reg(r, "scsi/ha.3.0")), read_object(reg(r, "scsi/ha.4.0"))
            assert [num(ha3, k) for k in ("vnlScsiCntlrIndex", "vnlScsiCntlrBusIndex", "vnlScsiCntlrModel",
                                          "vnlScsiCntlrSlot", "vnlScsiCntlrStatus", "vnlScsiCntlrCondition",
                                          "vnlScsiCntlrBaseIOAddr")] == [3, 0, 13, 3, 3, 4, 0x5100]
            assert [num(ha4, k) for k in ("vnlScsiCntlrModel", "vnlScsiCntlrStatus", "vnlScsiCntlrCondition")] == \
                [6, 2, 2]
            wait_for(lambda: num(read_object(reg(r, "scsi/mib")), "vnlScsiMibCondition") == 4, 10,
                     what="the MIB condition")
            # Statistics from pass 2 on.
            wait_for(lambda: text(read_object(reg(r, "scsi/ha.3.0")), "vnlScsiCntlrSerialNum") == "VSC-0003", 10,
                     what="the statistics")
            ha3 = read_object(reg(r, "scsi/ha.3.0"))
            assert [num(ha3, k) for k in ("vnlScsiCntlrHardResets", "vnlScsiCntlrSoftResets",
                                          "vnlScsiCntlrTimeouts", "vnlScsiCntlrBusWidth")] == [1, 2, 5, 3]
            assert text(ha3, "vnlScsiCntlrFWVers") == text(ha3, "vnlScsiCntlrSWVers") == ""

            # The target object.
            wait_for(lambda: os.path.exists(reg(r, "scsi/id.3.0.5")), 20, what="the target object")
            assert os.path.getsize(reg(r, "scsi/id.3.0.5")) == 1705
            wait_for(lambda: num(read_object(reg(r, "scsi/id.3.0.5")), "vnlScsiTargetCurrentSpeed") == 8, 10,
                     what="the target statistics")
            t = read_object(reg(r, "scsi/id.3.0.5"))
            assert [num(t, k) for k in ("vnlScsiTargetCntlrIndex", "vnlScsiTargetBusIndex",
                                        "vnlScsiTargetScsiIdIndex", "vnlScsiTargetType", "vnlScsiTargetParityErrs",
                                        "vnlScsiTargetLocation", "vnlScsiTargetNegSpeed", "vnlScsiTargetPhysWidth",
                                        "vnlScsiTargetNegWidth", "vnlScsiTargetTypeExtended")] == \
                [3, 0, 5, 2, 3, 1, 160000000, 3, 16, 1]
            assert (text(t, "vnlScsiTargetVendor"), text(t, "vnlScsiTargetModel"), text(t, "vnlScsiTargetFWRev")) \
                == ("VARNEL", "BD0366459B", "3B05")

            # One trap only: none for the working controller.
            time.sleep(1.5)
            assert len(re.findall(r"Enterprise Specific Trap \(5005\)", sink.text())) == 1, sink.text()

            # The journal: the SDI device number and the target's device number.
            assert "SI86SDIDEV 0x00C80000" in m.journal("sdi")
            inquiry = passthrus(m, "0x00C40034")
            assert inquiry and inquiry[0].startswith("c1 dev 0x00C40034 cdb 12 00 00 00 60 00 len 96 mode 1 "
                                                     "time 3600000"), inquiry

            # Everything through snmpd.
            walk = snmpd.tool("snmpwalk", SCSI).stdout
            for line in (".%s.1.1.0 = INTEGER: 1" % SCSI, ".%s.1.2.0 = INTEGER: 27" % SCSI,
                         ".%s.1.3.0 = INTEGER: 4" % SCSI, ".%s.2.1.1.1.0 = INTEGER: 1" % SCSI,
                         '.%s.2.1.1.2.1.2.1 = STRING: "Varnel SCSI Lumeris Agent for UnixWare 7"' % SCSI,
                         ".%s.2.2.1.1.3.3.0 = INTEGER: 13" % SCSI, ".%s.2.2.1.1.3.4.0 = INTEGER: 6" % SCSI,
                         ".%s.2.2.1.1.5.3.0 = INTEGER: 3" % SCSI, ".%s.2.2.1.1.10.4.0 = INTEGER: 2" % SCSI,
                         '.%s.2.3.1.1.17.3.0.5 = STRING: "VARNEL"' % SCSI):
                assert line in walk.split("\n"), (line, walk)
            got = snmpd.tool("snmpget", E + ".8.1.1.0", E + ".8.1.2.0").stdout
            assert got == ".%s.8.1.1.0 = INTEGER: 1\n.%s.8.1.2.0 = INTEGER: 26\n" % (E, E), got

            # A second copy refuses and changes nothing.
            before = {n: os.stat(reg(r, n)).st_mtime_ns for n in ("stsys/mib", "scsi/mod.1", "scsi/poll")}
            second = Scsi(r, ["-p", "1"])
            assert second.wait_exit() == 0
            assert second.stderr_text() == "vokscsid: Already Running\n", second.stderr_text()
            assert {n: os.stat(reg(r, n)).st_mtime_ns for n in before} == before

            # The poll frequency SET: 10 to 600.
            def snmpset(value):
                return snmpd.tool("snmpset", SCSI + ".2.1.1.1.0", "i", str(value), community="private")

            for value in (9, 601):
                out = snmpset(value)
                assert out.returncode != 0 and "badValue" in out.stderr + out.stdout, (value, out)
                assert poll_value(r) == 1, poll_value(r)
            for value in (600, 10):
                assert snmpset(value).returncode == 0, value
                wait_for(lambda: poll_value(r) == value, 5, what="the poll object at %d" % value)

            # SIGTERM: scsi/ goes, stsys/ only when empty, the root stays.
            with open(reg(r, "stsys/other"), "w") as f:
                f.write("the drive array agent's\n")
            os.kill(read_object(reg(r, "scsi/mib"))["owner"], signal.SIGTERM)
            wait_for(lambda: not os.path.exists(reg(r, "scsi")), 15, what="the end's removals")
            assert os.listdir(reg(r, "stsys")) == ["other"]
            assert os.path.isdir(r.p(REGISTRY))
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def test_busy_targets_and_check_conditions_in_the_journal():
    """vnlsc (SDI controller 1, slot 3): target 5 busy 4 times, 6 busy 5
    times, 4 CHECK CONDITION once; adst70 (controller 2, slot 5): target 3
    CHECK CONDITION once."""
    sense = "70 00 06 00 00 00 00 0F 00 00 00 00 29 01".replace(" ", "")
    with Root() as r:
        m = machine(r, [adapter(1, 3, targets=[disk(4), disk(5), disk(6)]),
                        adapter(2, 5, driver="adst70", board_id="0x00809005", targets=[disk(3)])])
        try:
            for line in (("busy", 1, 5, 0, 4), ("busy", 1, 6, 0, 5), ("check", 1, 4, 0, 1, sense),
                         ("check", 2, 3, 0, 1, sense)):
                m.ctl("scsi", *line)
            s = Scsi(r, ["-p", "1"])
            # Pass 3 discovers the targets.
            wait_for(lambda: os.path.exists(reg(r, "scsi/id.3.0.5")) and os.path.exists(reg(r, "scsi/id.5.0.3")),
                     30, what="the targets of pass 3")
            busy5, busy6 = passthrus(m, "0x00C40034"), passthrus(m, "0x00C40038")
            # The discovery's INQUIRY calls come first; the hard drive step's commands follow them.
            inquiries = list(itertools.takewhile(lambda l: " cdb 12 00 00 00 60 00 " in l, busy5))
            assert [l.endswith("-> busy") for l in inquiries] == [True] * 4 + [False], busy5
            assert len(busy6) == 5 and all(l.endswith("-> busy") for l in busy6), busy6
            assert not os.path.exists(reg(r, "scsi/id.3.0.6"))
            # CHECK CONDITION, then REQUEST SENSE of 23 bytes: vnlsc skips the target, adst70 publishes it.
            for dev in ("0x00C40030", "0x00C4004C"):
                lines = passthrus(m, dev)
                assert lines[0].endswith("-> 0xD000000E status 2"), lines
                assert " cdb 03 00 00 00 17 00 len 23 mode 1 time 30000 " in lines[1], lines
            assert not os.path.exists(reg(r, "scsi/id.3.0.4"))
            assert "SDI_IOC_PASSTHRU failure (VNL1016)" in s.stderr_text(), s.stderr_text()
            # The adst70 controller takes the context after the vnlsc one; its
            # information request carries its SDI controller number.
            assert "c2 op 9 index 2" in m.journal("hbaioctl")
            assert s.stop() == 0
            assert not os.path.exists(reg(r, "scsi"))
        finally:
            stop_machine(m)


def test_two_channel_controllers_and_adst70_only():
    with Root() as r:
        two = [adapter(0, 2), adapter(1, 2)]
        spinup = {"SPINUPTIME": {"hex": "0052 05 00 1E00 000000"}}
        pkglist = r.p("/opt/varnel/pkginfo.list")
        with open(pkglist) as f:
            original = f.read()
        without_vnlsc = "".join(l for l in original.splitlines(True) if not l.startswith("vnlsc "))
        # The driver's module: from vnlsc, else from the base package, else none.
        for (variables, want, warned), (packages, module) in zip(
                (({"QXHSPT": {"hex": "000200"}}, ["ha.2.0", "ha.2.1"], False), ({}, ["ha.2.0"], True)),
                ((without_vnlsc + "base      8.0.1  system       Base System\n", "8.0.1"), (without_vnlsc, None))):
            with open(pkglist, "w") as f:
                f.write(packages)
            m = machine(r, two, dict(variables, **spinup))
            try:
                # The firmware answers the bytes it has, by the whole name.
                for name, size in (("SPINUPTIME", 9), ("QXHSPT", 3 if variables else None)):
                    got = m.chan("rom-read", name, 270)
                    if size is None:
                        assert got["result"] != "0", got
                    else:
                        assert got["result"] == "0" and got["size"] == str(size), (name, got)
                s = Scsi(r, ["-p", "1"])
                wait_for(lambda: os.path.exists(reg(r, "scsi/mib")), 20, what="pass 1")
                time.sleep(1.2)
                has = sorted(n for n in os.listdir(reg(r, "scsi")) if n.startswith("ha."))
                assert has == want, (variables, has)
                if module:
                    assert text(read_object(reg(r, "scsi/mod.2")), "vnlScsiOsCommonModuleVersion") == module
                else:
                    assert not os.path.exists(reg(r, "scsi/mod.2"))
                warning = "WARNING! The SCSI controller in slot 2 need to upgrade its ROM firmware\n"
                assert (warning in s.stderr_text()) == warned, s.stderr_text()
                if warned:
                    # Every rediscovery would warn again; one pass gives one line.
                    assert s.stderr_text().count(warning) == 1, s.stderr_text()
                assert s.stop() == 0
            finally:
                stop_machine(m)

        with open(pkglist, "w") as f:
            f.write(original)

        # adst70 adapters only: their contexts start at index 0.
        m = machine(r, [adapter(3, 6, driver="adst70", fault=32, state=0)])
        try:
            s = Scsi(r, ["-p", "1"])
            wait_for(lambda: any("ht=cha slot=6 ha=0\n\tPrior status UNKNOWN\n\tNew status FAILED\n" in x["stdin"]
                                 for x in mails(r)), 20, what="the adst70 controller's trap mail")
            assert "c3 op 9 index 3" in m.journal("hbaioctl")
            assert s.stop() == 0
        finally:
            stop_machine(m)


BOX_SERIAL = "SB0123456789ABCDEFGHIJK"


def test_storage_box_and_hard_drives_through_the_manager():
    """vnlsc in slot 3 (SDI controller 1), narrow bus: an external box
    (code "30AE00 ") whose controller sits at id 8, a disk at 0 in a hot-plug
    bay with every page, a disk at 1 removed from its bay."""
    box = {"model": "MERVANTA 30AE00 ", "firmware": "1.20", "board_revision": 5,
           "bays": [{"id": 0, "flags": "0x0300"}, {"id": 1, "flags": "0x1200"}]}
    receive = "0000" + BOX_SERIAL.encode().hex()
    disks = [disk(0, serial="ABCDEFGHIJKLMNOPQRST", capacity={"blocks": 4194304, "block_size": 512},
                  pages={"mode 1C": "00" * 12, "mode 04": "00" * 24 + "2729", "log 2F": "2F00000600000302" + "0000"}),
             disk(1, pages={"mode 04": "00" * 24 + "1C84"}),
             {"id": 8, "type": 3, "vendor": "VARNEL", "product": "MERVANTA 30AE00", "revision": "1.20",
              "pages": {"receive": receive}}]
    with Root() as r:
        with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
            f.write('mail "/bin/mail root";\nagent vokscsid -p 1;\n')
        os.chmod(r.p("/opt/varnel/storage/mailcfg"), 0o644)
        with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        m = machine(r, [adapter(1, 3, box=box, targets=disks,
                                base_io="0x51234")],
                    variables={"SPINUPTIME": {"hex": "3412 00 00 0C00 000000"}})
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")],
                      extra="override %s integer 42\n" % HOST_STATUS)
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent", **FAST)
        mgr = PackageManager(r, "storage", env)
        try:
            for name, size in (("stsys/ss.3.0", 2663), ("scsi/hd.3.0.0", 3731), ("scsi/hd.3.0.1", 3731)):
                wait_for(lambda: os.path.exists(reg(r, name)), 30, what=name)
                assert os.path.getsize(reg(r, name)) == size, name
            ss = read_object(reg(r, "stsys/ss.3.0"))
            assert [num(ss, k) for k in ("vnlSsBoxCntlrIndex", "vnlSsBoxBackPlaneVersion", "vnlSsBoxTotalBays",
                                         "vnlSsBoxPlacement", "vnlSsBoxDuplexOption", "vnlSsBoxBoardRevision")] == \
                [3, 4, 10, 3, 2, 5]
            assert text(ss, "vnlSsBoxSerialNumber") == BOX_SERIAL
            serial_reads = [l for l in m.journal("passthru") if " cdb 08 00 00 93 20 00 len 16384 " in l]
            assert len(serial_reads) == 1 and " dev 0x00C40420 " in serial_reads[0], serial_reads   # id 8

            def hd(tid):
                return read_object(reg(r, "scsi/hd.3.0.%d" % tid))

            wait_for(lambda: num(hd(1), "vnlScsiPhyDrvStatus") == 6, 20, what="the removed drive's status")
            h0, h1 = hd(0), hd(1)
            assert [num(h0, k) for k in ("vnlScsiPhyDrvSize", "vnlScsiPhyDrvSpinupTime",
                                         "vnlScsiPhyDrvPreFailMonitoring", "vnlScsiPhyDrvRotationalSpeed",
                                         "vnlScsiPhyDrvStatus", "vnlScsiPhyDrvLocation", "vnlScsiPhyDrvPlacement",
                                         "vnlScsiPhyDrvParent")] == [2047, 12, 3, 3, 2, 2, 3, 1]
            assert text(h0, "vnlScsiPhyDrvSerialNum") == "ABCDEFGHIJKLM"
            assert [num(h1, k) for k in ("vnlScsiPhyDrvStatus", "vnlScsiPhyDrvCondition", "vnlScsiPhyDrvLocation",
                                         "vnlScsiPhyDrvRotationalSpeed", "vnlScsiPhyDrvSize")] == \
                [6, 4, 2, 1, 0xFFFFFFFF]
            # Its serial number text from the next identity refresh after the status.
            wait_for(lambda: text(hd(1), "vnlScsiPhyDrvSerialNum") == "SERIAL N/A", 10, what="SERIAL N/A")

            # Past the first passes: a controller statistics request per pass.
            wait_for(lambda: sum(" op 7 " in l for l in m.journal("hbaioctl")) >= 7, 20, what="pass 7")
            m.ctl("scsi", "box", 1, "fan", 3)
            log = sink.wait(r"Enterprise Specific Trap \(8029\)", timeout=20)
            wait_for(lambda: num(read_object(reg(r, "stsys/ss.3.0")), "vnlSsBoxCondition") == 4, 10,
                     what="the box condition")
            m.ctl("scsi", "box", 1, "side_panel", 3)
            sink.wait(r"Enterprise Specific Trap \(8013\)", timeout=20)
            wait_for(lambda: num(read_object(reg(r, "stsys/ss.3.0")), "vnlSsBoxCondition") == 3, 10,
                     what="the box condition with the panel removed")
            m.ctl("scsi", "box", 1, "side_panel", 2)
            sink.wait(r"Enterprise Specific Trap \(8012\)", timeout=20)
            m.ctl("scsi", "box", 1, "temperature", 3)
            sink.wait(r"Enterprise Specific Trap \(8030\)", timeout=20)
            m.ctl("scsi", "box", 1, "power", 3)
            sink.wait(r"Enterprise Specific Trap \(8031\)", timeout=20)

            # The pre-failure code: 5017 and condition 3.
            # The informational exceptions page as sg_logs reads it: ASC 0x5D.
            prefail = "2F000006000003025D00"
            _, decoded = sg_logs_values(r, prefail)
            assert "IE asc = 0x5d, ascq = 0x0" in decoded, decoded
            m.ctl("scsi", "page", 1, 0, 0, "log", "2F", prefail)
            sink.wait(r"Enterprise Specific Trap \(5017\)", timeout=20)
            wait_for(lambda: num(hd(0), "vnlScsiPhyDrvStatus") == 8, 10, what="the pre-failure status")
            assert num(hd(0), "vnlScsiPhyDrvCondition") == 3
            traps = sink.text()
            # The varbinds: the fan list ends in the fan status and the box-on-connector item;
            # 5017 leads with the drive status.
            assert ".%s.8.2.1.1.1.3.3.0 = Counter32: 3\t.%s.8.2.1.1.1.18.3.0 = Counter32: 1" % (E, E) in traps, traps
            assert ".%s.2.4.1.1.9.3.0.0 = Counter32: 8\t.%s.2.4.1.1.1.3.0.0 = Counter32: 3" % (SCSI, SCSI) in traps
            for n in (8029, 8013, 8012, 8030, 8031, 5017):
                assert len(re.findall(r"Enterprise Specific Trap \(%d\)" % n, traps)) == 1, (n, traps)

            walk = snmpd.tool("snmpwalk", E + ".8.2").stdout
            assert '.%s.8.2.1.1.1.16.3.0 = STRING: "%s"' % (E, BOX_SERIAL) in walk.split("\n"), walk
            walk = snmpd.tool("snmpwalk", SCSI + ".2.4").stdout
            assert ".%s.2.4.1.1.7.3.0.0 = INTEGER: 2047" % SCSI in walk.split("\n"), walk
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def inquiry_hex(tid, kind, vendor, product, revision="0100", b41=0, b43=0):
    b = bytearray(96)
    b[0], b[2], b[3], b[4], b[7] = kind, 2, 2, 91, 0x12
    b[8:16] = vendor.ljust(8).encode()
    b[16:32] = product.ljust(16).encode()
    b[32:36] = revision.ljust(4).encode()
    b[41], b[43] = b41, b43
    return b.hex()


def ident_page(vendor, product, fw):
    return (bytes([1, 0xCC, 0, 32, 0, 0, 0, 0]) + vendor.ljust(8).encode() + product.ljust(16).encode()
            + fw.ljust(4).encode()).hex()


def log_page(code, params):
    body = b"".join(struct.pack(">HBB", p, 0, 4) + struct.pack(">I", v) for p, v in params)
    return (struct.pack(">BBH", code, 0, len(body)) + body).hex()


def element_status(identifiers):
    d = 36
    head = struct.pack(">HHB", 0, len(identifiers), 0) + (8 + d * len(identifiers)).to_bytes(3, "big")
    page = struct.pack(">BBHB", 4, 0, d, 0) + (d * len(identifiers)).to_bytes(3, "big")
    descs = b"".join(bytes(12) + bytes([2, 1, 0, 20]) + i.ljust(20).encode() for i in identifiers)
    return (head + page + descs).hex()


def sg_logs_values(root, hex_page):
    """The counters of a log page as sg_logs decodes it."""
    path = root.p("/tmp/page.%d.hex" % time.monotonic_ns())
    with open(path, "w") as f:
        f.write(" ".join(hex_page[i:i + 2] for i in range(0, len(hex_page), 2)) + "\n")
    out = subprocess.run(["sg_logs", "--in=" + path], capture_output=True, text=True, check=True).stdout
    return {k.strip(): int(v) for k, v in re.findall(r"^\s+(Total [a-z ]+?) = (\d+)$", out, re.M)}, out


TAPE_SERIAL = "TAPE-0-SERIAL"


def test_cd_library_and_tapes_through_the_manager():
    """vnlsc in slot 3 (SDI controller 1): a magazine tape drive at 0 (its
    changer at LUN 1), a type 3 tape library at 2 whose element status names
    the drive, a CD library at 3 with CD-ROM drives at LUNs 1 and 2 and a
    disk at LUN 3."""
    page2 = log_page(2, [(2, 5), (3, 7), (5, 1000), (6, 1)])
    page3 = log_page(3, [(2, 11), (3, 2), (5, 500), (6, 1)])
    targets = [
        {"id": 0, "inquiry": inquiry_hex(0, 1, "ORTELLA", "ORX-12 DAT DRIVE", b43=6), "serial": TAPE_SERIAL,
         "pages": {"vpd CC": ident_page("ORTELLA", "ORX-12 DAT DRIVE", "A1B2"), "log 02": page2, "log 03": page3,
                   "log 3E": "3E00000600010002" + "0000", "log 3C": "3C000005001100010" + "0",
                   "mode 1F": "13" + "00" * 19}},
        {"id": 0, "lun": 1, "inquiry": inquiry_hex(0, 8, "ORTELLA", "ORX MAGAZINE"),
         "pages": {"mode 1D": "17" + "00" * 12 + "08" + "00" * 10}},
        {"id": 2, "inquiry": inquiry_hex(2, 8, "VARNEL", "TL-16 LIBRARY"), "serial": "LIB-0002",
         "pages": {"vpd CC": ident_page("VARNEL", "TL-16 LIBRARY", "2.10"), "log 3E": "3E00000600010002" + "0001",
                   "log 37": "37000014" + "0000012C" + "00" * 12 + "00000030", "log 30": "3000000400000009",
                   "elements": element_status(["NOT YET", "NOT A DRIVE"])}},
        {"id": 3, "type": 3, "vendor": "VARNEL", "product": "CD Storage 100", "revision": "3.07",
         "serial": "CDL-0042", "pages": {"log 3E": "3E00000600010002" + "0002"}},
        {"id": 3, "lun": 1, "type": 5, "vendor": "TEAC", "product": "CD-532E", "revision": "1.0A"},
        {"id": 3, "lun": 2, "type": 5, "vendor": "TEAC", "product": "CD-540E", "revision": "1.0B"},
        {"id": 3, "lun": 3, "type": 0, "vendor": "VARNEL", "product": "NOT A CD", "revision": "0001"},
    ]
    with Root() as r:
        with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
            f.write('mail "/bin/mail root";\nagent vokscsid -p 1;\n')
        os.chmod(r.p("/opt/varnel/storage/mailcfg"), 0o644)
        with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        m = machine(r, [adapter(1, 3, targets=targets)])
        m.ctl("scsi", "element", 1, 2, 0, 0, TAPE_SERIAL)   # before the agent starts
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")],
                      extra="override %s integer 42\n" % HOST_STATUS)
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent", **FAST)
        mgr = PackageManager(r, "storage", env)

        def obj(name):
            return read_object(reg(r, name))

        def trap_count(n):
            return len(re.findall(r"Enterprise Specific Trap \(%d\)" % n, sink.text()))

        def mail_with(text):
            return any(x["stdin"].endswith("\n\n" + text + "\n") for x in mails(r))

        try:
            for name, size in (("scsi/cdlib.3.0.3.0", 1370), ("scsi/cd.3.0.3.1", 865), ("scsi/cd.3.0.3.2", 865),
                               ("scsi/tapephy.3.0.0.0", 1868), ("scsi/tapecounter.3.0.0.0", 1008),
                               ("scsi/tapelib.3.0.2.0", 1928)):
                wait_for(lambda: os.path.exists(reg(r, name)), 30, what=name)
                assert os.path.getsize(reg(r, name)) == size, name
            assert not os.path.exists(reg(r, "scsi/cd.3.0.3.3"))   # not a CD-ROM

            # The CD library's value bits 2: condition 4, status 2 and one 5015.
            sink.wait(r"Enterprise Specific Trap \(5015\)", timeout=20)
            wait_for(lambda: mail_with("CD Library Status Change, Status is now 4\n"), 10, what="the 5015 mail")
            lib = obj("scsi/cdlib.3.0.3.0")
            assert [num(lib, k) for k in ("vnlCdLibraryCondition", "vnlCdLibraryStatus")] == [4, 2]
            assert text(lib, "vnlCdLibrarySerialNumber") == "CDL-0042"

            # The drive: type 3, its magazine, name; counters of pages 2 and 3 as sg_logs reads them.
            wait_for(lambda: text(obj("scsi/tapephy.3.0.0.0"), "vnlTapePhyDrvName") == "ORTELLA ORX-12 DAT DRIVE",
                     10, what="the drive's name")
            phy = obj("scsi/tapephy.3.0.0.0")
            assert [num(phy, k) for k in ("vnlTapePhyDrvType", "vnlTapePhyDrvMagSize", "vnlTapePhyDrvFwSubtype",
                                          "vnlTapePhyDrvStatus", "vnlTapePhyDrvCondition", "vnlTapePhyDrvCleanReq",
                                          "vnlTapePhyDrvCleanTapeRepl")] == [3, 8, 6, 2, 2, 3, 3]
            assert text(phy, "vnlTapePhyDrvSerialNumber") == TAPE_SERIAL
            w, w_text = sg_logs_values(r, page2)
            rd, rd_text = sg_logs_values(r, page3)
            assert "Write error counter page" in w_text and "Read error counter page" in rd_text, (w_text, rd_text)
            uncorrected = w["Total uncorrected errors"] + rd["Total uncorrected errors"]
            want = {"vnlTapeCountersReWrites": w["Total rewrites or rereads"],
                    "vnlTapeCountersReReads": rd["Total rewrites or rereads"],
                    "vnlTapeCountersTotalErrors": w["Total errors corrected"] + rd["Total errors corrected"]
                    + uncorrected,
                    "vnlTapeCountersTotalUncorrectable": uncorrected,
                    "vnlTapeCountersTotalBytes": w["Total bytes processed"] + rd["Total bytes processed"]}
            cnt = obj("scsi/tapecounter.3.0.0.0")
            assert {k: num(cnt, k) for k in want} == want, want

            # The library: its element list names the drive; type 3 state from its page.
            tl = obj("scsi/tapelib.3.0.2.0")
            assert tl["items"]["vnlTapeLibraryDriveList"][1][:5] == bytes([3, 0, 0, 0, 255])
            assert [num(tl, k) for k in ("vnlTapeLibraryCondition", "vnlTapeLibraryState", "vnlTapeLibraryDoorStatus",
                                         "vnlTapeLibraryStatMoves", "vnlTapeLibraryStatHours",
                                         "vnlTapeLibraryStatus")] == [2, 2, 2, 300, 48, 9]

            # Injections after pass 6.
            wait_for(lambda: sum(" op 7 " in l for l in m.journal("hbaioctl")) >= 7, 20, what="pass 7")
            assert not [n for n in (5019, 5008, 5009, 5013, 5014, 5018) if trap_count(n)], sink.text()
            m.ctl("scsi", "tape", 1, 2, 0, "door", 1)
            sink.wait(r"Enterprise Specific Trap \(5013\)", timeout=20)
            wait_for(lambda: mail_with("Tape Library Door Opened.\n"), 10, what="the 5013 mail")
            m.ctl("scsi", "tape", 1, 2, 0, "door", 0)
            sink.wait(r"Enterprise Specific Trap \(5014\)", timeout=20)
            wait_for(lambda: mail_with("Tape Library Door Closed.\n"), 10, what="the 5014 mail")

            m.ctl("scsi", "gone", 1, 2)
            sink.wait(r"Enterprise Specific Trap \(5018\)", timeout=20)
            wait_for(lambda: num(obj("scsi/tapelib.3.0.2.0"), "vnlTapeLibraryState") == 5, 10, what="offline")
            tl = obj("scsi/tapelib.3.0.2.0")
            assert num(tl, "vnlTapeLibraryCondition") == 4
            wait_for(lambda: num(obj("scsi/ha.3.0"), "vnlScsiCntlrCondition") == 4, 10, what="the roll-up")
            m.ctl("scsi", "back", 1, 2)
            wait_for(lambda: trap_count(5018) == 2, 20, what="the second 5018")
            wait_for(lambda: mail_with("Tape Library Status Change. Status is now 2\n"), 10, what="the 5018 mail")
            tl = obj("scsi/tapelib.3.0.2.0")
            assert [num(tl, k) for k in ("vnlTapeLibraryCondition", "vnlTapeLibraryState")] == [2, 2]

            # Cleaning: the magazine drive's MODE SENSE 0x1F and log page 0x3C.
            m.ctl("scsi", "page", 1, 0, 0, "mode", "1F", "13" + "00" * 6 + "01" + "00" * 12)
            sink.wait(r"Enterprise Specific Trap \(5009\)", timeout=20)
            wait_for(lambda: mail_with("Tape Drive Cleaning Tape Needs Replacing. Status is now  2\n"), 10,
                     what="the 5009 mail")
            m.ctl("scsi", "page", 1, 0, 0, "log", "3C", "3C00000500110001" + "01")
            sink.wait(r"Enterprise Specific Trap \(5008\)", timeout=20)
            wait_for(lambda: mail_with("Tape Drive Cleaning Required. Status is now 2\n"), 10, what="the 5008 mail")
            assert num(obj("scsi/tapephy.3.0.0.0"), "vnlTapePhyDrvCondition") == 3

            # The drive stops answering: one 5019, status 4.
            m.ctl("scsi", "gone", 1, 0)
            sink.wait(r"Enterprise Specific Trap \(5019\)", timeout=20)
            wait_for(lambda: num(obj("scsi/tapephy.3.0.0.0"), "vnlTapePhyDrvStatus") == 4, 10, what="status 4")
            wait_for(lambda: mail_with("Tape Drive Status Change. Status is now 4\n"), 10, what="the 5019 mail")
            time.sleep(1.5)
            assert trap_count(5019) == 1, sink.text()
            traps = sink.text()
            for n in (5013, 5014, 5009, 5008, 5015):
                assert trap_count(n) == 1, (n, traps)
            # The agent's varbinds of each trap (after the two of the host).
            lines = traps.split("\n")
            binds = {}
            for i, line in enumerate(lines[:-1]):
                found = re.search(r"Enterprise Specific Trap \((\d+)\)", line)
                if found:
                    binds.setdefault(int(found.group(1)), []).append(
                        [b for b in lines[i + 1].split("\t") if b.startswith(".%s." % SCSI)])
            t5019, = binds[5019]
            assert len(t5019) == 8 and t5019[0] == ".%s.2.7.1.1.1.3.0.0.0 = Counter32: 3" % SCSI, t5019
            assert t5019[4:] == ['.%s.2.7.1.1.12.3.0.0.0 = STRING: "ORTELLA ORX-12 DAT DRIVE"' % SCSI,
                                 '.%s.2.7.1.1.14.3.0.0.0 = STRING: "A1B2"' % SCSI,
                                 '.%s.2.7.1.1.8.3.0.0.0 = STRING: "%s"' % (SCSI, TAPE_SERIAL),
                                 ".%s.2.7.1.1.15.3.0.0.0 = Counter32: 4" % SCSI], t5019
            assert [len(b) for b in binds[5018]] == [8, 8], binds[5018]
            assert [b[-1] for b in binds[5018]] == [".%s.2.9.1.1.13.3.0.2.0 = Counter32: %d" % (SCSI, v)
                                                    for v in (5, 2)], binds[5018]
            assert binds[5008] == [[".%s.2.7.1.1.6.3.0.0.0 = Counter32: 3" % SCSI]], binds[5008]
            assert binds[5013] == binds[5014] == [['.%s.2.9.1.1.11.3.0.2.0 = STRING: "LIB-0002"' % SCSI]]
            assert len(binds[5015][0]) == 4, binds[5015]

            # Everything through snmpd.
            walk = snmpd.tool("snmpwalk", SCSI + ".2").stdout.split("\n")
            for line in ('.%s.2.5.1.1.9.3.0.3.0 = STRING: "CDL-0042"' % SCSI,
                         '.%s.2.6.1.1.5.3.0.3.2 = STRING: "CD-540E"' % SCSI,
                         '.%s.2.7.1.1.8.3.0.0.0 = STRING: "%s"' % (SCSI, TAPE_SERIAL),
                         ".%s.2.7.1.1.5.3.0.0.0 = INTEGER: 3" % SCSI,
                         ".%s.2.8.1.1.9.3.0.0.0 = Counter32: 1500" % SCSI,
                         '.%s.2.9.1.1.11.3.0.2.0 = STRING: "LIB-0002"' % SCSI,
                         ".%s.2.9.1.1.13.3.0.2.0 = INTEGER: 2" % SCSI):
                assert line in walk, (line, "\n".join(walk))
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the configuration files must belong to root")
    main([test_start_refusals, test_no_supported_adapter_leaves_the_marker,
          test_objects_trap_sets_and_end_through_the_manager, test_busy_targets_and_check_conditions_in_the_journal,
          test_two_channel_controllers_and_adst70_only, test_storage_box_and_hard_drives_through_the_manager,
          test_cd_library_and_tapes_through_the_manager])
