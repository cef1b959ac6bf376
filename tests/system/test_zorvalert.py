"""The zorvasmxl driver's alert pass end to end on the umx profile with
mplend: controller alerts queued through simctl (a fan failure and its
repair, a supply removal, bad messages, a failing Get Message Flags, the
controller's own reset, a health action), and the ASR expiry NMI through the
shutdown to the power-off hook and the watchdog's reset, on the machine
clock."""
import signal

from vnltest import Root, main
from test_mplend import Lender, rows, requests, wait_for
from test_umx import Kernel

FAN_FAILED = "zorvasmxl: Fan Failure(Fan 2, Location CPU)"
FAN_REPAIRED = "zorvasmxl: Fan Operating Normally (Fan 2, Location CPU)"


def second_fan_on_0x21(p):
    for s in p["controller"]["sensors"]:
        if s.get("kind") == "fan" and s["number"] == 11:
            s["number"] = 0x21


def jalog(k):
    """(last number, last severity, count) of the event-log summary (type 52)."""
    d = bytes.fromhex(k.run(k.chan, "mgmt", 52, 11, 0)["data"])
    return int.from_bytes(d[0:4], "little"), d[4], int.from_bytes(d[5:9], "little")


def console(k, text):
    return [(level, t) for _, level, t in rows(k, "console", text)]


def up(k, *args):
    m = Lender(k, *args)
    assert wait_for(lambda: rows(k, "ipmi", "driver loaded")), requests(k)[-10:]
    return m


def test_fan_supply_and_bad_messages():
    with Root() as r:
        k = Kernel(r, second_fan_on_0x21)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        m = up(k, "--poll-period", 30)
        # the poll pass reads the fan's state too: its reading refused, the alert's state stays
        assert ctl("clock", "multiple", "10").returncode == 0
        assert ctl("umx", "sensor", "0x21", "cc", "0xCB").returncode == 0
        number, severity, count = jalog(k)
        assert ctl("umx", "alert", "iml", 2, 2, "0x21", 15, 1000, "010000020300").stdout.strip() == "alert queued"
        assert wait_for(lambda: console(k, FAN_FAILED))
        assert console(k, FAN_FAILED) == [("warning", FAN_FAILED)]
        assert k.run(k.chan, "mgmt", 356, 24, 2)["data"][2:4] == "03"
        assert jalog(k) == (1000, 15, count + 1)
        # the controller logged the entry in its own IML too
        assert rows(k, "ipmi", "iml append 1000")

        assert ctl("umx", "alert", "iml", 2, 2, "0x21", 6, 1001, "010000020300").returncode == 0
        assert wait_for(lambda: console(k, FAN_REPAIRED))
        assert console(k, FAN_REPAIRED) == [("note", FAN_REPAIRED)]
        assert k.run(k.chan, "mgmt", 356, 24, 2)["data"][2:4] == "01"
        assert jalog(k) == (1000, 15, count + 2)

        # a supply removed: the supplies recounted (151: header, healthy, redundant)
        assert k.run(k.chan, "mgmt", 151, 5, 0)["data"][6:8] == "02"
        assert ctl("umx", "alert", "iml", 11, 4, 20, 9, 1002, "01000001").returncode == 0
        removed = "zorvasmxl: System Power Supply Removed (Power Supply 1)"
        assert wait_for(lambda: console(k, removed))
        assert k.run(k.chan, "mgmt", 151, 5, 0)["data"][6:8] == "01"
        assert jalog(k) == (1002, 9, count + 3)

        # bad messages: each reported, the pass going on to the message after
        assert ctl("umx", "alert", "iml", 2, 2, 64, 15, 1003, "010000020300").returncode == 0
        assert ctl("umx", "alert", "raw", "060102000200").returncode == 0
        assert ctl("umx", "alert", "raw", "070202000200").returncode == 0
        assert ctl("umx", "alert", "raw", "0701020002").returncode == 0
        assert ctl("umx", "alert", "iml", 11, 5, 20, 2, 1004, "01000001").returncode == 0
        inserted = "zorvasmxl: System Power Supply Inserted (Power Supply 1)"
        assert wait_for(lambda: console(k, inserted))
        for text in ("zorvasmxl: Invalid sensor 64 in IML message", "zorvasmxl: Message has incorrect channel: 0x6",
                     "zorvasmxl: Invalid alert type: 0x2", "zorvasmxl: Invalid alert length: 4 bytes for Class 0x2"):
            assert console(k, text) == [("warning", text)], text
        assert jalog(k) == (1004, 2, count + 4)   # sensor 64 changed nothing

        for bad in (["alert"], ["alert", "iml", 2, 2], ["alert", "raw", "0"], ["alert", "health", 2, 0, 0, 0, "--up", 3],
                    ["alert", "iml", 2, 2, 1, 1, 1, "00" * 65]):
            assert ctl("umx", *bad).returncode != 0, bad

        # a failing Get Message Flags: its line, nothing read
        assert ctl("umx", "cc", "06", "31", "0xC1").returncode == 0
        mark = len(requests(k))
        assert ctl("umx", "alert", "iml", 2, 2, "0x21", 15, 1005, "010000020300").returncode == 0
        flags_error = "zorvasmxl: Get Message Flags Error:  0xc1"
        assert wait_for(lambda: console(k, flags_error))
        assert "request 06 33" not in requests(k)[mark:]
        m.stop()
        assert k.stop()[0] == 0


