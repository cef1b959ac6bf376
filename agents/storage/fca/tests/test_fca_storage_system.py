"""vokfcad's storage-system objects on simulated torf nodes: the chassis,
I/O slot, power supply, fan, temperature sensor and backplane tables of a
fibre box through vokstorsmuxd and snmpd, and the one fibre attachment row
of each box by the host and controller slot that reach it."""
import json
import os
import time

from vnltest import Root, SimMachine, main, wait_for
from test_fca import REGISTRY, Fca, manager_and_agent

SS = "1.3.6.1.4.1.48391.8"
FIBRE_BOX = "0xE00159CC"   # identify controller's board id of box model 2


def profile(root, hosts):
    """The default profile with one torf host per box list in `hosts`."""
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        p = json.load(f)
    p["storage"]["torf"] = [{"node": "/dev/hba/torf%d" % i, "id": "0x59CC7200", "boxes": boxes}
                            for i, boxes in enumerate(hosts)]
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(p, f)
    return path


def box(**keys):
    row = {"serial": "BOX1", "name": "east", "board": FIBRE_BOX, "logical": 1, "drives": 3}
    row.update(keys)
    return row


def attachments(fca):
    return sorted(n for n in os.listdir(fca) if n.startswith("fibreattach."))


def test_storage_system_tables_through_the_manager():
    with Root() as r:
        m = SimMachine(r, 4, daemon=False, profile=profile(r, [[box()]]))
        with manager_and_agent(r, "vokfcad -p 1 -c /dev/hba/torf0", "ip public 127.0.0.1 READ\n") as (snmpd, mgr):
            fca = r.p(REGISTRY + "/fca/")
            sizes = {"chassis.1": 252 + 21 * 80 + 2104, "ioslot.1.1": 252 + 3 * 80 + 16,
                     "ioslot.1.2": 252 + 3 * 80 + 16, "pwrbay.1.1": 252 + 9 * 80 + 796,
                     "pwrbay.1.2": 252 + 9 * 80 + 796, "fan.1.1": 252 + 7 * 80 + 56, "fan.1.2": 252 + 7 * 80 + 56,
                     "fibreattach.4": 252 + 6 * 80 + 28}
            sizes.update({"temp.1.%d" % i: 252 + 8 * 80 + 36 for i in range(1, 5)})
            sizes.update({"backplane.1.%d" % i: 252 + 16 * 80 + 374 for i in range(1, 9)})
            wait_for(lambda: all(os.path.exists(fca + n) for n in sizes), 60, what="the storage-system objects")
            assert sizes["chassis.1"] == 4036
            assert {n: os.stat(fca + n).st_size for n in sizes} == sizes
            assert attachments(fca) == ["fibreattach.4"]
            walk = []

            def walked(*want):
                walk[:] = snmpd.tool("snmpwalk", SS + ".2").stdout.split("\n")
                return all(".%s.%s" % (SS, w) in walk for w in want)
            want = (
                # chassis: index, fibre, serial, name, system board serial and revision, model 2
                "2.2.1.1.1.1 = INTEGER: 1", "2.2.1.1.2.1 = INTEGER: 2", '2.2.1.1.3.1 = STRING: "BOX1"',
                '2.2.1.1.4.1 = STRING: "east"', '2.2.1.1.5.1 = STRING: "SBBOX1"', '2.2.1.1.6.1 = STRING: "010203"',
                '2.2.1.1.7.1 = STRING: "PBBOX1"', "2.2.1.1.19.1 = INTEGER: 2",
                # I/O slots: the identified controller in slot 1 (type 4), slot 2 empty
                "2.2.2.1.2.1.2 = INTEGER: 2", "2.2.2.1.3.1.1 = INTEGER: 4", "2.2.2.1.3.1.2 = INTEGER: 2",
                # supplies: bays 2 and 3, status 3, UPS 1, serials, firmware
                "2.2.3.1.3.1.1 = INTEGER: 2", "2.2.3.1.3.1.2 = INTEGER: 3", "2.2.3.1.4.1.2 = INTEGER: 3",
                "2.2.3.1.5.1.1 = INTEGER: 1", '2.2.3.1.7.1.2 = STRING: "PS2BOX1"', '2.2.3.1.9.1.1 = STRING: "2.05"',
                # the fan module: status 3, condition 2, its serial; the second module unused
                "2.2.4.1.3.1.1 = INTEGER: 3", "2.2.4.1.4.1.1 = INTEGER: 2", '2.2.4.1.6.1.1 = STRING: "FANBOX1"',
                "2.2.4.1.3.1.2 = INTEGER: 1",
                # sensors: status 2, current 30, limit 60, threshold 50
                "2.2.5.1.3.1.4 = INTEGER: 2", "2.2.5.1.6.1.1 = INTEGER: 30", "2.2.5.1.7.1.2 = INTEGER: 60",
                "2.2.5.1.8.1.3 = INTEGER: 50",
                # backplanes 1-8: firmware and 7 bays, duplex top
                "2.2.6.1.2.1.8 = INTEGER: 8", '2.2.6.1.3.1.1 = STRING: "0100"', "2.2.6.1.4.1.2 = INTEGER: 7",
                "2.2.6.1.5.1.1 = INTEGER: 3",
                # the attachment row: host 0, port 1, array controller, box 1, controller slot 0 + 1
                "2.3.1.1.1.4 = INTEGER: 4", "2.3.1.1.2.4 = INTEGER: 0", "2.3.1.1.3.4 = INTEGER: 1",
                "2.3.1.1.4.4 = INTEGER: 2", "2.3.1.1.5.4 = INTEGER: 1", "2.3.1.1.6.4 = INTEGER: 1")
            try:
                wait_for(lambda: walked(*want), 60, what="the walk")
            except AssertionError:
                raise AssertionError(([w for w in want if ".%s.%s" % (SS, w) not in walk], walk))
            for table, rows in (("2.2.1.1.1.", 1), ("2.2.2.1.1.", 2), ("2.2.3.1.1.", 2), ("2.2.4.1.1.", 2),
                                ("2.2.5.1.1.", 4), ("2.2.6.1.1.", 8), ("2.3.1.1.1.", 1)):
                assert sum(l.startswith(".%s.%s" % (SS, table)) for l in walk) == rows, (table, walk)

            # sensor 1 at its threshold: status 3, condition 3, and the chassis's temperature condition
            m.ctl("torf", "set", "/dev/hba/torf0", 0, "page.1.133.3", 50)
            wait_for(lambda: walked("2.2.5.1.3.1.1 = INTEGER: 3", "2.2.5.1.4.1.1 = INTEGER: 3",
                                    "2.2.5.1.6.1.1 = INTEGER: 50", "2.2.1.1.14.1 = INTEGER: 3",
                                    "2.2.5.1.3.1.2 = INTEGER: 2"), 60, what="the warm sensor")


