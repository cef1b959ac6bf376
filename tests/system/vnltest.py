"""Harness for end-to-end tests: a private VARNEL_ROOT laid out by the install
rules, free loopback ports, tracked processes and System V queues, all cleaned up.

Standard library only.
"""
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# Absolute, so a relative VNL_BUILD_DIR still holds where a process runs elsewhere.
BUILD_DIR = os.path.abspath(os.environ.get("VNL_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.path.abspath(os.environ.get("VNL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", ".."))

PACKAGES = {"foundation": 0x16323, "server": 0x16324, "storage": 0x16325, "nic": 0x16326}
SEGMENT_PROJECT = 10745   # the server agents' shared segment: ftok of the server package directory


def sanitized():
    """True when the build under test is the AddressSanitizer one, whose freed
    memory waits in a quarantine, so a process's size says nothing of leaks."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return any(line.startswith("VNL_SANITIZE:BOOL=ON") for line in f)
    except OSError:
        return False


def ftok(path, proj_id):
    st = os.stat(path)
    return ((proj_id & 0xFF) << 24 | (st.st_dev & 0xFF) << 16 | (st.st_ino & 0xFFFF)) & 0xFFFFFFFF


def sysv_queues():
    """{key: (id, mode, qbytes)} of the live message queues."""
    out = {}
    with open("/proc/sysvipc/msg") as f:
        next(f)
        for line in f:
            fields = line.split()
            key, msqid, perms = int(fields[0]), int(fields[1]), int(fields[2], 8)
            out[key & 0xFFFFFFFF] = (msqid, perms)
    return out


def sysv_segments():
    """{key: (id, mode, size)} of the live shared memory segments."""
    out = {}
    with open("/proc/sysvipc/shm") as f:
        next(f)
        for line in f:
            fields = line.split()
            out[int(fields[0]) & 0xFFFFFFFF] = (int(fields[1]), int(fields[2], 8), int(fields[3]))
    return out


CLAIMS_DIR = os.path.join(tempfile.gettempdir(), "vnltest-queue-keys")


def _key_claimed(key):
    try:
        with open(os.path.join(CLAIMS_DIR, "%08x" % key)) as f:
            pid = int(f.read() or 0)
    except (OSError, ValueError):
        return False
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _reinode(path):
    """Gives a directory a new inode, keeping its contents."""
    fresh = path + ".reinode"
    os.mkdir(fresh)
    for name in os.listdir(path):
        os.rename(os.path.join(path, name), os.path.join(fresh, name))
    os.rmdir(path)
    os.rename(fresh, path)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Root:
    """A private root: `with Root() as r:`; r.path, r.env, r.spawn(), r.run().
    Laid out by the install rules, but without the default community table
    (`community=True` keeps it): a test writes the snmpd.comm it needs, and
    without one no program asks an snmpd that the test may not run."""

    def __init__(self, install=True, community=False):
        self.path = tempfile.mkdtemp(prefix="vnlsys.")
        self.procs = []
        self.env = dict(os.environ)
        self.env["VARNEL_ROOT"] = self.path
        if install:
            # A failed install (a full disk, say) leaves no half-made root behind.
            try:
                subprocess.run(["cmake", "--install", BUILD_DIR], check=True,
                               env=dict(os.environ, DESTDIR=self.path),
                               stdout=subprocess.DEVNULL)
            except BaseException:
                shutil.rmtree(self.path, ignore_errors=True)
                raise
            if not community:
                os.remove(self.p("/etc/netmgt/snmpd.comm"))
        for pkg in PACKAGES:
            os.makedirs(self.p("/opt/varnel/" + pkg), exist_ok=True)
        os.makedirs(self.p("/tmp"), exist_ok=True)
        self.claims = []
        self._claim_queue_keys()

    def _claim_queue_keys(self):
        """ftok keeps only 16 bits of the package directory's inode, so two
        roots can get the same queue key. Claim this root's keys, the server
        directory's segment key among them (under a lock shared by every test
        process) and move a clashing directory to a fresh inode until none clash."""
        os.makedirs(CLAIMS_DIR, exist_ok=True)
        with open(os.path.join(CLAIMS_DIR, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            for pkg in PACKAGES:
                for _ in range(50):
                    keys = self._keys(pkg)
                    if not any(_key_claimed(k) for k in keys) and keys[0] not in sysv_queues() and \
                            not any(k in sysv_segments() for k in keys[1:]):
                        break
                    _reinode(self.p("/opt/varnel/" + pkg))
                for key in keys:
                    claim = os.path.join(CLAIMS_DIR, "%08x" % key)
                    with open(claim, "w") as f:
                        f.write(str(os.getpid()))
                    self.claims.append(claim)

    def _keys(self, pkg):
        """The queue key of the package, and for the server the segment key."""
        return [self.queue_key(pkg)] + ([self.segment_key()] if pkg == "server" else [])

    def p(self, target_path):
        """The path under the root of one of the target's absolute paths."""
        return self.path + target_path

    def tool(self, name):
        for sub in ("tests/tools", "sim", "platform/cmds", "framework", "platform/smux", "webagent/host"):
            cand = os.path.join(BUILD_DIR, sub, name)
            if os.path.exists(cand):
                return cand
        raise FileNotFoundError(name)

    def spawn(self, argv, **kw):
        kw.setdefault("env", self.env)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def run(self, argv, timeout=30, **kw):
        kw.setdefault("env", self.env)
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)

    def queue_key(self, package):
        return ftok(self.p("/opt/varnel/" + package), PACKAGES[package])

    def segment_key(self):
        return ftok(self.p("/opt/varnel/server"), SEGMENT_PROJECT)

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for proc in self.procs:
            try:
                proc.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        queues = sysv_queues()
        for pkg in PACKAGES:
            try:
                key = self.queue_key(pkg)
            except OSError:
                continue
            if key in queues:
                subprocess.run(["ipcrm", "-q", str(queues[key][0])], stderr=subprocess.DEVNULL)
        try:
            segment = sysv_segments().get(self.segment_key())
        except OSError:
            segment = None
        if segment:
            subprocess.run(["ipcrm", "-m", str(segment[0])], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)
        for claim in self.claims:
            try:
                os.unlink(claim)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


