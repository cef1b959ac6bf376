"""vokfcad's array and storage-system traps end to end: simulated torf boxes
changed with simctl, vokfcad -p 1 under vokstorsmuxd, snmpd as SMUX master
sending to snmptrapd; each trap's number, its varbinds, the mailed text and
its trap object file."""
import json
import os
import re
import signal
import subprocess
import time

from vnltest import OutputLines, Root, SimMachine, Snmpd, TrapSink, main, wait_for

E = "1.3.6.1.4.1.48391"
SMUX_DIR = "/opt/varnel/storage/etc/smux"
REGISTRY = "/var/spool/varnel/storage/registry"
HOST_STATUS = E + ".11.2.11.1.0"
NODE = "/dev/hba/torf0"


class StorageManager(OutputLines):
    def __init__(self, root, env):
        self.proc = root.spawn([root.p("/opt/varnel/storage/bin/vokstorsmuxd")], cwd=root.p(SMUX_DIR), env=env,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.read_output()


def profile(root, boxes):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        p = json.load(f)
    p["storage"]["torf"] = [{"node": NODE, "id": "0x59CC7200", "boxes": boxes}]
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(p, f)
    return path


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l)["stdin"] for l in f if l.strip()]
    except OSError:
        return []


def own_varbinds(trap):
    """The varbinds of the trap object (under the storage-system and fibre
    channel groups), in order, as (oid, value)."""
    return re.findall(r"\.(%s\.(?:8|16)\.[0-9.]+) = ([^\t\n]*)" % re.escape(E), trap)


BOXES = [
    # box 0: environment pages (supplies, fan, sensors)
    {"serial": "BOX5", "board": "0xE00159CC", "logical": 1, "drives": 3},
    # box 1: a backplane, a failed logical drive from the start, a spare, the accelerator
    {"serial": "BOX6", "name": "east", "logical": 1, "drives": 7, "spares": 4, "monitoring": True,
     "logical_status": 1, "accel_word": 1, "backplane_product": "MERVANTA 8S8I DB"},
]


