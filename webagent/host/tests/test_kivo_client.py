"""The client between kivohost instances in a network namespace of their own:
the twin probe at start-up and requests forwarded to another instance."""
import glob
import hashlib
import os
import re
import socket
import subprocess
import threading
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host
from test_kivo_requests import ask, split, header


def answers(port):
    try:
        return split(ask(b"GET / HTTP/1.0\r\n\r\n", port=port))[0][0] == b"HTTP/1.0 200 Ok"
    except OSError:
        return False


CACHE = "/var/spool/varnel/wbem/cache"


class StandIn:
    """A peer on 127.0.0.2 that records one request and answers `reply`
    (None: says nothing and waits for the close)."""

    def __init__(self, reply):
        self.reply = reply
        self.request = b""
        self.closed = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.2", 0))
        self.listener.listen(1)
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        with c:
            c.settimeout(20)
            while b"\r\n\r\n" not in self.request:
                chunk = c.recv(65536)
                if not chunk:
                    break
                self.request += chunk
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", self.request, re.I)
            want = int(m.group(1)) if m else 0
            while len(self.request.partition(b"\r\n\r\n")[2]) < want:
                chunk = c.recv(65536)
                if not chunk:
                    break
                self.request += chunk
            if self.reply is not None:
                c.sendall(self.reply)
                c.shutdown(socket.SHUT_WR)
            try:
                while c.recv(65536):
                    pass
            except OSError:
                pass
            self.closed.set()
        self.listener.close()

    def url(self, path=b"/x"):
        return b"http://127.0.0.2:%d%s" % (self.port, path)


def fetch(kind, query, timeout=20):
    answer = ask(b"GET /sample/" + kind + b"?" + query + b" HTTP/1.0\r\n\r\n", timeout=timeout)
    lines, body = split(answer)
    assert lines[0] == b"HTTP/1.0 200 Ok", answer
    return body


def states(body):
    return [int(n) for n in re.findall(rb"^state=(\d+)$", body, re.M)]


