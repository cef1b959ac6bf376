"""The scheduler of a kivohost instance: connections that send nothing are
closed, and a secondary instance registers with the holder of 2301 once a
second until it answers 200."""
import hashlib
import os
import select
import socket
import threading
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host
from test_kivo_requests import ask, header, split
from test_kivo_client import answers

WBEM = "/var/spool/varnel/wbem"


DEADLINE = 16  # the header deadline, shortened from 30 s for the test


def test_idle_connection_closed():
    with vnltest.Root() as r:
        r.env["VNL_TEST_KIVO_DEADLINE_SECONDS"] = str(DEADLINE)
        h = Host(r, ["-n", "A"])
        h.started("A")
        c = socket.create_connection(("127.0.0.1", 2301), timeout=20)
        # A request line without its end is no idle connection: it waits
        # for the header deadline.
        half = socket.create_connection(("127.0.0.1", 2301), timeout=DEADLINE + 5)
        half.sendall(b"GET /")
        begin = time.time()
        assert c.recv(1) == b""
        took = time.time() - begin
        c.close()
        assert 9.5 <= took <= 13.5, took
        assert ask(b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 200 ")
        ready, _, _ = select.select([half], [], [], max(0.0, 14.5 - (time.time() - begin)))
        assert not ready, time.time() - begin
        assert half.recv(1) == b""
        took = time.time() - begin
        half.close()
        assert DEADLINE - 1 <= took <= DEADLINE + 3, took
        code, _ = h.stop()
        assert code == 0, h.text()


def test_flood_of_held_connections_recovers():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A"])
        h.started("A")
        held = []
        try:
            for _ in range(75):
                c = socket.create_connection(("127.0.0.1", 2301), timeout=5)
                c.sendall(b"GET /webbum.gif HTTP/1.0\r\nX: ")
                held.append(c)
                time.sleep(0.01)  # the listening backlog is 5: let the accepts keep up
            time.sleep(0.5)
            # Every pool is taken: a new connection that sends its request
            # whole is served, and a held one that sent least recently is
            # closed to make room.
            lines, _ = split(ask(b"GET /webbum.gif HTTP/1.0\r\n\r\n", timeout=5))
            assert lines[0] == b"HTTP/1.0 200 Ok", lines
            closed = 0
            for c in held:
                ready, _, _ = select.select([c], [], [], 0)
                if ready and c.recv(1) == b"":
                    closed += 1
            assert 1 <= closed < len(held) // 2, (closed, len(held))
        finally:
            for c in held:
                c.close()
        begin = time.time()
        status = None
        while time.time() - begin < 20:
            try:
                status = split(ask(b"GET / HTTP/1.0\r\n\r\n", timeout=5))[0][0]
            except (OSError, IndexError):
                status = None
            if status == b"HTTP/1.0 200 Ok":
                break
            time.sleep(1)
        assert status == b"HTTP/1.0 200 Ok", (status, time.time() - begin)
        assert h.proc.poll() is None, h.text()
        code, _ = h.stop()
        assert code == 0, h.text()


class Primary:
    """Holds 2301 and answers every request with `status`, counting the
    registration requests."""

    def __init__(self):
        self.status = b"503 x"
        self.registrations = 0
        self.stop = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 2301))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        end = time.time() + 60
        while not self.stop and time.time() < end:
            try:
                c, _ = self.listener.accept()
            except OSError:
                continue
            with c:
                c.settimeout(5)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    if data.startswith(b"GET /Proxy/Registration "):
                        self.registrations += 1
                    c.sendall(b"HTTP/1.0 " + self.status + b"\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.stop = True
        self.thread.join()
        self.listener.close()


def test_registration_until_answered():
    with vnltest.Root() as r:
        primary = Primary()
        try:
            h = Host(r, ["-n", "S"])
            h.started("S")
            wait_for(lambda: primary.registrations >= 1, timeout=5, what="first registration")
            first = primary.registrations
            time.sleep(3.2)
            assert 2 <= primary.registrations - first <= 5, primary.registrations
            primary.status = b"200 OK"
            wait_for(lambda: primary.registrations > first + 1, timeout=3, what="a 200 answer")
            time.sleep(1.5)
            settled = primary.registrations
            time.sleep(2.5)
            assert primary.registrations == settled, (settled, primary.registrations)
            code, _ = h.stop()
            assert code == 0, h.text()
        finally:
            primary.close()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest().upper()


def operator_rights(port, hash_):
    """The rights of a 0002 login as operator with the hash, on the port."""
    def get(cookie):
        lines = [b"GET /sample/vars HTTP/1.0", b"Varnel-WBEM-UserName: operator"]
        if cookie:
            lines.append(b"Cookie: " + cookie.encode())
        head, body = split(ask(b"\r\n".join(lines) + b"\r\n\r\n", port=port))
        assert head[0] == b"HTTP/1.0 200 Ok", head
        return header(head, b"Set-Cookie").split(b";")[0].decode(), body
    cookie, _ = get(None)
    token = cookie[:32] + "0002" + cookie[36:68]
    _, body = get(token + md5(token + "operator" + hash_))
    return [line for line in body.split(b"\n") if line.startswith(b"rights=")]


def test_secondary_takes_changed_accounts():
    with vnltest.Root() as r:
        p = Host(r, ["-n", "P"])
        p.started("P")
        wait_for(lambda: answers(2301), timeout=10, what="P answering")
        s = Host(r, ["-n", "S", "-x"])
        s.started("S")
        wait_for(lambda: answers(49400), timeout=10, what="S answering")
        new = md5("operator:brass lamp")
        assert operator_rights(49400, new) == [b"rights=80000000"]
        # Another process writes the file whole: the new operator hash and
        # its check value, put in place by a rename.
        acl = r.p(WBEM + "/VNLKIVD.ACL")
        with open(acl, "rb") as f:
            data = bytearray(f.read())
        at = 25 + 3 * 266
        assert data[at + 8:at + 16] == b"operator", data[at:at + 20]
        data[at + 200:at + 232] = new.encode()
        data[at + 233:at + 265] = md5("operator:operator::" + new).encode()
        with open(acl + ".new", "wb") as f:
            f.write(bytes(data))
        os.chmod(acl + ".new", 0o600)
        os.replace(acl + ".new", acl)
        begin = time.time()
        wait_for(lambda: operator_rights(49400, new) == [b"rights=80000003"], timeout=2.5,
                 what="the new operator password at S")
        assert time.time() - begin <= 2.5
        for h in (s, p):
            code, _ = h.stop()
            assert code == 0, h.text()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_idle_connection_closed, test_flood_of_held_connections_recovers,
                      test_registration_until_answered,
                      test_secondary_takes_changed_accounts])