def test_array_and_storage_system_traps():
    with Root() as r:
        with open(r.p("/opt/varnel/storage/mailcfg"), "w") as f:
            f.write('mail "/bin/mail root";\nagent vokfcad -p 1 -c %s;\n' % NODE)
        with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
            f.write("ip public 127.0.0.1 READ\n")
        m = SimMachine(r, 1, daemon=False, profile=profile(r, BOXES))
        for k, v in (("batteries", 4), ("batteries_charged", 15)):
            m.ctl("torf", "set", NODE, 1, k, v)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")],
                      extra="override %s integer 42\n" % HOST_STATUS)
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200")
        mgr = StorageManager(r, env)
        fca = r.p(REGISTRY + "/fca/")
        # box 1 is probed at least once a pass
        journal = lambda: len([l for l in m.journal("torf") if " probe " in l and l.endswith("box 1")])

        def got(number, count=1, timeout=40):
            wait_for(lambda: len(sink.traps(number)) >= count, timeout, what="trap %d #%d" % (number, count))
            return sink.traps(number)[count - 1]

        def mailed(number, text):
            want = "Storage Agents Trap-ID=%d\n\n%s" % (number, text)
            wait_for(lambda: any(x.startswith(want) for x in mails(r)), 20, what="the %d mail" % number)

        def between_passes():
            # A box silenced or back in the middle of a pass is a different case (an environment
            # page failing, a rebuild passing it by): change it while the agent sleeps, when the
            # journal has stood still for a while.
            seen, still = len(m.journal("torf")), 0
            for _ in range(400):
                time.sleep(0.05)
                now = len(m.journal("torf"))
                still, seen = (still + 1 if now == seen else 0), now
                if still >= 4:
                    return
            raise AssertionError("the agent never paused between passes")

        def passes(n=3):
            start = journal()
            wait_for(lambda: journal() >= start + 2 * n, 60, what="more passes")

        try:
            wait_for(lambda: os.path.exists(fca + "phy.2.1") and os.path.exists(fca + "array.2.1"), 40,
                     what="the objects")
            # a logical drive first seen failed: 16001; the other box's one, first seen Ok, sends nothing
            t = got(16001)
            mailed(16001, "Logical drive status changes. Status is now Failed\n")
            vb = own_varbinds(t)
            assert len(vb) == 4, t
            assert vb[0] == ("%s.8.2.2.1.1.4.0" % E, 'STRING: "east"'), vb
            assert vb[3] == ("%s.16.2.5.1.1.2.0" % E, "INTEGER: 1"), vb
            assert os.path.getsize(fca + "trap16001.0") == 840
            assert re.search(r"sysName\.0|\.1\.3\.6\.1\.2\.1\.1\.5\.0", t), t
            # its spare, first seen active (5), is sent as well
            got(16002)
            mailed(16002, "Spare Drive Status Change. Status is now 5\n")

            # drive 1 fails: its identity from its own object
            m.ctl("torf", "set", NODE, 1, "failed", 2)
            t = got(16016)
            phy = own_varbinds(t)
            assert len(phy) == 9, t
            bus, bay = phy[3][1], phy[4][1]
            assert phy[5][1] == "INTEGER: 6", phy
            assert [v for _, v in phy[6:]] == ['STRING: "SIMDISK"', 'STRING: "D1"', phy[8][1]], phy
            assert phy[8][1] == '""' or phy[8][1].startswith("STRING:"), phy   # firmware (the model gives none)
            mailed(16016, "Physical Drive Status Change. Status is now Failed for physical drive on bus %s, bay %s\n"
                   % (bus.split()[-1], bay.split()[-1]))
            assert os.path.getsize(fca + "trap16003.0") == 252 + 80 * 9 + 1044

            # the spare rebuilds: 16002 with the status number; the logical drive: Rebuilding
            for k, v in (("blocks_left", 1000), ("rebuilding", 2), ("logical_status", 5)):
                m.ctl("torf", "set", NODE, 1, k, v)
            t = got(16002, 2)
            mailed(16002, "Spare Drive Status Change. Status is now 4\n")
            assert len(own_varbinds(t)) == 5, t
            got(16001, 2)
            mailed(16001, "Logical drive status changes. Status is now Rebuilding\n")
            assert os.path.getsize(fca + "trap16001.1") == 840

            # the accelerator temporarily disabled
            m.ctl("torf", "set", NODE, 1, "accel_word", 2)
            t = got(16017)
            mailed(16017, "Accelerator Board Status Change, Status is now Temp Disabled\n")
            assert len(own_varbinds(t)) == 8, t

            # one of four batteries charged: lost power, once while it stays; then two failed
            m.ctl("torf", "set", NODE, 1, "batteries_charged", 1)
            t = got(16018)
            mailed(16018, "Accelerator lost battery power.  Data Loss possible.\n")
            assert len(own_varbinds(t)) == 6, t
            passes()
            assert len(sink.traps(16018)) == 1
            m.ctl("torf", "set", NODE, 1, "batteries_failed", 3)
            got(16019)
            mailed(16019, "Array Accelerator Battery Failed\n")

            # supply 1 failed on both targets: one 8021; supply 2 then: trap8017 rewritten
            m.ctl("torf", "set", NODE, 0, "page.1.132.2", 0xC1)
            m.ctl("torf", "set", NODE, 0, "page.2.132.2", 0xC1)
            t = got(8021)
            mailed(8021, "Storage system power supply status changed to 4.\n")
            vb = own_varbinds(t)
            assert len(vb) == 7, t
            assert vb[2][1] == 'STRING: "%s"' % vb[2][1].split('"')[1] and vb[2][1].split('"')[1].isdigit(), vb
            assert os.path.getsize(fca + "trap8017") == 1848
            first = os.stat(fca + "trap8017").st_mtime_ns
            passes()
            assert len(sink.traps(8021)) == 1
            m.ctl("torf", "set", NODE, 0, "page.1.132.4", 0xC1)
            m.ctl("torf", "set", NODE, 0, "page.2.132.4", 0xC1)
            got(8021, 2)
            assert os.stat(fca + "trap8017").st_mtime_ns != first

            # the fan module failing, a sensor at its threshold
            m.ctl("torf", "set", NODE, 0, "page.1.131.2", 0xC0)
            t = got(8020)
            mailed(8020, "Storage system fan status changed to 4.\n")
            assert len(own_varbinds(t)) == 6, t
            assert os.path.getsize(fca + "trap8016") == 252 + 80 * 6 + 780
            m.ctl("torf", "set", NODE, 0, "page.1.133.3", 55)
            t = got(8019)
            mailed(8019, "Storage system temperature sensor status changed to 3.\n")
            assert len(own_varbinds(t)) == 5, t

            # the present backplane's fan degraded: 8022 with words
            # (the degraded flag first: a pass between the two sees an unmonitored fan,
            # not a working one that would trap on its own)
            m.ctl("torf", "set", NODE, 1, "backplane.131", 1)
            m.ctl("torf", "set", NODE, 1, "backplane.109", 1)
            t = got(8022)
            mailed(8022, "Storage system fan status changed to Degraded.\n")
            vb = own_varbinds(t)
            assert len(vb) == 7 and vb[6][1] == "INTEGER: 4", t
            assert os.path.getsize(fca + "trap8022") == 252 + 80 * 7 + 334

            # box 0's environment pages fail for three passes (a RECEIVE carries 0 in the command
            # byte the fail list matches): no trap, its supplies, fan and sensors keep their values;
            # read again, nothing changed, no trap
            def environment():
                return {f: open(fca + f, "rb").read() for f in sorted(os.listdir(fca))
                        if f.split(".")[0] in ("pwrbay", "fan", "temp")}
            passes(1)
            before, sent = environment(), sink.text().count("Enterprise Specific Trap (")
            assert "FcaScsiPassthrough: torf_ioctl call error" not in mgr.text()
            m.ctl("torf", "fail", NODE, 0, 0, "on")
            passes(3)
            assert "FcaScsiPassthrough: torf_ioctl call error" in mgr.text(), mgr.text()
            assert environment() == before
            m.ctl("torf", "fail", NODE, 0, 0, "off")
            passes(3)
            assert environment() == before
            assert sink.text().count("Enterprise Specific Trap (") == sent, sink.text()

            # every path of box 0 lost: its controller offline, then back
            between_passes()
            m.ctl("torf", "silent", NODE, 0, "on")
            t = got(16020)
            mailed(16020, "Array Controller Status Change. Status is now: Offline\n")
            assert len(own_varbinds(t)) == 7, t
            assert os.path.getsize(fca + "trap16007.0") == 252 + 80 * 7 + 532
            between_passes()
            m.ctl("torf", "silent", NODE, 0, "off")
            got(16020, 2)
            assert os.path.exists(fca + "trap16007.1")

            # nothing is sent twice
            passes()
            counts = {n: len(sink.traps(n)) for n in (16001, 16016, 16002, 16017, 16018, 16019, 8021, 8020,
                                                        8019, 8022, 16020)}
            assert counts == {16001: 2, 16016: 1, 16002: 2, 16017: 1, 16018: 1, 16019: 1, 8021: 2, 8020: 1,
                              8019: 1, 8022: 1, 16020: 2}, counts
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            snmpd.stop()


if __name__ == "__main__":
    main([test_array_and_storage_system_traps])