def test_the_controllers_reset_alert():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("umx", "trace", "on").returncode == 0
        m = up(k, "--poll-period", 30)
        assert ctl("clock", "multiple", "20").returncode == 0
        assert k.run(k.chan, "mgmt", 5001, 1, 0)["data"] == "01"
        assert ctl("umx", "alert", "health", 2, 0, 0, 0, "--down", 20).returncode == 0
        assert wait_for(lambda: k.run(k.chan, "mgmt", 5001, 1, 0)["data"] == "03")
        read = [s for s, _, t in rows(k, "ipmi", "request 06 33")][-1]
        assert not rows(k, "ipmi", "request 06 30")   # the flags left uncleared
        assert k.run(k.chan, "dt", 1503, 5, 0, 0, 1, 4)["result"] != "0"   # needs the controller
        reset = "zorvasmxl: uMX interface was reset"
        assert wait_for(lambda: rows(k, "console", reset), timeout=60)
        notice = rows(k, "console", reset)
        assert len(notice) == 1 and notice[0][1] == "note", notice
        # nothing reached the controller for the two re-sync periods; then the abort, Get Device ID, the notice
        after = [(s, t) for s, _, t in rows(k, "ipmi", "request") if s > read]
        assert after and after[0][0] - read >= 59, (read, after[:3])
        assert [t for _, t in after][:1] == ["request 06 01"], after[:5]
        aborts = [s for s, _, t in rows(k, "kcs", "command 0x60") if read < s <= after[0][0]]
        assert aborts, rows(k, "kcs")[-10:]
        assert wait_for(lambda: len(rows(k, "ipmi", "driver loaded")) == 2)
        assert k.run(k.chan, "mgmt", 5001, 1, 0)["data"] == "01"
        m.stop()
        assert k.stop()[0] == 0


def test_a_health_action_after_an_overheat():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        m = up(k, "--poll-period", 30)
        assert ctl("umx", "alert", "iml", 2, 1, 1, 15, 77, "01000001035a").returncode == 0
        hot = "zorvasmxl: System Overheating (Zone 1, Location CPU, Temperature 90C)"
        assert wait_for(lambda: console(k, hot))
        assert not rows(k, "shutdown")
        assert ctl("umx", "alert", "health", 1, 6, 0, 0).returncode == 0
        line = "zorvasmxl: Automatic Operating System Shutdown Initiated Due to Overheat Condition"
        assert wait_for(lambda: console(k, line))
        assert console(k, line) == [("warning", line)]
        assert wait_for(lambda: rows(k, "shutdown"))
        assert [t for _, _, t in rows(k, "shutdown")] == ["0 1"]
        # the driver is shutting down: its loops do not come back to the daemon
        m.proc.kill()
        m.proc.wait(10)
        assert k.stop()[0] == 0


