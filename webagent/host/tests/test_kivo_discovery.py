"""Discovery of kivohost on two network segments. The test runs itself again
under unshare --net --mount, with a hosts file of its own that names the
agent's host with two addresses; peers and a management-server stand-in
live in a "lan" namespace joined to the agent's by one veth pair per
segment (and a third for a sender outside every segment). Nothing leaves
these namespaces."""
import ctypes
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host

HOST = "kvhost"
DATA = "/var/spool/varnel/wbem/" + HOST
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)

# agent side, lan side, agent address, lan addresses
LINKS = [
    ("kva", "kvb", "10.1.2.3/24", ["10.1.2.7/24", "10.1.2.50/24"]),
    ("kvc", "kvd", "10.1.3.3/24", ["10.1.3.8/24"]),
    ("kve", "kvf", "10.9.9.1/24", ["10.9.9.9/24"]),
]


def private_namespaces():
    """True in the copy that runs in namespaces of its own."""
    if os.environ.get("VNL_KIVO_DISCOVERY_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        hosts = tempfile.NamedTemporaryFile("w", prefix="kvhosts", delete=False)
        hosts.write("127.0.0.1 localhost\n10.1.2.3 %s\n10.1.3.3 %s\n" % (HOST, HOST))
        hosts.close()
        subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
        os.unlink(hosts.name)
        return True
    tools = [shutil_which(t) for t in ("unshare", "ip", "nsenter", "mount")]
    if os.geteuid() != 0 or not all(tools):
        vnltest.skip("needs root, unshare, nsenter, mount and ip for namespaces of its own")
    if subprocess.run(["unshare", "--net", "--mount", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        vnltest.skip("no network and mount namespace can be made here")
    env = dict(os.environ, VNL_KIVO_DISCOVERY_NS="1")
    argv = ["unshare", "--net", "--mount", "--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    sys.exit(subprocess.run(argv, env=env).returncode)


def shutil_which(name):
    import shutil
    return shutil.which(name)


class Lan:
    """The lan namespace, held by a sleeping process, with its veth ends."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "617"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ns = "/proc/%d/ns/net" % self.holder.pid
        try:
            wait_for(lambda: os.path.exists(self.ns) and os.readlink(self.ns) != own, what="lan namespace")
            lan = ["nsenter", "--net=" + self.ns, "ip"]
            subprocess.run(lan + ["link", "set", "lo", "up"], check=True)
            for here, there, address, peers in LINKS:
                subprocess.run(["ip", "link", "add", here, "type", "veth", "peer", "name", there], check=True)
                subprocess.run(["ip", "link", "set", there, "netns", str(self.holder.pid)], check=True)
                subprocess.run(["ip", "addr", "add", address, "brd", "+", "dev", here], check=True)
                subprocess.run(["ip", "link", "set", here, "up"], check=True)
                for p in peers:
                    subprocess.run(lan + ["addr", "add", p, "brd", "+", "dev", there], check=True)
                subprocess.run(lan + ["link", "set", there, "up"], check=True)
            for here, _, _, _ in LINKS:
                wait_for(lambda: "state UP" in subprocess.run(["ip", "-o", "link", "show", "dev", here],
                                                              capture_output=True, text=True).stdout,
                         what=here + " up")
        except BaseException:
            self.close()
            raise

    def run(self, fn):
        """fn() on a thread inside the lan namespace; sockets it makes stay there."""
        out = []

        def body():
            fd = os.open(self.ns, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            out.append(fn())

        t = threading.Thread(target=body)
        t.start()
        t.join(30)
        assert out, "lan call failed"
        return out[0]

    def udp(self, address, port=2301):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.bind((address, port))
            return s
        return self.run(make)

    def close(self):
        self.holder.kill()
        self.holder.wait(10)
        for here, _, _, _ in LINKS:
            subprocess.run(["ip", "link", "del", here], stderr=subprocess.DEVNULL)


def collect(sock, seconds):
    """Every datagram that arrives within the time, with its sender."""
    got = []
    end = time.time() + seconds
    while time.time() < end:
        sock.settimeout(max(0.01, end - time.time()))
        try:
            data, (address, _) = sock.recvfrom(512)
        except socket.timeout:
            break
        got.append((address, data))
    return got


def datagram(kind, ident=b"", name=b"", update=0x499602D2, interval=900, server=None, size=212):
    d = struct.pack("<III", kind, update, interval) + ident.ljust(64, b"\0") + name.ljust(64, b"\0")
    if server:
        host, address, port = server
        d += host.ljust(64, b"\0") + socket.inet_aton(address) + struct.pack("<I", port)
    else:
        d += b"\0" * 72
    return d[:size]


def fields(d):
    kind, update, interval = struct.unpack("<III", d[:12])
    text = lambda a, b: d[a:b].rstrip(b"\0")
    return dict(type=kind, update=update, interval=interval, id=text(12, 76), name=text(76, 140),
                server=text(140, 204), address=socket.inet_ntoa(d[204:208]) if len(d) >= 208 else None,
                port=struct.unpack("<I", d[208:212])[0] if len(d) >= 212 else None)


def agent(r, options, debug=None):
    os.makedirs(r.p(DATA + "/homepage"), exist_ok=True)
    with open(r.p(DATA + "/homepage/vnlkivd.ini"), "w") as f:
        f.write("[KIVDConfiguration]\r\n" + "".join(o + "\r\n" for o in options))
    args = ["-n", "A", "-f", "40", "-a", "10.1.2.3", "-H", HOST]
    if debug:
        # The debug settings are read from the default data directory.
        os.makedirs(r.p("/var/spool/varnel/wbem/homepage"), exist_ok=True)
        with open(r.p("/var/spool/varnel/wbem/homepage/debug.ini"), "w") as f:
            f.write(debug)
        args += ["-o", "on"]
    h = Host(r, args)
    h.started("A")
    return h, time.time()


def udp_ports():
    ports = []
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            ports.append(int(line.split()[1].split(":")[1], 16))
    return ports


def debug_text(h):
    lines = [l for l in h.text().splitlines() if l.startswith("VnlKivoOpenDebugFile: ")]
    with open(lines[0].split(" ")[1], "rb") as f:
        data = f.read()
    return data[9:int(data[:8], 16)].decode(errors="replace")


def answers_http():
    with socket.create_connection(("10.1.2.3", 2301), timeout=5) as c:
        c.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return c.recv(100).startswith(b"HTTP/1.0 ")


def test_announcements_and_the_monitor():
    lan = Lan()
    try:
        peer = lan.udp("0.0.0.0")
        outside = lan.udp("10.9.9.9", 0)
        device = lan.udp("10.1.2.7", 0)
        with vnltest.Root() as r:
            h, begin = agent(r, ["ActiveDiscovery=on"], debug="discovery\n")
            first = collect(peer, 2)
            # Outside every segment, FullDiscovery off: nothing is kept.
            for _ in range(2):
                outside.sendto(datagram(0x40000002, b"OUT-1", b"outside"), ("10.9.9.255", 2301))
            # Datagrams of every bad size, all-ones texts, a zero interval.
            bad = [b"", b"\xff", b"\xff" * 11, b"\xff" * 213, b"\xff" * 221, b"\xff" * 222, b"\xff" * 300,
                   datagram(0x40000002, b"\xff" * 64, b"\xff" * 64, interval=0)]
            for d in bad:
                device.sendto(d, ("10.1.2.255", 2301))
            device.sendto(datagram(0x40000001, update=0x0BADCAFE, size=12), ("10.1.2.255", 2301))
            later = collect(peer, 10)
            assert sorted(a for a, _ in first) == ["10.1.2.3", "10.1.3.3"], (first, h.stop(), debug_text(h))
            for address, d in first:
                f = fields(d)
                assert len(d) == 212, (address, len(d))
                assert f["type"] == 0x40000002, hex(f["type"])
                assert abs(f["update"] - begin) < 5, (f["update"], begin)
                assert f["interval"] == 900 and f["id"] == HOST.encode() and f["name"] == HOST.encode(), f
                assert f["server"] == b"" and f["port"] == 0, f
            assert [a for a, _ in later if a.startswith("10.1.")] == ["10.1.2.7"] * 9, later
            assert h.proc.poll() is None and answers_http(), h.text()
            assert 2301 in udp_ports()
            assert not os.path.exists(r.p(DATA + "/discover.dat"))
            code, _ = h.stop()
            assert code == 0, h.text()
            text = debug_text(h)
            # The short one after the bad ones is still entered.
            lines = text.splitlines()
            at = [i for i, l in enumerate(lines) if " 10.  1.  2.  7 type 40000001 " in l]
            assert at and "in segment 10.1.2.7" in "\n".join(lines[at[0]:at[0] + 4]), \
                "\n".join(l for l in lines if "Monitor" in l or "segment" in l)[-4000:]
            assert "not in segment 10.9.9.9" in text, text[-3000:]
    finally:
        lan.close()


def test_full_discovery_keeps_outside_senders():
    lan = Lan()
    try:
        outside = lan.udp("10.9.9.9", 0)
        with vnltest.Root() as r:
            h, _ = agent(r, ["ActiveDiscovery=on", "FullDiscovery=on"])
            full = datagram(0x40000002, b"OUT-1", b"outside")
            path = r.p(DATA + "/discover.dat")
            for _ in range(2):
                outside.sendto(full, ("10.9.9.255", 2301))
            wait_for(lambda: os.path.exists(path) and os.path.getsize(path) == 226, what="one record")
            outside.sendto(datagram(0x40000001, update=7, size=12), ("10.9.9.255", 2301))
            wait_for(lambda: open(path, "rb").read()[4:8] == struct.pack("<I", 0x40000001), what="short one")
            with open(path, "rb") as f:
                record = f.read()
            assert len(record) == 226, len(record)
            assert record[:4] == socket.inet_aton("10.9.9.9")
            assert record[16:216] == full[12:212], record
            assert record[8:12] == struct.pack("<I", 7)
            assert record[80:87] == b"outside"
            assert abs(struct.unpack("<I", record[216:220])[0] - time.time()) < 10
            assert record[225] == 1
            code, _ = h.stop()
            assert code == 0, h.text()
    finally:
        lan.close()


def test_secondary_instance_opens_no_udp_socket():
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("0.0.0.0", 2301))
    held.listen(1)
    try:
        with vnltest.Root() as r:
            r.env["VNL_TEST_KIVO_CLIENT_TIMEOUT_MS"] = "1000"
            os.makedirs(r.p("/var/spool/varnel/wbem/homepage"), exist_ok=True)
            with open(r.p("/var/spool/varnel/wbem/homepage/vnlkivd.ini"), "w") as f:
                f.write("[KIVDConfiguration]\r\nActiveDiscovery=on\r\n")
            h = Host(r, ["-n", "B"])
            h.started("B")
            time.sleep(1.5)
            assert 2301 not in udp_ports(), udp_ports()
            code, _ = h.stop()
            assert code == 0, h.text()
    finally:
        held.close()


class StandIn:
    """A threaded HTTP stand-in in the lan on 10.1.2.50:8080 that records
    each request with the time it was complete."""

    def __init__(self, lan):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("10.1.2.50", 8080))
            s.listen(8)
            return s
        self.listener = lan.run(make)
        self.listener.settimeout(0.2)
        self.requests = []
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        end = time.time() + 60
        while not self.stop and time.time() < end:
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.answer, args=(c,), daemon=True).start()

    def answer(self, c):
        with c:
            c.settimeout(10)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                m = re.search(rb"\r\nContent-Length: *(\d+)\r\n", data, re.I)
                want = int(m.group(1)) if m else 0
                while len(data.partition(b"\r\n\r\n")[2]) < want:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.requests.append((time.time(), data))
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.listener.close()


def post(lan, body, path=b"/Proxy/RegisterKIVA"):
    """A registration posted from 10.1.2.50: the connection, the answer and its time."""
    def connect():
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.bind(("10.1.2.50", 0))
        c.settimeout(20)
        c.connect(("10.1.2.3", 2301))
        return c
    c = lan.run(connect)
    with c:
        c.sendall(b"POST %s HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (path, len(body), body))
        answer = b""
        for _ in range(1000):
            chunk = c.recv(65536)
            if not chunk:
                break
            answer += chunk
    return c, answer, time.time()


def test_registration_runs_a_pass_and_the_master_notifies():
    lan = Lan()
    try:
        peer = lan.udp("0.0.0.0")
        device = lan.udp("10.1.2.7", 0)
        stand_in = StandIn(lan)
        with vnltest.Root() as r:
            h, _ = agent(r, ["ActiveDiscovery=on", "DiscoveryMaster=on"])
            start = collect(peer, 2)
            own = [fields(d) for a, d in start if a == "10.1.2.3"]
            assert own and own[0]["type"] == 0x10000002, start
            device.sendto(datagram(0x10000002, b"DEV-A", b"alpha"), ("10.1.2.255", 2301))
            time.sleep(0.5)

            c, answer, answered = post(lan, b"IPAddress=10.1.2.3&Port=8080&HostName=ms1")
            assert answer.startswith(b"HTTP/1.0 200 "), answer
            posts = [(t, d) for t, d in stand_in.requests if d.startswith(b"POST /ActiveDiscovery ")]
            assert posts, stand_in.requests
            when, request = posts[0]
            assert when <= answered, (when, answered)
            head, _, sent = request.partition(b"\r\n\r\n")
            assert b"\r\nContent-Type: application/x-www-form-urlencoded\r\n" in head + b"\r\n", head
            assert b"\r\nVarnel-WBEM-Flags: NoCookie" in head, head
            assert b"\r\nCookie:" not in head, head
            expected = (b"0=kvhost&1=%08X&2=1&3=10.1.2.3&4=1&5=kvhost&6=15&0=DEV-A&1=499602D2&2=1&3=10.1.2.7"
                        b"&5=alpha\r\n" % own[0]["update"])
            assert sent == expected, sent
            full = [fields(d) for a, d in collect(peer, 1) if a == "10.1.2.3"]
            assert any(f["type"] == 0x30000002 and f["server"] == b"ms1" and f["address"] == "10.1.2.50"
                       and f["port"] == 8080 for f in full), full
            listed = servers(objects(r))
            assert [(n, a, p) for n, a, p, _ in listed] == [("ms1", "10.1.2.50", 8080)], listed
            # The same server again changes nothing: no pass, no datagram.
            assert post(lan, b"IPAddress=10.1.2.3&Port=8080&HostName=ms1")[1].startswith(b"HTTP/1.0 200 ")
            assert not [a for a, d in collect(peer, 1) if a.startswith("10.1.") and len(d) == 212]
            # A new device id runs a pass on every adapter.
            assert post(lan, b"DeviceId=DEV-X&IPAddress=10.1.2.3&Port=8080&HostName=ms1")[1].startswith(
                b"HTTP/1.0 200 ")
            ids = sorted((a, fields(d)["id"]) for a, d in collect(peer, 1) if a.startswith("10.1.") and len(d) == 212)
            assert ids == [("10.1.2.3", b"DEV-X"), ("10.1.3.3", b"DEV-X")], ids
            code, _ = h.stop()
            assert code == 0, h.text()
        stand_in.close()
    finally:
        lan.close()


PAGE = "/opt/varnel/wbem/vnldisc.frm"


def objects(r):
    """The discovery objects of a test page, read by curl: a list of value
    lists per array name."""
    if not os.path.exists(r.p(PAGE)):
        with open(r.p(PAGE), "w") as f:
            f.write("<!.ObjectDiscoveryData>\n<!.ObjectManagementServers>\n")
    out = subprocess.run(["curl", "-s", "http://10.1.2.3:2301/vnldisc.htm"], capture_output=True, timeout=20)
    assert out.returncode == 0, out
    found = {"DiscoveryData": [], "ManagementServers": []}
    for name, values in re.findall(rb"(\w+)\[\d+\] = new Object\w+\((.*?)\);\r\n", out.stdout, re.S):
        row = [json.loads(v) if v.startswith(b'"') else int(v) for v in values.split(b",\r\n")]
        found[name.decode()].append(row)
    assert b"DiscoveryDataCount = %d;" % len(found["DiscoveryData"]) in out.stdout, out.stdout
    return found


def device(found, address):
    """The named fields of the device entry of an address, or None."""
    keys = ["Address", "Type", "Name", "Id", "Interval", "Update", "Broadcast", "Check", "Threshold", "State",
            "Master", "Reachable"]
    rows = [dict(zip(keys, row)) for row in found["DiscoveryData"]
            if row[0] == struct.unpack("<i", socket.inet_aton(address))[0]]
    return rows[0] if rows else None


def servers(found):
    return [(row[3], socket.inet_ntoa(struct.pack("<i", row[4])), row[5], row[9])
            for row in found["ManagementServers"] if row[3]]


def test_devices_and_servers_on_a_page():
    lan = Lan()
    try:
        dev_a = lan.udp("10.1.2.7", 0)
        dev_b = lan.udp("10.1.2.50", 0)
        with vnltest.Root() as r:
            h, _ = agent(r, ["ActiveDiscovery=on", "DiscoveryGroup0=3"])
            send = lambda s, d: s.sendto(d, ("10.1.2.255", 2301))
            server = lambda name: (name, "10.1.2.50", 8080)
            # Group 3, no bit 28 or 30: entered, no server.
            send(dev_a, datagram(0x00000302, b"DEV-A", b"alpha", interval=600, server=server(b"ms-none")))
            wait_for(lambda: device(objects(r), "10.1.2.7"), what="DEV-A on the page")
            found = objects(r)
            a = device(found, "10.1.2.7")
            assert (a["Id"], a["Name"], a["Interval"], a["Type"]) == ("DEV-A", "alpha", 600, 0x302), a
            full_update = a["Update"]
            # Group 4 with bit 28: entered, no server.
            send(dev_b, datagram(0x10000402, b"DEV-B", b"beta", server=server(b"ms-other")))
            wait_for(lambda: device(objects(r), "10.1.2.50"), what="DEV-B on the page")
            assert servers(objects(r)) == [], objects(r)
            # A short one keeps the texts and fills type, update, interval and the state.
            send(dev_a, struct.pack("<III", 0x40000001, 7, 60))
            wait_for(lambda: device(objects(r), "10.1.2.7")["Type"] == 0x40000001, what="the short one")
            a = device(objects(r), "10.1.2.7")
            assert (a["Id"], a["Name"], a["Interval"], a["State"]) == ("DEV-A", "alpha", 60, 1), a
            assert a["Update"] != full_update and a["Update"] != "--/--/---- --:--", a
            # Group 3 with bit 28: a pending server.
            send(dev_b, datagram(0x10000302, b"DEV-B", b"beta", server=server(b"ms1")))
            wait_for(lambda: servers(objects(r)), what="a management server")
            assert servers(objects(r)) == [("ms1", "10.1.2.50", 8080, "pending")], objects(r)
            assert [row[0] for row in objects(r)["ManagementServers"] if row[3]] == [0]
            code, _ = h.stop()
            assert code == 0, h.text()
    finally:
        lan.close()


def test_unanswered_server_on_a_page():
    """A registered server where nothing listens: disabled with
    AutoDisableServer on, still pending with it off."""
    lan = Lan()
    try:
        peer = lan.udp("0.0.0.0")
        for auto, state in (("on", "disabled"), ("off", "pending")):
            with vnltest.Root() as r:
                h, _ = agent(r, ["ActiveDiscovery=on", "DiscoveryMaster=on", "AutoDisableServer=" + auto])
                assert [a for a, _ in collect(peer, 2) if a == "10.1.2.3"], h.text()
                # The answer comes after the pass and its notification.
                answer = post(lan, b"IPAddress=10.1.2.3&Port=9&HostName=ms9")[1]
                assert answer.startswith(b"HTTP/1.0 200 "), answer
                # Under load the notifier's refused connect can land after the answer.
                wait_for(lambda: servers(objects(r)) == [("ms9", "10.1.2.50", 9, state)], timeout=15,
                         what="server state " + state)
                assert servers(objects(r)) == [("ms9", "10.1.2.50", 9, state)], (auto, objects(r))
                code, _ = h.stop()
                assert code == 0, h.text()
    finally:
        lan.close()


if __name__ == "__main__":
    if private_namespaces():
        vnltest.main([
            test_announcements_and_the_monitor,
            test_full_discovery_keeps_outside_senders,
            test_secondary_instance_opens_no_udp_socket,
            test_registration_runs_a_pass_and_the_master_notifies,
            test_devices_and_servers_on_a_page,
            test_unanswered_server_on_a_page,
        ])