def snmp_env(root):
    """Environment for Net-SNMP's daemons and tools under a root: no MIB
    modules, no user or system configuration, state kept inside the root."""
    env = dict(root.env)
    state = root.p("/tmp/net-snmp")
    os.makedirs(state + "/conf", exist_ok=True)
    env.update(MIBS="", MIBDIRS=state + "/no-mibs", SNMP_PERSISTENT_DIR=state + "/persist",
               SNMPCONFPATH=state + "/conf")
    return env


class Snmpd:
    """Net-SNMP's snmpd as SMUX master on loopback ports of its own:
    `Snmpd(root, peers=[(oid, password)], trap_port=sink.port)`.
    `smux_addr` is the value for VARNEL_SMUX_ADDR, `agent` the UDP address of
    the clients; `include` names configuration files to take in as well."""

    def __init__(self, root, peers=(), trap_port=None, include=(), extra=""):
        self.root = root
        self.env = snmp_env(root)
        self.port = free_port(socket.SOCK_DGRAM)
        self.smux_port = free_port()
        self.smux_addr = "127.0.0.1:%d" % self.smux_port
        self.agent = "127.0.0.1:%d" % self.port
        self.conf = root.p("/tmp/net-snmp/snmpd.%d.conf" % self.port)
        self.log = root.p("/tmp/net-snmp/snmpd.%d.log" % self.port)
        lines = ["agentaddress udp:%s" % self.agent,
                 "smuxsocket %s" % self.smux_addr,
                 "rocommunity public 127.0.0.1",
                 "rwcommunity private 127.0.0.1",
                 "dontLogTCPWrappersConnects yes"]
        lines += ["smuxpeer %s %s" % (oid, pw) for oid, pw in peers]
        if trap_port:
            lines.append("trapsink 127.0.0.1:%d public" % trap_port)
        lines += ["includeFile %s" % f for f in include]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        self.proc = None
        self.start()

    def start(self):
        self.proc = self.root.spawn(["snmpd", "-f", "-C", "-c", self.conf, "-Lf", self.log],
                                    env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        wait_for(lambda: self.proc.poll() is not None or self.tool(
            "snmpget", "1.3.6.1.2.1.1.3.0", timeout=5).returncode == 0,
            timeout=15, what="snmpd on " + self.agent)
        if self.proc.poll() is not None:
            raise AssertionError("snmpd did not start: " + self.log_text())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def restart(self):
        self.stop()
        self.start()

    def tool(self, name, *args, version="1", community="public", timeout=10, wait=1, retries=1):
        """snmpget, snmpgetnext, snmpwalk, snmpset ... with numeric OIDs;
        `wait` seconds for each of 1 + `retries` requests."""
        argv = [name, "-v" + version, "-c", community, "-On", "-t", str(wait), "-r", str(retries),
                self.agent] + list(args)
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=self.env)

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""


