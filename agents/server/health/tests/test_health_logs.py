"""vokhealthd's ROM error logs end to end on the no-IML machine: simkernel
with tovekd and /dev/imlx left unserved (the integrated management log is
absent, so the ROM's logs are read), snmpd as SMUX master, voksvrsmuxd
starting the agents. The critical log is walked with snmpwalk, changed
through simctl's log command and a manager's set; its processor entry
reaches vokstdeqd's trap 1005 through the shared segment; the correctable
log's threshold comes from SMBIOS structure 198, else SIT entry 12, and a
group B board's memory configuration from the slot scan chain. Last,
advanced memory protection from a scripted /dev/hotmem0 node (its traps at
snmptrapd and in the mail), a scripted /dev/hwtbl and the driver's own
memory service."""
import json
import os
import re
import struct
import threading
import time
from errno import EFAULT, ENOTTY

import vnltest
from scripted_node import DT_IOCTL, HwtblScript, ScriptedNode
from test_health_groups import HE, Hardware, Stack, mails, numbers, traps
from vnltest import Root, wait_for

CRIT = HE + ".2.2"
CRIT_ENTRY = CRIT + ".3.1"
CORR = HE + ".2.3"
AMP = HE + ".2.15"
HEALTH = "/var/spool/varnel/server/registry/health"
CPU_THRESH = "1.3.6.1.4.1.48391.1.2.2.1.1.10"   # vnlSeCpuThreshPassed


def event(low, hour, day, month, year):
    return low | hour << 8 | day << 13 | month << 18 | year << 22


def profile(r):
    os.chmod(r.path, 0o755)
    return r.p("/opt/varnel/sim/profiles/noiml.json")


def walk(st, oid):
    out = st.snmpd.tool("snmpwalk", oid)
    assert out.returncode == 0, out
    rows = {}
    for line in out.stdout.splitlines():
        if " = " in line:
            k, _, v = line.partition(" = ")
            rows[k.strip().lstrip(".").split("::")[-1]] = v
    return rows


def desc(value):
    m = re.match(r'STRING: "(.*)"$', value, re.S)
    assert m, value
    return m.group(1)


