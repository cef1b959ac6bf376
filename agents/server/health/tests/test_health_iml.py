"""vokhealthd's integrated management log end to end: simkernel with tovekd
serving /dev/imlx over the firmware's event store, snmpd as SMUX master,
voksvrsmuxd starting the agents, snmptrapd. Entries come in through
chan_client while the agent runs; a manager marks one repaired and clears
the log."""
import os
import re

import vnltest

from test_health_groups import HE, Stack, traps
from test_health_logs import walk
from vnltest import Root, wait_for

IML = HE + ".2.7"
ENTRY = IML + ".3.1"
HEALTH = "/var/spool/varnel/server/registry/health"


def client(r, *args):
    out = r.run([r.tool("chan_client")] + [str(a) for a in args])
    assert out.returncode == 0, out
    return dict(kv.split("=", 1) for kv in out.stdout.split())


def entries(r):
    return sorted(f for f in os.listdir(r.p(HEALTH)) if f.startswith("event_log."))


def test_iml_entries_repair_and_clear():
    with Root() as r, Stack(r, None) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/event_log_status")), 30, what="event_log_status")
        client(r, "evt", "clear")
        wait_for(lambda: entries(r) == [], 20, what="the objects gone: %s" % entries(r))
        st.expect([IML + ".1.0", IML + ".2.0"], ["INTEGER: 3", "INTEGER: 2"])
        # With the IML, POST messages report other; the default SIT 15 (8 bytes) gives IRC 2.
        st.expect([HE + ".2.8.1.0", HE + ".2.10.1.0"], ["INTEGER: 1", "INTEGER: 2"])
        assert not [f for f in os.listdir(r.p(HEALTH)) if f.startswith("postmsg.")]
        # A class outside the condition list at severity 15: condition stays 2.
        assert client(r, "evt", "append", 2, 1, 15, 40)["result"] == "0"
        # A caution of main memory: condition 3 and one 6056.
        added = client(r, "evt", "append", 3, 1, 9, 40)
        assert added["result"] == "0", added
        n = int(added["number"])
        wait_for(lambda: st.get(IML + ".2.0") == ["INTEGER: 3"], 20, what="condition 3")
        wait_for(lambda: 6056 in [t for t, _ in traps(st.sink)], 20, what="trap 6056: " + st.sink.text())
        names = entries(r)
        assert len(names) == 2 and "event_log.%d" % n in names, names
        assert os.path.getsize(r.p(HEALTH + "/event_log.%d" % n)) == 1392
        rows = walk(st, ENTRY)
        assert rows[ENTRY + ".3.%d" % n] == "INTEGER: 3" and rows[ENTRY + ".2.%d" % n] == "INTEGER: 9", rows
        assert re.match(r'STRING: ".+"', rows[ENTRY + ".8.%d" % n]), rows
        # Repaired: the driver's entry at 6; the condition back at 2 after the next full read.
        out = st.snmpd.tool("snmpset", ENTRY + ".2.%d" % n, "i", "6", community="private")
        assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
        wait_for(lambda: client(r, "evt", "read", n, 2048)["sev"] == "6", 10, what="the entry repaired")
        out = st.snmpd.tool("snmpset", ENTRY + ".2.%d" % n, "i", "5", community="private")
        assert out.returncode != 0 or "Error" in out.stdout + out.stderr, out
        client(r, "evt", "append", 33, 1, 2, 40)
        wait_for(lambda: st.get(IML + ".2.0") == ["INTEGER: 2"], 20, what="condition 2 after a full read")
        assert [t for t, _ in traps(st.sink)].count(6056) == 1
        # Cleared by the manager: one object left, the agent's own entry.
        out = st.snmpd.tool("snmpset", IML + ".1.0", "i", "4", community="private")
        assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
        wait_for(lambda: len(entries(r)) == 1, 20, what="one entry left: %s" % entries(r))
        with open(r.p(HEALTH + "/" + entries(r)[0]), "rb") as f:
            data = f.read()[972:]
        assert int.from_bytes(data[8:12], "little") == 33
        assert data[288:288 + 36] == b"IML Log file cleared by SNMP Agents\0"


if __name__ == "__main__":
    vnltest.main([test_iml_entries_repair_and_clear])
