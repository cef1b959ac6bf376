"""Port changes of running kivohost instances in a network namespace of
their own: a reconnect request moves a secondary instance to the next port
and a reselect brings it back; a secondary takes 2301 once the primary
instance ends."""
import socket
import struct
import threading
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host, listening_ports
from test_kivo_requests import ask, split
from test_kivo_configuration import HEADER, REFERENCE, base32, read, records
from test_kivo_client import answers


class Closer:
    """Holds 2301 and closes every connection at once."""

    def __init__(self, port=2301):
        self.stop = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("0.0.0.0", port))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        end = time.time() + 120
        while not self.stop and time.time() < end:
            try:
                c, _ = self.listener.accept()
            except OSError:
                continue
            c.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.listener.close()


def vars_status(port):
    try:
        return split(ask(b"GET /sample/vars HTTP/1.0\r\n\r\n", port=port))[0][0]
    except OSError:
        return None


def record_ports(r):
    return {name: port for name, _, port in records(read(r, "VNLKIVD.CFG"))}


def reference_ports(r, cid):
    """(redirect prefix, port text) of every reference of the extension file."""
    data = read(r, "EX%s.CFG" % base32(cid))
    out = []
    at = 0
    while True:
        at = data.find(b"/Proxy/127_0_0_1/", at)
        if at < 0:
            break
        start = at - 1352
        if start >= 0 and struct.unpack_from("<I", data, start)[0] == REFERENCE:
            text = lambda off, size: data[start + off:start + off + size].split(b"\0", 1)[0]
            out.append((text(1352, 256), text(2028, 8)))
        at += 1
    return out


def moved_to(h, port, gone, timeout=3):
    def check():
        ports = listening_ports(h.proc.pid)
        return port in ports and gone not in ports
    wait_for(check, timeout=timeout, what="listening on %d only" % port)


def test_reconnect_moves_a_secondary_and_reselect_brings_it_back():
    with vnltest.Root() as r:
        closer = Closer()
        try:
            s = Host(r, ["-n", "S", "-x"])
            s.started("S")
            wait_for(lambda: answers(49400), timeout=10, what="S answering")
            assert 49400 in listening_ports(s.proc.pid)
            cid = [c for name, c, _ in records(read(r, "VNLKIVD.CFG")) if name == "S"][0]
            assert reference_ports(r, cid) and all(p == b"49400" for _, p in reference_ports(r, cid))

            lines, _ = split(ask(b"GET /Proxy/Reconnect?Version=4.0.0.0 HTTP/1.0\r\n\r\n", port=49400))
            assert lines[0] == b"HTTP/1.0 200 Ok", lines
            moved_to(s, 49401, 49400)
            refs = reference_ports(r, cid)
            assert len(refs) == 2 and refs == [(b"/Proxy/127_0_0_1/49401", b"49401")] * 2, refs
            assert record_ports(r)["S"] == 49401, records(read(r, "VNLKIVD.CFG"))
            assert vars_status(49401) == b"HTTP/1.0 200 Ok"

            lines, _ = split(ask(b"GET /Proxy/Reconnect?Flag=Reselect HTTP/1.0\r\n\r\n", port=49401))
            assert lines[0] == b"HTTP/1.0 200 Ok", lines
            moved_to(s, 49400, 49401)
            wait_for(lambda: vars_status(49400) == b"HTTP/1.0 200 Ok", timeout=3, what="/sample/vars on 49400")
            assert record_ports(r)["S"] == 49400
            assert reference_ports(r, cid) == [(b"/Proxy/127_0_0_1/49400", b"49400")] * 2
            assert s.proc.poll() is None, s.text()
            code, _ = s.stop()
            assert code == 0, s.text()
        finally:
            closer.close()


def test_secondary_takes_the_primary_port():
    with vnltest.Root() as r:
        p = Host(r, ["-n", "P"])
        p.started("P")
        wait_for(lambda: answers(2301), timeout=10, what="P answering")
        s = Host(r, ["-n", "S", "-x"])
        s.started("S")
        wait_for(lambda: answers(49400), timeout=10, what="S answering")
        # Within 3 s of the signal.
        code, took = p.stop()
        assert code == 0, p.text()
        moved_to(s, 2301, 49400, timeout=max(0.1, 3 - took))
        wait_for(lambda: vars_status(2301) == b"HTTP/1.0 200 Ok", timeout=3, what="/sample/vars on 2301")
        ports = record_ports(r)
        assert ports["S"] == 2301 and ports["P"] == 0, records(read(r, "VNLKIVD.CFG"))
        code, _ = s.stop()
        assert code == 0, s.text()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_reconnect_moves_a_secondary_and_reselect_brings_it_back,
                      test_secondary_takes_the_primary_port])