def test_critical_log_walk_simctl_and_set():
    with Root() as r, Stack(r, None, profile=profile(r), leave=("/dev/imlx",), stdeq_poll=1) as st:
        st.connected()
        m = st.m
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/crit_log.2")), 30, what="the critical log entries")
        # Position 2 (type 37, slot 2, cpu 1, not repaired) is crit_log.1; position 1 the one before.
        st.expect([CRIT + ".1.0", CRIT + ".2.0", CORR + ".4.0"], ["INTEGER: 3", "INTEGER: 3", "INTEGER: 9"])
        rows = walk(st, CRIT_ENTRY)
        one = desc(rows[CRIT_ENTRY + ".6.1"])
        assert one.startswith("! ") and one[20:] == (
            "A CPU has passed an internal corrected error threshold (slot 2, cpu 1)."), one
        assert "03/05/1999 12am" in one, one
        two = desc(rows[CRIT_ENTRY + ".6.2"])
        assert two.startswith("  ") and "01/02/2003  1pm" in two and two.endswith(
            "Automatic Server Recovery Test Event"), two
        assert rows[CRIT_ENTRY + ".1.1"] == "INTEGER: 2" and rows[CRIT_ENTRY + ".3.1"] == "INTEGER: 39", rows
        assert rows[CRIT_ENTRY + ".2.2"] == "INTEGER: 2", rows
        assert CRIT_ENTRY + ".6.3" not in rows, rows   # position 0 is empty
        # The type 37 entry flags the processor of slot 2, socket 1 (row 0) in the
        # segment: vokstdeqd's threshold trap 1005 and its row's threshold passed.
        wait_for(lambda: 1005 in [n for n, _ in traps(st.sink)], 20, what="trap 1005: " + st.sink.text())
        wait_for(lambda: st.get(CPU_THRESH + ".0", CPU_THRESH + ".1") == ["Gauge32: 3", "Gauge32: 2"], 10,
                 what="the flagged row: %s" % st.get(CPU_THRESH + ".0", CPU_THRESH + ".1"))

        # The correctable entry (count 3, ddr 0x0B00) decoded by the board's family
        # (VNL0601: module 2 of the system board), below the threshold of 9.
        corr = walk(st, CORR + ".3.1")
        assert desc(corr[CORR + ".3.1.6.0"]) == " \t11/07/2005  9am\tCorrected Memory Event", corr
        assert corr[CORR + ".3.1.2.0"] == "INTEGER: 3", corr
        # A new entry through simctl becomes crit_log.1; the earlier one moves to 2.
        assert m.ctl("log", "add", "crit", hex(event(21, 15, 20, 6, 7)), "0") == "added at 3"
        wait_for(lambda: "base memory parity" in st.get(CRIT_ENTRY + ".6.1")[0], 20,
                 what="the new entry: %s" % st.get(CRIT_ENTRY + ".6.1"))
        assert "06/20/2007  3pm" in st.get(CRIT_ENTRY + ".6.1")[0]
        assert "(slot 2, cpu 1)" in st.get(CRIT_ENTRY + ".6.2")[0]
        # Marked repaired in the ROM: status 2 and the mark gone.
        assert m.ctl("log", "repair", "crit", "2") == "ok"
        wait_for(lambda: st.get(CRIT_ENTRY + ".2.2") == ["INTEGER: 2"], 20, what="repaired")
        assert desc(st.get(CRIT_ENTRY + ".6.2")[0]).startswith("  ")
        # The flag clears on the next pass.
        wait_for(lambda: st.get(CPU_THRESH + ".0") == ["Gauge32: 2"], 20, what="the flag cleared")
        assert [n for n, _ in traps(st.sink)].count(1005) == 1
        # A manager's set: 2 taken, 1 refused.
        out = st.snmpd.tool("snmpset", CRIT_ENTRY + ".2.1", "i", "2", community="private")
        assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
        out = st.snmpd.tool("snmpset", CRIT_ENTRY + ".2.1", "i", "1", community="private")
        assert out.returncode != 0 or "Error" in out.stdout + out.stderr, out
        # A bad log command is refused.
        assert m.run("log", "repair", "crit", "99").returncode != 0



def family_profile(r, board_id, sit12, chain, entries):
    """The no-IML machine with another system board id, no SMBIOS 198 (so
    the SIT and the port probe are used), SIT entry 12's bytes, a slot scan
    chain and the correctable log's entries (count, ddr, syndrome)."""
    os.chmod(r.path, 0o755)
    with open(profile(r)) as f:
        p = json.load(f)
    p["eisa"]["slots"][0]["id"] = board_id
    p["rom"]["smbios"]["structures"] = [s for s in p["rom"]["smbios"]["structures"] if s["type"] != 198]
    for rec in p["rom"]["sit"]["records"]:
        if rec["type"] == 12:
            rec["data"] = sit12
    if chain:
        p["scan_chain"] = chain
    log = b"".join(struct.pack("<II", event(count, 10, 4, 2, 6), ddr << 16 | syndrome)
                   for count, ddr, syndrome in entries)
    p["firmware"]["correctable_log"] = {"hex": (log + bytes(32 - len(log))).hex(), "next": 0}
    path = r.p("/tmp/family.json")
    with open(path, "w") as f:
        json.dump(p, f)
    return path