class TrapSink:
    """snmptrapd on a loopback UDP port, logging every trap to a file;
    wait(pattern) returns the log once the pattern is in it."""

    def __init__(self, root):
        self.root = root
        self.env = snmp_env(root)
        self.port = free_port(socket.SOCK_DGRAM)
        self.conf = root.p("/tmp/net-snmp/snmptrapd.%d.conf" % self.port)
        self.log = root.p("/tmp/net-snmp/snmptrapd.%d.log" % self.port)
        with open(self.conf, "w") as f:
            f.write("disableAuthorization yes\n")
        self.proc = root.spawn(["snmptrapd", "-f", "-C", "-c", self.conf, "-On", "-Lf", self.log,
                                "udp:127.0.0.1:%d" % self.port],
                               env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.proc.poll() is not None or "NET-SNMP version" in self.text(),
                 timeout=15, what="snmptrapd")
        if self.proc.poll() is not None:
            raise AssertionError("snmptrapd did not start: " + self.text())

    def text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def wait(self, pattern, timeout=10.0):
        return wait_for(lambda: re.search(pattern, self.text()) and self.text(), timeout=timeout,
                        what="trap matching %r" % pattern)

    def traps(self, number):
        """The log text of each enterprise-specific trap `number` received, one string each."""
        text = self.text()
        marker = "Enterprise Specific Trap (%d)" % number
        out = []
        at = text.find(marker)
        while at >= 0:
            end = text.find("Enterprise Specific Trap (", at + len(marker))
            out.append(text[at:] if end < 0 else text[at:end])
            at = text.find(marker, at + len(marker))
        return out


class OutputLines:
    """Base for a wrapper of a spawned program (its `proc`): read_output()
    starts a thread that keeps each line of the program's stdout in `lines`
    as it comes; text() joins them."""

    stamped = False  # True: each line is kept as (arrival time, line)

    def read_output(self):
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                line = line.rstrip("\n")
                self.lines.append((time.time(), line) if self.stamped else line)

    def text(self):
        with self.lock:
            return "\n".join(l for _, l in self.lines) if self.stamped else "\n".join(self.lines)


MANAGERS = {"foundation": "vokfdtnsmuxd", "server": "voksvrsmuxd", "storage": "vokstorsmuxd", "nic": "voknicsmuxd"}


class PackageManager(OutputLines):
    """A package's SMUX manager as installed, in its working directory
    (/opt/varnel/<package>/etc/smux), its standard error joined to its
    output; the output as it comes."""

    def __init__(self, root, package, env, **spawn):
        self.package = package
        self.proc = root.spawn([root.p("/opt/varnel/%s/bin/%s" % (package, MANAGERS[package]))],
                               cwd=root.p("/opt/varnel/%s/etc/smux" % package), env=env,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **spawn)
        self.read_output()


class Daemon:
    """Base for a wrapper of a spawned daemon (its `proc`, named `name`):
    read_errors() starts a thread that keeps its standard error in `err`."""

    name = None

    def read_errors(self):
        self.err = []
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def stderr_text(self):
        """Standard error without the log prefixes."""
        prefix = r"(?m)^\w{3} \d\d \d\d:\d\d:\d\d \S+ %s\[\d+\]: " % re.escape(self.name)
        return re.sub(prefix, "", "".join(self.err))

    def wait_exit(self, timeout=20):
        rc = self.proc.wait(timeout)
        self._err_reader.join(5)
        return rc

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()


# ---- BER pieces for a scripted SMUX master ----

def ber_tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content


def ber_int(value, tag=0x02):
    n = 1
    while True:
        try:
            return ber_tlv(tag, value.to_bytes(n, "big", signed=True))
        except OverflowError:
            n += 1


def ber_oid(text):
    ids = [int(x) for x in text.strip(".").split(".")]
    out = bytes([ids[0] * 40 + ids[1]])
    for x in ids[2:]:
        enc = [x & 0x7F]
        x >>= 7
        while x:
            enc.append(0x80 | (x & 0x7F))
            x >>= 7
        out += bytes(reversed(enc))
    return ber_tlv(0x06, out)


def ber_split(data):
    """(tag, content, rest) of the first TLV of data, or None when incomplete."""
    if len(data) < 2:
        return None
    n, at = data[1], 2
    if n & 0x80:
        k = n & 0x7F
        if len(data) < 2 + k:
            return None
        n, at = int.from_bytes(data[2:2 + k], "big"), 2 + k
    if len(data) < at + n:
        return None
    return data[0], data[at:at + n], data[at + n:]


