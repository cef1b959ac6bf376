"""vokhealthd's POST messages end to end on the no-IML machine (/dev/imlx
left unserved) with POST error codes in the ROM: the objects through snmpget
and snmpwalk, trap 6027 at snmptrapd, a manager's clear through snmpset and
the ROM variable read back with chan_client. Then the EISA-era machine with
its IML: a processor's corrected-error entry reaches vokstdeqd's trap 1005
through the shared segment, and a cache entry sends 6046."""
import json
import os
import re

import vnltest
from test_health_groups import HE, Stack, traps
from test_health_iml import client
from test_health_logs import walk
from vnltest import Root, wait_for

POST = HE + ".2.8"
ROW = POST + ".3.1"
HEALTH = "/var/spool/varnel/server/registry/health"
CPU = "1.3.6.1.4.1.48391.1.2.2.1.1"   # vnlSeCpuEntry


def profile_with(r, name, change):
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/%s.json" % name)) as f:
        profile = json.load(f)
    change(profile)
    path = r.p("/tmp/%s-post.json" % name)
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def rom_read(r, name, size):
    out = r.run([r.tool("chan_client"), "rom-read", name, str(size)])
    assert out.returncode == 0, out
    return out.stdout


def test_post_messages_and_their_clear():
    def codes(p):
        p["firmware"]["variables"]["QXHPMS"] = {"hex": "050007000000000000"}
    with Root() as r, Stack(r, None, profile=profile_with(r, "noiml", codes), leave=("/dev/imlx",)) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/postmsg_cond")), 30, what="postmsg_cond")
        st.expect([POST + ".1.0"], ["INTEGER: 3"])
        ev = st.get(POST + ".2.0")[0]
        assert ev.split() == ["Hex-STRING:", "05"] + ["00"] * 8, ev
        assert os.path.exists(r.p(HEALTH + "/postmsg.1")) and os.path.exists(r.p(HEALTH + "/postmsg.3"))
        assert not os.path.exists(r.p(HEALTH + "/postmsg.2"))
        rows = walk(st, ROW)
        assert rows[ROW + ".2.1"] == "INTEGER: 5" and rows[ROW + ".3.1"] == 'STRING: "101-I/O ROM Error"', rows
        assert st.get(ROW + ".2.3", ROW + ".3.3") == ["INTEGER: 7", 'STRING: "162-System Options Not Set"']
        wait_for(lambda: 6027 in [n for n, _ in traps(st.sink)], 20, what="trap 6027: " + st.sink.text())
        assert [n for n, _ in traps(st.sink)].count(6027) == 1
        # The manager's clear: the ROM's codes zeroed, postmsg.1 gone, postmsg.3 left
        # (the clear stops at the missing postmsg.2), the condition 2.
        out = st.snmpd.tool("snmpset", POST + ".2.0", "x", "000000000000000000", community="private")
        assert out.returncode == 0 and "Error" not in out.stdout + out.stderr, out
        wait_for(lambda: not os.path.exists(r.p(HEALTH + "/postmsg.1")), 10, what="postmsg.1 deleted")
        assert os.path.exists(r.p(HEALTH + "/postmsg.3"))
        assert "size=9 value=\n" in rom_read(r, "QXHPMS", 9)
        st.expect([POST + ".1.0"], ["INTEGER: 2"])
        assert [n for n, _ in traps(st.sink)].count(6027) == 1


def test_eisa_machine_processor_and_cache_entries():
    with Root() as r, Stack(r, None, profile=profile_with(r, "eisa", lambda p: None), stdeq_poll=1) as st:
        st.connected()
        wait_for(lambda: os.path.exists(r.p(HEALTH + "/event_log_status")), 30, what="event_log_status")
        # A corrected processor error of the first processor row (free-form bytes socket, slot).
        wait_for(lambda: walk(st, CPU).get(CPU + ".9.0"), 30, what="the processor rows")
        rows = walk(st, CPU)
        socket, slot = (int(rows[CPU + ".%d.0" % c].split()[-1]) for c in (9, 2))
        # vokstdeqd takes the processor flags only once it is connected.
        wait_for(lambda: re.search(r"Connect agent: +vokstdeqd", st.mgr.text()), 90,
                 what="vokstdeqd connected: " + st.mgr.text())
        added = client(r, "evt", "append", 5, 1, 9, 30, socket, slot)
        assert added["result"] == "0", added
        wait_for(lambda: 1005 in [n for n, _ in traps(st.sink)], 30,
                 what="trap 1005 (socket %d, slot %d): %s" % (socket, slot, st.sink.text()))
        # A cache accelerator parity error.
        assert client(r, "evt", "append", 4, 1, 9, 28)["result"] == "0"
        wait_for(lambda: 6046 in [n for n, _ in traps(st.sink)], 20, what="trap 6046: " + st.sink.text())
        assert [n for n, _ in traps(st.sink)].count(6046) == 1


if __name__ == "__main__":
    vnltest.main([test_post_messages_and_their_clear, test_eisa_machine_processor_and_cache_entries])
