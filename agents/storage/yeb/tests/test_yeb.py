"""vokyebd under a private root on the simulated machine (simkernel
--early-init with array driver nodes in its storage section): its start
refusals, the end without any array driver, the objects of the first
collection with the identify commands in the journal, and the end."""
import json
import os
import re
import signal
import struct
import subprocess
import time

from vnltest import (Daemon, PackageManager, Root, SimMachine, Snmpd, TrapSink, main, read_registry_object,
                    wait_for)

E = "1.3.6.1.4.1.48391"
DA = E + ".3"
SMUX_DIR = "/opt/varnel/storage/etc/smux"

REGISTRY = "/var/spool/varnel/storage/registry"
FAST = {"VNL_TEST_SDI_SLEEP_MS": "0"}
USAGE = ("USAGE vokyebd: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")
ARRAYS = [{"node": 3, "kind": "ciss", "controllers": [{"index": 0, "slot": 9, "board_id": "0x59CC4070"}]},
          {"node": 1, "kind": "ciss", "controllers": [{"index": 0, "slot": 3, "board_id": "0x59CC409D"},
                                                     {"index": 2, "slot": 5, "board_id": "0x59CC4091"}]}]


class Yeb(Daemon):
    name = "vokyebd"

    def __init__(self, root, args, env=None):
        # Started in the manager's working directory, where ./create_yeb is.
        self.proc = root.spawn([root.p("/opt/varnel/storage/bin/vokyebd")] + list(args), cwd=root.p(SMUX_DIR),
                               env=dict(root.env, **(env if env is not None else FAST)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.read_errors()


def machine(root, arrays):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["storage"] = {"arrays": arrays}
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(profile, f)
    return SimMachine(root, 1, daemon=False, profile=path, early_init=True)


def stop_machine(m):
    if m.kernel.poll() is None:
        m.kernel.send_signal(signal.SIGTERM)
        m.kernel.wait(15)


def values(path, count):
    o = read_registry_object(path)
    assert o["count"] == count
    return o["bytes"], o["data"]


def test_start_refusals():
    with Root() as r:
        pkglist = r.p("/opt/varnel/pkginfo.list")
        with open(pkglist) as f:
            original = f.read()
        cases = [
            ([], None, "vokyebd: insufficient arguments\n"),
            (["-p", "-5"], None, "vokyebd: Bad poll time argument\n"),
            (["-s", "ok"], None, "vokyebd: Bad set argument: ok\n"),
            (["-t", "yes"], None, "vokyebd: Bad trap argument: yes\n"),
            (["-x"], None, "vokyebd: Unknown command line option: x\n" + USAGE),
            (["-h"], None, USAGE),
            (["-s", "NOT_OK", "-t", "NOT_OK", "-h"], None, USAGE),
            (["-p", "1"], "7.70", 'Incompatible package found: "yeb" version 7.70. Expecting version 7.74.\n'),
        ]
        for args, version, want in cases:
            with open(pkglist, "w") as f:
                f.write(original + ("yeb       %s  system       Varnel YEB Driver\n" % version if version else ""))
            y = Yeb(r, args)
            assert y.wait_exit() == 0, args
            assert y.stderr_text() == want, (args, y.stderr_text())
            assert not os.path.exists(r.p(REGISTRY + "/yeb")), args
        with open(pkglist, "w") as f:
            f.write(original)


def test_no_array_driver_ends_the_agent():
    with Root() as r:
        m = machine(r, [])
        try:
            y = Yeb(r, ["-p", "1"])
            assert y.wait_exit() == 0, y.stderr_text()
            assert "Terminating: Can't open any yeb device(s) in this system.\n" in y.stderr_text(), y.stderr_text()
            assert y.stderr_text().count("Terminating") == 1
            assert not os.path.exists(r.p(REGISTRY + "/yeb"))
        finally:
            stop_machine(m)


def test_first_collection_objects_and_end():
    with Root() as r:
        m = machine(r, ARRAYS)
        try:
            y = Yeb(r, ["-p", "0"])
            misc = r.p(REGISTRY + "/yeb/misc")
            common0 = r.p(REGISTRY + "/yeb/common.0")
            wait_for(lambda: os.path.exists(common0), 20)
            data, body = values(misc, 8)
            assert len(data) == 924, len(data)
            assert struct.unpack("<8l", body) == (1, 35, 2, 1, 3, 1, 27, 2)
            data, body = values(common0, 5)
            assert len(data) == 1184, len(data)
            assert struct.unpack_from("<l", body)[0] == 0
            assert body[4:20] == b"Varnel YEB Agent"
            assert body[260:264] == b"7.80"
            assert body[266:273] == bytes(7)
            assert not os.path.exists(r.p(REGISTRY + "/yeb/common.1"))
            # Only the lower CISS node is used; the first pass identifies each controller.
            lines = [l for l in m.journal("array") if " code 17 " in l]
            assert lines[:2] == ["hba1 ciss 0 code 17 unit 0 param 0 dir 0 len 512 drive 0",
                                 "hba1 ciss 2 code 17 unit 0 param 0 dir 0 len 512 drive 0"], lines
            assert not [l for l in m.journal("array") if l.startswith("hba3")]
            # Signals are handled once the main loop runs.
            wait_for(lambda: "smux connect" in y.stderr_text(), 20)
            y.proc.send_signal(signal.SIGTERM)
            rc = y.wait_exit()
            assert rc == 0, (rc, y.stderr_text())
            assert not os.path.exists(r.p(REGISTRY + "/yeb"))
            assert not os.path.exists(r.p(REGISTRY + "/stsys"))
        finally:
            stop_machine(m)


# A CISS controller on board 0x59CC409D in slot 3 (slot key 67): small maps,
# drives 0-3 and 8 present, logical drive 0 on 0 and 1 with spare 2, logical
# drive 1 on 3; a SAS controller in slot 6 with two boxes; an unsupported
# board on the yeb node.
PASS_ARRAYS = [
    {"node": 3, "kind": "ciss", "controllers": [{"index": 0, "slot": 9, "board_id": "0x59CC4070"}]},
    {"node": 1, "kind": "ciss", "controllers": [
        {"index": 0, "slot": 3, "board_id": "0x59CC409D", "present": [0, 1, 2, 3, 8], "serial": "P56350D9IP",
         "logical_drives": [{"drives": [0, 1], "spares": [2], "blocks": 1000}, {"drives": [3], "blocks": 500}]}]},
    {"node": 2, "kind": "yeb", "controllers": [{"index": 1, "slot": 4, "board_id": "0x12345678"}]},
    {"node": 4, "kind": "zorvsas", "controllers": [{"index": 3, "slot": 6, "board_id": "0x59CC4091", "boxes": 0,
                                                    "present": [0, 17]}]},
]


def codes_by_pass(lines, prefix):
    """The command codes sent to one controller, one list per pass (a pass
    starts with IDENTIFY_CONTROLLER)."""
    passes = []
    for l in lines:
        if not l.startswith(prefix + " "):
            continue
        code = int(l.split(" code ")[1].split()[0])
        if code == 0x11:
            passes.append([])
        if passes:
            passes[-1].append(code)
    return passes


def test_passes_walk_and_sets_through_the_manager():
    with Root() as r:
        with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
            f.write('mail "/bin/mail root";\nagent vokyebd -p 1;\n')
        with open(r.p("/opt/varnel/pkginfo.list"), "a") as f:
            f.write("yeb       7.74  system       Varnel YEB Driver\n"
                    "mpio      7.74  system       Varnel Multipath I/O Driver\n")
        with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        m = machine(r, PASS_ARRAYS)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        try:
            common1 = r.p(REGISTRY + "/yeb/common.1")
            wait_for(lambda: os.path.exists(common1), 20, what="common.1")
            data, body = values(common1, 5)
            assert body[4:21] == b"Varnel YEB Driver" and body[260:264] == b"7.74", body[:270]
            # The node maker ran in the manager's working directory.
            with open(r.p(SMUX_DIR + "/create_yeb.ran")) as f:
                assert f.read().strip() == r.p(SMUX_DIR)

            # Pass 1 identifies; pass 2 collects and restarts performance monitoring; pass 3 only reads it.
            ciss = lambda: codes_by_pass(m.journal("array"), "hba1 ciss 0")
            wait_for(lambda: len(ciss()) >= 4, 20, what="four passes")
            p1, p2, p3 = ciss()[:3]
            assert p1 == [0x11, 0x64], p1
            per_drive = [0x15, 0xA0, 0xA0, 0xA2, 0xA4]
            ld = [0x12, 0x50, 0x10]
            identification = [0x11, 0x64] + ld + ld + [0x12] * 30 + per_drive * 5 + [0xC1, 0x65, 0x65, 0xA3]
            # The writers: the physical drives' tray blink state; per logical drive its
            # status, the tray blink state and its identify; the spares' logical drive
            # status; the error log of each present drive; then the controller
            # object's tray blink state.
            writers = [0x17] + [0x12, 0x17, 0x10] * 2 + [0x12] * 2 + [0xA6] * 5 + [0x17]
            want = identification + [0x66, 0xA9, 0xA7, 0xA8] + writers
            assert p2 == want, p2
            assert p3 == identification + [0xA8] + writers, p3
            lines = m.journal("array")
            assert "hba1 ciss 0 code 167 unit 0 param 1 dir 1 len 2136 drive 0" in lines
            assert "hba1 ciss 0 code 168 unit 0 param 256 dir 0 len 2136 drive 0" in lines
            assert "hba1 ciss 0 code 21 unit 0 param %d dir 0 len 1536 drive 0" % (8 << 24) in lines
            assert not [l for l in lines if l.startswith("hba3")]
            # The SAS controller: its drives by the drive field, boxes 0 to byte 160 + 1.
            sas = [l for l in lines if l.startswith("hba4 zorvsas 3 ")]
            assert "hba4 zorvsas 3 code 160 unit 0 param %d dir 0 len 256 drive 17" % (17 + 0x20000) in sas, sas
            assert "hba4 zorvsas 3 code 101 unit 0 param %d dir 0 len 512 drive 0" % (1 << 24) in sas, sas
            # The unsupported board every pass.
            text = mgr.text()
            assert text.count("Controller not supported on slot 4\n") >= 3, text

            # A failing performance read is logged once, a failing threshold read stops it.
            m.ctl("array", "fail", 1, 0, "0xA8", "on")
            m.ctl("array", "fail", 1, 0, "0xA3", "on")
            wait_for(lambda: "Run VARNEL Diagnostic Utility" in mgr.text(), 10, what="the threshold failure")
            mark = len(m.journal("array"))
            wait_for(lambda: len(codes_by_pass(m.journal("array")[mark:], "hba1 ciss 0")) >= 3, 20,
                     what="three passes after the failures")
            later = codes_by_pass(m.journal("array")[mark:], "hba1 ciss 0")
            assert all(0xA3 not in p and 0xA8 in p for p in later[:2]), later
            text = mgr.text()
            assert text.count("\nCan't read controller performance, device: /dev/hba/hba1, slot: 3\n") == 1, text
            assert text.count("\nCan't return threshold violation status, device: /dev/hba/hba1, slot: 3\n"
                              "Run VARNEL Diagnostic Utility to stamp the drives.\n") == 1, text
            # The controller parameters failing: the message names the slot key.
            m.ctl("array", "fail", 1, 0, "0x64", "on")
            wait_for(lambda: "\nCan't sense controller param details for device: /dev/hba/hba1, lc = 0 slot: 67\n"
                     in mgr.text(), 10, what="the parameter failure")
            wait_for(lambda: "\nController initialization failed, device: /dev/hba/hba1, slot: 3\n" in mgr.text(),
                     10, what="the initialization failure")
            m.ctl("array", "fail", 1, 0, "0x64", "off")
            # A controller that refuses everything, its information too.
            m.ctl("array", "down", 4, 3, "on")
            wait_for(lambda: "\n Can't return sas controller information, device: /dev/hba/hba4, lc = 3  slot: 0\n"
                     in mgr.text(), 10, what="the information failure")
            m.ctl("array", "down", 4, 3, "off")
            assert m.ctl("array", "blink", 1, 0) == "none"
            assert m.run("array", "fail", 1, 7, "0x64", "on").returncode != 0
            assert m.run("array", "edit", 1, 0, "0x11", 5000, "00").returncode != 0

            # Everything through snmpd.
            walk = snmpd.tool("snmpwalk", DA).stdout.split("\n")
            for line in (".%s.1.1.0 = INTEGER: 1" % DA, ".%s.1.2.0 = INTEGER: 35" % DA,
                         ".%s.1.3.0 = INTEGER: 2" % DA, ".%s.2.1.1.1.0 = INTEGER: 1" % DA,
                         '.%s.2.1.1.2.1.2.0 = STRING: "Varnel YEB Agent"' % DA,
                         '.%s.2.1.1.2.1.2.1 = STRING: "Varnel YEB Driver"' % DA,
                         ".%s.2.1.1.3.0 = INTEGER: 3" % DA):
                assert line in walk, (line, walk)

            def snmpset(oid, value):
                return snmpd.tool("snmpset", oid, "i", str(value), community="private")

            poll = DA + ".2.1.1.1.0"
            for oid, value in ((poll, 0), (poll, -5), (DA + ".2.1.1.3.0", 1)):
                out = snmpset(oid, value)
                assert out.returncode != 0 and "badValue" in out.stderr + out.stdout, (oid, value, out)
            assert snmpset(poll, 60).returncode == 0
            got = snmpd.tool("snmpget", poll).stdout
            assert got == ".%s = INTEGER: 60\n" % poll, got

            # A second copy refuses.
            second = Yeb(r, ["-p", "1"])
            assert second.wait_exit() == 0
            assert second.stderr_text() == "vokyebd: Already Running\n", second.stderr_text()

            # SIGTERM: yeb/ goes, stsys/ stays while another agent's file is in it.
            with open(r.p(REGISTRY + "/stsys/ss"), "w") as f:
                f.write("the SCSI agent's\n")
            misc = r.p(REGISTRY + "/yeb/misc")
            with open(misc, "rb") as f:
                owner = struct.unpack_from("<l", f.read(), 0)[0]
            os.kill(owner, signal.SIGTERM)
            wait_for(lambda: not os.path.exists(r.p(REGISTRY + "/yeb")), 15, what="the end's removals")
            assert os.listdir(r.p(REGISTRY + "/stsys")) == ["ss"]
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def edits(*rows):
    return [{"code": c, "offset": o, "hex": h} for c, o, h in rows]


BIG = ("0x11", 41, "80")
HOSTILE = [
    {"node": 2, "kind": "yeb", "controllers": [
        {"index": 1, "slot": 4, "board_id": "0x59CC4051", "edits": edits(BIG, ("0x11", 44, "0C"), ("0x11", 53, "04"))},
        {"index": 5, "slot": 40, "board_id": "0x59CC4051"},
        {"index": 6, "slot": 90, "board_id": "0x59CC4051"}]},
    {"node": 1, "kind": "ciss", "controllers": [
        {"index": 0, "slot": 3, "board_id": "0x59CC4051", "edits": edits(BIG, ("0x11", 53, "00"))},
        {"index": 2, "slot": 5, "board_id": "0x59CC4051", "edits": edits(("0x11", 105, "01"), ("0x82", 120, "C8C9"))}]},
    {"node": 4, "kind": "zorvsas", "controllers": [{"index": 3, "slot": 6, "board_id": "0x59CC4091", "boxes": 20}]},
]


def test_hostile_answers_are_refused():
    """Answer values past the agent's tables: one line each, misc still written every pass."""
    with Root() as r:
        m = machine(r, HOSTILE)
        try:
            y = Yeb(r, ["-p", "abc"])
            misc = r.p(REGISTRY + "/yeb/misc")
            wait_for(lambda: os.path.exists(misc), 20, what="misc")
            # -p abc polls every second (the file may be caught while it is rewritten).
            def poll():
                try:
                    return struct.unpack("<8l", values(misc, 8)[1])[3]
                except (AssertionError, struct.error, OSError):
                    return None
            assert wait_for(lambda: poll(), 10, what="the poll item") == 1
            seen = set()
            def passes():
                try:
                    seen.add(os.stat(misc).st_mtime_ns)
                except OSError:
                    pass
                return len(seen) >= 4
            wait_for(passes, 20, interval=0.2, what="misc rewritten")
            text = y.stderr_text()
            for line in ("Controller 5: slot value 40 out of range\n",
                         "Controller 6: slot value 90 out of range\n",
                         "Controller 6: slot key 90 out of range, refused\n",
                         "Controller 1: bus count 12 out of range, refused\n",
                         "Controller 0: drives per bus 0 out of range, refused\n",
                         "Controller 2: redundant pair members 200 and 201 out of range, pair ignored\n",
                         "Controller 3: box count 22 out of range, only 8 read\n"):
                assert line in text, (line, text)
            assert text.count("Controller 5: slot value 40 out of range\n") == 1, text
            boxes = [l for l in m.journal("array") if l.startswith("hba4 zorvsas 3 code 101 ")]
            assert len(boxes) % 8 == 0 and boxes, boxes
            assert y.proc.poll() is None
            y.proc.send_signal(signal.SIGTERM)
            assert y.wait_exit() == 0, y.stderr_text()
        finally:
            stop_machine(m)


def test_uname_stand_in():
    """The release line the agent reads comes from a file under the root."""
    with Root() as r:
        uname = r.p("/usr/bin/uname")
        def run(*args):
            return subprocess.run([uname] + list(args), env=r.env, capture_output=True, text=True).stdout
        assert "Release = " not in run("-X")
        os.makedirs(r.p("/opt/varnel/etc"), exist_ok=True)
        with open(r.p("/opt/varnel/etc/uname.release"), "w") as f:
            f.write("3.2v4.0\n")
        assert "\nRelease = 3.2v4.0\n" in run("-X")
        assert run("-n") == subprocess.run(["/bin/uname", "-n"], capture_output=True, text=True).stdout


# Board 0x59CC4032 in slot 3 with logical drives at bits 0 and 3 (1 and 2 not configured).
OBJECT_ARRAYS = [
    {"node": 1, "kind": "ciss", "controllers": [
        {"index": 0, "slot": 3, "board_id": "0x59CC4032", "present": [0, 1, 2],
         "logical_drives": [{"drives": [0, 1], "blocks": 1000}, {"status": 2}, {"status": 2},
                            {"drives": [2], "blocks": 500}]}]},
]


def test_objects_walk_and_logical_drive_trap():
    """ctlr, ctlrpf, log and logpf files, their rows through snmpd, and trap 3034 when a logical drive fails."""
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        # The installed uname stand-in reports this release, so auto-reliability reads all ones.
        os.makedirs(r.p("/opt/varnel/etc"), exist_ok=True)
        with open(r.p("/opt/varnel/etc/uname.release"), "w") as f:
            f.write("3.2v4.1\n")
        m = machine(r, OBJECT_ARRAYS)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        try:
            yeb = lambda name: r.p(REGISTRY + "/yeb/" + name)
            wait_for(lambda: os.path.exists(yeb("log.3.4")) and os.path.exists(yeb("logpf.3.4.1")), 30,
                     what="the logical drive files")
            sizes = {n: os.path.getsize(yeb(n)) for n in ("ctlr.3", "ctlrpf.3.1", "log.3.1", "log.3.4",
                                                          "logpf.3.1.1", "logpf.3.4.1")}
            assert sizes == {"ctlr.3": 3448, "ctlrpf.3.1": 844, "log.3.1": 2692, "log.3.4": 2692,
                             "logpf.3.1.1": 1348, "logpf.3.4.1": 1348}, sizes
            assert not os.path.exists(yeb("log.3.2"))
            # Unchanged logical drives are not rewritten.
            before = os.stat(yeb("log.3.1")).st_mtime_ns
            ciss = lambda: len([l for l in m.journal("array") if l.startswith("hba1 ciss 0 code 17 ")])
            seen = ciss()
            wait_for(lambda: ciss() >= seen + 2, 20, what="two more passes")
            assert os.stat(yeb("log.3.1")).st_mtime_ns == before
            assert os.path.getsize(yeb("accel.3")) == 1684

            walk = snmpd.tool("snmpwalk", DA).stdout.split("\n")
            for line in (".%s.2.2.1.1.1.3 = INTEGER: 3" % DA, ".%s.2.2.1.1.2.3 = INTEGER: 10" % DA,
                         ".%s.2.2.1.1.4.3 = INTEGER: 5" % DA, ".%s.2.2.1.1.8.3 = INTEGER: -1" % DA,
                         ".%s.2.2.1.1.9.3 = INTEGER: 2" % DA, '.%s.2.2.1.1.20.3 = STRING: "Slot 3"' % DA,
                         ".%s.2.2.2.1.2.3.1 = INTEGER: 1" % DA,
                         ".%s.2.4.1.1.2.3.1 = INTEGER: 1" % DA, ".%s.2.4.1.1.2.3.4 = INTEGER: 4" % DA,
                         ".%s.2.4.1.1.4.3.1 = INTEGER: 2" % DA, ".%s.2.4.2.1.2.3.4.1 = INTEGER: 4" % DA):
                assert line in walk, (line, walk)
            autorel = [l for l in walk if l.startswith(".%s.2.4.1.1.5.3." % DA)]
            # 0xFFFFFFFF, which the INTEGER column carries as -1
            assert len(autorel) == 2 and all(l.endswith(" = INTEGER: -1") for l in autorel), autorel

            # Logical drive 1 fails: one trap 3034 with its four items, its object file.
            m.ctl("array", "edit", 1, 0, "0x12", 0, "01", 0)
            log = sink.wait(r"Enterprise Specific Trap \(3034\)", timeout=20)
            wait_for(lambda: os.path.exists(yeb("trap3034.0")), 10, what="trap3034.0")
            assert os.path.getsize(yeb("trap3034.0")) == 840
            wait_for(lambda: mailed(r, "Logical Drive Status Change, device: /dev/hba/hba1, slot number: 3, drive: 1.\n"
                                       "Status is now Failed.\n"), 10, what="the 3034 mail")
            # The controller and the drive array report 4 from that pass.
            cond = snmpd.tool("snmpget", DA + ".2.2.1.1.6.3", DA + ".1.3.0").stdout
            assert cond.count("INTEGER: 4\n") == 2, cond
            got = snmpd.tool("snmpget", DA + ".2.4.1.1.4.3.1", DA + ".2.4.1.1.11.3.1").stdout
            assert "INTEGER: 3\n" in got and got.endswith("INTEGER: 4\n"), got
            seen = ciss()
            wait_for(lambda: ciss() >= seen + 2, 20, what="two more passes")
            assert sink.text().count("(3034)") == 1, sink.text()
            assert not os.path.exists(yeb("trap3034.1"))
            trap = log[log.index("(3034)"):]
            for vb in ('%s.2.2.1.1.20.0 = STRING: "Slot 3"' % DA, "%s.2.4.1.1.1.0 = INTEGER: 3" % DA,
                       "%s.2.4.1.1.2.0 = INTEGER: 1" % DA, "%s.2.4.1.1.4.0 = INTEGER: 3" % DA):
                assert vb in trap, (vb, trap)
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def mailed(root, text):
    return [x for x in mails(root) if x["stdin"].endswith("\n\n" + text + "\n")]


def varbinds(trap):
    """The varbinds of the trap's own objects (under vnlDriveArray)."""
    return re.findall(r"\.?%s\.[0-9.]+ = " % re.escape(DA), trap)


def storage_root(r, packages):
    with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
        f.write('mail "/bin/mail root";\nagent vokyebd -p 1;\n')
    os.chmod(r.p("/opt/varnel/storage/mailcfg"), 0o644)
    with open(r.p("/opt/varnel/pkginfo.list"), "a") as f:
        f.write(packages)
    with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
        f.write("ip public 127.0.0.1 READ\n")


# A redundant pair on the yeb node 0: slots 3 (active) and 5, one logical
# drive on drives 0 and 1 with spare 2 (fault tolerance code 3); the
# accelerator reports disabled.
def pair_controller(index, slot, active):
    return {"index": index, "slot": slot, "board_id": "0x59CC4032", "present": [0, 1, 2],
            "logical_drives": [{"drives": [0, 1], "spares": [2], "blocks": 1000}],
            "redundant": {"active": active, "type": 2, "members": [3, 5]},
            "edits": edits(("0xC1", 8, "01"), ("0x50", 12, "0300"))}


PAIR_ARRAYS = [{"node": 0, "kind": "yeb", "controllers": [pair_controller(0, 3, True), pair_controller(1, 5, False)]}]


def test_pair_accelerator_blink_and_controller_traps():
    """A redundant pair through snmpd, the accelerator traps, blink sets and traps 3033 and 3016 at the sink and
    in the mail."""
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n"
                        "mpio      7.74  system       Varnel Multipath I/O Driver\n")
        m = machine(r, PAIR_ARRAYS)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        yeb = lambda name: r.p(REGISTRY + "/yeb/" + name)
        passes = lambda: len([l for l in m.journal("array") if l.startswith("hba0 yeb 0 code 17 ")])

        def two_passes():
            seen = passes()
            wait_for(lambda: passes() >= seen + 2, 20, what="two more passes")

        def get(*oids):
            # A file the agent rewrites every pass can be caught mid-write: asked again.
            def once():
                lines = snmpd.tool("snmpget", *oids).stdout.strip().split("\n")
                if len(lines) != len(oids) or not all(" INTEGER: " in l for l in lines):
                    return None
                return [int(l.rsplit(" ", 1)[1]) for l in lines]
            return wait_for(once, 10, what="snmpget %s" % " ".join(oids))

        def edit(index, code, offset, hexa):
            m.ctl("array", "edit", 0, index, code, offset, hexa)

        try:
            wait_for(lambda: os.path.exists(yeb("log.3.1")) and os.path.exists(yeb("ctlr.5")), 30,
                     what="the pair's files")
            two_passes()
            # The drives are filed once, under the smaller slot; the standby keeps no accelerator.
            assert os.path.getsize(yeb("ctlr.5")) == 3448 and os.path.exists(yeb("ctlrpf.5.1"))
            assert not [n for n in os.listdir(yeb("")) if n.startswith(("log.5", "logpf.5", "accel.5"))]
            ctlr = lambda col, key: "%s.2.2.1.1.%d.%d" % (DA, col, key)
            accel = lambda col: "%s.2.3.1.1.%d.3" % (DA, col)
            assert get(ctlr(9, 3), ctlr(9, 5), ctlr(8, 3), ctlr(8, 5), ctlr(14, 3), ctlr(14, 5),
                       ctlr(16, 3)) == [3, 4, 5, 3, 2, 3, 5]

            # The accelerator: disabled at its first update, 7 varbinds.
            text = ("Accelerator Board Status Change for device: /dev/hba/hba0, slot number: 3.\n"
                    "Status is now Disabled.\n")
            sink.wait(r"Enterprise Specific Trap \(3038\)", timeout=20)
            wait_for(lambda: mailed(r, text), 10, what="the 3038 mail")
            assert [len(varbinds(t)) for t in sink.traps(3038)] == [7], sink.text()
            assert get(accel(2)) == [2]

            # Enabled; then bad data set and cleared: two 3039 with one text.
            edit(0, "0xC1", 32, "01000000")
            wait_for(lambda: mailed(r, text.replace("Disabled.", "Enabled.")), 20, what="the enabled 3038 mail")
            edit(0, "0xC1", 32, "09000000")
            sink.wait(r"Enterprise Specific Trap \(3039\)", timeout=20)
            edit(0, "0xC1", 32, "01000000")
            wait_for(lambda: len(sink.traps(3039)) == 2, 20, what="the second 3039")
            bad = ("Accelerator Board Bad Data, device: /dev/hba/hba0, slot number : 3.\n"
                   "Accelerator lost battery power. Data Loss possible.\n")
            wait_for(lambda: len(mailed(r, bad)) == 2, 10, what="two 3039 mails")

            # Four batteries, all charged: one failed degrades, two fail the accelerator.
            # The failed map first: with no batteries counted a pass between the two edits
            # sees none present (no trap) rather than four charged (an extra "OK." 3040).
            edit(0, "0xC1", 208, "0100")
            edit(0, "0xC1", 40, "04000F00")
            degraded = ("Accelerator Board Battery Failed, device: /dev/hba/hba0, slot number: 3.\n"
                        "Battery failed. Status: Degraded..\n")
            wait_for(lambda: mailed(r, degraded), 20, what="the degraded 3040 mail")
            assert get(accel(6)) == [5]
            edit(0, "0xC1", 208, "0300")
            failed = degraded.replace("Degraded..", "Failed..")
            wait_for(lambda: mailed(r, failed), 20, what="the failed 3040 mail")
            assert get(accel(6), accel(9)) == [4, 4]
            wait_for(lambda: get(ctlr(6, 3)) == [3], 10, what="the controller condition one pass later")
            wait_for(lambda: len(sink.traps(3040)) == 2, 10, what="two 3040 at the sink")
            assert all(len(varbinds(t)) == 5 for t in sink.traps(3040)), sink.text()

            # Blink sets: the logical drive's members and spare, the whole controller, a failing command.
            def snmpset(oid, value):
                return snmpd.tool("snmpset", oid, "i", str(value), community="private")
            out = snmpset("%s.2.4.1.1.15.3.1" % DA, 30)
            assert out.returncode == 0, out
            got = m.ctl("array", "blink", 0, 0)
            assert got == "time 30 drives 128 129 130", got
            assert 25 <= get("%s.2.4.1.1.15.3.1" % DA)[0] <= 30
            assert snmpset(ctlr(22, 3), 0).returncode == 0
            assert m.ctl("array", "blink", 0, 0) == "time 1 drives " + " ".join(str(d) for d in range(128, 256))
            m.ctl("array", "fail", 0, 0, "0x16", "on")
            # The manager forwards a set without waiting for the agent's answer: the
            # failure is the agent's line, and the controller keeps its last buffer.
            snmpset("%s.2.4.1.1.15.3.1" % DA, 20)
            wait_for(lambda: "BLINK_DRIVE_TRAY Failed for controller num 0" in mgr.text(), 10,
                     what="the blink failure line")
            assert m.ctl("array", "blink", 0, 0) == "time 1 drives " + " ".join(str(d) for d in range(128, 256))
            m.ctl("array", "fail", 0, 0, "0x16", "off")

            # Redundancy error 1, then 3: one 3033, cable problem.
            edit(0, "0x11", 108, "01")
            wait_for(lambda: get(ctlr(17, 3)) == [3], 10, what="redundancy error 3")
            edit(0, "0x11", 108, "03")
            cable = "Controller Status Changes:  slot number: 3.\nStatus is now having cable problem\n"
            wait_for(lambda: mailed(r, cable), 20, what="the 3033 mail")
            assert os.path.exists(yeb("trap3033.0"))
            two_passes()
            assert [len(varbinds(t)) for t in sink.traps(3033)] == [7], sink.text()
            assert get(ctlr(10, 3), ctlr(11, 5)) == [4, 4]

            # Slot 5 turns active: one 3016 with its slot and partner slot.
            edit(0, "0x11", 107, "00")
            edit(1, "0x11", 107, "04")
            role = "Controller Role Changes : Controller in slot 1 is now active\n"
            wait_for(lambda: mailed(r, role), 20, what="the 3016 mail")
            two_passes()
            assert len(sink.traps(3016)) == 1, sink.text()
            trap = sink.traps(3016)[0]
            assert [v.lstrip(".") for v in varbinds(trap)] == ["%s.2.2.1.1.5.5 = " % DA, "%s.2.2.1.1.8.5 = " % DA], trap
            assert get(ctlr(9, 3), ctlr(9, 5)) == [4, 3]
            assert not [n for n in os.listdir(yeb("")) if n.startswith(("log.5", "logpf.5"))]
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def test_redundancy_without_the_multipath_package():
    """Redundancy type 1 with no multipath package: the second pass ends the agent, the files stay."""
    with Root() as r:
        arrays = [{"node": 0, "kind": "yeb", "controllers": [
            {"index": 0, "slot": 3, "board_id": "0x59CC4032", "present": [0],
             "redundant": {"active": True, "type": 1, "members": [3, 5]}}]}]
        m = machine(r, arrays)
        try:
            y = Yeb(r, ["-p", "1"])
            assert y.wait_exit() == 255, y.stderr_text()
            assert ("Multipath I/O package required for redundancy support is not installed. Please do manual "
                    "page on yeb to see the details.\n") in y.stderr_text()
            assert os.path.exists(r.p(REGISTRY + "/yeb/misc"))
        finally:
            stop_machine(m)


# Board 0x59CC4032 (small maps, extended commands) in slot 3 on the yeb node 0:
# logical drive 0 on drives 0-2 with spare 3 (configured); drive 2's error log
# holds three SCSI entries (sense 0x21) in 16 slots, the others' are empty;
# drive 2 has its identity, statistics and a monitored threshold in the model.
def error_log_hex(size, slots, nxt, logged, filled):
    b = bytes([size, slots & 0xFF, slots >> 8, nxt]) + struct.pack("<I", logged)
    for k in range(filled):
        b += bytes([1, 0, 0, 0, 0, 0, 0x21, 0]) + struct.pack("<II", k, 600) + bytes(size - 16)
    return b.hex()


DRIVE_ARRAYS = [{"node": 0, "kind": "yeb", "controllers": [
    {"index": 0, "slot": 3, "board_id": "0x59CC4032", "present": [0, 1, 2, 3],
     "logical_drives": [{"drives": [0, 1, 2], "spares": [3], "blocks": 1000, "rebuild_base": 1000,
                         "spare_states": [{"drive": 3, "state": "configured"}]}],
     "drives": [{"drive": 2, "model": "VX36LP SCSI", "serial": "3CD1QX", "firmware": "B016", "blocks": 2097152,
                 "block_size": 512, "rpm": 10000, "transfer": "0x0C",
                 "stats": {"used_reallocs": 7, "ref_minutes": 600}, "functional": [[79, 90]],
                 "thresholds": {"funct_test1": {"control": "0x2000"},
                                "hard_read_errs": {"control": "0x2000", "value": 50}}}],
     "edits": edits(("0x50", 12, "0300")) +
     [{"code": "0xA6", "offset": 0, "hex": error_log_hex(16, 16, 3, 3, 3), "drive": 2}]}]}]


def test_physical_drives_spares_error_logs_and_thresholds():
    """phys, threshold, spare and phys_err files and rows; traps 3046, 3037 and 3047 at the sink and in the mail."""
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        m = machine(r, DRIVE_ARRAYS)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        yeb = lambda name: r.p(REGISTRY + "/yeb/" + name)
        passes = lambda: len([l for l in m.journal("array") if l.startswith("hba0 yeb 0 code 17 ")])

        def two_passes():
            seen = passes()
            wait_for(lambda: passes() >= seen + 2, 20, what="two more passes")

        def get(*oids):
            def once():
                lines = snmpd.tool("snmpget", *oids).stdout.strip().split("\n")
                if len(lines) != len(oids) or not all(" INTEGER: " in l for l in lines):
                    return None
                return [int(l.rsplit(" ", 1)[1]) for l in lines]
            return wait_for(once, 10, what="snmpget %s" % " ".join(oids))

        def drive(d, *words):
            m.ctl("array", "drive", 0, 0, d, *words)

        phys = lambda col, d: "%s.2.5.1.1.%d.3.%d" % (DA, col, d)
        spare = lambda col: "%s.2.6.1.1.%d.3.3" % (DA, col)
        try:
            wait_for(lambda: os.path.exists(yeb("phys.3.2")) and os.path.exists(yeb("spare.3.3")), 30,
                     what="the drive files")
            two_passes()
            sizes = {n: os.path.getsize(yeb(n)) for n in ("phys.3.0", "phys.3.2", "threshold.3.2", "spare.3.3",
                                                          "phys_err.3.2.0", "phys_err.3.2.2")}
            assert sizes == {"phys.3.0": 6510, "phys.3.2": 6510, "threshold.3.2": 3280, "spare.3.3": 1516,
                             "phys_err.3.2.0": 1768, "phys_err.3.2.2": 1768}, sizes
            assert not os.path.exists(yeb("phys_err.3.2.3"))
            assert not [n for n in os.listdir(yeb("")) if n.startswith("phys_err.") and not n.startswith("phys_err.3.2.")]
            walk = snmpd.tool("snmpwalk", DA + ".2.5").stdout.split("\n")
            for line in (".%s.2.5.1.1.6.3.2 = INTEGER: 2" % DA, ".%s.2.5.1.1.2.3.2 = INTEGER: 2" % DA,
                         '.%s.2.5.1.1.63.3.2 = STRING: "SCSI Port 1 Drive 2"' % DA,
                         ".%s.2.5.2.1.12.3.2.0 = INTEGER: 2" % DA, ".%s.2.5.2.1.12.3.2.2 = INTEGER: 0" % DA,
                         '.%s.2.5.2.1.14.3.2.0 = STRING: "Varnel EISA Configuration Utility or OS upgrade required"'
                         % DA, ".%s.2.5.2.1.15.3.2.0 = INTEGER: 5" % DA,
                         ".%s.2.5.3.1.2.3.2 = INTEGER: 2" % DA,
                         # Drive 2's identity, statistics and monitor controls from the model.
                         '.%s.2.5.1.1.3.3.2 = STRING: "VX36LP SCSI"' % DA, '.%s.2.5.1.1.4.3.2 = STRING: "B016"' % DA,
                         '.%s.2.5.1.1.51.3.2 = STRING: "3CD1QX"' % DA, ".%s.2.5.1.1.45.3.2 = INTEGER: 1024" % DA,
                         ".%s.2.5.1.1.59.3.2 = INTEGER: 3" % DA, ".%s.2.5.1.1.53.3.2 = INTEGER: 3" % DA,
                         ".%s.2.5.1.1.8.3.2 = INTEGER: 7" % DA, ".%s.2.5.1.1.9.3.2 = INTEGER: 10" % DA,
                         ".%s.2.5.1.1.23.3.2 = INTEGER: 80" % DA, ".%s.2.5.1.1.24.3.2 = INTEGER: -1" % DA,
                         ".%s.2.5.3.1.5.3.2 = INTEGER: 50" % DA, ".%s.2.5.3.1.6.3.2 = INTEGER: -1" % DA):
                assert line in walk, (line, walk)
            assert get(spare(2), spare(7)) == [3, 1]
            # Drive 1 logs an error: its object comes, drive 0 has none.
            drive(1, "log", "scsi", "0x21")
            wait_for(lambda: os.path.exists(yeb("phys_err.3.1.0")), 20, what="drive 1's error log object")
            assert not os.path.exists(yeb("phys_err.3.1.1")) and not os.path.exists(yeb("phys_err.3.0.0"))

            # Drive 2 fails: one 3046 with 11 varbinds, its mail and file.
            drive(2, "failed", "on")
            failed = "Physical Drive Status Change, device: /dev/hba/hba0, bus number: 1, drive: 2.\nStatus is now Failed.\n"
            wait_for(lambda: mailed(r, failed), 20, what="the 3046 mail")
            assert os.path.getsize(yeb("trap3046.0")) == 2221
            wait_for(lambda: sink.traps(3046), 10, what="trap 3046 at the sink")
            assert [len(varbinds(t)) for t in sink.traps(3046)] == [11], sink.traps(3046)
            assert get(phys(6, 2), phys(37, 2)) == [3, 4]
            drive(2, "failed", "off")
            wait_for(lambda: mailed(r, failed.replace("Failed.", "OK.")), 20, what="the OK 3046 mail")

            # Threshold passed on drive 2, then reset: 3037 with 8 varbinds, numbered on after 3046.
            drive(2, "past", "on")
            passed = ("Physical Drive Threshold passed for device: /dev/hba/hba0, \n"
                      "slot number: 3, bus number : 1, drive: 2\n")
            wait_for(lambda: mailed(r, passed), 20, what="the 3037 mail")
            assert get(phys(35, 2)) == [2]
            drive(2, "past", "off")
            wait_for(lambda: mailed(r, passed.replace("passed", "reset")), 20, what="the reset mail")
            wait_for(lambda: len(sink.traps(3037)) == 2, 10, what="two 3037 at the sink")
            assert [len(varbinds(t)) for t in sink.traps(3037)] == [8, 8], sink.text()
            assert sorted(n for n in os.listdir(yeb("")) if n.startswith(("trap3046", "trap3037"))) == \
                ["trap3037.2", "trap3037.3", "trap3046.0", "trap3046.1"]

            # The spare rebuilding for the logical drive (250 blocks left of 1000): 5, 75 percent.
            m.ctl("array", "spare", 0, 0, 0, 3, "building", 250)
            building = "Spare Drive Status Change, device: /dev/hba/hba0, bus number: 1, drive: 3.\nStatus is now Building.\n"
            wait_for(lambda: mailed(r, building), 20, what="the 3047 mail")
            wait_for(lambda: sink.traps(3047), 10, what="trap 3047 at the sink")
            assert [len(varbinds(t)) for t in sink.traps(3047)] == [6], sink.text()
            assert get(spare(3), spare(5), spare(11)) == [5, 250, 75]
            before = os.stat(yeb("spare.3.3")).st_mtime_ns
            two_passes()
            assert len(sink.traps(3047)) == 1 and os.stat(yeb("spare.3.3")).st_mtime_ns == before

            # The rebuild done, the spare active: 6, its blocks and percentage unknown.
            m.ctl("array", "spare", 0, 0, 0, 3, "active")
            wait_for(lambda: mailed(r, building.replace("Building.", "Active.")), 20, what="the active 3047 mail")
            assert get(spare(3), spare(5), spare(11)) == [6, -1, -1]
            wait_for(lambda: len(sink.traps(3047)) == 2, 10, what="the second 3047 at the sink")

            # Drive 2 past its reallocation threshold: the violation, then status 4 with an OK 3046.
            drive(2, "threshold", "used_reallocs", "0x3000")
            thr = lambda col: "%s.2.5.3.1.%d.3.2" % (DA, col)
            wait_for(lambda: get(thr(30)) == [2], 20, what="the reallocation threshold violated")
            wait_for(lambda: get(phys(6, 2)) == [4], 20, what="status 4 one pass later")
            wait_for(lambda: len(mailed(r, failed.replace("Failed.", "OK."))) == 2, 20, what="the second OK 3046 mail")

            # Drive 0's ring filled through the model: 20 logged in 16 slots, the newest first.
            for k in range(19):
                drive(0, "log", "scsi", "0x07", k)
            drive(0, "log", "cam", "0x90", 0, 19)
            err = lambda col, i: "%s.2.5.2.1.%d.3.0.%d" % (DA, col, i)
            wait_for(lambda: os.path.exists(yeb("phys_err.3.0.15")), 20, what="drive 0's sixteen error objects")
            wait_for(lambda: get(err(12, 0), err(12, 1), err(12, 15)) == [19, 18, 4], 20, what="the wrapped order")
            assert not os.path.exists(yeb("phys_err.3.0.16"))
            walk = snmpd.tool("snmpwalk", DA + ".2.5.2").stdout.split("\n")
            for line in ('.%s.2.5.2.1.14.3.0.0 = STRING: "CAM Error, CAM status =90h"' % DA,
                         ".%s.2.5.2.1.15.3.0.0 = INTEGER: 13" % DA, ".%s.2.5.2.1.7.3.0.0 = INTEGER: 144" % DA,
                         ".%s.2.5.2.1.4.3.0.0 = INTEGER: 4" % DA, ".%s.2.5.2.1.4.3.0.1 = INTEGER: 3" % DA,
                         '.%s.2.5.2.1.14.3.0.1 = STRING: "SCSI Error, Sense Code =0x7"' % DA,
                         ".%s.2.5.2.1.15.3.0.1 = INTEGER: 12" % DA, ".%s.2.5.2.1.11.3.0.1 = INTEGER: 2" % DA):
                assert line in walk, (line, walk)
            # The drive's layout refused by the agent: the overflow line, the objects kept.
            drive(0, "log", "layout", 255, 257)
            drive(0, "log", "scsi", "0x07")
            wait_for(lambda: "\nError log buffer overflow, device: /dev/hba/hba0, slot: 3\n" in mgr.text(), 20,
                     what="the overflow line")
            assert get(err(12, 0)) == [19]
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


# Board 0x59CC4020 (extended commands, no identity answers) in slot 3: drive 9
# (bus 1, target 2) alone in logical drive 0, its size answered by READ CAPACITY.
PROBE_ARRAYS = [{"node": 0, "kind": "yeb", "controllers": [
    {"index": 0, "slot": 3, "board_id": "0x59CC4020", "present": [9],
     "logical_drives": [{"drives": [9], "blocks": 1000}],
     "drives": [{"drive": 9, "blocks": "0x1000000", "block_size": 512}]}]}]


def test_capacity_probe_through_the_drive_model():
    """The probe's descriptor in the journal, the size from the drive's answer; refused: the lines every pass,
    status 3 and one 3046."""
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        m = machine(r, PROBE_ARRAYS)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        phys = lambda col: "%s.2.5.1.1.%d.3.9" % (DA, col)

        def get(*oids):
            def once():
                lines = snmpd.tool("snmpget", *oids).stdout.strip().split("\n")
                if len(lines) != len(oids) or not all(" INTEGER: " in l for l in lines):
                    return None
                return [int(l.rsplit(" ", 1)[1]) for l in lines]
            return wait_for(once, 10, what="snmpget %s" % " ".join(oids))

        try:
            wait_for(lambda: os.path.exists(r.p(REGISTRY + "/yeb/phys.3.9")), 30, what="drive 9's file")
            wait_for(lambda: get(phys(45), phys(6)) == [8192, 2], 20, what="the probed size")
            assert "hba0 yeb 0 scsi target 2 bus 1 cdb 25000000000000000000" in m.journal("array")
            m.ctl("array", "drive", 0, 0, 9, "probe", "on")
            line = "\n  Read drive capacity cmd failed. (YEB3016)\n  Device: /dev/hba/hba0, Slot: 3 \n  Bus: 2  Drive: 2\n"
            wait_for(lambda: mgr.text().count(line) >= 2, 20, what="the probe line in two passes")
            assert get(phys(6), phys(45)) == [3, 8192]
            failed = ("Physical Drive Status Change, device: /dev/hba/hba0, bus number: 2, drive: 2.\n"
                      "Status is now Failed.\n")
            wait_for(lambda: mailed(r, failed), 20, what="the 3046 mail")
            wait_for(lambda: mgr.text().count(line) >= 4, 20, what="two more passes")
            assert len(mailed(r, failed)) == 1 and len(sink.traps(3046)) == 1, sink.text()
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)