def test_board_family_from_the_port_probe_and_the_sit():
    """Without SMBIOS 198: a group B board (VNL1509) reads its memory
    configuration from the slot scan chain: the second byte's bit 1 set gives
    mask bits 0-3, so DDR 0x0C00 is position 1 (module 2; 6 without the
    probe), the sixth byte's clear gives bits 4 and 6 only, so DDR 0x0400 is
    position 6 (module 6; 2 with all-ones ports); a board of
    no family decodes by SIT entry 12's type (4: slot and module from the
    syndrome) and takes its threshold (7) from the entry."""
    cases = [
        ("VNL1509", "00 00 00 04 00 00 00 00", "00 02 00 00 00 00", [(9, 0x0C00, 0x2100), (9, 0x0400, 0x2100)], 5,
         ["!\t02/04/2006 10am\tSystem board, Replace Memory Module 2",
          "!\t02/04/2006 10am\tExpansion board, Replace Memory Module 6"]),
        ("VNL0999", "00 00 00 04 07 00 00 00", None, [(7, 0x0001, 0x0203), (6, 0x0001, 0x0203)], 7,
         ["!\t02/04/2006 10am\tMemory board slot 3, Replace Memory Module 2",
          " \t02/04/2006 10am\tCorrected Memory Event"]),
    ]
    for board_id, sit12, chain, entries, threshold, texts in cases:
        with Root() as r, Stack(r, None, profile=family_profile(r, board_id, sit12, chain, entries),
                                leave=("/dev/imlx",)) as st:
            st.connected()
            wait_for(lambda: len([n for n in os.listdir(r.p(HEALTH)) if re.match(r"corr_log\.\d+$", n)]) ==
                     len(entries), 30, what="the correctable entries")
            st.expect([CORR + ".4.0"], ["INTEGER: %d" % threshold])
            rows = walk(st, CORR + ".3.1")
            # The texts by the log position each entry object carries.
            got = {int(v.split()[-1]): desc(rows[k.replace(".3.1.1.", ".3.1.6.", 1)])
                   for k, v in rows.items() if k.startswith(CORR + ".3.1.1.")}
            assert got == dict(enumerate(texts)), (board_id, got)


class HotmemScript:
    """/dev/hotmem0: ioctl 0x721E0 answers the bytes set for the block's (type,
    index 1, index 2) with their size at offset 16 and the data from 18; one
    with none fails with 1."""

    def __init__(self):
        self.answers = {}
        self.lock = threading.Lock()

    def set(self, dt_type, i1, i2, data):
        with self.lock:
            if data is None:
                self.answers.pop((dt_type, i1, i2), None)
            else:
                self.answers[(dt_type, i1, i2)] = bytes(data)

    def __call__(self, call, cmd, arg):
        if cmd != 0x721E0:
            return ENOTTY
        raw = call.copyin(arg, 1043)
        if raw is None:
            return EFAULT
        dt_type, _wanted = struct.unpack_from("<HH", raw, 0)
        with self.lock:
            data = self.answers.get((dt_type, raw[8], raw[9]))
        if data is None:
            return 1
        block = bytearray(raw)
        struct.pack_into("<H", block, 16, len(data))
        block[18:18 + len(data)] = data
        return call.copyout(arg, bytes(block))


def words(size, **at):
    b = bytearray(size)
    for off, v in at.items():
        struct.pack_into("<I", b, int(off[1:]), v)
    return bytes(b)


