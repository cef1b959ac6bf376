"""Logins over HTTP to kivohost -x in a network namespace of its own: the
session cookie and its renewal, login, forwarded and password-change tokens
computed here with MD5, refused tokens, expiry on the test clock, the session
table's take-over, and anonymous access switched off."""
import calendar
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

import vnltest
from vnltest import wait_for
from test_kivo_client import answers
from test_kivohost import Host
from test_kivo_requests import Served, ask, header, split

WBEM = "/var/spool/varnel/wbem"
ADMIN = hashlib.md5(b"administrator:quillfeathers").hexdigest().upper()
COOKIE = re.compile(rb"^Varnel-KIVD=([0-9A-F]{8})([0-9A-F]{4})([0-9A-F]{8})0001([0-9A-F]{32}); "
                    rb"expires=([^;]+); path=/$")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest().upper()


def login(cookie, user, hash_):
    head = cookie[:32] + "0002" + cookie[36:68]
    return head + md5(head + user + hash_)


def checksum(hash_, text32):
    total = sum(ord(c) * (i + 1) for i, c in enumerate(hash_ + text32))
    return "%08X" % total


def xor_hex(a, b):
    return "".join("%X" % (int(x, 16) ^ int(y, 16)) for x, y in zip(a, b))


def change(cookie, authoriser, new_hash):
    head = cookie[:32] + "0004" + cookie[36:68]
    mixed = xor_hex(new_hash, authoriser)
    return head + mixed + checksum(authoriser, mixed)


def forwarded(cookie, hash_, sequence):
    """A forwarded token as the forwarding instance makes it."""
    made = cookie[:32] + "0003" + cookie[36:68] + "%08X%08X" % (sequence, 0) + hash_
    return made[:84] + md5(made)


class Client:
    """One browser-like client: sends its cookie, keeps the one it gets."""

    def __init__(self):
        self.cookie = None

    def get(self, path, cookie=None, headers=()):
        lines = ["GET %s HTTP/1.0" % path]
        sent = cookie if cookie is not None else self.cookie
        if sent:
            lines.append("Cookie: other=1; " + sent)
        lines += list(headers)
        head, body = split(ask(("\r\n".join(lines) + "\r\n\r\n").encode()))
        value = header(head, b"Set-Cookie")
        if value:
            self.cookie = value.split(b";")[0].decode()
        return head, body, value

    def vars(self, **kw):
        head, body, value = self.get("/sample/vars", **kw)
        assert head[0] == b"HTTP/1.0 200 Ok", head
        fields = dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)
        return fields, value

    def session(self):
        return self.cookie[20:24]

    def sequence(self):
        return self.cookie[24:32]


