"""The zorvasmxl driver's controller loops driven by mplend, the stand-in
daemon, on the umx profile: bring-up with the health monitoring (the
repository walk, the initial reads, the load notice, the enclosure call)
and its poll passes, a refused sensor reading, bring-up failures, a clean
stop, a controller that answers nothing, a failing Get Device ID, a lost
completion interrupt, ASR across a restart of the daemon, and the removal
that lets the controller go (after a stop, a killed daemon, a silent
controller), all on the machine clock."""
import signal
import threading

from vnltest import Root, main, wait_for as wait_until
from test_umx import Kernel

UNABLE = "zorvasmxl: Unable to communicate with uMX"
ABLE = "zorvasmxl: Able to communicate with uMX"
BRING_UP = ["request 06 01", "request 06 2e 01", "request 06 2f"]
# The profile's repository: the OEM header (0), three temperatures (1-3),
# two fans (4, 5), two supplies (6, 7), their container (8) and its
# association (9), the UID (10) and the power meter (11).
SENSOR_RECORDS = [1, 2, 3, 4, 5, 6, 7, 10, 11]
WALK = ["request 0a 20"] + sum(
    [["request 0a 23 0000%02x0000ff" % i] + (["request 36 05 02%02x00" % i] if i in SENSOR_RECORDS else [])
     for i in range(12)], [])
# The initial reads in sensor-number order (the UID through the LED
# command), then the load notice.
FIRST_READS = ["request 04 2d %02x" % n for n in (1, 2, 3, 10, 11, 20, 21, 30)] + [
    "request 36 01 0101", "request 04 2d 32", "request 36 03 010000008000000000"]
# ASR first: the watchdog read, the two variables (the profile has neither:
# 10 minutes, 6000 ticks), then Set (running, hard reset), Get and Reset.
ASR_UP = ["request 06 25", "request 36 02 040800" + b"QXHCPR\0".hex(), "request 36 02 041000" + b"QXHSTS\0".hex(),
          "request 06 24 440100007017", "request 06 25", "request 06 22"]
HEALTH_UP = BRING_UP + ASR_UP + WALK + FIRST_READS
# A poll pass: the watchdog read and reset, then temperatures, fans and the
# meter, never the supplies or the UID.
POLL = ["request 06 25", "request 06 22"] + ["request 04 2d %02x" % n for n in (1, 2, 3, 10, 11, 50)]
LOADED = "zorvasmxl: uMX did not respond to load notification"
# The watchdog stopped (timer use without the running bit) and the unload notice.
STOP_WATCHDOG = "request 06 24 040100107017"
UNLOAD = "request 36 03 020000008000000000"


def wait_for(predicate, timeout=30.0):
    try:
        wait_until(predicate, timeout=timeout)
        return True
    except AssertionError:
        return False