def test_memory_protection_from_a_scripted_hotmem():
    with Root() as r:
        hm = HotmemScript()
        # 12 modules, 2 boards, online spare supported and configured; the subsystem
        # status 2 (engaged); board 1 in, module 2 of it ok.
        hm.set(1700, 1, 1, words(108, o0=12, o4=2, o16=1, o28=1))
        hm.set(1701, 1, 1, words(24, o0=2, o4=133))
        hm.set(1702, 0, 1, words(152, o0=1, o4=8, o148=1024))
        hm.set(1705, 0, 1, words(60, o4=1))
        hm.set(1707, 0, 2, words(56, o12=1))
        os.chmod(r.path, 0o755)
        node = ScriptedNode(r.p("/dev/hotmem0"), hm)
        try:
            with Stack(r, None) as st:
                st.connected()
                wait_for(lambda: os.path.exists(r.p(HEALTH + "/module.1.8")), 30, what="the module objects")
                st.expect([AMP + ".1.0", AMP + ".3.0", AMP + ".4.0"], ["INTEGER: 3", "INTEGER: 4", "INTEGER: 3"])
                mods = walk(st, AMP + ".11.1.4")
                assert sorted(mods) == sorted("%s.11.1.4.1.%d" % (AMP, m) for m in range(1, 9)) + sorted(
                    "%s.11.1.4.2.%d" % (AMP, m) for m in range(1, 9)), mods
                # The board removed (status word 0), then back (1); module 2 needing replacement.
                hm.set(1705, 0, 1, words(60, o4=0))
                wait_for(lambda: 6057 in numbers(st.sink), 20, what="6057: %s" % numbers(st.sink))
                hm.set(1705, 0, 1, words(60, o4=1))
                hm.set(1707, 0, 2, words(56, o12=9))
                wait_for(lambda: 6058 in numbers(st.sink) and 6056 in numbers(st.sink), 20,
                         what="6058, 6056: %s" % numbers(st.sink))
                time.sleep(2)   # polls: nothing sent twice
                got = [n for n in numbers(st.sink) if n in (6047, 6056, 6057, 6058)]
                assert sorted(got) == [6047, 6056, 6057, 6058], got
                texts = mails(r)
                assert any("has been removed from the system from slot# 1.\n" in t for t in texts), texts
                assert any("Correctable memory errors require a replacement of the                  memory module "
                           "in slot 1, socket 2" in t for t in texts), texts
                st.expect([AMP + ".11.1.4.1.2"], ["INTEGER: 11"])
        finally:
            node.close()


