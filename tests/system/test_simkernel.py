"""simkernel end to end: device nodes served under the root, the tovek
dispatcher reached from separate user processes, the node path itself
(nested copies, bad addresses, signals, hang-ups), the machine clock and
simctl with its reference, many clients at once, and a clean stop on SIGTERM."""
import os
import signal
import subprocess
import time

from vnltest import SOURCE_DIR, Root, main, wait_for

TIMED_OUT = "tovek: Driver Initialization TIMED OUT!"
EPERM, EINTR, EFAULT = 1, 4, 14


class Kernel:
    """A simkernel on the installed default profile, with its control socket."""

    def __init__(self, root, multiple=1000, messages=False, profile=None):
        self.root = root
        os.chmod(root.path, 0o755)   # unprivileged clients must reach the nodes
        self.bin = root.p("/opt/varnel/sim/bin/")
        argv = [self.bin + "simkernel", "--clock-multiple", str(multiple), "--test-node"]
        if profile:
            argv += ["--profile", root.p("/opt/varnel/sim/profiles/" + profile)]
        # Copies through the node's messages only, as where the caller's memory is out of reach.
        if messages:
            argv.append("--copy-messages")
        self.proc = root.spawn(argv)
        line = self.proc.stdout.readline()
        assert line == "simkernel ready\n", (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.client = root.tool("devio_client")

    def ctl(self, *args):
        out = self.root.run([self.bin + "simctl"] + list(args))
        assert out.returncode == 0, out
        return out.stdout

    def clients(self):
        return dict(line.split() for line in self.ctl("clients").splitlines())

    def journal(self, kind=None):
        rows = [line.split("\t") for line in self.ctl("journal").splitlines()]
        return [r for r in rows if kind is None or r[2] == kind]

    def count(self, kind, text):
        return sum(1 for r in self.journal(kind) if r[4] == text)

    def run_client(self, *args, timeout=30):
        return self.root.run([self.client] + list(args), timeout=timeout)


def test_separate_process_reaches_the_dispatcher_and_write_open_needs_privilege():
    with Root() as r:
        k = Kernel(r)
        for node in ("wdrec", "memfault", "sysst", "mchk", "imlx", "hwtbl", "nvfw", "hwtbl0.0", "imlx0.0", "nvfw0"):
            assert os.path.exists(r.p("/dev/" + node)), node
        table = [
            (["--uid", "65534", "open", "/dev/sysst", "ro"], "open ok"),
            (["--uid", "65534", "open", "/dev/sysst", "rw"], "open failed errno=%d" % EPERM),
            (["open", "/dev/sysst", "rw"], "open ok"),
            (["open", "/dev/nosuch", "ro"], "open failed errno=2"),
        ]
        for args, expect in table:
            out = k.run_client(*args)
            assert out.stdout.strip() == expect, (args, out)
        # A worker command reaches the dispatcher on any node, for a privileged caller only.
        out = k.run_client("--uid", "65534", "ioctl", "/dev/hwtbl", "ro", "0x564E4C01")
        assert out.stdout.splitlines()[-1] == "result=-1 errno=%d" % EPERM, out
        out = k.run_client("ioctl", "/dev/hwtbl", "rw", "0x564E4C01")
        assert out.stdout.splitlines()[-1] == "result=-1 errno=%d" % EFAULT, out   # information without its block


def test_initialisation_wait_runs_on_the_machine_clock():
    with Root() as r:
        k = Kernel(r, multiple=1000)
        before = int(k.ctl("clock").split()[3])
        start = time.time()
        out = k.run_client("ioctl", "/dev/sysst", "ro", "0x31")
        elapsed = time.time() - start
        assert out.stdout.splitlines()[-1] == "result=-1 errno=%d" % EPERM, out
        assert elapsed < 10, elapsed                       # 420 s of machine time
        assert int(k.ctl("clock").split()[3]) - before >= 420
        lines = [row for row in k.journal("console") if row[4] == TIMED_OUT]
        assert len(lines) == 1 and lines[0][3] == "warning", lines


def test_nested_copies_bad_addresses_and_read_write():
    for messages in (False, True):   # straight copies, then the copy messages
        with Root() as r:
            k = Kernel(r, messages=messages)
            out = k.run_client("nested", "/dev/simloop", "nested ptr")
            assert out.stdout.splitlines() == ["result=10 errno=0", "text=NESTED PTR status=0x600d"], out
            out = k.run_client("efault", "/dev/simloop")
            assert out.stdout.splitlines() == ["result=-1 errno=%d" % EFAULT] * 3 + ["status=0x0"], out
            out = k.run_client("rw", "/dev/simloop")
            assert out.stdout.splitlines() == ["result=5 errno=0", "result=3 errno=0", "read=llo offset=5"], out
            # The kernel survived the faults; the driver still answers.
            out = k.run_client("--uid", "65534", "open", "/dev/sysst", "ro")
            assert out.stdout.strip() == "open ok", out


def test_node_opened_before_a_fork_copies_from_the_process_that_asks():
    for messages in (False, True):   # straight copies, then the copy messages
        with Root() as r:
            k = Kernel(r, messages=messages)
            out = k.run_client("forknested", "/dev/simloop")
            assert out.stdout.splitlines() == [
                "child result=6 text=CHILDS status=0x600d",
                "parent before text=parent status=0x0",      # the child's copies never reached the parent
                "result=6 errno=0",
                "parent text=PARENT status=0x600d"], out


def test_signal_interrupts_an_interruptible_wait():
    for messages in (False, True):   # straight copies, then the copy messages
        with Root() as r:
            k = Kernel(r, multiple=1, messages=messages)
            start = time.time()
            out = k.run_client("sigsleep", "/dev/simloop", "3600")
            assert out.stdout.strip() == "result=-1 errno=%d" % EINTR, out
            assert time.time() - start < 10


def test_client_hanging_up_in_the_middle_of_an_ioctl():
    for messages in (False, True):   # straight copies, then the copy messages
        with Root() as r:
            k = Kernel(r, multiple=1, messages=messages)
            waiting = [r.spawn([k.client, "ioctl", "/dev/sysst", "ro", "0x31"]),
                       r.spawn([k.client, "sleepcopy", "/dev/simloop", "600"])]
            for p in waiting:
                assert p.stdout.readline() == "ready\n"
            wait_for(lambda: k.clients()["busy"] == "2", what="two requests inside the kernel")
            for p in waiting:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            time.sleep(0.2)
            assert k.clients()["busy"] == "2"       # the driver is still waiting for them
            k.ctl("clock", "multiple", "2000")      # let the waits run out; the copy-out finds no caller
            wait_for(lambda: k.clients()["live"] == "0", timeout=20, what="the hung-up callers to be closed")
            assert k.count("console", TIMED_OUT) == 1
            out = k.run_client("nested", "/dev/simloop", "again")
            assert out.stdout.splitlines()[-1] == "text=AGAIN status=0x600d", out
            assert k.proc.poll() is None


def test_fifty_concurrent_clients():
    for messages in (False, True):   # straight copies, then the copy messages
        with Root() as r:
            k = Kernel(r, multiple=2000, messages=messages)
            procs = []
            for i in range(50):
                if i % 2:
                    argv = [k.client, "ioctl", "/dev/sysst", "ro", "0x31"]
                else:
                    argv = [k.client, "nested", "/dev/simloop", "client%d" % i]
                procs.append((i, r.spawn(argv)))
            for i, p in procs:
                out, err = p.communicate(timeout=30)
                if i % 2:
                    assert out.splitlines()[-1] == "result=-1 errno=%d" % EPERM, (i, out, err)
                else:
                    assert out.splitlines()[-1] == "text=CLIENT%d status=0x600d" % i, (i, out, err)
            assert k.count("console", TIMED_OUT) == 25
            wait_for(lambda: k.clients()["live"] == "0", what="every connection closed")
            assert k.clients()["accepted"] == "50"


def test_simctl_clock_and_clean_stop_on_sigterm():
    with Root() as r:
        k = Kernel(r, multiple=1)
        first = int(k.ctl("clock").split()[1])
        after = int(k.ctl("clock", "jump", "3600").split()[1])
        assert after - first >= 3600 * 1000000
        bad = r.run([k.bin + "simctl", "clock", "multiple", "0"])
        assert bad.returncode == 1 and "bad multiple" in bad.stderr, bad
        # Arguments the usage does not allow are refused, and change nothing.
        for argv, why in ((["gpi", "10", "2"], "usage: gpi LINE 0|1"), (["interrupt", "5"], "takes no argument"),
                          (["poweroff", "now"], "takes no argument")):
            bad = r.run([k.bin + "simctl"] + argv)
            assert bad.returncode == 1 and why in bad.stderr, (argv, bad)
        assert k.ctl("ping").strip() == "pong"
        k.proc.send_signal(signal.SIGTERM)
        assert k.proc.wait(10) == 0
        assert k.proc.stdout.read() == "simkernel stopped\n"
        assert not os.path.exists(r.p("/dev/sysst"))
        assert not os.path.exists(r.p("/opt/varnel/sim/run/control"))
        with open(r.p("/opt/varnel/sim/run/journal")) as f:
            kinds = [line.split("\t")[4].rstrip("\n") for line in f if line.split("\t")[2] == "kernel"]
        assert kinds[-2:] == ["stop on Terminated", "stopped"], kinds
        gone = r.run([k.bin + "simctl", "ping"])
        assert gone.returncode == 2, gone


def test_simctl_help_prints_the_reference_of_sim_readme():
    """Every control file's table of commands makes the reference: the one
    sim/README.md shows, line for line, on a machine with every model."""
    with open(os.path.join(SOURCE_DIR, "sim", "README.md")) as f:
        readme = [line[4:] for line in f.read().splitlines() if line.startswith("    simctl ")]
    with Root() as r:
        k = Kernel(r, profile="umx.json")
        assert k.ctl("help").splitlines() == readme


if __name__ == "__main__":
    main([
        test_separate_process_reaches_the_dispatcher_and_write_open_needs_privilege,
        test_initialisation_wait_runs_on_the_machine_clock,
        test_nested_copies_bad_addresses_and_read_write,
        test_signal_interrupts_an_interruptible_wait,
        test_client_hanging_up_in_the_middle_of_an_ioctl,
        test_fifty_concurrent_clients,
        test_simctl_clock_and_clean_stop_on_sigterm,
        test_simctl_help_prints_the_reference_of_sim_readme,
    ])
