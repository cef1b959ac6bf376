"""Check lists through the sample extension's /sample/search: the walk below
the instance's root, links and deep trees, and the empty MOF parser."""
import os
import re
import threading
import time

import vnltest
from test_kivohost import Host
from test_kivo_client import fetch
from test_kivo_requests import ask


def lines_of(body):
    return re.findall(rb"^state=(\d+) node=(\d+) name=(.*) size=(-?\d+)$", body, re.M)


def test_check_lists():
    with vnltest.Root() as r:
        top = r.p("/srv/search")
        os.makedirs(top + "/sub")
        with open(top + "/a.txt", "w") as f:
            f.write("12345")
        with open(top + "/sub/b.txt", "w") as f:
            f.write("1234567")
        # A link back up, a link to "/" and a 120-level tree.
        os.symlink(top, top + "/sub/loop")
        os.symlink("/", top + "/slash")
        deep = top + "/deep" + "/d" * 120
        os.makedirs(deep)
        h = Host(r, ["-n", "A", "-x"])
        h.started("A")
        body = fetch(b"search", b"names=a.txt,B.TXT", timeout=60)
        got = lines_of(body)
        assert len(got) == 4, body
        assert got[0][:2] == (b"0", b"1"), body
        found = sorted((n, name, size) for s, n, name, size in got[1:3] if s == b"1")
        assert found == [(b"1", (top + "/a.txt").encode(), b"5"), (b"2", (top + "/sub/b.txt").encode(), b"7")], body
        assert got[3][0] == b"3", body
        # A name found nowhere: one completion after a full walk.
        got = lines_of(fetch(b"search", b"names=nowhere.none", timeout=60))
        assert [g[0] for g in got] == [b"3"], got
        body = fetch(b"mof", b"")
        assert body == (b"callback user=0 state=0 error=0 header=0,0,0,0,0 property='','','','' results=0\n"
                        b"parser=0 error=''\n"), body
        code, _ = h.stop()
        assert code == 0, h.text()


def test_sigterm_with_lists_waiting():
    """A walk under way and a second list queued behind it: SIGTERM releases
    both callers with State 3001 and the process ends at once."""
    with vnltest.Root() as r:
        for i in range(40):
            os.makedirs(r.p("/srv/slow/d%02d" % i))
        # Each directory of the walk rests 100 ms: the walk lasts far longer
        # than the test waits.
        r.env["VNL_TEST_KIVO_SEARCH_PAUSE_MS"] = "100"
        h = Host(r, ["-n", "A", "-x"])
        h.started("A")
        answers = {}

        def search(name):
            try:
                answers[name] = ask(b"GET /sample/search?names=" + name + b" HTTP/1.0\r\n\r\n", timeout=30)
            except OSError as e:
                answers[name] = repr(e).encode()

        threads = [threading.Thread(target=search, args=(n,)) for n in (b"first.none", b"second.none")]
        threads[0].start()
        time.sleep(0.5)
        threads[1].start()
        time.sleep(1)
        code, took = h.stop()
        for t in threads:
            t.join(30)
        assert code == 0 and took < 10, (code, took, h.text())
        # The answers are cut off by the shutdown; the sample's log keeps
        # what each caller's callback saw.
        with open(r.p("/var/spool/varnel/wbem/sample_search.log"), "rb") as f:
            log = f.read()
        seen = {}
        for name, state in re.findall(rb"^(\S+) state=(\d+) ", log, re.M):
            seen.setdefault(name, []).append(state)
        assert seen == {b"first.none": [b"0", b"3001"], b"second.none": [b"3001"]}, (log, answers)


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_check_lists, test_sigterm_with_lists_waiting])