def ber_oid_text(content):
    ids, x = [content[0] // 40, content[0] % 40], 0
    for c in content[1:]:
        x = (x << 7) | (c & 0x7F)
        if not c & 0x80:
            ids.append(x)
            x = 0
    return ".".join(map(str, ids))


class SmuxMaster:
    """A scripted SMUX master on a loopback port, for what snmpd does not do
    (refuse registrations, send traps or garbage): point VARNEL_SMUX_ADDR at
    `addr`, then accept(), read_pdu() -> (tag, content) or None at the end of
    the connection, send(bytes) and the PDU builders below."""

    GET, GETNEXT, RESPONSE, SET, TRAP = 0xA0, 0xA1, 0xA2, 0xA3, 0xA4

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self.conn = None
        self.buf = b""

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.buf = b""

    def read_pdu(self, timeout=10.0):
        self.conn.settimeout(timeout)
        while True:
            got = ber_split(self.buf)
            if got:
                tag, content, self.buf = got
                return tag, content
            try:
                data = self.conn.recv(4096)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self.buf += data

    def send(self, data):
        self.conn.sendall(data)

    def register_response(self, value):
        self.send(ber_int(value, 0x43))

    def commit_or_rollback(self, value):
        self.send(ber_int(value, 0x44))

    def close_pdu(self, reason):
        self.send(ber_int(reason, 0x41))

    def request(self, tag, request_id, names, values=None):
        """get, getnext or set; values are whole BER values (NULL by default)."""
        values = values or [b"\x05\x00"] * len(names)
        vbs = b"".join(ber_tlv(0x30, ber_oid(n) + v) for n, v in zip(names, values))
        self.send(ber_tlv(tag, ber_int(request_id) + ber_int(0) + ber_int(0) + ber_tlv(0x30, vbs)))

    @staticmethod
    def parse_response(content):
        """(request id, error status, error index, [(name, tag, value bytes)])."""
        fields = []
        rest = content
        for _ in range(3):
            _, c, rest = ber_split(rest)
            fields.append(int.from_bytes(c, "big", signed=True))
        _, vbl, _ = ber_split(rest)
        varbinds = []
        while vbl:
            _, vb, vbl = ber_split(vbl)
            _, name, vrest = ber_split(vb)
            tag, val, _ = ber_split(vrest)
            varbinds.append((ber_oid_text(name), tag, val))
        return fields[0], fields[1], fields[2], varbinds

    def close(self):
        for s in (self.conn, self.listener):
            if s:
                s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class SimMachine:
    """simkernel on `profile` (or the installed default) at `multiple` times
    real time and, with `daemon`, tovekd lending the driver its worker
    (`flags` its debug flags), or with `early_init` the driver's channels
    readied without it; simctl, the journal and chan_client. The driver's
    nodes named in `leave` are left unserved (for scripted_node)."""

    def __init__(self, root, multiple, daemon=True, profile=None, flags="0x10000", early_init=False, leave=()):
        self.root = root
        self.bin = root.p("/opt/varnel/sim/bin/")
        argv = [self.bin + "simkernel", "--clock-multiple", str(multiple)]
        if profile:
            argv += ["--profile", profile]
        if early_init:
            argv.append("--early-init")
        for path in leave:
            argv += ["--leave-node", path]
        self.kernel = root.spawn(argv, stderr=subprocess.DEVNULL)
        assert self.kernel.stdout.readline() == "simkernel ready\n"
        self.daemon = None
        if daemon:
            # The worker is lent through another of the driver's nodes when sysst is left.
            node = ["--node", "/dev/mchk"] if "/dev/sysst" in leave else []
            self.daemon = root.spawn([self.bin + "tovekd", "--flags", flags] + node, stderr=subprocess.STDOUT)
            assert self.daemon.stdout.readline().startswith("information 0")

    def run(self, *args):
        return self.root.run([self.bin + "simctl"] + [str(a) for a in args])

    def ctl(self, *args):
        out = self.run(*args)
        assert out.returncode == 0, out
        return out.stdout.strip()

    def last(self):
        rows = self.ctl("journal").splitlines()
        return int(rows[-1].split("\t")[0]) if rows else 0

    def journal(self, kind=None, after=0):
        rows = [line.split("\t") for line in self.ctl("journal", after).splitlines()]
        return [r[4] for r in rows if len(r) >= 5 and (kind is None or r[2] == kind)]

    def count(self, kind, text):
        return self.journal(kind).count(text)

    def chan(self, *args):
        out = self.root.run([self.root.tool("chan_client")] + [str(a) for a in args])
        assert out.returncode == 0, out
        return dict(kv.split("=", 1) for kv in out.stdout.split())


def linger_after(root, command, pids):
    """Wraps one of the root's stand-in commands: it does its work, writes a
    line, notes its process id in the file `pids` and then sleeps with its
    output still open."""
    path = root.p(command)
    os.rename(path, path + ".real")
    with open(path, "w") as f:
        f.write('#!/bin/sh\n"$0.real" "$@"\necho done\necho $$ >> "%s"\nexec sleep 60\n' % root.p(pids))
    os.chmod(path, 0o755)


def ended(root, pids):
    """The process ids noted by linger_after when each has ended, else None."""
    with open(root.p(pids)) as f:
        noted = [int(x) for x in f.read().split()]
    return noted if noted and not any(os.path.exists("/proc/%d" % p) for p in noted) else None


REGISTRY_TYPES = {0: "UNSIGNED", 1: "SIGNED", 2: "STRING", 3: "RAW", 4: "OID"}


class RegistryItem:
    """One item of a registry object: name, type (REGISTRY_TYPES), access,
    state, index, max_size, length, offset (in the data) and value (the bytes
    of the larger of max_size and length)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def read_registry_object(path, attempts=1):
    """The registry file at path as a dict: owner, subpath, instances, count,
    size, total, items ({name: RegistryItem}, in file order), data (the data
    part) and bytes (the whole file); the sizes must agree. attempts > 1: a
    file caught between a truncation and its write is read again (bounded)."""
    for attempt in range(attempts):
        with open(path, "rb") as f:
            data = f.read()
        if len(data) >= 252 and struct.unpack_from("<l", data, 0xE8)[0] == len(data):
            break
        if attempt + 1 < attempts:
            time.sleep(0.02)
    total, count, size = struct.unpack_from("<lll", data, 0xE8)
    assert total == len(data) == 252 + 80 * count + size, (path, total, len(data))
    icount, = struct.unpack_from("<l", data, 0xE4)
    items = {}
    for i in range(count):
        off = 252 + 80 * i
        name = data[off:off + 60].rstrip(b"\0").decode()
        max_size, length, typ, access, state = struct.unpack_from("<HHBBB", data, off + 0x3C)
        value_off, index = struct.unpack_from("<lH", data, off + 0x48)
        at = off + value_off
        items[name] = RegistryItem(name=name, type=REGISTRY_TYPES.get(typ, typ), access=access, state=state,
                                   index=index, max_size=max_size, length=length,
                                   offset=at - 252 - 80 * count, value=data[at:at + max(max_size, length)])
    return {"owner": struct.unpack_from("<l", data, 0)[0],
            "subpath": data[0x68:0x68 + 60].split(b"\0")[0].decode(),
            "instances": list(struct.unpack_from("<%dl" % icount, data, 0xA8)),
            "count": count, "size": size, "total": total, "items": items,
            "data": data[252 + 80 * count:], "bytes": data}


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """A tool run by the predicate that times out counts as "not yet"."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            value = predicate()
        except subprocess.TimeoutExpired:
            value = None
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


SKIPPED = 77  # ctest's SKIP_RETURN_CODE of every system test


class Skipped(Exception):
    """Raised by a test function that cannot run here; main() reports it."""


def skip(reason):
    """Ends the whole script as skipped: it cannot run here."""
    print("skipped: " + reason, flush=True)
    sys.exit(SKIPPED)


def private_network():
    """Runs the calling script again in a network namespace of its own, with
    its loopback up, so fixed ports such as 2301 are its own; True in that
    copy. Ends the script as skipped where no namespace can be made."""
    if os.environ.get("VNL_PRIVATE_NETWORK") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # Local ports of outgoing connections stay below the fixed ports the
        # tests take (2301 aside, 49400 and up), so a connection still closing
        # never holds one of them.
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
                f.write("32768 48999")
        except OSError:
            pass
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        skip("needs root, unshare and ip for a network namespace of its own")
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        skip("no network namespace can be made here")
    env = dict(os.environ, VNL_PRIVATE_NETWORK="1")
    argv = ["unshare", "--net", "--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    sys.exit(subprocess.run(argv, env=env).returncode)


def main(tests):
    """Runs test functions in order; prints the closing 'N passed, N failed'
    line. A function that raised Skipped makes the script end as skipped
    (status 77) unless another failed: it did not all run here."""
    passed = failed = skipped = 0
    for fn in tests:
        try:
            fn()
            passed += 1
            print("PASS", fn.__name__, flush=True)
        except Skipped as why:
            skipped += 1
            print("SKIP", fn.__name__ + ":", why, flush=True)
        except Exception:
            failed += 1
            print("FAIL", fn.__name__, flush=True)
            traceback.print_exc()
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""), flush=True)
    sys.exit(1 if failed else SKIPPED if skipped else 0)