# A CISS controller on board 0x59CC409D in slot 2 (slot key 66) with a box on
# bus 1 whose temperature is degraded.
BOX_ARRAYS = [{"node": 1, "kind": "ciss", "controllers": [
    {"index": 0, "slot": 2, "board_id": "0x59CC409D", "buses": 1,
     "storage_boxes": [{"position": 0, "vendor": "VARNEL", "model": "CAGE", "firmware": "1.20", "serial": "SB42",
                        "backplane": "1", "bays": "E", "placement": "E", "duplex": "DT",
                        "sensors": 15, "temperature": 1, "speed": 2}]}]}]


def test_storage_box_object_and_traps():
    """The box object through snmpd; the temperature, fan and side panel traps and their mailed texts."""
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        m = machine(r, BOX_ARRAYS)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        box = lambda col: "%s.8.2.1.1.1.%d.66.1" % (E, col)
        dev = "device: /dev/hba/hba1"
        degraded = ("Storage System Temperature Degraded, %s, slot number : 2, bus number: 1.\n"
                    "Temperature is outside of normal range.\n" % dev)
        ok = "Varnel Storage System, %s, slot number: 2, bus number: 1.\nStorage system temperature OK.\n" % dev
        fan = "Fan Status Change, %s, slot number: 66, bus number: 1.\nStorage system fan status changed to Failed.\n" % dev
        removed = "Storage System side panel is removed, %s, slot number: 2, bus number: 1.\n" % dev
        try:
            wait_for(lambda: os.path.exists(r.p(REGISTRY + "/stsys/ss.66.1")), 30, what="the box file")
            assert os.path.getsize(r.p(REGISTRY + "/stsys/ss.66.1")) == 2670

            def get():
                out = snmpd.tool("snmpget", box(1), box(2), box(4), box(5), box(9), box(10), box(11),
                                 box(17), box(19), box(22)).stdout
                return out if "Port 1" in out else None
            out = wait_for(get, 20, what="the box through snmpd")
            vals = [l.split(" = ", 1)[1] for l in out.strip().split("\n")]
            assert vals == ["INTEGER: 66", "INTEGER: 1", "INTEGER: 3", "INTEGER: 3", "INTEGER: 14", "INTEGER: 3",
                            "INTEGER: 3", 'STRING: "Slot 2"', "INTEGER: 2", 'STRING: "Port 1"'], vals
            wait_for(lambda: mailed(r, degraded), 20, what="the degraded temperature mail")
            mtime = os.stat(r.p(REGISTRY + "/stsys/ss.66.1")).st_mtime_ns
            m.ctl("array", "box", 1, 0, 0, "temperature", 0)
            wait_for(lambda: mailed(r, ok), 20, what="the temperature OK mail")
            assert os.stat(r.p(REGISTRY + "/stsys/ss.66.1")).st_mtime_ns != mtime
            m.ctl("array", "box", 1, 0, 0, "state", 1)
            wait_for(lambda: mailed(r, fan), 20, what="the fan mail")
            m.ctl("array", "box", 1, 0, 0, "state", 4)
            wait_for(lambda: mailed(r, removed), 20, what="the side panel mail")
            wait_for(lambda: len(sink.traps(8030)) == 2 and sink.traps(8029) and sink.traps(8013), 20,
                     what="the traps at the sink")
            assert len(sink.traps(8030)) == 2 and len(sink.traps(8031)) == 0
            assert len(mailed(r, degraded)) == 1 and len(mailed(r, ok)) == 1
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def inquiry_hex(vendor, product, cc=False, kind=1):
    b = bytearray(96)
    b[0] = kind
    b[8:16] = vendor.ljust(8).encode()[:8]
    b[16:32] = product.ljust(16).encode()[:16]
    b[32:36] = b"V100"
    if cc:
        b[41], b[43] = 0x0C, 7
    return b.hex()


