"""kivohost with libvnlkivo.so in a network namespace of its own: the port an
instance picks, two instances and SIGTERM, the debug file and its start-up
settings, the console, and accepting once descriptors run out."""
import glob
import os
import signal
import socket
import stat
import subprocess
import time

import vnltest
from vnltest import wait_for

WBEM = "/var/spool/varnel/wbem"


def listening_ports(pid):
    """The TCP ports the process listens on, read from /proc/net/tcp."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return sorted(port for port, inode in tcp_listeners() if inode in inodes)


def tcp_listeners():
    """(port, inode) of every listening TCP socket of the namespace."""
    out = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A":
                out.append((int(fields[1].split(":")[1], 16), fields[9]))
    return out


class Host(vnltest.OutputLines):
    """kivohost under a root; `prefix` goes in front of its command line."""

    def __init__(self, root, args, prefix=()):
        self.root = root
        self.proc = root.spawn(list(prefix) + [root.tool("kivohost")] + args, stdin=subprocess.DEVNULL)
        self.read_output()

    def started(self, name, result=0, timeout=10):
        line = "KIVOStartupHTTPServer %s = %d" % (name, result)
        wait_for(lambda: line in self.text() or self.proc.poll() is not None, timeout=timeout,
                 what=line)
        assert line in self.text(), self.text()

    def stop(self, timeout=10):
        begin = time.time()
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout)
        self.reader.join(5)
        return code, time.time() - begin


def hold_ports(ports):
    """Listeners on every address that take the ports away."""
    held = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A connection of an earlier case may still wait out TIME_WAIT here;
        # a listener holds the port all the same.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(1)
        held.append(s)
    return held


def test_port_selection():
    cases = [
        ("2301 free", [], [], 2301),
        ("2301 taken", [], [2301], 49400),
        ("49400 taken too", [], [2301, 49400], 49401),
        ("alternate range", ["-f", "4"], [], 49501),
        ("own range, primary first", ["-f", "2", "-R", "50000-50010"], [], 2301),
        ("own range, 2301 taken", ["-f", "2", "-R", "50000-50010"], [2301], 50000),
    ]
    with vnltest.Root() as r:
        # A listener that holds the recorded port answers nothing: the
        # start-up probe of that port waits out the client time-out.
        r.env["VNL_TEST_KIVO_CLIENT_TIMEOUT_MS"] = "1000"
        for what, args, taken, port in cases:
            held = hold_ports(taken)
            try:
                h = Host(r, ["-n", "A"] + args)
                h.started("A")
                assert listening_ports(h.proc.pid) == [port], (what, listening_ports(h.proc.pid))
                code, _ = h.stop()
                assert code == 0, (what, h.text())
            finally:
                for s in held:
                    s.close()


def test_every_candidate_taken():
    with vnltest.Root() as r:
        held = hold_ports([2301] + list(range(49400, 49501)))
        try:
            h = Host(r, ["-n", "A"])
            assert h.proc.wait(10) == 1, h.text()
            h.reader.join(5)
            assert "KIVOStartupHTTPServer A = 98" in h.text(), h.text()
        finally:
            for s in held:
                s.close()


def test_two_instances_end_on_sigterm():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A", "-n", "B"])
        h.started("A")
        h.started("B")
        assert listening_ports(h.proc.pid) == [2301, 49400], listening_ports(h.proc.pid)
        code, took = h.stop()
        assert code == 0 and took < 10, (code, took, h.text())
        results = sorted(int(line.rsplit(" ", 1)[1]) for line in h.text().splitlines()
                         if line.startswith("KIVOShutdownHTTPServer "))
        assert results == [0, 1], h.text()
        assert not [p for p, _ in tcp_listeners() if p in (2301, 49400)], tcp_listeners()


def test_command_line():
    cases = [
        (["-q"], 2, "usage: kivohost"),
        (["-n", "A", "-u", ":1"], 2, "usage: kivohost"),
        (["-n", "A", "-u", "B:zz"], 2, "usage: kivohost"),
        (["-n", "A", "extra"], 2, "usage: kivohost"),
        (["-n", "A", "-R", "5000"], 2, "usage: kivohost"),
        (["-n", "A", "-f", "zz"], 2, "usage: kivohost"),
        ([], 2, "usage: kivohost"),
        (["-n", "A", "-R", "49500-49400"], 2, "-R 49500-49400: the first port lies above the last"),
        (["-n", "A", "-d", "relative/data"], 2, "must be an absolute path"),
        (["-n", "A", "-a", "not-an-address"], 2, "-a not-an-address: not an IPv4 address"),
    ]
    with vnltest.Root() as r:
        for args, code, err in cases:
            out = r.run([r.tool("kivohost")] + args, stdin=subprocess.DEVNULL, timeout=15)
            assert out.returncode == code, (args, out)
            assert err in out.stderr, (args, out.stderr)
        env = dict(r.env, VARNEL_ROOT=r.p("/no/such/root"))
        out = subprocess.run([r.tool("kivohost"), "-n", "A"], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=15, env=env)
        assert out.returncode == 2 and "no/such/root: no such directory" in out.stderr, out


def test_debug_file_and_its_settings():
    cases = [("with debug.ini", "threads\n", True), ("without", None, False)]
    for what, ini, threads in cases:
        with vnltest.Root() as r:
            cache = r.p(WBEM + "/cache")
            os.makedirs(cache)
            os.makedirs(r.p(WBEM + "/homepage"))
            if ini is not None:
                with open(r.p(WBEM + "/homepage/debug.ini"), "w") as f:
                    f.write(ini)
            now = time.time()
            for name, age in (("OLD00001.bug", 8 * 3600 + 5), ("NEW00001.bug", 60)):
                with open(os.path.join(cache, name), "w") as f:
                    f.write("x")
                os.utime(os.path.join(cache, name), (now - age, now - age))
            h = Host(r, ["-n", "A", "-o", "on"])
            h.started("A")
            lines = [l for l in h.text().splitlines() if l.startswith("VnlKivoOpenDebugFile: ")]
            assert len(lines) == 1 and " opened at " in lines[0], (what, h.text())
            path = lines[0].split(" ")[1]
            assert os.path.dirname(path) == cache and path.endswith(".bug"), path
            assert not os.path.exists(os.path.join(cache, "OLD00001.bug")), what
            assert os.path.exists(os.path.join(cache, "NEW00001.bug")), what
            assert "Enter a command character" not in h.text(), what
            code, _ = h.stop()
            assert code == 0, h.text()
            st = os.stat(path)
            assert stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)
            with open(path, "rb") as f:
                data = f.read()
            assert data[8:9] == b"\n" and int(data[:8], 16) == len(data), data[:40]
            text = data.decode(errors="replace")
            assert ("OSStartThread 'KIVOConnection'" in text) == threads, (what, text)
            assert "Debug Started" in text, text


def test_interactive_console_reads_standard_input():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A", "-o", "<i>"])
        h.started("A")
        assert "Enter a command character and <ENTER>" in h.text(), h.text()
        assert "VnlKivoOpenDebugFile: " in h.text(), h.text()
        code, _ = h.stop()
        assert code == 0, h.text()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def listener_inode(pid, port=2301):
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return fields[9]
    return None


def test_out_of_descriptors_waits_instead_of_spinning():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A"], prefix=["prlimit", "--nofile=32", "--"])
        h.started("A")
        listener = listener_inode(h.proc.pid)
        assert listener, "no listener"
        held = []
        try:
            # A few at a time, so the backlog of 5 never overflows before the
            # descriptors run out.
            for i in range(60):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", 2301))
                held.append(s)
                if i % 4 == 3:
                    time.sleep(0.05)
            wait_for(lambda: len(os.listdir("/proc/%d/fd" % h.proc.pid)) >= 32, timeout=10,
                     what="kivohost at its descriptor limit")
            time.sleep(0.5)
            before = cpu_seconds(h.proc.pid)
            time.sleep(5)
            used = cpu_seconds(h.proc.pid) - before
            assert used < 0.5, used
        finally:
            for s in held:
                s.close()
        # Once the held connections are gone a new one is accepted and served.
        def served():
            with socket.create_connection(("127.0.0.1", 2301), timeout=5) as c:
                c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                try:
                    return c.recv(16).startswith(b"HTTP/1.0 ")
                except socket.timeout:
                    return False
        wait_for(served, timeout=15, what="a connection served after the descriptors came back")
        # The port checks that could not run left the listener alone.
        assert listener_inode(h.proc.pid) == listener, h.text()
        code, took = h.stop()
        assert code == 0, h.text()
        assert took < 5, took


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_port_selection,
            test_every_candidate_taken,
            test_two_instances_end_on_sigterm,
            test_command_line,
            test_debug_file_and_its_settings,
            test_interactive_console_reads_standard_input,
            test_out_of_descriptors_waits_instead_of_spinning,
        ])
