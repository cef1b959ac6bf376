"""The machine the event-log tools' end-to-end tests run on: simkernel with
tovekd on a profile derived from default.json, whose "iml" key preloads the
log and whose clock.epoch fixes the machine's times; the installed tools
under /usr/bin/varnel; IML entries built as the store keeps them."""
import json
import os
import re
import socket
import subprocess
import signal
import time

from vnltest import wait_for

EPOCH = 1709634000      # Tue Mar  5 10:20:00 2024 (UTC), the machine's start
NOBODY = 65534


def stamp(century=20, year=24, month=3, day=5, hour=10, minute=20):
    return bytes([century, year, month, day, hour, minute])


def entry(cls, code, severity, data=b"", init=None, update=None, count=1):
    """One IML entry in hex: the 28-byte header and its data."""
    if isinstance(data, str):
        data = data.encode() + b"\0"
    init = init or stamp()
    update = update or init
    length = (28 + len(data)) & 0xFFFF     # the store keeps what is given, whatever its length says
    head = (length.to_bytes(2, "little") + bytes(4) + bytes([1, severity]) + cls.to_bytes(2, "little") +
            code.to_bytes(2, "little") + init + update + count.to_bytes(4, "little"))
    return (head + data).hex()


def note(text, severity=2):
    return entry(33, 2, severity, text)


# Texts of some entries, as the event text library gives them.
OVERHEAT = (bytes([1, 0, 0, 3, 8, 255, 0]), "System Overheating (Zone 3, Location Ambient, Temperature Unknown)")
SUPPLY = (bytes([1, 0, 0, 1, 3, 0]), "System Power Supply: Unknown Failure (Power Supply 1)")


class Machine:
    """`Machine(root, entries=[hex, ...])`: the log holds the entries (numbered from 1)."""

    def __init__(self, root, entries=(), capacity=16384, edit=None, multiple=1000):
        self.root = root
        os.chmod(root.path, 0o755)            # the tools also run as another user
        with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
            profile = json.load(f)
        profile["iml"] = {"capacity": capacity, "entries": list(entries)}
        profile["clock"] = {"epoch": EPOCH}
        if edit:
            edit(profile)
        path = root.p("/tmp/iml-profile.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        self.bin = root.p("/opt/varnel/sim/bin/")
        self.kernel = root.spawn([self.bin + "simkernel", "--profile", path, "--clock-multiple", str(multiple)],
                                 stderr=subprocess.DEVNULL)
        line = self.kernel.stdout.readline()
        assert line == "simkernel ready\n", line
        self.daemon = root.spawn([self.bin + "tovekd"], stderr=subprocess.DEVNULL)
        for _ in range(50):
            line = self.daemon.stdout.readline()
            if not line or "tovekd running" in line:
                break
        assert "tovekd running" in line, line

    def ctl(self, *args):
        out = self.root.run([self.bin + "simctl"] + [str(a) for a in args])
        assert out.returncode == 0, out
        return out.stdout

    def wall(self):
        """The machine's wall clock, in seconds since 1970."""
        return int(re.search(r"^wall (\d+)", self.ctl("clock"), re.M).group(1))

    def client(self, *args):
        """chan_client's key=value answer."""
        out = self.root.run([self.root.tool("chan_client")] + [str(a) for a in args])
        assert out.returncode == 0, out
        return dict(kv.split("=", 1) for kv in out.stdout.split())

    def store(self):
        """The log as the driver reads it: [(number, class, code, severity)]."""
        found, n = [], 0
        for _ in range(1000):
            e = self.client("evt", "read", n, 2048)
            if e["result"] != "0":
                break
            found.append((int(e["number"]), int(e["class"]), int(e["code"]), int(e["sev"])))
            n = int(e["number"]) + 1
        return found


def tool(root, name, *args, uid=None, input=None, cwd=None, timeout=30):
    """Runs an installed event-log tool: CompletedProcess."""
    kw = {"user": uid} if uid is not None else {}
    return subprocess.run([root.p("/usr/bin/varnel/" + name)] + [str(a) for a in args], env=root.env,
                          capture_output=True, text=True, timeout=timeout, input=input, cwd=cwd, **kw)


def time_text(seconds, one_blank=False):
    """A machine time as the tools print an entry's time stamp."""
    t = time.gmtime(seconds)
    return time.strftime("%H:%M" + (" " if one_blank else "  ") + "%m/%d/%Y", t)


class SyslogSink:
    """A datagram socket at the root's /dev/log: datagrams() of what came."""

    def __init__(self, root):
        os.makedirs(root.p("/dev"), exist_ok=True)
        self.path = root.p("/dev/log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.sock.setblocking(False)
        self.got = []

    def datagrams(self):
        while True:
            try:
                self.got.append(self.sock.recv(4096).decode())
            except BlockingIOError:
                return self.got

    def wait(self, pattern, timeout=10):
        return wait_for(lambda: [d for d in self.datagrams() if re.search(pattern, d)], timeout=timeout,
                        what="a datagram matching %r" % pattern)

    def close(self):
        self.sock.close()


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class Daemon:
    """imlxd started under the root; `pid` is its child's, from the system log."""

    def __init__(self, root, sink, *args):
        self.root, self.sink = root, sink
        pattern = r"imlxd\[(\d+)\]: zorv MerVanta Console daemon Initializing$"
        before = len([d for d in sink.datagrams() if re.search(pattern, d)])
        self.out = tool(root, "imlxd", *args)
        got = wait_for(lambda: [d for d in sink.datagrams() if re.search(pattern, d)][before:], what="the child")
        self.pid = int(re.search(pattern, got[0]).group(1))

    def stop(self):
        if alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)


def write(root, path, text):
    with open(root.p(path), "w") as f:
        f.write(text)
