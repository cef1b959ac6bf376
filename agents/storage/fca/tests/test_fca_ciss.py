"""vokfcad on a ciss host adapter of the simulated machine: its boxes found
by the physical LUN report and INQUIRY, their commands in the CISS form, and
their objects through vokstorsmuxd and snmpd."""
import json
import os
import time

from test_fca import FCA, REGISTRY, manager_and_agent
from vnltest import Root, SimMachine, main, wait_for

SS = "1.3.6.1.4.1.48391.8"
NODE = "/dev/hba/ciss0"
SKIPPED = "0200004000000000"   # 0x40 in the fourth byte: no storage box address
FIBRE_LUN = "010000C000000000"   # bus 0, target 1
SCSI_LUN = "020000C100000000"    # bus 1, target 2

FIBRE_BOX = {"lun": FIBRE_LUN, "serial": "BOX7", "name": "south", "controllers": [
    {"index": 0, "slot": 0, "board_id": "0x59CCE001", "serial": "CTRL-A", "present": [0, 1, 2, 3],
     "logical_drives": [{"drives": [0, 1, 2], "spares": [3], "blocks": 4000, "rebuild_base": 4000}]}]}
SCSI_BOX = {"lun": SCSI_LUN, "serial": "BOX8", "name": "north", "vendor": "VN", "product": "LUMERIS SAN 9000",
            "controllers": [
                {"index": 0, "slot": 0, "board_id": "0x59CCE011", "serial": "CTRL-C", "present": [0, 1],
                 "logical_drives": [{"drives": [0, 1], "blocks": 4000}]}]}


def ciss_profile(root):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["storage"]["torf"] = [{"node": NODE, "driver": "ciss", "board_id": "0x59CC409D", "slot": 3,
                                   "instance": 2, "wwn": "50060B0000AABBCC",
                                   "report": [SKIPPED, FIBRE_LUN, SCSI_LUN], "boxes": [FIBRE_BOX, SCSI_BOX]}]
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def test_boxes_behind_a_ciss_host():
    with Root() as r:
        m = SimMachine(r, 1, daemon=False, profile=ciss_profile(r))
        with manager_and_agent(r, "vokfcad -p 1 -c " + NODE, "ip public 127.0.0.1 READ\n") as (snmpd, mgr):
            fca = r.p(REGISTRY + "/fca/")
            names = ("misc", "array.1.1", "log.1.1", "phy.1.2", "spare.1.3", "array.2.1", "log.2.1", "phy.2.1")
            wait_for(lambda: all(os.path.exists(fca + n) for n in names), 60, what="the boxes' objects")
            assert not os.path.exists(fca + "host.0")   # a ciss host has no host object
            assert not os.path.exists(fca + "spare.2.1")

            # the report walk: every candidate asked, the 0x40 entry never
            lines = m.journal("torf")
            head = NODE + " ciss 2 lun "
            assert head + "0000000000000000 cdb c3000000000000001f480000 length 8008 dir 0 tag 10" in lines, lines
            for lun in (FIBRE_LUN, SCSI_LUN):
                assert head + lun.lower() + " cdb 120000006000 length 96 dir 0 tag 10" in lines, lun
                assert head + lun.lower() + " cdb 26000000000066040000 length 1024 dir 0 tag 10" in lines, lun
            assert not any(SKIPPED in l for l in lines), [l for l in lines if SKIPPED in l]
            # array commands and SCSI commands (the backplane page) to the box by its address
            assert head + FIBRE_LUN.lower() + " cdb 26000000000011020000 length 512 dir 0 tag 10" in lines
            assert any(l.startswith(head + FIBRE_LUN.lower() + " cdb 08000087fc00 length 252 ") and
                       l.endswith(" tag 10") for l in lines), [l for l in lines if " cdb 08" in l]
            assert head + SCSI_LUN.lower() + " cdb 26000000000011020000 length 512 dir 0 tag 10" in lines
            assert all(l.endswith(" tag 10") for l in lines if " ciss " in l)

            walk = []

            def walked(*want):
                walk[:] = snmpd.tool("snmpwalk", FCA).stdout.split("\n")
                return all(w in walk for w in want)
            want = ('.%s.2.3.1.1.9.1.1 = STRING: "CTRL-A"' % FCA, '.%s.2.3.1.1.9.2.1 = STRING: "CTRL-C"' % FCA,
                    '.%s.2.3.1.1.4.1.1 = STRING: "1.50"' % FCA, '.%s.2.6.1.1.3.1.2 = STRING: "SIMDISK"' % FCA)
            try:
                wait_for(lambda: walked(*want), 60, what="the walk")
            except AssertionError:
                raise AssertionError(([w for w in want if w not in walk], walk))
            assert not any(l.startswith(".%s.2.2.1.1." % FCA) for l in walk), walk   # no host row

            # the SCSI box's attachment row: slot value 67, bus and target from its
            # address, LUN 0, both path columns answering
            row = 0x43010200
            wait_for(lambda: os.path.exists(fca + "scsiattach.%d" % row), 60,
                     what="scsiattach.%d among %s" % (row, sorted(os.listdir(fca))))
            attach = snmpd.tool("snmpwalk", SS + ".2.3.2").stdout.split("\n")
            got = [l.split(" = ")[1] for l in attach if l.startswith(".%s.2.3.2.1." % SS)]
            assert got == ["INTEGER: %d" % v for v in (row, 67, 1, 2, 0, 2, 1, 2, 2)], attach
            assert not [n for n in os.listdir(fca) if n.startswith("fibreattach.") and n != "fibreattach.4"]

            # the box's status byte 6: 1 says the box does not answer (controller
            # status 4), 2 that it does
            status = ".%s.2.3.1.1.5.1.1 = INTEGER: " % FCA
            assert walked(status + "2"), walk
            for byte, item in ((1, "4"), (2, "2"), (3, "4"), (0, "2")):
                m.ctl("torf", "set", NODE, 0, "status", byte)
                wait_for(lambda: walked(status + item), 60, what="controller status %s for byte %d" % (item, byte))


if __name__ == "__main__":
    main([test_boxes_behind_a_ciss_host])
