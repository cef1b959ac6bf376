"""The tape path of a yeb controller (board 0x59CC4040): the device number
of the tape's /dev/rmt node, the SDI node made from it in a private
directory under the root's /tmp, the commands sent on it by ioctl 0x81 to
the tape model, the tape objects through snmpd; a failing 0x81 ends the
agent."""
import os
import signal
import struct

from vnltest import PackageManager, Root, Snmpd, main, wait_for
from test_yeb import (DA, FAST, REGISTRY, Yeb, inquiry_hex, log_hex, machine, stop_machine,
                      storage_root)

# The maker's drive on bus 0, target 5 of a yeb controller in slot 4; the
# probe finds c0b0t5l0, the controller object opens c0b1t5l0 (bus + 1).
def sdi_arrays():
    tape = {"bus": 0, "id": 5, "nodes": ["/dev/rmt/c0b0t5l0", "/dev/rmt/c0b1t5l0"],
            "inquiry": inquiry_hex("OEMCO", "DAT", True), "serial": "SERIAL5",
            "pages": {"vpd CC": inquiry_hex("VARNEL", "DAT 40", False),
                      "log 02": log_hex(2, [(2, [7]), (3, [5]), (5, [3, 0xE8]), (6, [2])]),
                      "log 03": log_hex(3, [(2, [4]), (3, [1]), (5, [1, 0xF4]), (6, [1])]),
                      "log 3E": log_hex(0x3E, [(1, [4, 0, 0, 0]), (3, [0, 3])])}}
    return [{"node": 0, "kind": "yeb", "controllers": [
        {"index": 0, "slot": 4, "board_id": "0x59CC4040", "buses": 1, "tapes": [tape]}]}]


def sdi_blocks(lines):
    """(block fields at 0, 44, 52, 56; the command bytes; failed) of each 0x81 the journal holds."""
    out = []
    for l in lines:
        if not l.startswith("hba0 yeb 0 sdi 0 5 block "):
            continue
        words = l.split()
        raw = bytes.fromhex(words[7])
        assert len(raw) == 68 and words[8] == "cdb", l
        fields = (struct.unpack_from("<I", raw, 0)[0], struct.unpack_from("<H", raw, 44)[0],
                  struct.unpack_from("<I", raw, 52)[0], struct.unpack_from("<I", raw, 56)[0])
        out.append((fields, bytes.fromhex(words[9]) if len(words) > 9 else b"", "->" in words))
    return out


def scratch_left(r):
    return [n for n in os.listdir(r.p("/tmp")) if n.startswith("scsi")]


def test_tape_objects_through_the_sdi_node():
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        m = machine(r, sdi_arrays())
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        mgr = PackageManager(r, "storage", env)
        drv = lambda col: "%s.2.7.1.1.%d.4.0.5.0" % (DA, col)
        cnt = lambda col: "%s.2.8.1.1.%d.4.0.5.0" % (DA, col)
        try:
            wait_for(lambda: os.path.exists(r.p(REGISTRY + "/yeb/tapedrv.4.0.5.0")), 60, what="the tape drive file")

            def get(*oids):
                def once():
                    lines = snmpd.tool("snmpget", *oids).stdout.strip().split("\n")
                    if len(lines) != len(oids) or any("No Such" in l for l in lines):
                        return None
                    return [l.split(" = ", 1)[1] for l in lines]
                return wait_for(once, 30, what="snmpget %s" % " ".join(oids))
            want = ["INTEGER: 2", "INTEGER: 3", "INTEGER: 9", "INTEGER: 2", "INTEGER: 3", "INTEGER: 3"]
            wait_for(lambda: get(drv(8), drv(9), drv(11), drv(12), drv(13), drv(14)) == want, 30,
                     what="the drive's status through snmpd")
            assert get(drv(5), drv(6)) == ['STRING: "VARNEL DAT 40"', 'STRING: "SERIAL5"']
            assert get(cnt(2), cnt(5), cnt(6), cnt(7), cnt(8), cnt(9)) == [
                "INTEGER: 1", "INTEGER: 7", "INTEGER: 4", "INTEGER: 9", "INTEGER: 3", "INTEGER: 1500"]
            walked = snmpd.tool("snmpwalk", DA + ".2.7").stdout
            assert ".2.7.1.1.5.4.0.5.0 = STRING: \"VARNEL DAT 40\"" in walked, walked
            walked = snmpd.tool("snmpwalk", DA + ".2.8").stdout
            assert ".2.8.1.1.9.4.0.5.0 = INTEGER: 1500" in walked, walked

            lines = m.journal("array")
            first = [i for i, l in enumerate(lines) if " sdi 0 5 block " in l]
            getdev = [i for i, l in enumerate(lines) if l.startswith("hba0 yeb 0 rmt /dev/rmt/c0b1t5l0 B_GETDEV 0x")]
            assert len(getdev) == 1 and first and getdev[0] < first[0], lines[:40]
            blocks = sdi_blocks(lines)
            assert blocks and not any(failed for _, _, failed in blocks), blocks
            for (two, one, cdb_length, length), cdb, _ in blocks:
                assert (two, one) == (2, 1) and cdb_length == len(cdb) and length > 0, (two, one, cdb_length, cdb)
            # INQUIRY asks its allocation length; LOG SENSE its page.
            inquiries = [b for b in blocks if b[1][:1] == b"\x12"]
            assert inquiries and all(b[0][3] == b[1][4] and b[0][2] == 6 for b in inquiries), inquiries
            assert any(b[1][:3] == bytes([0x4D, 0x00, 0x42]) and b[0][2] == 10 for b in blocks), blocks
            # No CISS or SAS SCSI form on this controller.
            assert not [l for l in lines if " lun " in l]
            assert scratch_left(r) == []
        finally:
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal.SIGTERM)
                mgr.proc.wait(20)
            stop_machine(m)


def passes_before(lines, at):
    """The passes the journal shows before line `at` (each starts with IDENTIFY_CONTROLLER)."""
    return sum(1 for l in lines[:at] if l.startswith("hba0 yeb 0 code 17 "))


def test_failing_sdi_command_ends_the_agent():
    with Root() as r:
        storage_root(r, "yeb       7.74  system       Varnel YEB Driver\n")
        m = machine(r, sdi_arrays())
        try:
            assert m.ctl("array", "tape", 0, 0, 0, 5, "sdi_fail", "on") == "ok"
            y = Yeb(r, ["-p", "1"], dict(FAST, VNL_MANAGER_STOP_WAIT_MS="200"))
            rc = y.wait_exit(60)
            err = y.stderr_text()
            assert rc == 255, (rc, err)
            assert "ioctl test for opcode: 12 failed\n" in err, err
            assert "ioctl failed: " in err, err
            lines = m.journal("array")
            failed = [i for i, l in enumerate(lines) if " sdi 0 5 block " in l]
            assert len(failed) == 1 and lines[failed[0]].endswith(" -> failed"), lines[-20:]
            assert sdi_blocks(lines)[0][1][:1] == b"\x12"
            assert passes_before(lines, failed[0]) == 4, lines[:failed[0] + 1]
            assert scratch_left(r) == []
        finally:
            stop_machine(m)


if __name__ == "__main__":
    main([test_tape_objects_through_the_sdi_node, test_failing_sdi_command_ends_the_agent])
