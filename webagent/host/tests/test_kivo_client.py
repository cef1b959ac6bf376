"""The client between kivohost instances in a network namespace of their own:
the twin probe at start-up and requests forwarded to another instance."""
import socket
import subprocess

import vnltest
from vnltest import wait_for
from test_kivohost import Host
from test_kivo_requests import ask, split, header


def answers(port):
    try:
        return split(ask(b"GET / HTTP/1.0\r\n\r\n", port=port))[0][0] == b"HTTP/1.0 200 Ok"
    except OSError:
        return False


def test_twin_probe():
    with vnltest.Root() as r:
        # A first run records the port A ends on.
        first = Host(r, ["-n", "A"])
        first.started("A")
        assert first.stop()[0] == 0, first.text()
        a = Host(r, ["-n", "A"])
        a.started("A")
        wait_for(lambda: answers(2301), timeout=10, what="A answering")
        twin = Host(r, ["-n", "A"])
        twin.started("A", 5)
        assert twin.proc.wait(10) == 1, twin.text()
        b = Host(r, ["-n", "B"])
        b.started("B")
        wait_for(lambda: answers(49400), timeout=10, what="B on 49400")
        for h in (b, a):
            code, _ = h.stop()
            assert code == 0, h.text()


def test_forwarding():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "P", "-n", "S", "-x"])
        h.started("P")
        h.started("S")
        wait_for(lambda: answers(49400), timeout=10, what="S answering")
        direct = split(ask(b"GET /sample/vars HTTP/1.0\r\n\r\n", port=49400))
        lines, body = split(ask(b"GET /Proxy/127_0_0_1/49400/sample/vars HTTP/1.0\r\n\r\n"))
        print(lines, body)
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        assert b"SERVER_PORT=49400\n" in body, body
        code, _ = h.stop()
        assert code == 0, h.text()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_twin_probe,
            test_forwarding,
        ])
