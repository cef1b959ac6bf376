"""kivohost -x under hostile clients, in a network namespace of its own:
password guessing, floods of registrations, a slow-header flood, large
bodies nobody takes and a file dated past 2038."""
import os
import socket
import sys
import threading
import time

import vnltest
from test_kivo_login import ADMIN, Client, login, md5
from test_kivo_requests import Served, ask, header, split

WBEM = "/var/spool/varnel/wbem"


def timed_get(source="127.0.0.2", path=b"/webbum.gif", timeout=10):
    """A GET from another address: its status line and how long it took."""
    begin = time.time()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as c:
        c.settimeout(timeout)
        c.bind((source, 0))
        c.connect(("127.0.0.1", 2301))
        c.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path)
        answer = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0], time.time() - begin


class Prober:
    """GETs from another client while a test runs; the slowest answer."""

    def __init__(self):
        self.worst = 0.0
        self.failures = []
        self.count = 0
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for _ in range(100000):
            if self.done:
                return
            try:
                status, took = timed_get()
                if status != b"HTTP/1.0 200 Ok":
                    self.failures.append(status)
                self.worst = max(self.worst, took)
                self.count += 1
            except OSError as e:
                self.failures.append(repr(e))
            time.sleep(0.1)

    def stop(self):
        self.done = True
        self.thread.join(15)


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_password_guesses_wait():
    with vnltest.Root() as r:
        # The delay's step shortened from 200 ms to 14 ms: 50 guesses then
        # wait about 10.5 s in all (about 150 s at the real step).
        r.env["VNL_TEST_KIVO_LOGIN_STEP_MS"] = "14"
        s = Served(r)
        probe = Prober()
        wrong = md5("administrator:guess")
        begin = time.time()
        for _ in range(50):
            c = Client()
            c.vars()
            fields, _ = c.vars(cookie=login(c.cookie, "administrator", wrong),
                               headers=["Varnel-WBEM-UserName: administrator"])
            assert fields["rights"] == "80000000", fields
        took = time.time() - begin
        probe.stop()
        assert took >= 10, took
        assert probe.count > 20 and not probe.failures and probe.worst < 1, (probe.count, probe.failures, probe.worst)
        c = Client()
        c.vars()
        fields, _ = c.vars(cookie=login(c.cookie, "administrator", ADMIN),
                           headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000003", fields
        s.stop()


def register(port, name):
    body = b"IPAddress=127.0.0.1&Port=%d&HostName=%s" % (port, name)
    return ask(b"POST /Proxy/RegisterKIVA HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def test_registrations_are_bounded():
    with vnltest.Root() as r:
        # Under AddressSanitizer freed blocks wait in its quarantine, which
        # the resident size would count: none is kept here.
        if "ASAN_OPTIONS" in r.env:
            r.env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
        s = Served(r)
        pid = s.h.proc.pid

        def batch(first, count):
            def worker(k):
                for n in range(first + k, first + count, 4):
                    answer = register(10000 + n % 50000, b"ms%d" % n)
                    assert answer.startswith(b"HTTP/1.0 200 "), answer[:200]
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)

        # Each new record makes the notifier visit the whole list, so a run
        # of 10,000 takes minutes: the suite registers a fifth of that.
        total = int(os.environ.get("VNL_TEST_KIVO_REGISTRATIONS", "2000"))
        batch(0, 500)
        after_first = vm_rss_kib(pid)
        batch(500, total - 500)
        after_all = vm_rss_kib(pid)
        print("VmRSS after 500: %d KiB, after %d: %d KiB" % (after_first, total, after_all), flush=True)
        # The list keeps 256 records whatever comes after.
        assert after_all - after_first < 2048, (after_first, after_all)
        status, took = timed_get()
        assert status == b"HTTP/1.0 200 Ok" and took < 1, (status, took)
        s.stop()


def test_slow_headers_do_not_shut_others_out():
    with vnltest.Root() as r:
        s = Served(r)
        slow = []
        try:
            for i in range(300):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.bind(("127.0.0.3", 0))
                c.settimeout(5)
                try:
                    c.connect(("127.0.0.1", 2301))
                    c.sendall(b"GET / HTTP/1.0\r\n")
                except OSError:
                    c.close()
                    continue
                slow.append(c)
            probe = Prober()
            # The flood keeps its connections alive with a header line now
            # and then, and opens new ones for those it lost.
            for round_ in range(8):
                for c in list(slow):
                    try:
                        c.sendall(b"X-a: b\r\n")
                    except OSError:
                        slow.remove(c)
                        c.close()
                time.sleep(0.5)
            probe.stop()
            assert probe.count > 10 and not probe.failures and probe.worst < 2, \
                (probe.count, probe.failures, probe.worst)
        finally:
            for c in slow:
                c.close()
        time.sleep(0.2)
        for _ in range(5):
            status, took = timed_get()
            assert status == b"HTTP/1.0 200 Ok" and took < 1, (status, took)
        s.stop()


def tree_bytes(path):
    total = 0
    for top, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_blocks * 512
            except OSError:
                pass
    return total


def test_bodies_nobody_takes_are_not_stored():
    with vnltest.Root() as r:
        s = Served(r)
        data = r.p(WBEM)
        before = tree_bytes(data)
        chunk = b"x" * (1 << 20)
        largest = [0]
        answers = []

        def post():
            with socket.create_connection(("127.0.0.1", 2301), timeout=60) as c:
                c.sendall(b"POST /webbum.gif HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (64 << 20))
                for _ in range(64):
                    c.sendall(chunk)
                answer = b""
                while True:
                    got = c.recv(65536)
                    if not got:
                        break
                    answer += got
                answers.append(answer.split(b"\r\n", 1)[0])

        def watch():
            while any(t.is_alive() for t in threads):
                largest[0] = max(largest[0], tree_bytes(data) - before)
                time.sleep(0.2)

        threads = [threading.Thread(target=post) for _ in range(69)]
        for t in threads:
            t.start()
        watcher = threading.Thread(target=watch)
        watcher.start()
        for t in threads:
            t.join(300)
        watcher.join(10)
        assert answers == [b"HTTP/1.0 200 Ok"] * 69, answers
        assert largest[0] < 100 << 20, largest[0]
        s.stop()


def test_file_dated_past_2038():
    with vnltest.Root() as r:
        s = Served(r)
        path = os.path.join(s.base, "later.txt")
        with open(path, "wb") as f:
            f.write(b"from the future\n")
        when = 2195000000  # 2039-07-23 02:13:20
        os.utime(path, (when, when))
        head, body = split(ask(b"GET /later.txt HTTP/1.0\r\n\r\n"))
        assert head[0] == b"HTTP/1.0 200 Ok" and body == b"from the future\n", (head, body)
        s.stop()


if __name__ == "__main__":
    if not vnltest.private_network():
        sys.exit(77)
    vnltest.main([
        test_password_guesses_wait,
        test_registrations_are_bounded,
        test_slow_headers_do_not_shut_others_out,
        test_bodies_nobody_takes_are_not_stored,
        test_file_dated_past_2038,
    ])
