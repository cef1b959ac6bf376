"""vokfcad under a private root: its start refusals, the two common module
objects of the first pass (not rewritten later), the end, and the objects
through vokstorsmuxd and snmpd."""
import contextlib
import os
import re
import signal
import struct
import subprocess
import time

import json

from vnltest import Daemon, PackageManager, Root, SimMachine, Snmpd, main, read_registry_object, wait_for

E = "1.3.6.1.4.1.48391"
FCA = E + ".16"
SMUX_DIR = "/opt/varnel/storage/etc/smux"
REGISTRY = "/var/spool/varnel/storage/registry"
USAGE = ("USAGE vokfcad: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")
TORF_ROW = "ptftorf   7.80  system       Varnel Fibre Channel Array Driver\n"


class Fca(Daemon):
    name = "vokfcad"

    def __init__(self, root, args):
        self.proc = root.spawn([root.p("/opt/varnel/storage/bin/vokfcad")] + list(args), cwd=root.p(SMUX_DIR),
                               env=root.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.read_errors()


def values(path, count):
    o = read_registry_object(path)
    assert o["count"] == count
    return o["bytes"], o["data"]


def set_torf(root, row):
    path = root.p("/opt/varnel/pkginfo.list")
    with open(path) as f:
        lines = [l for l in f if not l.startswith("ptftorf ")]
    with open(path, "w") as f:
        f.write("".join(lines) + row)


def test_start_refusals():
    with Root() as r:
        cases = [
            ([], TORF_ROW, "vokfcad: insufficient arguments\n"),
            (["-p", "-5"], TORF_ROW, "vokfcad: Bad poll time argument\n"),
            (["-s", "ok"], TORF_ROW, "vokfcad: Bad set argument: ok\n"),
            (["-x"], TORF_ROW, "vokfcad: Unknown command line option: x\n" + USAGE),
            (["-h"], TORF_ROW, USAGE),
            (["-s", "NOT_OK", "-t", "NOT_OK", "-h"], TORF_ROW, USAGE),
            (["-p", "1"], TORF_ROW.replace("7.80", "7.70"),
             'Incompatible package found: "ptftorf" version 7.70. Expecting version 7.74.\n'),
        ]
        for args, row, want in cases:
            set_torf(r, row)
            f = Fca(r, args)
            assert f.wait_exit() == 0, args
            assert f.stderr_text() == want, (args, f.stderr_text())
            assert not os.path.exists(r.p(REGISTRY + "/fca")), args


def test_common_objects_second_copy_and_end():
    with Root() as r:
        set_torf(r, "")   # no ptftorf installed: vokfcad runs
        os.makedirs(r.p(REGISTRY + "/stsys"), exist_ok=True)
        keep = r.p(REGISTRY + "/stsys/ss.3.0")
        with open(keep, "w") as f:
            f.write("another agent's object")
        f = Fca(r, ["-p", "1"])
        try:
            common0 = r.p(REGISTRY + "/fca/common.0")
            common1 = r.p(REGISTRY + "/fca/common.1")
            wait_for(lambda: os.path.exists(common1), 20, what="common.1")
            for n, path in ((0, common0), (1, common1)):
                data, body = values(path, 5)
                assert len(data) == 1186, len(data)
                assert struct.unpack_from("<l", body)[0] == n
                assert body[4:30] == b"ZORV Lumeris Storage Agent" and body[30] == 0, body[4:40]
                assert body[260:266] == b" 7.80\0", body[260:266]
                assert body[266:274] == bytes(8)
                assert body[274:304] == b"Fibre Channel Controller Agent" and body[304] == 0
                # the date item's length is 7: the descriptor's length field
                assert struct.unpack_from("<H", data, 252 + 80 * 3 + 0x3E)[0] == 7
            # Without -c nothing else is written, and later passes leave the files alone.
            wait_for(lambda: "smux connect" in f.stderr_text() or f.proc.poll() is not None, 20)
            before = os.stat(common0).st_mtime_ns
            time.sleep(2.5)
            assert os.stat(common0).st_mtime_ns == before
            assert sorted(os.listdir(r.p(REGISTRY + "/fca"))) == ["common.0", "common.1"]
            # A second copy is refused.
            second = Fca(r, ["-p", "1"])
            assert second.wait_exit() == 0
            assert second.stderr_text() == "vokfcad: Already Running\n", second.stderr_text()
            assert os.path.exists(common0)
            f.proc.send_signal(signal.SIGTERM)
            assert f.wait_exit() == 0, f.stderr_text()
            assert not os.path.exists(r.p(REGISTRY + "/fca"))
            assert os.path.exists(keep)   # stsys is removed only when empty
            os.unlink(keep)
            f = Fca(r, ["-p", "1"])
            wait_for(lambda: os.path.exists(common1), 20, what="common.1 again")
            wait_for(lambda: "smux connect" in f.stderr_text() or f.proc.poll() is not None, 20)
            f.proc.send_signal(signal.SIGTERM)
            assert f.wait_exit() == 0
            assert not os.path.exists(r.p(REGISTRY + "/stsys"))
        finally:
            if f.proc.poll() is None:
                f.proc.kill()
                f.proc.wait()


@contextlib.contextmanager
def manager_and_agent(r, agent, communities):
    """snmpd as SMUX master and the storage manager starting vokfcad as
    `agent` (the mailcfg line) with the snmpd.comm lines given; yields
    (snmpd, manager) and ends both."""
    with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
        f.write('mail "/bin/mail root";\nagent %s;\n' % agent)
    with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
        f.write(communities)
    snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
    env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
               VNL_MANAGER_STOP_WAIT_MS="200")
    mgr = PackageManager(r, "storage", env)
    try:
        yield snmpd, mgr
    finally:
        if mgr.proc.poll() is None:
            mgr.proc.kill()
            mgr.proc.wait()
        snmpd.stop()