def log_hex(page, params):
    body = b"".join(struct.pack(">HBB", code, 0, len(v)) + bytes(v) for code, v in params)
    return (struct.pack(">BBH", page, 0, len(body)) + body).hex()


# A CISS controller on board 0x59CC4070 in slot 4 with the maker's drive on
# bus 0, target 5 (page 0xCC names it) and another vendor's drive at 6.
TAPE_ARRAYS = [{"node": 1, "kind": "ciss", "controllers": [
    {"index": 0, "slot": 4, "board_id": "0x59CC4070", "buses": 1, "tapes": [
        {"bus": 0, "id": 5, "inquiry": inquiry_hex("OEMCO", "DAT", True), "serial": "SERIAL5",
         "pages": {"vpd CC": inquiry_hex("VARNEL", "DAT 40", False),
                   "log 02": log_hex(2, [(2, [7]), (3, [5]), (5, [3, 0xE8]), (6, [2])]),
                   "log 03": log_hex(3, [(2, [4]), (3, [1]), (5, [1, 0xF4]), (6, [1])]),
                   "log 3E": log_hex(0x3E, [(1, [4, 0, 0, 0]), (3, [0, 3])])}},
        {"bus": 0, "id": 6, "inquiry": inquiry_hex("OTHERCO", "TAPE 20 CHARACTERS", False), "serial": "SERIAL6",
         "pages": {"log 02": log_hex(2, [(2, [7])])}}]}]}]


