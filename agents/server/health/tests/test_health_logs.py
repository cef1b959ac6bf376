"""vokhealthd's ROM error logs end to end on the no-IML machine: simkernel
with tovekd and /dev/imlx left unserved (the integrated management log is
absent, so the ROM's logs are read), snmpd as SMUX master, voksvrsmuxd
starting the agents. The critical log is walked with snmpwalk, changed
through simctl's log command and a manager's set; its processor entry
reaches vokstdeqd's trap 1005 through the shared segment; the correctable
log's threshold comes from SMBIOS structure 198."""
import os
import re

import vnltest
from test_health_groups import HE, Stack, traps
from vnltest import Root, wait_for

CRIT = HE + ".2.2"
CRIT_ENTRY = CRIT + ".3.1"
CORR = HE + ".2.3"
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


if __name__ == "__main__":
    vnltest.main([test_critical_log_walk_simctl_and_set])