def test_walk_through_the_manager():
    with Root() as r:
        with manager_and_agent(r, "vokfcad -p 1", "ip public 127.0.0.1 READ\n") as (snmpd, mgr):
            common1 = r.p(REGISTRY + "/fca/common.1")
            wait_for(lambda: os.path.exists(common1), 20, what="common.1")
            want = (".%s.2.1.1.2.1.1.0 = INTEGER: 0" % FCA, ".%s.2.1.1.2.1.1.1 = INTEGER: 1" % FCA,
                    '.%s.2.1.1.2.1.2.0 = STRING: "ZORV Lumeris Storage Agent"' % FCA,
                    '.%s.2.1.1.2.1.3.1 = STRING: " 7.80"' % FCA,
                    '.%s.2.1.1.2.1.5.1 = STRING: "Fibre Channel Controller Agent"' % FCA)
            walk = []

            def walked():
                walk[:] = snmpd.tool("snmpwalk", FCA).stdout.split("\n")
                return all(line in walk for line in want)
            wait_for(walked, 20, what="the vnlFibreArray walk")
            date = [l for l in walk if l.startswith(".%s.2.1.1.2.1.4.0 " % FCA)]
            assert date and date[0].rstrip().endswith("= Hex-STRING: 00 00 00 00 00 00 00"), date   # 7 bytes


def torf_profile(root, boxes):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["storage"]["torf"] = [{"node": "/dev/hba/torf0", "id": "0x59CC7200", "boxes": boxes}]
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def test_discovery_and_status_through_the_manager():
    with Root() as r:
        m = SimMachine(r, 1, daemon=False, profile=torf_profile(r, [
            {"serial": "BOX1", "name": "east", "logical": 1, "drives": 7, "spares": 4, "monitoring": True}]))
        with manager_and_agent(r, "vokfcad -p 1 -c /dev/hba/torf0", "ip public 127.0.0.1 READ\n") as (snmpd, mgr):
            fca = r.p(REGISTRY + "/fca/")
            names = ("host.0", "misc", "array.1.1", "accel.1.1", "log.1.1", "phy.1.0", "phy.1.2",
                     "threshold.1.1", "spare.1.2")
            wait_for(lambda: all(os.path.exists(fca + n) for n in names), 20, what="the discovered objects")
            assert not os.path.exists(fca + "phy.1.3")
            walk = []

            def walked(*lines):
                walk[:] = snmpd.tool("snmpwalk", FCA).stdout.split("\n")
                return all(any(l.startswith(".%s.%s " % (FCA, k)) and l.endswith(v) for l in walk) for k, v in lines)
            wait_for(lambda: walked(("2.2.1.1.1.0", "INTEGER: 0"), ("2.2.1.1.3.0", "INTEGER: 3")), 20,
                     what="the host row")
            assert any('STRING: "Slot ' in l for l in walk), walk
            assert any('STRING: "D2"' in l for l in walk), walk
            # the monitoring pages: reference hours of drive 1 and the functional tests
            assert any(l.endswith("INTEGER: 1001") for l in walk), walk
            assert sum(l.endswith("INTEGER: 90") for l in walk) >= 9, walk
            # a rebuild with 1000 of 4000 blocks left reads 75 percent
            m.ctl("torf", "set", "/dev/hba/torf0", 0, "blocks_left", 1000)
            m.ctl("torf", "set", "/dev/hba/torf0", 0, "logical_status", 5)
            wait_for(lambda: walked() and any(l.endswith("INTEGER: 75") for l in walk), 20, what="75 percent")


