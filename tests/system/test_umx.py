"""simkernel on the server with the embedded management processor: the
board goes to zorvasmxl after both candidates verified it, the driver
serves the usual node names by command number on any node, refuses its
daemon's loops and write opens to an unprivileged caller, a board of the
wrong sub id is refused at add, and SIGTERM stops simkernel cleanly."""
import json
import os
import signal
import time

from vnltest import Root, main

EPERM = 1
BANNER = "zorvasmxl:   zorv MerVanta ASM XL Driver (rev 7.811d)"


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Kernel:
    def __init__(self, root, change=None):
        self.root = root
        os.chmod(root.path, 0o755)
        path = root.p("/opt/varnel/sim/profiles/umx.json")
        if change:
            with open(path) as f:
                profile = json.load(f)
            change(profile)
            path = root.p("/tmp/umx-variant.json")
            with open(path, "w") as f:
                json.dump(profile, f)
        bin_dir = root.p("/opt/varnel/sim/bin/")
        self.ctl_bin = bin_dir + "simctl"
        self.proc = root.spawn([bin_dir + "simkernel", "--profile", path, "--clock-multiple", "1000"])
        line = self.proc.stdout.readline()
        assert line == "simkernel ready\n", (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.chan = root.tool("chan_client")
        self.devio = root.tool("devio_client")

    def run(self, tool, *args, uid=None):
        argv = [tool] + (["--uid", str(uid)] if uid is not None else []) + [str(a) for a in args]
        out = self.root.run(argv)
        assert out.returncode == 0, out
        return dict(kv.split("=", 1) for kv in out.stdout.splitlines()[-1].split())

    def word(self, node, cmd, *preset, uid=None):
        return self.run(self.chan, "word", node, cmd, *preset, uid=uid)

    def journal(self, kind=None):
        out = self.root.run([self.ctl_bin, "journal"])
        rows = [line.split("\t") for line in out.stdout.splitlines()]
        return [r[4] for r in rows if len(r) > 4 and (kind is None or r[2] == kind)]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, out, err


def test_board_goes_to_zorvasmxl_and_serves_by_number():
    with Root() as r:
        k = Kernel(r)
        kernel = k.journal("kernel")
        assert "verify tovek 1 19" in kernel, kernel
        assert "verify zorvasmxl 1 0" in kernel, kernel
        assert "add zorvasmxl 1" in kernel and "add tovek 0" in kernel, kernel
        console = k.journal("console")
        assert console.count(BANNER) == 1, console
        assert not [c for c in console if c.startswith("tovek:")], console
        assert console.count("zorvasmxl : MCA feature will not be supported") == 1, console

        for node in ("/dev/hwtbl", "/dev/wdrec", "/dev/imlx0.0"):
            assert k.word(node, 54) == {"result": "0", "value": "1"}, node
        assert k.word("/dev/sysst", 102) == {"result": "0", "value": "2"}
        # a number the driver does not serve: 0 and the buffer untouched
        assert k.word("/dev/sysst", 0x22, 0x12345678) == {"result": "0", "value": str(0x12345678)}
        assert k.word("/dev/hwtbl", 93) == {"result": "0", "value": str(0xEEEEEEEE)}
        # the daemon's re-init loop brings the controller into service and
        # runs until the re-init stop
        loop = r.spawn([k.chan, "word", "/dev/hwtbl", "92"])
        requests = []
        for _ in range(200):
            requests = [t for t in k.journal("ipmi") if t.startswith("request")]
            if len(requests) >= 3:
                break
            time.sleep(0.05)
        assert requests[:3] == ["request 06 01", "request 06 2e 01", "request 06 2f"], requests
        assert loop.poll() is None
        assert k.word("/dev/hwtbl", 100)["result"] == "0"
        out = loop.communicate(timeout=30)[0]
        assert "result=-1" in out, out

        assert k.stop()[0] == 0


def test_controller_outage_and_failing_device_id():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("umx", "silent", "on").returncode == 0
        loop = r.spawn([k.chan, "word", "/dev/hwtbl", "92"])

        def console_rows(text):
            out = r.run([k.ctl_bin, "journal"]).stdout.splitlines()
            rows = [line.split("\t") for line in out]
            return [float(x[1]) for x in rows if len(x) > 4 and x[2] == "console" and x[4].startswith(text)]

        def wait_for(text, n=1):
            for _ in range(300):
                if len(console_rows(text)) >= n:
                    return True
                time.sleep(0.02)
            return False

        unable = "zorvasmxl: Unable to communicate with uMX"
        assert wait_for(unable)
        time.sleep(0.3)   # several re-sync periods of machine time
        assert len(console_rows(unable)) == 1
        assert ctl("umx", "cc", "6", "1", "0xC1").returncode == 0
        assert ctl("umx", "silent", "off").returncode == 0
        assert wait_for("zorvasmxl: Able to communicate with uMX")
        failed = "zorvasmxl: GetDeviceID failed: 0xC1"
        assert wait_for(failed, 3)
        stamps = console_rows(failed)
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        assert all(g >= 29 for g in gaps), gaps   # a re-sync period apart, never back to back
        assert len(console_rows("zorvasmxl: Able to communicate with uMX")) == 1
        assert len(console_rows(unable)) == 1
        assert k.word("/dev/hwtbl", 100)["result"] == "0"
        assert "result=-1" in loop.communicate(timeout=30)[0]
        assert k.stop()[0] == 0


def test_unprivileged_caller():
    with Root() as r:
        k = Kernel(r)
        def opened(mode):
            out = k.root.run([k.devio, "--uid", "65534", "open", "/dev/hwtbl", mode])
            return out.stdout.strip()

        assert opened("rw") == "open failed errno=%d" % EPERM
        assert opened("ro") == "open ok"
        assert k.word("/dev/hwtbl", 92, uid=65534)["errno"] == str(EPERM)
        assert k.word("/dev/hwtbl", 100, uid=65534)["errno"] == str(EPERM)
        assert k.word("/dev/hwtbl", 93, uid=65534)["errno"] == str(EPERM)
        assert k.word("/dev/hwtbl", 93)["result"] == "0"
        assert k.word("/dev/hwtbl", 54, uid=65534) == {"result": "0", "value": "1"}
        code, out, _ = k.stop()
        assert code == 0 and out.strip().endswith("simkernel stopped"), out


def test_nmi_hook_and_a_stopped_processor():
    with Root() as r:
        k = Kernel(r)
        ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
        assert ctl("trace", "port", "on").returncode == 0
        assert ctl("port61", "0x25").returncode == 0
        assert ctl("port61", "0x125").returncode == 1
        assert ctl("nmi", 0).stdout.strip() == "ran 1"
        console = k.journal("console")
        assert "zorvasmxl:  NMI Handler has been called on processor 0 \\n         with Port 0x61 status 0x25!" \
            in console, console
        assert "port 0x70 width 1 value 0x80" in k.journal("port")
        assert ctl("nmi", 0).stdout.strip() == "ran 1"
        assert "zorvasmxl: Nested NMI Occurred on Processor 0!  Reason:  0x25" in k.journal("console")

        # A fatal NMI on processor 1 stops that processor: it sleeps (the host
        # is not spun) until simkernel stops, which it does cleanly.
        assert ctl("nmi", 0, 0, 1).stdout.strip() == "fired on processor 1"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and \
                "zorvasmxl: Fatal NMI Detected - Processor 1 spinning!" not in k.journal("console"):
            time.sleep(0.05)
        assert "zorvasmxl: Fatal NMI Detected - Processor 1 spinning!" in k.journal("console")
        before = cpu_seconds(k.proc.pid)
        time.sleep(1.0)
        assert cpu_seconds(k.proc.pid) - before < 0.5
        code, out, _ = k.stop()
        assert code == 0 and out.strip().endswith("simkernel stopped"), out


def test_wrong_sub_board_refused_at_add():
    def change(p):
        p["boards"][0]["driver"] = "zorvasmxl"
        p["boards"][0]["values"]["SBRDID"] = "0x4D2A3306"

    with Root() as r:
        k = Kernel(r, change)
        kernel = k.journal("kernel")
        assert "add zorvasmxl 0" in kernel, kernel
        assert BANNER not in k.journal("console")
        assert "/dev/hwtbl" not in k.root.run([k.ctl_bin, "nodes"]).stdout
        code, _, err = k.stop()
        assert code == 0
        assert "zorvasmxl: add of board 1 answered 19" in err, err


if __name__ == "__main__":
    main([
        test_board_goes_to_zorvasmxl_and_serves_by_number,
        test_controller_outage_and_failing_device_id,
        test_unprivileged_caller,
        test_nmi_hook_and_a_stopped_processor,
        test_wrong_sub_board_refused_at_add,
    ])