class CountingHwtbl(HwtblScript):
    """The scripted data table node, keeping the type of every request."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers
        self.types = []

    def __call__(self, call, cmd, arg):
        raw = call.copyin(arg, DT_IOCTL.size) if cmd == 0x45 else None
        if raw:
            with self.lock:
                self.types.append(DT_IOCTL.unpack(raw)[1])
        return super().__call__(call, cmd, arg)

    def board_requests(self):
        with self.lock:
            return sum(t in (1702, 1705, 1706, 1707) for t in self.types)


def test_memory_protection_through_the_data_table_node():
    """No /dev/hotmem0: the requests go to /dev/hwtbl with 0-based indexes.
    Twelve modules give eight objects a board; the status request failing
    gives type active 1, status 1 and no board pass."""
    hw = Hardware()
    counting = CountingHwtbl(hw.hwtbl.answers)
    hw.hwtbl = counting
    h = hw.hwtbl
    h.set(1700, 0, words(108, o0=12, o4=2, o16=1, o28=1))
    h.set(1701, 0, words(24, o0=2, o4=133))
    h.set(1702, 0, words(152, o0=1, o4=8, o148=1024))   # board 1 first
    h.set(1702, 1, words(152, o0=2, o4=8, o148=1024))
    for board in (0, 1):
        h.set(1705, board, words(60, o4=1))
        h.set(1707, board, words(56, o12=1))
    with Root() as r, Stack(r, hw) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/module.3.8")), 30, what="the module objects")
        st.expect([AMP + ".1.0", AMP + ".3.0", AMP + ".4.0", AMP + ".6.0"],
                  ["INTEGER: 3", "INTEGER: 4", "INTEGER: 3", "INTEGER: 133"])
        mods = walk(st, AMP + ".11.1.4")
        assert sorted(mods) == sorted("%s.11.1.4.%d.%d" % (AMP, b, m) for b in (2, 3) for m in range(1, 9)), mods
        assert not os.path.exists(r.p(HEALTH + "/module.2.9"))
        wait_for(lambda: 6047 in numbers(st.sink), 20, what="6047: %s" % numbers(st.sink))
        asked = counting.board_requests()
        st.polls(2)   # the boards come after the fans in a poll
        assert counting.board_requests() > asked
        # The status request failing: type active 1, status and condition 1; the boards are no longer asked.
        h.set(1701, 0, None)
        wait_for(lambda: st.get(AMP + ".1.0", AMP + ".3.0", AMP + ".4.0") == ["INTEGER: 1"] * 3, 20,
                 what="res_mem after the failure: %s" % st.get(AMP + ".1.0", AMP + ".3.0", AMP + ".4.0"))
        st.polls(1)
        before = counting.board_requests()
        st.polls(2)
        assert counting.board_requests() == before, (before, counting.board_requests())
        assert numbers(st.sink).count(6047) == 1, numbers(st.sink)


def test_memory_protection_from_the_driver_memory_service():
    """The Gen3 two-board mirror of memory.json through tovekd's own data
    table answers: the subsystem, both boards (cartridge.2 and .3: the first
    board number is 1), four modules a board, one of them failed from the
    start (status 11 on its first read: no 6056); a memory event on board 1
    (cru-event and the generic interrupt) reads as its error 3, condition 4;
    an uncorrectable error that loses the mirror: status 7, condition 3, one
    6051 with its mail."""
    with Root() as r:
        os.chmod(r.path, 0o755)
        with open(r.p("/opt/varnel/sim/profiles/memory.json")) as f:
            p = json.load(f)
        p["cru"]["memory"]["boards"][1]["modules"][2]["status"] = 4   # board 2, module 3: a module error
        path = r.p("/tmp/memory-error.json")
        with open(path, "w") as f:
            json.dump(p, f)
        with Stack(r, None, profile=path) as st:
            st.connected()
            wait_for(lambda: os.path.exists(r.p(HEALTH + "/module.3.4")), 30, what="the module objects")
            # Type active 7, status 6 (word 5), condition 2, 133 MHz, 2048 MB for the system, 4096 in all.
            st.expect([AMP + ".%d.0" % i for i in (1, 3, 4, 6, 7, 8)],
                      ["INTEGER: %d" % v for v in (7, 6, 2, 133, 2048, 4096)])
            board = AMP + ".10.1."
            st.expect([board + "%d.%d" % (c, b) for b in (2, 3) for c in (1, 2, 3, 5, 8)],
                      ["INTEGER: %d" % v for v in (1, 2, 2, 4, 2, 2, 2, 2, 4, 2)])
            mods = walk(st, AMP + ".11.1.4")
            assert mods == {"%s.11.1.4.%d.%d" % (AMP, b, m): "INTEGER: %d" % (11 if (b, m) == (3, 3) else 4)
                            for b in (2, 3) for m in range(1, 5)}, mods
            assert not os.path.exists(r.p(HEALTH + "/module.2.5"))
            for _ in range(3):
                st.m.ctl("cru-event", 1, 1, "0x0103")
            assert st.m.ctl("gpi", 24, 1) == "ok"
            wait_for(lambda: st.get(board + "3.2", board + "8.2") == ["INTEGER: 3", "INTEGER: 4"], 30,
                     what="board 1's error: %s" % st.get(board + "3.2", board + "8.2"))
            st.expect([board + "3.3", AMP + ".4.0"], ["INTEGER: 2", "INTEGER: 2"])
            assert not [n for n in numbers(st.sink) if n in (6047, 6051, 6052, 6053, 6056, 6057, 6058, 6059)], \
                numbers(st.sink)
            # An uncorrectable error that loses the mirror: status 7, condition 3 and one 6051.
            st.m.ctl("cru-event", 2, 2, "0x0103")
            assert st.m.ctl("gpi", 24, 1) == "ok"
            wait_for(lambda: st.get(AMP + ".3.0", AMP + ".4.0") == ["INTEGER: 7", "INTEGER: 3"], 30,
                     what="the mirror lost: %s" % st.get(AMP + ".3.0", AMP + ".4.0"))
            wait_for(lambda: 6051 in numbers(st.sink), 20, what="6051: %s" % numbers(st.sink))
            time.sleep(2)   # polls: not sent again
            assert [n for n in numbers(st.sink) if 6047 <= n <= 6059] == [6051], numbers(st.sink)
            assert any("The Resilient Memory Protection subsystem has engaged the Mirrored memory .\n" in t
                       for t in mails(r)), mails(r)


class MemfaultScript:
    """/dev/memfault: 0x14 and 0x15 answer their words; 0x25 and 0x26 are kept with their argument."""

    def __init__(self, supported, correction):
        self.words = {0x14: supported, 0x15: correction}
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, call, cmd, arg):
        with self.lock:
            if cmd in (0x25, 0x26):
                self.calls.append((cmd, arg))
                return 0
            value = self.words.get(cmd)
        if value is None:
            return 1
        return call.copyout(arg, struct.pack("<I", value))


def test_correctable_log_with_a_scripted_memfault():
    """Count 7 against the threshold 5 (no SMBIOS 198): the "!" text, condition 3
    from the second poll with one 6056; the count set to 0 sends 0x26 with the
    position; the ROM's count cleared (simctl): ok; correction off: 6016."""
    with Root() as r:
        os.chmod(r.path, 0o755)
        with open(profile(r)) as f:
            p = json.load(f)
        p["rom"]["smbios"]["structures"] = [s for s in p["rom"]["smbios"]["structures"] if s["type"] != 198]
        p["firmware"]["correctable_log"] = {"hex": struct.pack("<II", event(7, 9, 7, 11, 5), 0x0B000000).hex() +
                                            "00" * 24, "next": 0}
        path = r.p("/tmp/corr.json")
        with open(path, "w") as f:
            json.dump(p, f)
        mf = MemfaultScript(1, 1)
        node = ScriptedNode(r.p("/dev/memfault"), mf)   # there before the agent opens it
        try:
            with Stack(r, None, profile=path, leave=("/dev/imlx", "/dev/memfault")) as st:
                st.connected()
                entry = CORR + ".3.1"
                wait_for(lambda: st.get(CORR + ".2.0") == ["INTEGER: 3"], 20,
                         what="condition 3: %s" % st.get(CORR + ".1.0", CORR + ".2.0"))
                assert st.get(CORR + ".1.0", CORR + ".4.0") == ["INTEGER: 4", "INTEGER: 5"]
                assert desc(st.get(entry + ".6.0")[0]) == (
                    "!\t11/07/2005  9am\tSystem board, Replace Memory Module 2")
                wait_for(lambda: 6056 in numbers(st.sink), 10, what="6056")
                assert any(t.startswith("Server Agents Trap-ID=6056\n\nCorrectable memory errors require a "
                                        "replacement of the memory module") for t in mails(r)), mails(r)
                out = st.snmpd.tool("snmpset", entry + ".2.0", "i", "0", community="private")
                assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
                wait_for(lambda: (0x26, 0) in mf.calls, 10, what="0x26: %s" % mf.calls)
                assert st.m.ctl("log", "repair", "corr", "0") == "ok"
                wait_for(lambda: st.get(CORR + ".2.0") == ["INTEGER: 2"], 20, what="ok again")
                assert desc(st.get(entry + ".6.0")[0]).endswith("Memory Module 2 Replaced")
                mf.words[0x15] = 0
                wait_for(lambda: 6016 in numbers(st.sink), 20, what="6016: %s" % numbers(st.sink))
                assert st.get(CORR + ".1.0") == ["INTEGER: 3"]
                assert numbers(st.sink).count(6016) == 1
        finally:
            node.close()


if __name__ == "__main__":
    vnltest.main([test_critical_log_walk_simctl_and_set, test_correctable_log_with_a_scripted_memfault,
                  test_memory_protection_from_a_scripted_hotmem, test_memory_protection_through_the_data_table_node,
                  test_board_family_from_the_port_probe_and_the_sit,
                  test_memory_protection_from_the_driver_memory_service])