def test_silent_box_and_failing_identify():
    with Root() as r:
        m = SimMachine(r, 1, daemon=False, profile=torf_profile(r, [{"serial": "BOX1", "logical": 1, "drives": 3}]))
        f = Fca(r, ["-p", "1", "-c", "/dev/hba/torf0"])
        try:
            fca = r.p(REGISTRY + "/fca/")
            wait_for(lambda: os.path.exists(fca + "array.1.1"), 20, what="array.1.1")
            m.ctl("torf", "silent", "/dev/hba/torf0", 0, "on")
            wait_for(lambda: f.stderr_text().count("Connection to FCA Storage Box Lost\n") == 1, 20, what="lost")
            start = len(m.journal("torf"))
            wait_for(lambda: len(m.journal("torf")) >= start + 20, 20, what="more passes")
            assert f.proc.poll() is None
            assert f.stderr_text().count("Connection to FCA Storage Box Lost\n") == 1
            assert "fail count" not in f.stderr_text(), f.stderr_text()
            m.ctl("torf", "silent", "/dev/hba/torf0", 0, "off")
            wait_for(lambda: "Connection to FCA Storage Box Restored\n" in f.stderr_text(), 20, what="restored")
            # identify controller failing on an answering box: one failed pass, then good ones
            m.ctl("torf", "fail", "/dev/hba/torf0", 0, 0x11, "on")
            wait_for(lambda: "fail count = 1\n" in f.stderr_text(), 20, what="a failed pass")
            m.ctl("torf", "fail", "/dev/hba/torf0", 0, 0x11, "off")
            text = f.stderr_text()
            assert "\n Cannot update global FcaList \n" in text and "vokfcad: do_fca() failed\n" in text, text
            time.sleep(1.5)
            assert f.proc.poll() is None
            # five failed passes in a row end the agent and remove its directory
            m.ctl("torf", "fail", "/dev/hba/torf0", 0, 0x11, "on")
            assert f.wait_exit(timeout=30) is not None
            assert not os.path.exists(r.p(REGISTRY + "/fca"))
        finally:
            if f.proc.poll() is None:
                f.proc.kill()
                f.proc.wait()


MODEL_BOX = {"serial": "BOX7", "name": "south", "controllers": [
    {"index": 0, "slot": 0, "board_id": "0x59CCE001", "serial": "CTRL-A", "present": [0, 1, 2, 3],
     "logical_drives": [{"drives": [0, 1, 2], "spares": [3], "blocks": 4000, "rebuild_base": 4000}]}]}