def test_one_fibre_attachment_per_box():
    """The row by host and controller slot: host 0 through slot 1, and a box
    that only the second host reaches (its first host sees none)."""
    cases = (
        ("slot 1", [[box(slot=1)]], ["fibreattach.5"], {"fibreattach.5": (5, 0, 1, 2, 1, 2)}),
        ("host 1 only", [[], [box()]], ["fibreattach.16777220"],
         {"fibreattach.16777220": (16777220, 1, 1, 2, 1, 1)}),
    )
    for what, hosts, names, rows in cases:
        with Root() as r:
            SimMachine(r, 4, daemon=False, profile=profile(r, hosts))
            nodes = ["/dev/hba/torf%d" % i for i in range(len(hosts))]
            f = Fca(r, ["-p", "1", "-c"] + nodes)
            try:
                fca = r.p(REGISTRY + "/fca/")
                wait_for(lambda: os.path.exists(fca + "chassis.1") and attachments(fca), 60, what=what)
                assert attachments(fca) == names, (what, attachments(fca))
                for name, items in rows.items():
                    with open(fca + name, "rb") as fh:
                        data = fh.read()
                    assert len(data) == 252 + 6 * 80 + 28, (what, len(data))
                    got = tuple(int.from_bytes(data[-28 + 4 * i:-28 + 4 * i + 4], "little") for i in range(6))
                    assert got == items, (what, got)
                assert not os.path.exists(fca + "chassis.2"), what
            finally:
                if f.proc.poll() is None:
                    f.proc.kill()
                    f.proc.wait()


if __name__ == "__main__":
    main([test_storage_system_tables_through_the_manager, test_one_fibre_attachment_per_box])