def test_asr_expiry_nmi_through_the_power_off():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a]).stdout.strip()
        m = up(k, "--poll-period", 30)
        assert wait_for(lambda: "request 06 22" in requests(k))
        assert ctl("nmi-reason", "x") != "nmi-reason x"
        assert ctl("nmi-reason", "0x9B") == "nmi-reason 0x9B"
        # from the NMI on, the test plays the operating system: it must answer the shutdown (60 s before the
        # stage's watchdog runs out) and the intervals below are read off the journal, so the machine clock
        # runs slowly enough that a test or kernel thread kept off the processor for a while moves it by
        # far less than those margins (at 1000 times real time 60 ms of delay was a whole minute)
        assert ctl("clock", "multiple", 25).endswith("multiple 25")
        mark = len(requests(k))
        assert ctl("nmi", 0) == "ran 1"
        asr = "zorvasmxl: NMI - Automatic Server Recovery timer expiration"
        assert wait_for(lambda: rows(k, "console", asr))
        assert rows(k, "console", asr)[0][1] == "warning"
        attempt = "zorvasmxl: Attempting to shutdown due to ASR timer expiration!"
        assert wait_for(lambda: rows(k, "console", attempt))
        # through the stage, until the kernel's shutdown, the driver answers
        # its users (asked on a slower clock: well inside the stage's 60 s)
        assert ctl("clock", "multiple", 2).endswith("multiple 2")
        stage = rows(k, "console", attempt)[0][0]
        state = k.word("/dev/hwtbl", 54)
        assert state["result"] == "0" and int(state["value"]) & 0x24 == 0x24, state
        assert k.run(k.chan, "dt", 253, 4, 0)["result"] == "0"
        assert k.word("/dev/sysst", 102) == {"result": "0", "value": "2"}
        assert not rows(k, "shutdown")
        assert ctl("clock", "multiple", 25).endswith("multiple 25")
        assert wait_for(lambda: "request 06 24 44010000b004" in requests(k)[mark:])
        assert wait_for(lambda: rows(k, "shutdown"), timeout=30)
        shut = rows(k, "shutdown")
        assert [t for _, _, t in shut] == ["1 0"], shut
        assert 59.9 <= shut[0][0] - stage <= 62, (shut, stage)
        before_off = len(rows(k, "ipmi", "iml append"))
        assert ctl("poweroff") == "reset"
        assert len(rows(k, "ipmi", "iml append")) == before_off + 1
        done = "zorvasmxl: ASR Shutdown has completed normally."
        assert rows(k, "console", done) and rows(k, "console", done)[0][1] == "note"
        entry = [t for _, _, t in rows(k, "ipmi", "request 36 02 07")][-1]
        assert "0221000200" in entry and b"zorvasmxl: ASR performed a successful OS shutdown\0".hex() in entry, entry
        reset = rows(k, "reset")
        assert len(reset) == 1 and reset[0][2] == "watchdog expired", reset
        # the hook set the watchdog to run out in 120 s once more
        last_set = rows(k, "ipmi", "request 06 24")[-1]
        assert last_set[2] == "request 06 24 44010000b004" and last_set[0] >= rows(k, "console", done)[0][0]
        assert 119.9 <= reset[0][0] - last_set[0] <= 121, (reset, last_set)
        assert ctl("ping") == "pong"
        m.proc.send_signal(signal.SIGKILL)
        m.proc.wait(10)
        k.proc.send_signal(signal.SIGTERM)
        assert k.proc.wait(15) == 0


if __name__ == "__main__":
    main([
        test_fan_supply_and_bad_messages,
        test_the_controllers_reset_alert,
        test_a_health_action_after_an_overheat,
        test_asr_expiry_nmi_through_the_power_off,
    ])