def test_tokens_over_http():
    with vnltest.Root() as r:
        clock = r.p("/tmp/kivo_clock")
        os.makedirs(os.path.dirname(clock), exist_ok=True)
        with open(clock, "w") as f:
            f.write("0\n")
        r.env["VNL_TEST_KIVO_CLOCK"] = clock
        s = Served(r)
        a = Client()
        before = int(time.time())
        fields, value = a.vars()
        m = COOKIE.match(value)
        assert m, value
        expires = calendar.timegm(time.strptime(m.group(5).decode(), "%a, %d %b %Y %H:%M:%S GMT"))
        assert before + 30 * 86400 <= expires <= int(time.time()) + 30 * 86400 + 1, value
        assert fields["rights"] == "80000000", fields
        # The first request's page sees the new cookie.
        assert fields["HTTP_COOKIE"] == a.cookie, fields
        _, body, _ = a.get("/sample/cookie")
        assert body.decode().startswith("cookie=Varnel-KIVD=") and "; path=/" in body.decode(), body
        assert body.decode()[7:].split(";")[0] == a.cookie, (body, a.cookie)
        first = a.cookie

        # Current sequence, then the previous one: both accepted (the
        # previous one gets the current number back).
        a.vars()
        second = a.cookie
        assert second[20:24] == first[20:24] and second[24:32] != first[24:32]
        a.vars(cookie=first)
        assert a.cookie[20:32] == second[20:32], (first, second, a.cookie)

        # Login as administrator; the new cookie keeps the user.
        fields, _ = a.vars(cookie=login(a.cookie, "administrator", ADMIN),
                           headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000003", fields
        fields, _ = a.vars()
        assert fields["rights"] == "80000003", fields
        admin_session = a.session()

        # A wrong password, and 0001 naming the administrator, stay anonymous.
        b = Client()
        b.vars()
        fields, _ = b.vars(cookie=login(b.cookie, "administrator", md5("administrator:wrong")),
                           headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000000", fields
        fields, _ = b.vars(headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000000", fields

        # A bad token with the administrator's session number: another
        # session; the administrator's own cookie still works.
        intruder = Client()
        fields, _ = intruder.vars(cookie=a.cookie[:36] + "0" * 32)
        assert fields["rights"] == "80000000" and intruder.session() != admin_session, intruder.cookie
        fields, _ = a.vars()
        assert fields["rights"] == "80000003" and a.session() == admin_session, fields

        # The administrator changes the operator's password; the operator
        # logs in with it, and cannot change the administrator's.
        new = md5("operator:newpw")
        fields, _ = a.vars(cookie=change(a.cookie, ADMIN, new),
                           headers=["Varnel-WBEM-UserName: administrator", "Varnel-WBEM-AccountName: operator"])
        assert fields["rights"] == "80000003", fields
        with open(r.p(WBEM + "/VNLKIVD.ACL"), "rb") as f:
            acl = f.read()
        assert len(acl) == 25 + 5 * 266, len(acl)
        record = acl[25 + 3 * 266:25 + 4 * 266]
        assert record[8:16] == b"operator" and record[200:232].decode() == new, record
        assert record[233:265].decode() == md5("operator:operator::" + new), record
        o = Client()
        o.vars()
        fields, _ = o.vars(cookie=login(o.cookie, "operator", new), headers=["Varnel-WBEM-UserName: operator"])
        assert fields["rights"] == "80000003", fields  # the sample needs levels 2 and 3
        o.vars(cookie=change(o.cookie, new, md5("administrator:mine")),
               headers=["Varnel-WBEM-UserName: operator", "Varnel-WBEM-AccountName: administrator"])
        with open(r.p(WBEM + "/VNLKIVD.ACL"), "rb") as f:
            assert f.read()[25 + 2 * 266 + 200:25 + 2 * 266 + 232].decode() == ADMIN

        # A forwarded token made with the administrator's hash.
        f3 = Client()
        f3.vars()
        fields, _ = f3.vars(cookie=forwarded(f3.cookie, ADMIN, 0x0A0B0C0D),
                            headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000003" and f3.sequence() == "0A0B0C0D", (fields, f3.cookie)

        # NoCookie: a cookie of server id FFFFFFFF.
        _, _, value = Client().get("/sample/vars", headers=["Varnel-WBEM-Flags: NoCookie"])
        assert value.startswith(b"Varnel-KIVD=FFFFFFFF"), value

        # 901 seconds later the administrator's session is anonymous.
        with open(clock, "w") as f:
            f.write("901\n")
        fields, _ = a.vars()
        assert fields["rights"] == "80000000" and a.session() == admin_session, (fields, a.cookie)
        s.stop()


def test_login_gives_a_new_session():
    with vnltest.Root() as r:
        s = Served(r)
        a = Client()
        a.vars()
        before = a.cookie
        token = login(a.cookie, "administrator", ADMIN)
        fields, _ = a.vars(cookie=token, headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000003", fields
        assert a.session() != before[20:24], (before, a.cookie)
        # The cookie held before the login, replayed by another client.
        fields, _ = Client().vars(cookie=before)
        assert fields["rights"] == "80000000", fields
        # A session token made for the administrator's session number with
        # a sequence number issued for someone else.
        other = Client()
        other.vars()
        head = "Varnel-KIVD=" + other.cookie[12:20] + a.session() + other.sequence()
        forged = head + "0001" + md5(head + "%08X" % 0x0100007F)
        fields, _ = Client().vars(cookie=forged)
        assert fields["rights"] == "80000000", fields
        # The login token is good once.
        fields, _ = Client().vars(cookie=token, headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000000", fields
        fields, _ = a.vars()
        assert fields["rights"] == "80000003", fields
        s.stop()


def test_options_file_is_the_administrators():
    with vnltest.Root() as r:
        home = r.p(WBEM + "/homepage")
        os.makedirs(home, exist_ok=True)
        with open(home + "/vnlkivd.ini", "wb") as f:
            f.write(b"[KIVDConfiguration]\r\nReleaseFreeMemoryMinutes=9\r\n")
        s = Served(r)
        for path in ("/vnlkivd.ini", "/VNLKIVD.INI", "//vnlkivd.ini", "/./vnlkivd.ini"):
            head, body, _ = Client().get(path)
            assert head[0].startswith(b"HTTP/1.0 403"), (path, head)
            assert b"ReleaseFreeMemoryMinutes" not in body, body
        a = Client()
        a.get("/webbum.gif")
        a.get("/webbum.gif", cookie=login(a.cookie, "administrator", ADMIN),
              headers=["Varnel-WBEM-UserName: administrator"])
        head, body, _ = a.get("/vnlkivd.ini")
        assert head[0] == b"HTTP/1.0 200 Ok" and b"ReleaseFreeMemoryMinutes" in body, (head, body)
        s.stop()


def test_session_table_is_taken_over():
    with vnltest.Root() as r:
        s = Served(r)
        first = Client()
        head, body, _ = first.get("/sample/userdir")
        assert head[0] == b"HTTP/1.0 200 Ok", head
        directory = r.p(WBEM + "/cache/USER" + first.session())
        assert ("USER" + first.session()) in body.decode(), body
        os.makedirs(directory, exist_ok=True)
        assert os.path.isdir(directory)
        numbers = {first.session()}
        for _ in range(99):
            c = Client()
            c.vars()
            numbers.add(c.session())
        assert len(numbers) == 100, len(numbers)
        last = Client()
        last.vars()
        assert last.session() == first.session(), (last.cookie, first.cookie)
        assert not os.path.exists(directory)
        s.stop()


def test_forwarded_login():
    with vnltest.Root() as r:
        p = Host(r, ["-n", "P"])
        p.started("P")
        wait_for(lambda: answers(2301), timeout=10, what="P answering")
        s = Host(r, ["-n", "S", "-x", "-N"])
        s.started("S")
        wait_for(lambda: answers(49400), timeout=10, what="S answering")
        assert split(ask(b"GET /Proxy/Registration HTTP/1.0\r\n\r\n"))[0][0] == b"HTTP/1.0 200 Ok"
        via = "/Proxy/127_0_0_1/49400/sample/vars"
        c = Client()
        c.get("/webbum.gif")
        c.get("/webbum.gif", cookie=login(c.cookie, "administrator", ADMIN),
              headers=["Varnel-WBEM-UserName: administrator"])
        # P's session user reaches S through the forwarded token; a header
        # of the client's own naming another user is not passed on.
        head, body, _ = c.get(via, headers=["Varnel-WBEM-UserName: operator"])
        assert head[0] == b"HTTP/1.0 200 Ok", head
        assert b"rights=80000003\n" in body, body
        assert b"HTTP_VARNEL_WBEM_USERNAME: administrator" in body, body
        # An anonymous client stays anonymous at S.
        head, body, _ = Client().get(via, headers=["Varnel-WBEM-UserName: administrator"])
        assert b"rights=80000000\n" in body, body
        for h in (s, p):
            code, _ = h.stop()
            assert code == 0, h.text()


def test_cookie_in_chromium():
    browser_dir = os.path.join(vnltest.SOURCE_DIR, "tests", "system", "browser")
    for tool in ("node", "chromium"):
        assert shutil.which(tool), "%s is not on the path: run scripts/setup" % tool
    with vnltest.Root() as r:
        s = Served(r)
        home = r.p("/tmp/browser-home")
        os.makedirs(home, exist_ok=True)
        env = dict(r.env, HOME=home, TMPDIR=r.p("/tmp"))
        out = subprocess.run(["node", os.path.join(browser_dir, "cookie_check.js"),
                              "http://127.0.0.1:2301/sample/vars", "3"],
                             capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr[-3000:]
        loads = json.loads(out.stdout.strip().splitlines()[-1])
        cookies = [load["setCookie"].split(";")[0] for load in loads]
        assert all(load["status"] == 200 for load in loads), loads
        assert all(COOKIE.match(load["setCookie"].encode()) for load in loads), loads
        assert len({c[20:24] for c in cookies}) == 1, cookies
        assert len({c[24:32] for c in cookies}) == 3, cookies
        # The first page sees its new cookie; later ones the cookie the
        # browser kept (its icon request may have renewed it in between).
        assert loads[0]["pageCookie"] == cookies[0], loads
        assert all(load["pageCookie"][:24] == cookies[0][:24] for load in loads[1:]), loads
        s.stop()


def test_anonymous_access_off():
    with vnltest.Root() as r:
        home = r.p(WBEM + "/homepage")
        os.makedirs(home, exist_ok=True)
        with open(home + "/vnlkivd.ini", "wb") as f:
            f.write(b"[KIVDConfiguration]\r\nAnonymousAccess=No\r\n")
        s = Served(r)
        head, _, _ = Client().get("/sample/vars")
        assert head[0].startswith(b"HTTP/1.0 302"), head
        assert header(head, b"Location").startswith(b"/vnllogin.htm?RedirectUrl=/sample/vars"), head
        head, _, _ = Client().get("/webbum.gif")
        assert head[0] == b"HTTP/1.0 200 Ok", head
        # A login lets the administrator in.
        c = Client()
        c.get("/webbum.gif")
        fields, _ = c.vars(cookie=login(c.cookie, "administrator", ADMIN),
                           headers=["Varnel-WBEM-UserName: administrator"])
        assert fields["rights"] == "80000003", fields
        s.stop()
        with open(home + "/vnlkivd.ini", "rb") as f:
            text = f.read()
        assert text.startswith(b"; This is a generated file."), text
        assert b"AnonymousAccess=No\r\n" in text, text


def fetched(body):
    """The statuses the sample's progress calls saw, in order."""
    return [int(n) for n in re.findall(rb"^status=(\d+) ", body, re.M)]


def test_automatic_login():
    with vnltest.Root() as r:
        ini = b"[KIVDConfiguration]\r\nAnonymousAccess=No\r\n[LoginUrls]\r\nUrl=/sample/fetch\r\n"
        home = r.p(WBEM + "/homepage")
        other = r.p("/tmp/other-data")
        for d in (home, other + "/homepage"):
            os.makedirs(d, exist_ok=True)
            with open(d + "/vnlkivd.ini", "wb") as f:
                f.write(ini)
        s = Served(r, ("-n", "A", "-x", "-o", "on"))
        with open(os.path.join(s.base, "vnllogin.htm"), "wb") as f:
            f.write(b"<html>login</html>")
        debug = glob.glob(r.p(WBEM + "/cache") + "/*.bug")
        assert len(debug) == 1, debug

        def said():
            with open(debug[0], "rb") as f:
                text = f.read()
            return text.count(b"LoginResponseProgress: login accepted"), \
                text.count(b"LoginResponseProgress: login rejected")

        # The own instance: a login redirect, the login, the same GET again.
        head, body, _ = Client().get("/sample/fetch?url=http://127.0.0.1:2301/sample/vars")
        assert head[0] == b"HTTP/1.0 200 Ok", head
        assert fetched(body) == [302, 200], body
        assert b"rights=80000003\n" in body, body
        assert said() == (1, 0), said()
        # Another process with a data directory of its own: the login goes to
        # 2301, so its GET is redirected once more, and not followed again.
        b = Host(r, ["-n", "B", "-d", other])
        b.started("B")
        wait_for(lambda: split(ask(b"GET /webbum.gif HTTP/1.0\r\n\r\n", port=49400))[0][0] == b"HTTP/1.0 200 Ok",
                 timeout=10, what="B on 49400")
        head, body, _ = Client().get("/sample/fetch?url=http://127.0.0.1:49400/sample/vars")
        assert fetched(body) == [302, 302], body
        assert sum(said()) == 2, said()
        assert b.stop()[0] == 0, b.text()
        s.stop()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_tokens_over_http,
            test_login_gives_a_new_session,
            test_options_file_is_the_administrators,
            test_session_table_is_taken_over,
            test_forwarded_login,
            test_cookie_in_chromium,
            test_anonymous_access_off,
            test_automatic_login,
        ])
