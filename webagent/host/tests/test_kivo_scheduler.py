"""The scheduler of a kivohost instance: connections that send nothing are
closed, and a secondary instance registers with the holder of 2301 once a
second until it answers 200."""
import socket
import threading
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host
from test_kivo_requests import ask


def test_idle_connection_closed():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A"])
        h.started("A")
        c = socket.create_connection(("127.0.0.1", 2301), timeout=20)
        begin = time.time()
        assert c.recv(1) == b""
        took = time.time() - begin
        c.close()
        assert 9.5 <= took <= 13.5, took
        assert ask(b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 200 ")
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


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_idle_connection_closed, test_registration_until_answered])