class Lender:
    """mplend beside the kernel; its lines kept in order by a reader thread."""

    def __init__(self, kernel, *args):
        self.k = kernel
        self.proc = kernel.root.spawn([kernel.ctl_bin.replace("simctl", "mplend")] + [str(a) for a in args])
        self.said = []
        threading.Thread(target=lambda: [self.said.append(l.strip()) for l in self.proc.stdout], daemon=True).start()
        assert self.hear("mplend running"), self.said

    def hear(self, text, n=1, timeout=30):
        return wait_for(lambda: self.said.count(text) >= n, timeout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.hear("mplend stopped"), (self.said, self.proc.stderr.read() if self.proc.poll() is not None else "")
        assert self.proc.wait(10) == 0
        return self.said


def rows(k, kind, text=""):
    """(machine seconds, level, text) of the journal entries of `kind` starting with `text`."""
    out = k.root.run([k.ctl_bin, "journal"]).stdout.splitlines()
    cells = [line.split("\t") for line in out]
    return [(float(c[1]), c[3], c[4]) for c in cells if len(c) > 4 and c[2] == kind and c[4].startswith(text)]


def requests(k):
    return [t for _, _, t in rows(k, "ipmi", "request")]


def journal_file(k):
    """(machine seconds, kind, level, text) of the journal simkernel wrote, also after it ended."""
    with open(k.root.p("/opt/varnel/sim/run/journal")) as f:
        cells = [line.rstrip("\n").split("\t") for line in f]
    return [(float(c[1]), c[2], c[3], c[4]) for c in cells if len(c) > 4]


def watchdog_running(answer):
    """The running bit of a Get Watchdog Timer answer line ("response 00 44...")."""
    return (int(answer.split()[2][:2], 16) & 0x40) != 0


def test_bring_up_polls_and_a_clean_stop():
    with Root() as r:
        k = Kernel(r)
        # the sleep control waits on the machine clock while others are served
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("sleep", "x").returncode == 1
        assert ctl("sleep", "90000").returncode == 1
        assert ctl("sleep", "2").stdout.strip() == "slept 2"

        m = Lender(k, "--poll-period", 30)
        assert wait_for(lambda: len(requests(k)) >= len(HEALTH_UP))
        assert requests(k)[:len(HEALTH_UP)] == HEALTH_UP, requests(k)
        assert [t for _, _, t in rows(k, "ipmi", "driver")] == ["driver loaded"]
        # the enclosure call after the two support probes (the memory start's
        # calls, function 2, beside them)
        cru = [t for _, _, t in rows(k, "cru")]
        assert any(t.startswith("function 2 subfunction 9 ") for t in cru), cru
        assert [t for t in cru if not t.startswith("function 2 ")] == [
            "function 4 subfunction 4 ebx 0x0 status 0", "function 8 subfunction 4 ebx 0x0 status 0",
            "function 8 subfunction 1 ebx 0x0 status 0"]
        # the poll pass goes on at its period, reading the same sensors in order
        assert m.hear("poll ended 0", 3)
        assert wait_for(lambda: len(requests(k)) >= len(HEALTH_UP) + 2 * len(POLL))
        later = requests(k)[len(HEALTH_UP):]
        assert later == (POLL * (len(later) // len(POLL) + 1))[:len(later)], later
        said = m.stop()
        for line in ("reinit stop 0", "alert stop 0", "poll stop 0", "reinit ended 1", "alert ended 1"):
            assert line in said, said
        assert not [t for _, _, t in rows(k, "console") if t.startswith(UNABLE)]
        assert k.stop()[0] == 0


def test_outage_and_a_failing_device_id():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("umx", "silent", "on").returncode == 0
        m = Lender(k)
        assert wait_for(lambda: rows(k, "console", UNABLE))
        # several re-sync periods of machine time, one message for the outage
        now = lambda: float(ctl("clock").stdout.split()[1]) / 1e6
        start = now()
        assert wait_for(lambda: now() > start + 200)
        unable = rows(k, "console", UNABLE)
        assert len(unable) == 1 and unable[0][1] == "warning", unable
        assert ctl("umx", "cc", "6", "1", "0xC1").returncode == 0
        assert ctl("umx", "silent", "off").returncode == 0
        assert wait_for(lambda: rows(k, "console", ABLE))
        failed = "zorvasmxl: GetDeviceID failed: 0xC1"
        assert wait_for(lambda: len(rows(k, "console", failed)) >= 3)
        stamps = [s for s, _, _ in rows(k, "console", failed)]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        assert all(29 <= g <= 45 for g in gaps), gaps   # a re-sync period apart, never back to back
        # no health bring-up onto a controller out of service: no walk, no notice
        assert not [t for t in requests(k) if t.startswith(("request 0a 20", "request 36 03"))], requests(k)
        able = rows(k, "console", ABLE)
        assert len(able) == 1 and able[0][1] == "note", able
        assert len(rows(k, "console", UNABLE)) == 1
        # the fault cleared: into service at the next retry
        assert ctl("umx", "cc", "6", "1", 0).returncode == 0
        assert wait_for(lambda: rows(k, "ipmi", "driver loaded"))
        assert k.word("/dev/hwtbl", 54) == {"result": "0", "value": "1"}
        assert k.run(k.chan, "mgmt", 5001, 1, 0)["data"] == "01"
        assert not [t for _, _, t in rows(k, "console") if "Duplicate" in t or "exceeded" in t]
        m.stop()
        assert k.stop()[0] == 0


def test_lost_completion_ends_on_the_command_timer():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        # a slower clock: a late wake-up of the waiter costs little machine time
        assert ctl("clock", "multiple", "50").returncode == 0
        assert ctl("umx", "trace", "on").returncode == 0
        assert ctl("umx", "lost-interrupt").returncode == 0
        m = Lender(k)
        timed_out = "zorvasmxl: NetFN 0x6, command 0x1 timed out"
        assert wait_for(lambda: rows(k, "console", timed_out))
        t_out = rows(k, "console", timed_out)
        assert len(t_out) == 1 and t_out[0][1] == "warning", t_out
        sent = rows(k, "ipmi", "request 06 01")[0][0]
        assert 30 <= t_out[0][0] - sent <= 41, (sent, t_out)
        # then the abort sequence and the three exchanges again
        assert wait_for(lambda: [t for s, _, t in rows(k, "ipmi", "request") if s > t_out[0][0]][:3] == BRING_UP)
        first_again = [s for s, _, _ in rows(k, "ipmi", "request 06 01") if s > t_out[0][0]][0]
        aborts = [s for s, _, _ in rows(k, "kcs", "command 0x60") if t_out[0][0] < s < first_again]
        assert aborts, rows(k, "kcs")[-20:]
        assert not rows(k, "console", UNABLE)
        # one recovery: nothing brings the controller up a second time later
        assert ctl("umx", "trace", "off").returncode == 0
        assert wait_for(lambda: rows(k, "ipmi", "driver loaded"))
        loaded = rows(k, "ipmi", "driver loaded")[0][0]
        now = lambda: float(ctl("clock").stdout.split()[1]) / 1e6
        assert wait_for(lambda: now() > loaded + 120)
        assert len(rows(k, "console", timed_out)) == 1
        assert len(rows(k, "ipmi", "driver loaded")) == 1
        assert len(rows(k, "ipmi", "request 06 01")) == 2
        assert len(rows(k, "ipmi", "request 06 24 44")) == 1   # ASR armed once
        assert len([t for _, _, t in rows(k, "cru", "function 8 subfunction 1 ")]) == 1
        assert not [t for _, _, t in rows(k, "console") if "Duplicate" in t or "exceeded" in t]
        m.stop()
        assert k.stop()[0] == 0


def test_a_refused_reading_ends_the_poll_pass():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        m = Lender(k, "--poll-period", 10)
        assert wait_for(lambda: len(requests(k)) >= len(HEALTH_UP) + len(POLL))
        assert ctl("umx", "sensor", 2, "cc", "0xCB").stdout.strip() == "sensor 2 set"
        failed = "zorvasmxl: Failed GET SENSOR READING (0xCB) sensor 2"
        assert wait_for(lambda: len(rows(k, "console", failed)) >= 2)
        refused = rows(k, "console", failed)[0][0]
        after = [t for s, _, t in rows(k, "ipmi", "request") if s >= refused]
        # each pass stops at the refused sensor
        assert "request 04 2d 03" not in after and after.count("request 04 2d 01") >= 1, after
        assert set(after) <= {"request 06 25", "request 06 22", "request 04 2d 01", "request 04 2d 02"}, after
        assert ctl("umx", "sensor", 2, "cc", 0).returncode == 0
        mark = len(requests(k))
        assert wait_for(lambda: "request 04 2d 32" in requests(k)[mark:])
        for bad in (["sensor"], ["sensor", 2, "volume", 3], ["sensor", 2, "cc"], ["sensor", 300]):
            assert ctl("umx", *bad).returncode != 0, bad
        m.stop()
        assert k.stop()[0] == 0


def test_bring_up_failures_and_no_enclosure_support():
    def no_enclosure(p):
        p["cru"]["unsupported"] = [[8, 4]]
    # the repository info refused: no parse, no load notice
    with Root() as r:
        k = Kernel(r, no_enclosure)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("umx", "cc", "0a", "20", "0xC1").returncode == 0
        m = Lender(k)
        disabled = "zorvasmxl: Cannot parse repository - monitoring disabled"
        assert wait_for(lambda: rows(k, "console", disabled))
        for text in ("zorvasmxl: Get SDR Repository Info failed: 0xC1",
                     "zorvasmxl: Get SDR Repository Info failed, parse skipped"):
            assert rows(k, "console", text), text
        assert not rows(k, "ipmi", "request 36 03")
        m.stop()
        assert k.stop()[0] == 0
    # the load notice refused; the enclosure probe fails, so no enclosure call
    with Root() as r:
        k = Kernel(r, no_enclosure)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("umx", "cc", "36", "03", "0xC1").returncode == 0
        m = Lender(k)
        assert wait_for(lambda: rows(k, "console", LOADED))
        assert rows(k, "ipmi", "request 36 03 010000008000000000")
        assert not rows(k, "ipmi", "driver loaded")
        # then served: monitoring starts on a later re-init, still without the enclosure call
        assert ctl("umx", "cc", "36", "03", 0).returncode == 0
        assert wait_for(lambda: rows(k, "ipmi", "driver loaded"), timeout=60)
        cru = [t for _, _, t in rows(k, "cru")]
        assert "function 8 subfunction 4 ebx 0x0 status 1 carry" in cru, cru
        assert not [t for t in cru if t.startswith("function 8 subfunction 1")], cru
        # the failed bring-up left nothing listed: the second walk finds no duplicates
        assert not [t for _, _, t in rows(k, "console") if "Duplicate" in t or "exceeded" in t]
        m.stop()
        assert k.stop()[0] == 0


def test_asr_fires_only_without_poll_passes():
    two_minutes = lambda p: p["controller"].__setitem__(
        "variables", {"QXHCPR": "\x01\x00\x02\x00\x00\x00\x00\x00", "QXHSTS": "1"})
    with Root() as r:
        k = Kernel(r, two_minutes)
        m = Lender(k, "--no-poll")
        assert wait_for(lambda: "request 06 22" in requests(k))
        assert "request 06 24 44010000b004" in requests(k), requests(k)
        last = [s for s, _, t in rows(k, "ipmi", "request 06 22")][-1]
        assert wait_for(lambda: rows(k, "reset"))
        fired = rows(k, "reset")
        assert len(fired) == 1 and fired[0][2] == "watchdog expired", fired
        assert 119.9 <= fired[0][0] - last <= 125, (fired, last)
        m.stop()
        assert k.stop()[0] == 0
    with Root() as r:
        k = Kernel(r, two_minutes)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        m = Lender(k, "--poll-period", 30)
        now = lambda: float(ctl("clock").stdout.split()[1]) / 1e6
        start = now()
        assert wait_for(lambda: now() > start + 600)
        assert not rows(k, "reset"), rows(k, "reset")
        assert len(rows(k, "ipmi", "request 06 22")) >= 15
        # what the health agent reads once monitoring is up
        assert k.run(k.chan, "mgmt", 5000, 2, 0) == {"result": "0", "has": "2", "data": "0101"}
        assert k.run(k.chan, "mgmt", 5001, 1, 0) == {"result": "0", "has": "1", "data": "01"}
        assert k.run(k.chan, "dt", 1252, 2, 0) == {"result": "0", "data": "0102"}
        assert k.run(k.chan, "dt", 1251, 3) == {"result": "0", "data": "010101"}
        got = k.run(k.chan, "mgmt", 256, 4, 1)
        assert got["result"] == "0" and got["has"] == "13", got
        assert k.run(k.chan, "mgmt", 999, 4, 0)["result"] != "0"
        assert k.run(k.chan, "mgmt", 1700, 4, 0)["result"] == "0"   # the memory model answers
        assert k.run(k.chan, "mgmt", 1703, 4, 0)["result"] != "0"
        assert k.run(k.chan, "word", "/dev/wdrec", 6)["value"] == "1"
        # the UID light through 69: on, then read
        assert k.run(k.chan, "dt", 1503, 5, 0, 0, 1, 1)["data"][:2] == "01"
        assert k.run(k.chan, "dt", 1503, 5, 0, 0, 1, 4)["data"][:2] == "01"
        assert k.run(k.chan, "dt", 1503, 5, 0, 0, 1, 1, uid=100)["result"] != "0"   # a change needs privilege
        m.stop()
        assert k.stop()[0] == 0


def test_asr_follows_the_daemon_back():
    """The daemon's stop disables ASR; a new daemon's loops arm the watchdog
    again, as its enable variable says, so command 6 and the watchdog agree."""
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        running = lambda: ctl("umx", "watchdog").stdout.split()[3] == "1"
        m = Lender(k, "--poll-period", 10)
        assert wait_for(lambda: "request 06 22" in requests(k))
        assert running() and k.word("/dev/wdrec", 6)["value"] == "1"
        mark = len(requests(k))
        m.stop()
        assert STOP_WATCHDOG in requests(k)[mark:] and not running()
        mark = len(requests(k))
        m = Lender(k, "--poll-period", 10)
        # armed again on the new daemon's first pass, then reset on every pass
        assert wait_for(lambda: "request 06 24 440100007017" in requests(k)[mark:])
        assert wait_for(lambda: requests(k)[mark:].count("request 06 22") >= 3)
        ipmi = [t for _, _, t in rows(k, "ipmi")]
        answer = [b for a, b in zip(ipmi, ipmi[1:]) if a == "request 06 25"][-1]
        assert answer.startswith("response 00 ") and watchdog_running(answer), answer
        assert running() and k.word("/dev/wdrec", 6)["value"] == "1"
        m.stop()
        assert k.stop()[0] == 0



def test_removal_releases_the_controller():
    """simkernel's SIGTERM removes zorvasmxl: before it lets the controller go
    it stops the watchdog and sends the unload notice, after a clean stop of
    mplend and after mplend was killed (its lent calls then leave the
    driver); a silent controller costs one command time-out."""
    for case in ("stopped", "killed", "silent"):
        with Root() as r:
            k = Kernel(r)
            ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
            m = Lender(k, "--poll-period", 30)
            assert wait_for(lambda: "request 06 22" in requests(k))
            # slower: the watchdog's ten minutes must not pass before the
            # removal, nor a delay of simkernel's stop count in the bounds
            assert ctl("clock", "multiple", 100).returncode == 0
            if case == "killed":
                m.proc.kill()
                m.proc.wait(10)
                assert wait_for(lambda: ctl("clients").stdout.split()[3] == "0"), ctl("clients").stdout
            else:
                m.stop()
            if case == "silent":
                assert ctl("umx", "silent", "on").returncode == 0
            assert k.stop()[0] == 0
            j = journal_file(k)
            stop = [s for s, kind, _, t in j if kind == "kernel" and t == "stop on Terminated"][0]
            stopped = [s for s, kind, _, t in j if kind == "kernel" and t == "stopped"][0]
            after = [(s, kind, level, t) for s, kind, level, t in j if s >= stop]
            sent = [t for _, kind, _, t in after if kind == "ipmi" and t.startswith("request")]
            cru = [t for _, kind, _, t in after if kind == "cru"]
            assert cru == ["function 8 subfunction 2 ebx 0x0 status 0"] * 2, (case, cru)
            assert not [row for row in j if row[1] == "reset"], case
            if case != "silent":
                assert sent == [STOP_WATCHDOG, UNLOAD], (case, sent)
                assert [t for _, kind, _, t in after if kind == "ipmi" and t.startswith("driver")] == ["driver unloaded"]
                continue
            # nothing answers: the watchdog stop times out once, the rest is not tried
            timed_out = [(s, level) for s, kind, level, t in after
                         if kind == "console" and t == "zorvasmxl: NetFN 0x6, command 0x24 timed out"]
            assert len(timed_out) == 1 and timed_out[0][1] == "warning", after
            # one time-out after the stop (the removal itself begins a moment later)
            assert 29 <= timed_out[0][0] - stop <= 50 and stopped >= timed_out[0][0], (stop, timed_out, stopped)
            assert not [t for t in sent if t.startswith("request 36 03")], sent


if __name__ == "__main__":
    main([
        test_bring_up_polls_and_a_clean_stop,
        test_a_refused_reading_ends_the_poll_pass,
        test_bring_up_failures_and_no_enclosure_support,
        test_outage_and_a_failing_device_id,
        test_lost_completion_ends_on_the_command_timer,
        test_asr_fires_only_without_poll_passes,
        test_asr_follows_the_daemon_back,
        test_removal_releases_the_controller,
    ])