def test_box_of_the_array_model_through_the_manager():
    """The first pass's common rows, the host and misc objects of real records
    and a drive blink set, all through the torf node's array model."""
    with Root() as r:
        m = SimMachine(r, 1, daemon=False, profile=torf_profile(r, [MODEL_BOX]))
        comm = "ip public 127.0.0.1 READ\nip private 127.0.0.1 WRITE\n"
        with manager_and_agent(r, "vokfcad -p 1 -c /dev/hba/torf0", comm) as (snmpd, mgr):
            fca = r.p(REGISTRY + "/fca/")
            names = ("common.0", "common.1", "misc", "host.0", "array.1.1", "log.1.1", "phy.1.2", "spare.1.3")
            wait_for(lambda: all(os.path.exists(fca + n) for n in names), 20, what="the objects")
            # sets reach vokfcad through its mailbox link with the manager
            wait_for(lambda: "Connect agent:             vokfcad" in mgr.text(), 20, what="the agent's link")
            common = [os.stat(fca + n) for n in ("common.0", "common.1")]
            assert [st.st_size for st in common] == [1186, 1186]
            walk = []

            def walked(*want):
                walk[:] = snmpd.tool("snmpwalk", FCA).stdout.split("\n")
                return all(w in walk for w in want)
            want = (".%s.2.1.1.2.1.1.0 = INTEGER: 0" % FCA, ".%s.2.1.1.2.1.1.1 = INTEGER: 1" % FCA,
                    '.%s.2.1.1.2.1.2.1 = STRING: "ZORV Lumeris Storage Agent"' % FCA,
                    '.%s.2.1.1.2.1.3.1 = STRING: " 7.80"' % FCA,
                    ".%s.2.1.1.2.1.4.1 = Hex-STRING: 00 00 00 00 00 00 00 " % FCA,
                    '.%s.2.1.1.2.1.5.1 = STRING: "Fibre Channel Controller Agent"' % FCA,
                    # misc: revision, condition and the poll frequency
                    ".%s.1.3.0 = INTEGER: 2" % FCA,
                    # the host row: index, model 3 (0x59CC7200), status 2, its world wide name, box 1
                    ".%s.2.2.1.1.1.0 = INTEGER: 0" % FCA, ".%s.2.2.1.1.3.0 = INTEGER: 3" % FCA,
                    ".%s.2.2.1.1.4.0 = INTEGER: 2" % FCA,
                    '.%s.2.2.1.1.6.0 = STRING: "50060B0000112233"' % FCA,
                    ".%s.2.2.1.1.7.0 = Hex-STRING: 01 00 " % FCA,
                    # the model's controller: its serial, firmware; drive 2's serial
                    '.%s.2.3.1.1.9.1.1 = STRING: "CTRL-A"' % FCA, '.%s.2.3.1.1.4.1.1 = STRING: "1.50"' % FCA,
                    '.%s.2.6.1.1.3.1.2 = STRING: "SIMDISK"' % FCA)
            try:
                wait_for(lambda: walked(*want), 20, what="the walk")
            except AssertionError:
                raise AssertionError(([w for w in want if w not in walk], walk))
            assert any(l.startswith(".%s.2.2.1.1.10.0 = STRING: \"Slot " % FCA) for l in walk), walk

            # blink drive 2 for 30 seconds: the model's blink block, the item 30
            blink = FCA + ".2.6.1.1.49.1.2"
            out = snmpd.tool("snmpset", blink, "i", "30", community="private", wait=8, retries=0)
            assert out.returncode == 0, (out.stderr + out.stdout, mgr.text()[-3000:])
            assert m.ctl("torf", "blink", "/dev/hba/torf0", 0) == "time 30 drives 2", m.ctl("torf", "blink", "/dev/hba/torf0", 0)
            got = snmpd.tool("snmpget", blink).stdout
            assert re.match(r"^\.%s = INTEGER: (30|29|28)\n$" % re.escape(blink), got), got
            assert walked(".%s.2.6.1.1.49.1.0 = INTEGER: 0" % FCA), walk
            # a blink set failing on the box: the line, and the item keeps what was asked
            m.ctl("torf", "fail", "/dev/hba/torf0", 0, 0x16, "on")
            drive1 = FCA + ".2.6.1.1.49.1.1"
            snmpd.tool("snmpset", drive1, "i", "30", community="private")
            wait_for(lambda: "SetFcaPhyDriveBlinkTime Failed for drive - 1" in mgr.text(), 20, what="the failed set")
            assert snmpd.tool("snmpget", drive1).stdout == ".%s = INTEGER: 30\n" % drive1
            m.ctl("torf", "fail", "/dev/hba/torf0", 0, 0x16, "off")

            # more passes: the common objects are not rewritten
            start = len(m.journal("torf"))
            wait_for(lambda: len(m.journal("torf")) >= start + 30, 20, what="more passes")
            assert [os.stat(fca + n).st_mtime_ns for n in ("common.0", "common.1")] == [st.st_mtime_ns for st in common]


if __name__ == "__main__":
    main([test_start_refusals, test_common_objects_second_copy_and_end, test_walk_through_the_manager,
          test_discovery_and_status_through_the_manager, test_silent_box_and_failing_identify,
          test_box_of_the_array_model_through_the_manager])
