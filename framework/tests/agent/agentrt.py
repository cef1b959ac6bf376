"""Helpers for the agent run time's end-to-end tests: the test agent with its
standard error read live, the scripted manager, and registry files."""
import json
import os
import re
import signal
import struct
import subprocess
import threading
import time

from vnltest import BUILD_DIR, wait_for

TOOLS = os.path.join(BUILD_DIR, "framework", "tests", "agent")

ACK, REFUSE = 15, 16
STOP, CONNECT, DISCONNECT, PROBE, DEBUG = 1, 2, 3, 11, 14
SHUTDOWN_ALL, SETS, TRAPS, SET, TRAP = 17, 18, 19, 23, 25
TEST, COMMIT = 1, 2

# The test agent's registry objects (framework/tests/agent/test_agent.cpp).
SCALARS, ENTRY = "testagt/scalars", "testagt/entry.3"
COUNT, DISABLED, LEVEL, NAME = 0, 1, 2, 3
ENTRY_INDEX, ENTRY_NOTE = 0, 1


class Agent:
    """The test agent; .lines holds (time, text) of its standard error."""

    def __init__(self, root, args=(), server=False, env=None):
        name = "vnl_test_agent_server" if server else "vnl_test_agent"
        self.package = "server" if server else "foundation"
        self.root = root
        os.makedirs(root.p("/tmp"), exist_ok=True)  # send_mail's file
        kw = {"stdout": subprocess.DEVNULL, "stdin": subprocess.DEVNULL}
        if env:
            kw["env"] = dict(root.env, **env)
        self.proc = root.spawn([os.path.join(TOOLS, name)] + list(args), **kw)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    @property
    def pid(self):
        return self.proc.pid

    @staticmethod
    def _text(line):
        return re.sub(r"^.*?\[\d+\]: ", "", line)

    def texts(self):
        """The message part of each line (after the 'program[pid]: ' prefix)."""
        with self._lock:
            return [self._text(t) for _, t in self.lines]

    def count(self, pattern):
        return sum(1 for t in self.texts() if re.search(pattern, t))

    def wait_line(self, pattern, n=1, timeout=10):
        return wait_for(lambda: self.count(pattern) >= n, timeout, what=f"{n}x {pattern!r}; "
                        f"got {self.texts()[-8:]}")

    def times(self, pattern):
        with self._lock:
            return [at for at, t in self.lines if re.search(pattern, self._text(t))]

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout=10):
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc

    def registry(self, subpath):
        return self.root.p(f"/var/spool/varnel/{self.package}/registry/{subpath}")


class Manager:
    """The scripted manager (fake_manager) on the package's queue."""

    def __init__(self, root, package="foundation"):
        self.proc = root.spawn([os.path.join(TOOLS, "vnl_fake_manager"), package],
                               stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        assert answer and not answer.startswith("error"), (line, answer)
        return answer

    def create(self):
        return int(self.cmd("create").split()[1])

    def remove(self):
        self.cmd("remove")

    def recv(self, timeout=5.0):
        answer = self.cmd(f"recv {int(timeout * 1000)}")
        return None if answer == "none" else json.loads(answer)

    def expect(self, command, timeout=5.0):
        mail = self.recv(timeout)
        assert mail is not None, f"no mail, expected command {command}"
        assert mail["cmd"] == command, (command, mail)
        return mail

    def send(self, dest, command, value=None):
        self.cmd(f"send {dest} {command}" + ("" if value is None else f" {value}"))

    def set(self, dest, op, subpath, item, kind, value):
        self.cmd(f"set {dest} {op} {subpath} {item} {kind} {value}")

    def accept(self, agent, timeout=5.0):
        """Waits for the agent's connect and acknowledges it."""
        mail = self.expect(CONNECT, timeout)
        assert mail["sender"] == agent.pid, mail
        self.send(agent.pid, ACK)
        return mail

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)


def read_object(path):
    """{item name: value bytes} of a registry file, and the header fields."""
    with open(path, "rb") as f:
        data = f.read()
    owner, = struct.unpack_from("<l", data, 0)
    total, count, size = struct.unpack_from("<lll", data, 0xE8)
    items = {}
    for i in range(count):
        off = 252 + 80 * i
        name = data[off:off + 60].rstrip(b"\0").decode()
        max_size, length = struct.unpack_from("<HH", data, off + 0x3C)
        value_off, = struct.unpack_from("<l", data, off + 0x48)
        items[name] = data[off + value_off:off + value_off + max_size]
    return {"owner": owner, "total": total, "items": items, "mtime": os.stat(path).st_mtime_ns}


def as_int(value):
    return struct.unpack("<l", value[:4])[0]


def mails(root):
    """The mail stand-in's records."""
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []
