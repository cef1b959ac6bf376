"""tovek end to end with tovekd lending its processes through the device
nodes: information, initialise and run; the poll and one-minute timers
driving passes; a GPI interrupt; pause and resume; terminate and restart;
NMIs and machine-check polling fired through simctl; the remote board's
interrupts on tovek's line."""
import json
import signal
import subprocess
import threading
import time

from vnltest import Root, main, wait_for as wait_until


def wait_for(predicate, timeout=20.0):
    try:
        wait_until(predicate, timeout=timeout)
        return True
    except AssertionError:
        return False

POLL = "tovek: Processing POLLING Interrupt"
HOBBS = "tovek: Processing HOBBS Interrupt"
MCA_WAKE = "tovek: Processing MCA Polling Interrupt"
GPI = "tovek: Processing GPI Interrupt"


class Machine:
    """simkernel on the installed default profile, and tovekd beside it."""

    def __init__(self, root, multiple=1000, profile=None):
        self.root = root
        self.bin = root.p("/opt/varnel/sim/bin/")
        extra = ["--profile", profile] if profile else []
        # its console echo is not read here: the journal keeps the lines
        self.kernel = root.spawn([self.bin + "simkernel", "--clock-multiple", str(multiple)] + extra,
                                 stderr=subprocess.DEVNULL)
        line = self.kernel.stdout.readline()
        assert line == "simkernel ready\n", line
        self.client = root.tool("devio_client")
        self.daemon = None
        self.said = []

    def ctl(self, *args):
        out = self.root.run([self.bin + "simctl"] + [str(a) for a in args])
        assert out.returncode == 0, out
        return out.stdout.strip()

    def console(self):
        rows = [line.split("\t") for line in self.ctl("journal").splitlines()]
        return [r[4] for r in rows if len(r) >= 5 and r[2] in ("console", "cru")]

    def count(self, text):
        return sum(1 for t in self.console() if t == text)

    def start_daemon(self, *args, flags="0x10000"):
        self.daemon = self.root.spawn([self.bin + "tovekd", "--flags", flags] + list(args))
        self.said = []
        # a reader of its own: the lines stay in order whatever the pipe's buffering
        threading.Thread(target=lambda out=self.daemon.stdout, said=self.said: [said.append(l.strip()) for l in out],
                         daemon=True).start()
        assert self.hear("tovekd running"), self.said
        return self.said

    def hear(self, text, timeout=20):
        """Waits for `text` among tovekd's lines; False at the time-out."""
        return wait_for(lambda: text in self.said, timeout)

    def stop_daemon(self):
        self.daemon.send_signal(signal.SIGTERM)
        assert self.hear("tovekd stopped"), self.said
        self.daemon.wait(10)
        return self.said

    def ioctl(self, cmd):
        out = self.root.run([self.client, "ioctl", "/dev/sysst", "rw", hex(cmd)])
        return out.stdout.splitlines()[-1]


def test_daemon_brings_the_driver_up_and_the_timers_and_an_interrupt_drive_passes():
    with Root() as r:
        m = Machine(r)
        said = m.start_daemon()
        assert said[:3] == ["information 0 processors 2", "initialise 0", "machine-check initialisation 0"], said
        assert wait_for(lambda: m.count(POLL) >= 2 and m.count(HOBBS) >= 1 and m.count(MCA_WAKE) >= 1)
        # both processors are polled by pollers of their own
        assert wait_for(lambda: any("Location 1 MCA Poll started" in t for t in m.console()) and
                        any("Location 2 MCA Poll started" in t for t in m.console()))
        # a GPI input changes and the ASIC interrupts: a GPI pass (no feature has that line)
        m.ctl("gpi", 5, 1)
        m.ctl("interrupt")
        assert wait_for(lambda: m.count(GPI) >= 1)
        assert wait_for(lambda: m.count("tovek: Spurious interrupt on GPI 5! No feature assigned.") == 1)
        # pause: no pass runs; resume: passes again
        assert m.ioctl(0x564E4C07) == "result=0 errno=0"
        time.sleep(0.1)
        paused = m.count(POLL)
        time.sleep(0.5)                       # 500 s of machine time
        assert m.count(POLL) == paused
        assert m.ioctl(0x564E4C08) == "result=0 errno=0"
        assert wait_for(lambda: m.count(POLL) > paused)
        # information on a running driver is refused
        assert m.ioctl(0x564E4C01) == "result=-1 errno=1"


