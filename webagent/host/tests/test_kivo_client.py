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
        # Registration reloads what every answering instance registered.
        assert split(ask(b"GET /Proxy/Registration HTTP/1.0\r\n\r\n"))[0][0] == b"HTTP/1.0 200 Ok"
        via = b"/Proxy/127_0_0_1/49400/sample"
        lines, body = split(ask(b"GET " + via + b"/vars HTTP/1.0\r\nX-Test: seen\r\n"
                                b"Varnel-WBEM-UserName: administrator\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        for text in (b"HTTP_FILE_REDIRECT: Allowed", b"HTTP_VARNEL_HTTPSERVERVERSION: 0030920001",
                     b"HTTP_X_TEST: seen", b"PATH_INFO=" + via + b"/vars\n", b"rights=80000000\n"):
            assert text in body, (text, body)
        # Only the forwarding instance names a user.
        assert b"ADMINISTRATOR" not in body.upper(), body
        # S's own status and body, and a body that has to come from the body file.
        assert ask(b"GET " + via + b"/denied HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 401 Unauthorized\r\n")
        assert ask(b"GET " + via + b"/denied HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\ndenied")
        lines, body = split(ask(b"POST " + via + b"/vars HTTP/1.0\r\nContent-length: 200000\r\n\r\n" +
                                b"y" * 200000))
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"total=200000 " in body, (lines, body)
        # S gone: its paths are not answered.
        ask(b"GET /sample/exit?1012 HTTP/1.0\r\n\r\n", port=49400)
        wait_for(lambda: not answers(49400), timeout=10, what="S closed")
        lines, _ = split(ask(b"GET " + via + b"/vars HTTP/1.0\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 503 Service unavailable", lines
        code, _ = h.stop()
        assert code == 0, h.text()

if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_twin_probe,
            test_forwarding,
        ])