def test_sample_client_calls():
    ok = b"HTTP/1.0 200 Ok\r\nContent-length: 10\r\n\r\n0123456789"
    with vnltest.Root() as r:
        r.env["VNL_TEST_KIVO_CLIENT_TIMEOUT_MS"] = "2000"
        h = Host(r, ["-n", "A", "-x"])
        h.started("A")
        peer = StandIn(ok)
        body = fetch(b"fetch", b"url=" + peer.url())
        assert states(body) == [0, 19, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14], body
        assert b"status=200 length=10\nbody=0123456789\n" in body, body
        assert peer.request.startswith(b"GET /x HTTP/1.0\r\n"), peer.request
        assert not glob.glob(r.p(CACHE) + "/*.HTM") and not glob.glob(r.p(CACHE) + "/*.htm"), \
            os.listdir(r.p(CACHE))
        # Stopped at the cache step: no body, and the peer sees the close.
        peer = StandIn(ok)
        body = fetch(b"fetch", b"stop=6&url=" + peer.url())
        assert states(body)[:9] == [0, 19, 1, 16, 2, 3, 4, 5, 6] and 8 not in states(body), body
        assert b"body=\n" in body, body
        assert peer.closed.wait(10)
        peer = StandIn(b"garbage\r\n\r\n")
        assert b"status=500 " in fetch(b"fetch", b"url=" + peer.url())
        # A silent peer ends as a failed receive after the time-out.
        peer = StandIn(None)
        begin = time.time()
        body = fetch(b"fetch", b"url=" + peer.url())
        assert 12 in states(body) and time.time() - begin < 4, body
        assert answers(2301)
        # The own instance through the exported call.
        body = fetch(b"fetch", b"url=http://127.0.0.1:2301/sample/vars")
        assert b"status=200 " in body and b"REQUEST_METHOD=GET" in body, body
        peer = StandIn(ok)
        body = fetch(b"post", b"url=" + peer.url(b"/p"))
        head, _, sent = peer.request.partition(b"\r\n\r\n")
        assert head.startswith(b"POST /p HTTP/1.0\r\n") and sent == b"a=1&b=2", peer.request
        assert b"\r\nContent-Length: 7" in head and b"\r\nContent-Type: application/x-www-form-urlencoded" in head
        peer = StandIn(ok)
        body = fetch(b"callback", b"url=" + peer.url())
        ident = re.search(rb"^id=(EX[0-9A-Z]{6}-[0-9A-F]{8}-[0-9A-F]{8})$", body, re.M)
        assert ident and 21 in states(body), body
        assert b"\r\nVarnel-WBEM-Transaction-Id: " + ident.group(1) + b"\r\n" in peer.request, peer.request
        assert re.search(rb"\r\nVarnel-WBEM-Transaction-Url: /Proxy/Transaction\?Port=2301&Isapi=EX[0-9A-Z]{6}\r\n",
                         peer.request), peer.request
        # Without a URL nothing is fetched.
        assert ask(b"GET /sample/fetch HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 400 ")
        code, _ = h.stop()
        assert code == 0, h.text()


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
        # Extension names are one per host: the sample and /nsdemo live on S.
        h = Host(r, ["-n", "P"])
        h.started("P")
        wait_for(lambda: answers(2301), timeout=10, what="P answering")
        s = Host(r, ["-n", "S", "-x", "-N"])
        s.started("S")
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
        # P's administrator session: S sees the forwarded token's rights.
        def cookie_of(head):
            return header(head, b"Set-Cookie").split(b";")[0].decode()
        first = cookie_of(split(ask(b"GET / HTTP/1.0\r\n\r\n"))[0])
        token = first[:32] + "0002" + first[36:68]
        admin = hashlib.md5(b"administrator:quillfeathers").hexdigest().upper()
        token += hashlib.md5((token + "administrator" + admin).encode()).hexdigest().upper()
        head, _ = split(ask(("GET / HTTP/1.0\r\nCookie: %s\r\nVarnel-WBEM-UserName: administrator\r\n\r\n"
                             % token).encode()))
        session = cookie_of(head)
        lines, body = split(ask(("GET %s/vars HTTP/1.0\r\nCookie: %s\r\n\r\n" % (via.decode(), session)).encode()))
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"rights=80000003\n" in body, (lines, body)
        # S's own status and body, and a body that has to come from the body file.
        assert ask(b"GET " + via + b"/denied HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 401 Unauthorized\r\n")
        assert ask(b"GET " + via + b"/denied HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\ndenied")
        lines, body = split(ask(b"POST " + via + b"/vars HTTP/1.0\r\nContent-length: 200000\r\n\r\n" +
                                b"y" * 200000))
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"total=200000 " in body, (lines, body)
        # OPTIONS of S's extension: S's answer, once.
        answer = ask(b"OPTIONS " + via[:-len(b"/sample")] + b"/nsdemo/x HTTP/1.0\r\n\r\n")
        assert answer.count(b"HTTP/1.0 ") == 1 and answer.startswith(b"HTTP/1.0 200 Ok\r\n"), answer
        assert b"\r\nOpt: ns=16\r\n16-Trace: here\r\n" in answer, answer
        # OPTIONS *: S's name-space headers renumbered into P's one answer.
        # The new number is drawn from 10-99: a draw of 16 itself is asked again.
        for _ in range(5):
            answer = ask(b"OPTIONS * HTTP/1.0\r\n\r\n")
            assert answer.count(b"HTTP/1.0 ") == 1 and answer.startswith(b"HTTP/1.0 200 Ok\r\n"), answer
            m = re.search(rb"\r\nOpt: ?ns=(\d+)\r\n", answer)
            assert m and 10 <= int(m.group(1)) <= 99, answer
            if m.group(1) != b"16":
                break
        assert m.group(1) != b"16", answer
        assert b"\r\n" + m.group(1) + b"-Trace: here\r\n" in answer or \
            b"\r\n" + m.group(1) + b"-Trace:here\r\n" in answer, answer
        # Tags of S's extension on a page of P: S translates; a tag S has
        # no table for falls back to P's look-up; an unknown extension's
        # translation is asked of 2301 (P itself) and keeps its default.
        base = r.p("/opt/varnel/wbem")
        os.makedirs(base + "/sample/FRE", exist_ok=True)
        with open(base + "/sample/FRE/sampmsg.fmg", "wb") as f:
            f.write(b"<!=Title>Titre<!/Title>")
        with open(base + "/tags.frm", "wb") as f:
            f.write(b"[<!=/sample/Title=sampmsg>x<!/Title>][<!./sample/Nothing>][<!=/nosuch/T>d<!/T>]"
                    b"[<!./sample/SampleTag>]")
        lines, body = split(ask(b"GET /tags.htm HTTP/1.0\r\nAccept-Language: fr\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        assert body == b"[Titre][][d][sample tag output]", body
        # P's detailed report: S's extension is probed on 49400 and runs.
        lines, body = split(ask(b"GET /Proxy/StatusReport?Type=detail HTTP/1.0\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        assert b"ISAPIExtension=/sample\r\nProxy=No\r\nState=Running\r\nKIVOName=S\r\n" in body, body
        assert re.search(rb"KIVOName=S\r\n(KIVOVersion=[^\r]*\r\n)?KIVOType=-?\d+\r\n"
                         rb"HTTPServer=Varnel HTTP Server \d+\.\d+\.\d+ (\(Pre-Release\))?\r\n", body), body
        # S gone: its paths are not answered.
        assert s.stop()[0] == 0, s.text()
        lines, _ = split(ask(b"GET " + via + b"/vars HTTP/1.0\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 503 Service unavailable", lines
        # Nothing answers for S's record any more: registered only.
        lines, body = split(ask(b"GET /Proxy/StatusReport?Type=detail HTTP/1.0\r\n\r\n"))
        assert b"ISAPIExtension=/sample\r\nProxy=No\r\nState=Registered\r\n" in body, body
        code, _ = h.stop()
        assert code == 0, h.text()

if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_sample_client_calls,
            test_twin_probe,
            test_forwarding,
        ])