def test_terminate_and_restart():
    with Root() as r:
        m = Machine(r)
        m.start_daemon()
        said = m.stop_daemon()
        ends = sorted(s for s in said if "ended" in s)
        # a lent process asleep in its wait ends with 0; one that meets the terminate
        # as it goes to wait (it was in a pass or a poll at the time), with 1
        assert len(ends) == 3 and ends[2] in ("worker ended 0", "worker ended 1"), said
        assert ends[0] in ("poller 0 ended 0", "poller 0 ended 1") and ends[1] in ("poller 1 ended 0", "poller 1 ended 1"), said
        assert "terminate 0" in said
        polls = m.count(POLL)
        time.sleep(0.3)
        assert m.count(POLL) == polls          # the timers are cancelled
        # a new daemon: information makes the driver restartable, initialise restarts it
        said = m.start_daemon()
        assert said[:3] == ["information 0 processors 2", "initialise 0", "machine-check initialisation 0"], said
        assert wait_for(lambda: m.count(POLL) > polls)
        assert m.count("tovek: SHAFT Parsing failed!!") == 0


def test_nmi_and_machine_checks_through_simctl():
    with Root() as r:
        m = Machine(r)
        m.start_daemon()
        assert m.ctl("nmi", 4) == "ran 1"
        assert wait_for(lambda: any(t.startswith("tovek: NMI - Expansion board error - Hour ") for t in m.console()))
        assert m.ctl("nmi", 3) == "ran 1"
        assert wait_for(lambda: m.count("tovek: Nested NMI Occurred on Processor 0!  Reason:  0xff") == 1)
        # six corrected cache errors on the second processor within the hour
        for i in range(1, 7):
            m.ctl("mce", 1, 0, "0x8000000000000135")
            assert wait_for(lambda: any(t.startswith("tovek: MCA usCount: %d," % i) for t in m.console())), i
        assert m.hear("poller 1 ended 1"), m.said
        assert m.count("function 4 subfunction 1 ebx 0x2 status 0") == 1
        # the machine-check exception's report
        assert m.ctl("mca", "0x12345000") == "ran 1"
        assert wait_for(lambda: m.count("       Physical Address is valid - High: 0x0  Low: 0x12345000") == 1)


def test_the_boards_interrupts_on_tovek_line():
    """tovek and the i960 remote board share IRQ 9. The I2C engines' reports
    left after their transfers, seen on the board's interrupts and on the
    ASIC's own, are passed on without a message."""
    with Root() as r:
        with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
            profile = json.load(f)
        profile["boards"][0]["values"]["IRQ"] = 9
        profile["remote_board"] = {"kind": "i960", "irq": 9, "slot": 5}
        path = r.p("/tmp/default-board.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        m = Machine(r, multiple=100, profile=path)
        m.start_daemon(flags="0")
        seconds = lambda: int(m.ctl("clock").split()[3])
        start = seconds()
        answered = lambda: sum(1 for line in m.ctl("journal").splitlines() if "\trboard\t" in line and
                               "command 0x8001 " in line)
        # the poll passes read the sensors over I2C while the board answers
        # queries and the line is raised beside them
        for n in range(1, 21):
            m.ctl("rboard", "query")
            m.ctl("interrupt")
            assert wait_for(lambda: answered() >= n), n
            assert wait_for(lambda: seconds() >= start + 10 * n)
        assert m.count("tovek: Processing POLLING Interrupt") == 0   # no debug lines asked
        assert not [t for t in m.console() if "spurious" in t], [t for t in m.console() if "spurious" in t][:3]
        # the sensors were read: the data table has their temperatures
        out = r.run([r.tool("chan_client"), "dt", "254", "7", "0"]).stdout.split()
        assert "result=0" in out, out
        m.stop_daemon()
        m.kernel.send_signal(signal.SIGTERM)
        assert m.kernel.wait(30) == 0


def test_without_the_machine_it_names_what_failed():
    """No simkernel: information and initialise both fail, tovekd says so and ends with status 1."""
    with Root() as r:
        out = r.run([r.p("/opt/varnel/sim/bin/tovekd")], timeout=20)
        assert out.returncode == 1, out
        assert "tovekd running" not in out.stdout, out
        assert out.stderr.startswith("tovekd: /dev/sysst: information failed ("), out
        assert "initialise failed (" in out.stderr, out


if __name__ == "__main__":
    main([test_daemon_brings_the_driver_up_and_the_timers_and_an_interrupt_drive_passes, test_without_the_machine_it_names_what_failed,
          test_terminate_and_restart,
          test_nmi_and_machine_checks_through_simctl,
          test_the_boards_interrupts_on_tovek_line])
