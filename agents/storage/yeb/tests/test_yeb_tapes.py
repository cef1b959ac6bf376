"""vokyebd's storage boxes and tapes behind array controllers on the
simulated machine, through vokstorsmuxd and snmpd: SAS boxes and a paired
slot's box, the box traps at the sink, the tape library links and element
retry, the counters and cleaning state simctl sets, a tape on the SAS node,
and hostile bus parameter, element and log answers."""
import glob
import os
import re
import signal
import struct

from test_yeb import (DA, E, FAST, REGISTRY, StorageManager, inquiry_hex, machine, mailed, stop_machine,
                      storage_root)
from vnltest import Root, Snmpd, TrapSink, main, wait_for

BOXES = E + ".8.2"
YEB_PACKAGE = "yeb       7.74  system       Varnel YEB Driver\n"
MPIO_PACKAGE = "mpio      7.74  system       Varnel Multipath I/O Driver\n"


class Agent:
    """simkernel on `arrays`, snmpd (and a trap sink) and the storage manager
    starting vokyebd -p 1."""

    def __init__(self, r, arrays, packages=YEB_PACKAGE, sink=False):
        storage_root(r, packages)
        self.r = r
        self.m = machine(r, arrays)
        self.sink = TrapSink(r) if sink else None
        self.snmpd = Snmpd(r, trap_port=self.sink.port if sink else None,
                           include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=self.snmpd.smux_addr, VARNEL_SNMP_ADDR=self.snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        self.mgr = StorageManager(r, env)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.mgr.proc.poll() is None:
            self.mgr.proc.send_signal(signal.SIGTERM)
            self.mgr.proc.wait(20)
        stop_machine(self.m)
        return False

    def file(self, name):
        return self.r.p(REGISTRY + "/" + name)

    def get(self, *oids, timeout=30):
        """The values of `oids` once snmpd answers all of them."""
        def once():
            lines = []
            for l in self.snmpd.tool("snmpget", *oids).stdout.strip().split("\n"):
                if " = " in l or not lines:
                    lines.append(l)
                else:
                    lines[-1] += " " + l.strip()   # a long hex value goes on
            if len(lines) != len(oids) or any("No Such" in l or " = " not in l for l in lines):
                return None
            return [l.split(" = ", 1)[1].strip() for l in lines]
        return wait_for(once, timeout, what="snmpget %s" % " ".join(oids))

    def wait_values(self, oids, want, what, timeout=40):
        got = []

        def same():
            got[:] = self.get(*oids)
            return got == want
        try:
            wait_for(same, timeout, what=what)
        except AssertionError:
            raise AssertionError("%s: %r, want %r" % (what, got, want))

    def passes(self, prefix):
        """IDENTIFY_CONTROLLER commands sent to a controller: one each pass."""
        return len([l for l in self.m.journal("array") if l.startswith(prefix + " code 17 ")])

    def wait_passes(self, prefix, n, timeout=60):
        seen = self.passes(prefix)
        wait_for(lambda: self.passes(prefix) >= seen + n, timeout, what="%d more passes of %s" % (n, prefix))


def box(col, key, n):
    return "%s.1.1.1.%d.%d.%d" % (BOXES, col, key, n)


def drv(col, key, bus, target):
    return "%s.2.7.1.1.%d.%d.%d.%d.0" % (DA, col, key, bus, target)


def cnt(col, key, bus, target):
    return "%s.2.8.1.1.%d.%d.%d.%d.0" % (DA, col, key, bus, target)


def varbinds(trap, under):
    return re.findall(r"\.?%s\.[0-9.]+ = " % re.escape(under), trap)


def maker(kind, target, serial, product, **pages):
    """A tape drive (kind 1) or library (8) of the maker on bus 0."""
    row = {"bus": 0, "id": target, "inquiry": inquiry_hex("OEMCO", "X", True, kind), "serial": serial,
           "pages": {"vpd CC": inquiry_hex("VARNEL", product, kind=kind)}}
    row["pages"].update(pages)
    return row


def elements(count, ids, length=36):
    """A READ ELEMENT STATUS answer: `count` in the header, `length` as the
    descriptor length, the identifiers at 16 of each descriptor."""
    body = b"".join(bytes(16) + i.ljust(20).encode() + bytes(max(0, length - 36)) for i in ids)
    head = struct.pack(">HHB", 1, count, 0) + (8 + len(body)).to_bytes(3, "big")
    page = struct.pack(">BBHB", 4, 0, length, 0) + len(body).to_bytes(3, "big")
    return (head + page + body).hex()


def log_page(page, params, length=None):
    body = b"".join(struct.pack(">HBB", code, 0, n if n is not None else len(v)) + bytes(v) for code, v, n in params)
    return (struct.pack(">BBH", page, 0, len(body) if length is None else length) + body).hex()


# A SAS controller in slot 6 with a box on host port 1I and an empty internal
# position; a redundant pair on the yeb node, slot 5 active with a box on
# its first bus, slot 3 the other member.
def pair_controller(index, slot, active, **more):
    row = {"index": index, "slot": slot, "board_id": "0x59CC4032", "present": [0], "buses": 1,
           "logical_drives": [{"drives": [0], "blocks": 1000}],
           "redundant": {"active": active, "type": 2, "members": [3, 5]}}
    row.update(more)
    return row


BOX_ARRAYS = [
    {"node": 0, "kind": "yeb", "controllers": [
        pair_controller(0, 3, False),
        pair_controller(1, 5, True, storage_boxes=[{"position": 0, "vendor": "VARNEL", "model": "PAIRED",
                                                    "sensors": 15}])]},
    {"node": 4, "kind": "zorvsas", "controllers": [
        {"index": 3, "slot": 6, "board_id": "0x59CC4091", "boxes": 0, "present": [0], "storage_boxes": [
            {"position": 0, "vendor": "VARNEL", "model": "SASCAGE", "firmware": "2.10",
             "serial": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ",
             "port": "1I", "box_on_port": 1, "total_bays": 8, "sensors": 15, "speed": 3},
            {"position": 1, "present": False, "port": "1I", "box_on_port": 2, "total_bays": 4}]}]}]


def test_sas_boxes_and_a_paired_slot():
    """SAS boxes: the box on port 1I and an empty internal position; slot 5 paired with slot 3 writes ss.3.1."""
    with Root() as r, Agent(r, BOX_ARRAYS, YEB_PACKAGE + MPIO_PACKAGE) as a:
        wait_for(lambda: glob.glob(a.file("stsys/ss.*.2")) and os.path.exists(a.file("stsys/ss.3.1")), 60,
                 what="the box files")
        sas = [p for p in glob.glob(a.file("stsys/ss.*.1")) if not p.endswith("ss.3.1")]
        assert len(sas) == 1, glob.glob(a.file("stsys/*"))
        key = int(sas[0].split(".")[-2])
        assert not os.path.exists(a.file("stsys/ss.5.1"))
        cases = [
            # (oids, values)
            # A SAS serial fills its 40-byte item: all 40 characters answer.
            ([box(c, key, 1) for c in (1, 2, 3, 4, 9, 10, 13, 16, 18, 19, 20, 21, 22)],
             ["INTEGER: %d" % key, "INTEGER: 1", "INTEGER: 2", "INTEGER: 2", "INTEGER: 8", "INTEGER: 2",
              'STRING: "SASCAGE"', 'STRING: "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ"', "INTEGER: 3",
              "INTEGER: 3", 'STRING: "1I"', "INTEGER: 1", 'STRING: "Port 1I, Box 1"']),
            # The empty internal position: condition 2, every status 1.
            ([box(c, key, 2) for c in (2, 3, 4, 5, 6, 7, 9, 10, 18, 19, 22)],
             ["INTEGER: 2", "INTEGER: 1", "INTEGER: 2", "INTEGER: 1", "INTEGER: 1", "INTEGER: 1", "INTEGER: 4",
              "INTEGER: 2",
              "INTEGER: 1", "INTEGER: 3", 'STRING: "Port 1I, Box 2"']),
            # The paired slot's box: instance slot 3, index 5.
            ([box(c, 3, 1) for c in (1, 2, 13, 19, 22)],
             ["INTEGER: 5", "INTEGER: 1", 'STRING: "PAIRED"', "INTEGER: 2", 'STRING: "Port 1"']),
        ]
        for oids, want in cases:
            a.wait_values(oids, want, "the box values")


# A CISS controller on board 0x59CC409D in slot 2 (slot key 66), a box on bus
# 1 with every sensor, its fan failed, side panel removed and supply
# degraded from the start.
TRAP_ARRAYS = [{"node": 1, "kind": "ciss", "controllers": [
    {"index": 0, "slot": 2, "board_id": "0x59CC409D", "buses": 1,
     "storage_boxes": [{"position": 0, "vendor": "VARNEL", "model": "CAGE", "sensors": 15, "state": 13}]}]}]


def test_box_trap_varbinds_and_the_supply_rule():
    """At the first update only the side panel trap; 8029 and 8031 with 8 varbinds, 8013 and 8012 with one;
    8031 only when the supply goes from 2 to 3."""
    with Root() as r, Agent(r, TRAP_ARRAYS, sink=True) as a:
        sink = a.sink
        dev = "device: /dev/hba/hba1"
        supply = ("Storage System power supply condition has been set to degraded,\n%s, slot number: 2, bus "
                  "number: 1.\n" % dev)
        fan_ok = "Fan Status Change, %s, slot number: 66, bus number: 1.\nStorage system fan status changed to OK.\n" % dev
        in_place = "Storage System side panel is in place, %s, slot number : 2, bus number: 1.\n" % dev
        wait_for(lambda: sink.traps(8013), 60, what="the side panel trap of the first update")
        a.wait_values([box(c, 66, 1) for c in (3, 4, 6, 7)], ["INTEGER: 3", "INTEGER: 4", "INTEGER: 3", "INTEGER: 3"],
                      "the first update's statuses")
        a.wait_passes("hba1 ciss 0", 2)
        assert not sink.traps(8029) and not sink.traps(8031), sink.text()
        # All well: the fan and side panel traps; the supply's 3 to 2 sends nothing.
        a.m.ctl("array", "box", 1, 0, 0, "state", 0)
        wait_for(lambda: sink.traps(8029) and sink.traps(8012), 30, what="the fan OK and side panel traps")
        wait_for(lambda: mailed(r, fan_ok) and mailed(r, in_place), 30, what="their mails")
        for state in (8, 0, 8):
            a.m.ctl("array", "box", 1, 0, 0, "state", state)
            a.wait_values([box(7, 66, 1)], ["INTEGER: %d" % (3 if state else 2)], "the supply status")
        wait_for(lambda: len(sink.traps(8031)) == 2, 30, what="the second supply trap")
        # A later trap marks every earlier one as delivered.
        a.m.ctl("array", "box", 1, 0, 0, "state", 4)
        wait_for(lambda: len(sink.traps(8013)) == 2, 30, what="the second side panel trap")
        assert len(sink.traps(8031)) == 2 and len(mailed(r, supply)) == 2, sink.text()
        assert len(sink.traps(8029)) == 1 and len(sink.traps(8012)) == 1, sink.text()
        counts = {n: [len(varbinds(t, BOXES)) for t in sink.traps(n)] for n in (8029, 8031, 8013, 8012)}
        assert counts == {8029: [8], 8031: [8, 8], 8013: [1, 1], 8012: [1]}, (counts, sink.text())


# A CISS controller in slot 4 with the maker's drives DRV1-DRV3 on bus 0
# (targets 1-3) and libraries at 5 (3 elements naming DRV1, DRV2 and an
# unknown drive) and 6 (10 elements naming DRV3); a SAS controller in slot 6
# with another vendor's drive of a 20-character name at target 4.
TAPE_ARRAYS = [
    {"node": 1, "kind": "ciss", "controllers": [
        {"index": 0, "slot": 4, "board_id": "0x59CC4070", "buses": 1, "tapes": [
            maker(1, 1, "DRV1", "DAT 40"), maker(1, 2, "DRV2", "DAT 40"), maker(1, 3, "DRV3", "DAT 40"),
            maker(8, 5, "LIB5", "LIBRARY", elements=elements(3, ["DRV1", "NOSUCH", "DRV2"])),
            maker(8, 6, "LIB6", "LIBRARY", elements=elements(10, ["DRV3"]))]}]},
    {"node": 4, "kind": "zorvsas", "controllers": [
        {"index": 3, "slot": 6, "board_id": "0x59CC4091", "boxes": 0, "tapes": [
            {"bus": 0, "id": 4, "inquiry": inquiry_hex("VARNEL", "DLT AUTOLDR X"), "serial": "SAS4"}]}]}]


def test_library_links_counters_and_the_sas_tape():
    """Library links and the 10-element retry, the counters and cleaning state simctl sets, and a tape with a
    20-character name through the SAS node."""
    with Root() as r, Agent(r, TAPE_ARRAYS) as a:
        wait_for(lambda: os.path.exists(a.file("yeb/tapedrv.4.0.3.0")), 60, what="the tape drive files")
        scans = lambda target: len([l for l in a.m.journal("array")
                                    if l.startswith("hba1 ciss 0 lun 000000000000%02X01 cdb B8" % target)])
        # Library 5 links DRV1 and DRV2 once; library 6's 10 elements link none and are read each poll.
        a.wait_values([drv(15, 4, 0, t) for t in (1, 2, 3)], ["INTEGER: 2", "INTEGER: 2", "INTEGER: 3"],
                      "the library drive column")
        wait_for(lambda: scans(6) >= 3, 60, what="library 6 read on three polls")
        assert scans(5) == 1, scans(5)
        a.m.ctl("array", "tape", 1, 0, 0, 6, "elements", 2, "DRV3", "-")
        a.wait_values([drv(15, 4, 0, 3)], ["INTEGER: 2"], "DRV3 linked")
        seen = scans(6)
        a.wait_passes("hba1 ciss 0", 2)
        assert scans(6) == seen and scans(5) == 1, (seen, scans(6))

        # The counters and cleaning state of DRV1: (simctl settings, drive status, condition, clean
        # required, replace, count, counters rewrites, rereads, errors, uncorrectable, bytes).
        table = [
            ([("counters", "write", 7, 5, 1000, 2), ("counters", "read", 4, 1, 500, 1), ("cleaning", 0x04000000, 3)],
             [2, 3, 2, 3, 3], [7, 4, 9, 3, 1500]),
            ([("counters", "write", 7, 5, "-", 2), ("counters", "read", 4, 1, "-", 1), ("cleaning", 0x01000000, "-")],
             [2, 3, 3, 2, -1], [7, 4, 9, 3, -1]),
            ([("counters", "write", 1, 2, 30, "-"), ("counters", "read", "-", 3, 40, "-"), ("cleaning", 0, 0)],
             [2, 2, 3, 3, 0], [1, -1, -1, 0, 70]),
        ]
        for settings, drive, counters in table:
            for s in settings:
                a.m.ctl("array", "tape", 1, 0, 0, 1, *s)
            a.wait_values([drv(c, 4, 0, 1) for c in (8, 9, 12, 13, 14)] + [cnt(c, 4, 0, 1) for c in (5, 6, 7, 8, 9)],
                          ["INTEGER: %d" % v for v in drive + counters], "DRV1 after %r" % (settings,))
        # A silent drive: status 5, condition 4.
        a.m.ctl("array", "tape", 1, 0, 0, 1, "gone", "on")
        a.wait_values([drv(8, 4, 0, 1), drv(9, 4, 0, 1)], ["INTEGER: 5", "INTEGER: 4"], "DRV1 silent")

        # The SAS node's tape: the 316-byte form reaches it (the model refuses any other size), 18 bytes of
        # its 20-character name, whose whole name is no model of the table.
        wait_for(lambda: glob.glob(a.file("yeb/tapedrv.*.0.4.0")), 30, what="the SAS tape file")
        key = int(glob.glob(a.file("yeb/tapedrv.*.0.4.0"))[0].split("tapedrv.")[1].split(".")[0])
        assert a.get(drv(5, key, 0, 4), drv(6, key, 0, 4), drv(11, key, 0, 4)) == [
            'STRING: "VARNEL DLT AUTOLDR"', 'STRING: "SAS4"', "INTEGER: 1"]
        assert any(l.startswith("hba4 zorvsas 3 lun 0000000000000401 cdb 12") for l in a.m.journal("array"))


# Hostile answers on a CISS controller in slot 4: libraries whose descriptor
# length is 0 or 5000 or that report 12 elements, a drive whose log pages
# claim 2000 bytes or hold a parameter running past the page, and bus
# parameters without a NUL in any text.
HOSTILE_ARRAYS = [{"node": 1, "kind": "ciss", "controllers": [
    {"index": 0, "slot": 4, "board_id": "0x59CC4070", "buses": 1,
     "storage_boxes": [{"position": 0, "vendor": "VARNEL", "model": "CAGE", "sensors": 15}],
     "edits": [{"code": 101, "offset": 8, "hex": "FF" * 28}, {"code": 101, "offset": 268, "hex": "FF" * 244}],
     "tapes": [
         maker(8, 1, "LIB1", "LIBRARY", elements=elements(3, ["DRV5", "DRV6", "DRV5"], length=0)[:32] + "00" * 40),
         maker(8, 2, "LIB2", "LIBRARY", elements=elements(3, ["DRV5", "DRV6"])[:20] + "1388" +
               elements(3, ["DRV5", "DRV6"])[24:]),
         maker(8, 3, "LIB3", "LIBRARY", elements=elements(12, ["DRV5"] * 12)),
         maker(1, 5, "DRV5", "DAT 40", **{"log 02": log_page(2, [(2, [7], None)], length=2000),
                                          "log 03": log_page(3, [(2, [4], None), (3, [1], 200)]),
                                          "log 3E": log_page(0x3E, [(1, [4, 0, 0, 0], None)], length=2000)}),
         maker(1, 6, "DRV6", "DAT 40", **{"log 02": log_page(2, [(2, [9], None), (6, [1], 40)]),
                                          "log 03": log_page(3, [(2, [8], None)])})]}]}]


def test_hostile_answers_leave_the_agent_running():
    """Hostile element, log page and bus parameter answers: nothing linked or read past the answers, the
    agent keeps polling."""
    with Root() as r, Agent(r, HOSTILE_ARRAYS) as a:
        wait_for(lambda: os.path.exists(a.file("yeb/tapedrv.4.0.6.0")), 60, what="the tape drive files")
        # A page longer than asked is unusable; a parameter past its page is missing.
        a.wait_values([drv(c, 4, 0, 5) for c in (8, 9, 12, 13, 15)] + [cnt(c, 4, 0, 5) for c in (5, 6, 7, 9)],
                      ["INTEGER: 2", "INTEGER: 2", "INTEGER: 3", "INTEGER: 3", "INTEGER: 3",
                       "INTEGER: -1", "INTEGER: 4", "INTEGER: -1", "INTEGER: -1"], "DRV5")
        a.wait_values([drv(15, 4, 0, 6)] + [cnt(c, 4, 0, 6) for c in (5, 6, 7, 8)],
                      ["INTEGER: 3", "INTEGER: 9", "INTEGER: 8", "INTEGER: -1", "INTEGER: 0"], "DRV6")
        # The box's texts stop at their widths.
        model, serial = a.get(box(13, 4, 1), box(16, 4, 1))
        assert model.count("FF") == 16 and serial.count("FF") == 25, (model, serial)
        scans = lambda target: len([l for l in a.m.journal("array")
                                    if l.startswith("hba1 ciss 0 lun 000000000000%02X01 cdb B8" % target)])
        a.wait_passes("hba1 ciss 0", 3)
        assert scans(1) == 1 and scans(2) == 1 and scans(3) >= 3, (scans(1), scans(2), scans(3))
        # Still polling and answering.
        a.wait_passes("hba1 ciss 0", 1)
        assert a.get(drv(8, 4, 0, 6)) == ["INTEGER: 2"]
        assert "AddressSanitizer" not in a.mgr.text() and "runtime error" not in a.mgr.text(), a.mgr.text()


if __name__ == "__main__":
    main([test_sas_boxes_and_a_paired_slot, test_box_trap_varbinds_and_the_supply_rule,
          test_library_links_counters_and_the_sas_tape, test_hostile_answers_leave_the_agent_running])
