"""kivohost -x answering HTTP in a network namespace of its own: methods and
bad request lines, files and types, conditional requests, the sample
extension's answers and results, POST bodies, bounds and deadlines of
hostile clients."""
import calendar
import glob
import os
import re
import select
import socket
import stat
import subprocess
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host

BASE = "/opt/varnel/wbem"
CACHE = "/var/spool/varnel/wbem/cache"
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
OLD = calendar.timegm((1994, 11, 6, 8, 49, 37))
# The header deadline of the hostile-client test, shortened from 30 s.
DEADLINE = 4


def ask(data, port=2301, timeout=10):
    """Sends `data` and reads the whole answer, to EOF."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        try:
            c.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            pass  # the server answered and closed before all was read
        out = b""
        while True:
            try:
                chunk = c.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def split(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def header(lines, name):
    for line in lines[1:]:
        if line.lower().startswith(name.lower() + b":"):
            return line.split(b":", 1)[1].strip()
    return None


class Served:
    def __init__(self, r, args=("-n", "A", "-x")):
        self.r = r
        self.h = Host(r, list(args))
        self.h.started(args[1])
        self.base = r.p(BASE)

    def stop(self):
        code, _ = self.h.stop()
        assert code == 0, self.h.text()


def test_methods_and_bad_lines():
    with vnltest.Root() as r:
        s = Served(r)
        cases = [
            (b"HEAD / HTTP/1.0\r\n\r\n", b"HTTP/1.0 405 Method Not Allowed", False),
            (b"PUT /x HTTP/1.0\r\n\r\n", b"HTTP/1.0 405 Method Not Allowed", False),
            (b"GET /a/../x HTTP/1.0\r\n\r\n", b"HTTP/1.0 403 Forbidden", True),
            (b"GET /" + b"p" * 300 + b" HTTP/1.0\r\n\r\n", b"HTTP/1.0 413 Request Entity Too Large", True),
            (b"M-GET / HTTP/1.1\r\n\r\n", b"HTTP/1.0 510 Not Extended", True),
            (b"OPTIONS /x HTTP/1.0\r\n\r\n", b"HTTP/1.0 510 Not Extended", False),
            (b"GET x HTTP/1.0\r\n\r\n", b"HTTP/1.0 400 Bad Request", True),
            (b"GET /missing.htm HTTP/1.0\r\n\r\n", b"HTTP/1.0 404 Not Found", True),
        ]
        for request, status, body in cases:
            answer = ask(request)
            lines, content = split(answer)
            assert lines[0] == status, (request[:40], answer[:200])
            assert answer.count(b"HTTP/1.0 ") == 1, answer[:300]
            assert b"\r\nServer: VarnelHTTPServer/2.1\r\n" in answer, answer[:300]
            assert DATE.search(answer), answer[:300]
            if body:
                assert header(lines, b"Content-type") == b"text/html", answer[:300]
                assert int(header(lines, b"Content-length")) == len(content) > 0, answer[:300]
                # The response page, expanded: status, text, no tag of the page language left.
                code, phrase = status.split(b" ", 2)[1:]
                assert b"HTTP Status" in content and code in content and phrase in content, content[:600]
                assert b"/webbum.gif" in content and b"HTTP Server Version " in content, content[:600]
                assert content.startswith(b"<!DOCTYPE HTML PUBLIC"), content[:100]
                for tag in (b"<!.", b"<!=", b"<!/"):
                    assert tag not in content, (tag, content[:600])
                if b"/../" in request:
                    assert b"Requests are not allowed to access parent directories." in content
                if b"p" * 300 in request:
                    assert b"has exceeded an internal limit." in content
            else:
                assert content == b"", (request, content[:100])
                if not request.startswith(b"HEAD "):
                    assert header(lines, b"Content-length") is None, answer[:300]
        # curl reads every answer it is announced whole.
        for method in ("OPTIONS", "PUT"):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", method, "http://127.0.0.1:2301/x"],
                                 capture_output=True, timeout=20)
            assert out.returncode == 0, (method, out)
        # A request line without a version: nothing at all, then EOF.
        assert ask(b"GET /\r\n\r\n") == b""
        # The .. of a path as curl sends it.
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                              "http://127.0.0.1:2301/a/../default.htm"], capture_output=True, timeout=20)
        assert out.stdout == b"403", out
        s.stop()


def test_files_types_and_conditions():
    with vnltest.Root() as r:
        s = Served(r)
        with open(os.path.join(s.base, "note.txt"), "wb") as f:
            f.write(b"plain text\n")
        with open(os.path.join(s.base, "blob.xyz"), "wb") as f:
            f.write(bytes(range(256)) * 20)
        # Answers that cross the size at which the collected answer is sent
        # mid-way, and one sent in many pieces: every byte in order.
        for name, size in (("edge.xyz", 16300), ("large.xyz", 300000)):
            with open(os.path.join(s.base, name), "wb") as f:
                f.write(bytes((i * 31 + i // 251) % 256 for i in range(size)))
        with open(os.path.join(s.base, "plain.htm"), "wb") as f:
            f.write(b"<html><p>plain page</p></html>")
        old = os.path.join(s.base, "old.htm")
        with open(old, "wb") as f:
            f.write(b"<html>old</html>")
        os.utime(old, (OLD, OLD))
        for name, kind in (("webbum.gif", b"image/gif"), ("note.txt", b"text/plain"),
                           ("blob.xyz", b"text/html"), ("plain.htm", b"text/html"),
                           ("edge.xyz", b"text/html"), ("large.xyz", b"text/html")):
            with open(os.path.join(s.base, name), "rb") as f:
                want = f.read()
            lines, content = split(ask(b"GET /%s HTTP/1.0\r\n\r\n" % name.encode()))
            assert lines[0] == b"HTTP/1.0 200 Ok", (name, lines)
            assert header(lines, b"Content-type") == kind, (name, lines)
            assert int(header(lines, b"Content-length")) == len(want), (name, lines)
            assert content == want, name
        # The directory URL gets default.htm.
        lines, content = split(ask(b"GET / HTTP/1.0\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"<TITLE>Varnel Web Agent</TITLE>" in content
        for form in (b"Sun, 06 Nov 1994 08:49:37 GMT", b"Sunday, 06-Nov-94 08:49:37 GMT",
                     b"Sun Nov  6 08:49:37 1994"):
            answer = ask(b"GET /old.htm HTTP/1.0\r\nIf-Modified-Since: " + form + b"\r\n\r\n")
            lines, content = split(answer)
            assert lines[0] == b"HTTP/1.0 304 Not Modified", (form, lines)
            assert b"<html>old</html>" not in content
            assert int(header(lines, b"Content-length")) == len(content)
        lines, content = split(ask(b"GET /old.htm HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok" and content == b"<html>old</html>"
        s.stop()


def test_sample_answers_and_results():
    with vnltest.Root() as r:
        s = Served(r)
        answer = ask(b"GET /sample/login?a=1 HTTP/1.0\r\n\r\n")
        lines, _ = split(answer)
        assert lines[0] == b"HTTP/1.0 302 Moved Temporarily", answer
        assert header(lines, b"Location") == \
            b"/vnllogin.htm?RedirectUrl=/sample/login&RedirectQueryString=a%253D1", answer
        answer = ask(b"GET /sample/denied HTTP/1.0\r\n\r\n")
        assert answer == b"HTTP/1.0 401 Unauthorized\r\n\r\ndenied", answer
        lines, content = split(ask(b"GET /sample/page HTTP/1.0\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok" and header(lines, b"Content-type") == b"text/html"
        assert content == b"<html><body>sample page</body></html>", content
        assert int(header(lines, b"Content-length")) == len(content)
        for query, language in ((b"fr-ch;q=0.8,en", b"ENG"), (b"fr-ch;q=0.8, en", b"FRE")):
            _, content = split(ask(b"GET /sample/vars HTTP/1.0\r\nAccept-Language: " + query + b"\r\n\r\n"))
            assert b"language=" + language + b"\n" in content, (query, content)
        # Raw lines share one connection.
        with socket.create_connection(("127.0.0.1", 2301), timeout=10) as c:
            for _ in range(2):
                c.sendall(b"PING\r\n")
                got = b""
                while not got.endswith(b"\r\n"):
                    chunk = c.recv(100)
                    assert chunk, got
                    got += chunk
                assert got == b"PONG\r\n", got
        # A large body is cached in a private file that is gone afterwards.
        body = b"x" * 200000
        seen = []

        def watch():
            for name in glob.glob(r.p(CACHE) + "/*.tmp"):
                try:
                    seen.append((os.stat(name).st_size, stat.S_IMODE(os.stat(name).st_mode)))
                except OSError:
                    pass
        with socket.create_connection(("127.0.0.1", 2301), timeout=10) as c:
            c.sendall(b"POST /sample/vars HTTP/1.0\r\nContent-length: 200000\r\n\r\n" + body[:100000])
            time.sleep(0.3)
            watch()
            c.sendall(body[100000:])
            out = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                out += chunk
        assert b"total=200000 available=49152\n" in out, out
        assert re.search(rb"cachefile=.*\.tmp\n", out), out
        assert seen and all(mode == 0o600 for _, mode in seen), seen
        # The request thread removes it right after the connection closed.
        wait_for(lambda: not glob.glob(r.p(CACHE) + "/*.tmp"), timeout=5, what="the body file removed")
        # 1012 on the first instance is not a shutdown of it.
        ask(b"GET /sample/exit?1012 HTTP/1.0\r\n\r\n")
        assert split(ask(b"GET /sample/page HTTP/1.0\r\n\r\n"))[0][0] == b"HTTP/1.0 200 Ok"
        ask(b"GET /sample/exit?1013 HTTP/1.0\r\n\r\n")
        assert s.h.proc.wait(10) == 0, s.h.text()


def test_second_instance_stops_alone():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A", "-n", "B", "-x"])
        h.started("A")
        h.started("B")
        wait_for(lambda: split(ask(b"GET / HTTP/1.0\r\n\r\n", port=49400))[0][0] == b"HTTP/1.0 200 Ok",
                 timeout=10, what="the second instance answering")
        ask(b"GET /sample/exit?1012 HTTP/1.0\r\n\r\n", port=49400)
        wait_for(lambda: _refused(49400), timeout=10, what="the second instance closed")
        assert split(ask(b"GET / HTTP/1.0\r\n\r\n"))[0][0] == b"HTTP/1.0 200 Ok"
        code, _ = h.stop()
        assert code == 0, h.text()


def _refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True


def vm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def slow_clients(count=60, port=2301):
    """`count` clients that send one byte of a request line a second: a new
    request is answered while they hang, and each is closed unanswered once
    the header deadline has passed."""
    text = b"GET /sample/page HTTP/1.0\r\nX-Slow: "
    slow, opened, closed = {}, {}, []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        slow[c], opened[c] = 0, time.time()
        time.sleep(0.01)  # the listening backlog is 5: let the accepts keep up

    def step(wait=1.0):
        for c in list(slow):
            try:
                c.send(text[slow[c] % len(text):][:1])
                slow[c] += 1
            except OSError:
                pass  # closed: the receive below sees it
        ready, _, _ = select.select(list(slow), [], [], wait)
        for c in ready:
            try:
                data = c.recv(100)
            except OSError:
                data = b""
            assert data == b"", data[:100]
            closed.append(time.time() - opened[c])
            del slow[c]
            c.close()
    try:
        step(0)
        lines, _ = split(ask(b"GET /sample/page HTTP/1.0\r\n\r\n", port=port))
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        # Answered while every slow client still hangs.
        step(0)
        assert not closed, closed
        end = time.time() + DEADLINE + 15
        while slow and time.time() < end:
            step()
        assert not slow, "%d slow clients still open" % len(slow)
        assert min(closed) >= DEADLINE - 1, closed
    finally:
        for c in slow:
            c.close()


def test_hostile_clients():
    with vnltest.Root() as r:
        r.env["VNL_TEST_KIVO_DEADLINE_SECONDS"] = str(DEADLINE)
        s = Served(r)
        pid = s.h.proc.pid
        too_long = b"HTTP/1.0 413 Request Entity Too Large"

        def round_():
            cases = [
                b"GET /" + b"a" * (1 << 20) + b" HTTP/1.0\r\n\r\n",
                b"GET / HTTP/1.0\r\n" + b"X-A: b\r\n" * 100000 + b"\r\n",
                b"\r\n" * 100000,
                b"POST /sample/vars HTTP/1.0\r\nContent-length: 99999999999\r\n\r\n",
                b"POST /sample/vars HTTP/1.0\r\nContent-length: -5\r\n\r\n",
            ]
            for data in cases:
                answer = ask(data)
                assert answer.startswith(too_long), (data[:40], answer[:100])
            answer = ask(b"GET /\x00/x HTTP/1.0\r\n\r\n")
            assert answer == b"" or answer.startswith(b"HTTP/1.0 "), answer[:100]
            assert split(ask(b"GET /sample/page HTTP/1.0\r\n\r\n"))[0][0] == b"HTTP/1.0 200 Ok"
            slow_clients()
            assert s.h.proc.poll() is None, s.h.text()
        round_()
        time.sleep(0.5)
        fds, tasks, rss = len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)), vm(pid)
        round_()
        time.sleep(0.5)
        assert len(os.listdir("/proc/%d/fd" % pid)) <= fds
        assert len(os.listdir("/proc/%d/task" % pid)) <= tasks
        assert vnltest.sanitized() or vm(pid) <= rss + 2048, (rss, vm(pid))
        wait_for(lambda: not glob.glob(r.p(CACHE) + "/*.tmp"), timeout=5, what="no body file left")
        s.stop()


def test_many_connects_at_once():
    with vnltest.Root() as r:
        s = Served(r)
        held = []
        try:
            for _ in range(500):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", 2301))
                held.append(c)
            time.sleep(1)
            assert s.h.proc.poll() is None, s.h.text()
        finally:
            for c in held:
                c.close()
        time.sleep(0.5)
        assert s.h.proc.poll() is None, s.h.text()
        s.stop()


def test_page_engine_samples():
    """The sample's cache directory, parameters, pushed tag and the forms
    that run one at a time while named."""
    with vnltest.Root() as r:
        s = Served(r)
        _, content = split(ask(b"GET /sample/userdir HTTP/1.0\r\n\r\n"))
        assert content.rstrip(b"\0").endswith(b"/cache/USER0000/PORT08FD/sample/"), content
        out = subprocess.run(["curl", "-s", "http://127.0.0.1:2301/sample/args?x=%41+b"],
                             capture_output=True, timeout=20).stdout
        assert out == b"args=x=A b", out
        out = subprocess.run(["curl", "-s", "http://127.0.0.1:2301/sample/tag"],
                             capture_output=True, timeout=20).stdout
        assert out == b"<p>pushed</p>", out
        # A site copy of the data directory's home page tree; a form with its translation.
        home = r.p("/var/spool/varnel/wbem/homepage")
        with open(home + "/ims.txt", "w") as f:
            f.write("site text\n")
        os.makedirs(r.p(BASE + "/FRE"), exist_ok=True)
        with open(r.p(BASE + "/lang.frm"), "w") as f:
            f.write("<p><!=Hello>Hello<!/Hello></p>")
        with open(r.p(BASE + "/FRE/lang.fmg"), "w") as f:
            f.write("<!=Hello>Bonjour<!/Hello>\n")
        lines, content = split(ask(b"GET /ims.txt HTTP/1.0\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 200 Ok" and content == b"site text\n", (lines, content)
        assert header(lines, b"Content-type") == b"text/plain", lines
        stamp = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(os.stat(home + "/ims.txt").st_mtime))
        lines, content = split(ask(b"GET /ims.txt HTTP/1.0\r\nIf-Modified-Since: " + stamp.encode() + b"\r\n\r\n"))
        assert lines[0] == b"HTTP/1.0 304 Not Modified" and b"site text" not in content, (lines, content)
        for accept, text in ((b"fr", b"<p>Bonjour</p>"), (b"en", b"<p>Hello</p>")):
            lines, content = split(ask(b"GET /lang.htm HTTP/1.0\r\nAccept-Language: " + accept + b"\r\n\r\n"))
            assert lines[0] == b"HTTP/1.0 200 Ok" and content == text, (accept, lines, content)
            assert header(lines, b"Content-type") == b"text/html", lines
        log = r.p("/var/spool/varnel/wbem/sample_form.log")

        def two(first, second):
            if os.path.exists(log):
                os.unlink(log)
            procs = []
            for query in (first, second):
                procs.append(subprocess.Popen(
                    ["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:2301/sample/form?" + query],
                    stdout=subprocess.DEVNULL))
                time.sleep(0.1)
            for p in procs:
                p.wait(timeout=20)

            def lines():
                with open(log) as f:
                    return f.read().split("\n")[:-1]
            # The end lines follow the answers.
            wait_for(lambda: len(lines()) == 4, timeout=10)
            return lines()
        got = two("name=a&hold=500", "name=b&hold=500")
        assert got == ["a begin", "a end", "b begin", "b end"], got
        assert two("label=a&hold=500", "label=b&hold=500") == ["a begin", "b begin", "a end", "b end"]
        s.stop()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_methods_and_bad_lines,
            test_files_types_and_conditions,
            test_sample_answers_and_results,
            test_second_instance_stops_alone,
            test_hostile_clients,
            test_many_connects_at_once,
            test_page_engine_samples,
        ])