def test_tape_drive_and_counter_objects():
    """The tape objects of the drives behind a CISS controller through snmpd; the LUN address in the journal."""
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        m = machine(r, TAPE_ARRAYS)
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        drv = lambda col, t: "%s.2.7.1.1.%d.4.0.%d.0" % (DA, col, t)
        cnt = lambda col, t: "%s.2.8.1.1.%d.4.0.%d.0" % (DA, col, t)
        try:
            wait_for(lambda: os.path.exists(r.p(REGISTRY + "/yeb/tapedrv.4.0.5.0")), 40, what="the tape drive file")
            assert os.path.getsize(r.p(REGISTRY + "/yeb/tapedrv.4.0.5.0")) == 2860
            assert os.path.getsize(r.p(REGISTRY + "/yeb/tapecnt.4.0.5.0")) == 1012

            def get(*oids):
                def once():
                    lines = snmpd.tool("snmpget", *oids).stdout.strip().split("\n")
                    if len(lines) != len(oids) or any("No Such" in l for l in lines):
                        return None
                    return [l.split(" = ", 1)[1] for l in lines]
                return wait_for(once, 20, what="snmpget %s" % " ".join(oids))
            want = ["INTEGER: 2", "INTEGER: 3", "INTEGER: 9", "INTEGER: 2", "INTEGER: 3", "INTEGER: 3"]
            wait_for(lambda: get(drv(8, 5), drv(9, 5), drv(11, 5), drv(12, 5), drv(13, 5), drv(14, 5)) == want, 20,
                     what="the maker's drive")
            assert get(drv(5, 5), drv(6, 5)) == ['STRING: "VARNEL DAT 40"', 'STRING: "SERIAL5"']
            assert get(cnt(2, 5), cnt(5, 5), cnt(6, 5), cnt(7, 5), cnt(8, 5), cnt(9, 5)) == [
                "INTEGER: 1", "INTEGER: 7", "INTEGER: 4", "INTEGER: 9", "INTEGER: 3", "INTEGER: 1500"]
            assert get(drv(5, 6), drv(8, 6), drv(9, 6), cnt(9, 6)) == [
                'STRING: "OTHERCO TAPE 20 CH"', "INTEGER: 1", "INTEGER: 1", "INTEGER: -1"]
            lines = m.journal("array")
            assert any(l.startswith("hba1 ciss 0 lun 0000000000000501 cdb 4D0042") for l in lines), lines[-20:]
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


if __name__ == "__main__":
    main([test_uname_stand_in, test_start_refusals, test_no_array_driver_ends_the_agent, test_first_collection_objects_and_end,
          test_passes_walk_and_sets_through_the_manager, test_hostile_answers_are_refused,
          test_objects_walk_and_logical_drive_trap,
          test_pair_accelerator_blink_and_controller_traps, test_redundancy_without_the_multipath_package,
          test_physical_drives_spares_error_logs_and_thresholds, test_capacity_probe_through_the_drive_model,
          test_storage_box_object_and_traps, test_tape_drive_and_counter_objects])
