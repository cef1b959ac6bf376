"""The built-in extension of kivohost over HTTP in a network namespace of its
own: instance verification, reconnection, shutdown commands and their
rights, the status reports, tag translation and look-up, and the purge of
cached pages, with login cookies made here."""
import glob
import os
import random
import re
import socket
import subprocess

import vnltest
from vnltest import wait_for
from test_kivohost import Host
from test_kivo_login import ADMIN, Client, login, md5
from test_kivo_requests import Served, _refused, ask, header, split

WBEM = "/var/spool/varnel/wbem"
OPERATOR = md5("operator:lanterns")


def get(path, port=2301, source=None, cookie=None):
    """One GET, optionally from another loopback address; (lines, body)."""
    lines = ["GET %s HTTP/1.0" % path]
    if cookie:
        lines.append("Cookie: " + cookie)
    data = ("\r\n".join(lines) + "\r\n\r\n").encode()
    if source is None:
        return split(ask(data, port=port))
    with socket.socket() as c:
        c.settimeout(10)
        c.bind((source, 0))
        c.connect(("127.0.0.1", port))
        c.sendall(data)
        out = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return split(out)
            out += chunk


def logged_in(user, hash_):
    """A client of 2301 whose cookie is a session of `user`."""
    c = Client()
    c.vars()
    c.vars(cookie=login(c.cookie, user, hash_), headers=["Varnel-WBEM-UserName: " + user])
    return c


def session(port, user, hash_):
    """A cookie of a session of `user` at the instance on `port`."""
    def cookie_of(answer):
        return header(split(answer)[0], b"Set-Cookie").split(b";")[0].decode()
    first = cookie_of(ask(b"GET /sample/vars HTTP/1.0\r\n\r\n", port=port))
    answer = ask(("GET /sample/vars HTTP/1.0\r\nCookie: %s\r\nVarnel-WBEM-UserName: %s\r\n\r\n"
                  % (login(first, user, hash_), user)).encode(), port=port)
    assert b"rights=80000003" in split(answer)[1], answer
    return cookie_of(answer)


def test_verify_reconnect_and_reports():
    with vnltest.Root() as r:
        s = Served(r, ("-n", "A", "-x", "-o", "on"))
        debug = glob.glob(r.p(WBEM + "/cache") + "/*.bug")
        assert len(debug) == 1, debug

        def said(text):
            with open(debug[0], "rb") as f:
                return f.read().count(text)

        assert get("/Proxy/Verify?Name=A")[0][0] == b"HTTP/1.0 200 Ok"
        assert get("/Proxy/Verify?Name=a")[0][0] == b"HTTP/1.0 404 Not Found"
        assert get("/Proxy/Reconnect?Version=3.92.0.1")[0][0] == b"HTTP/1.0 400 Bad Request"
        assert get("/Proxy/Reconnect?Version=3.93.0.0")[0][0] == b"HTTP/1.0 200 Ok"
        assert get("/Proxy/Reconnect?Version=3.93.0.0", source="127.0.0.2")[0][0] == b"HTTP/1.0 200 Ok"
        assert said(b"reconnect from another host ignored") == 1
        assert get("/Proxy/Registration", source="127.0.0.2")[0][0] == b"HTTP/1.0 200 Ok"
        assert said(b"registration from another host ignored") == 1
        assert get("/Proxy/Registration")[0][0] == b"HTTP/1.0 200 Ok"
        assert said(b"registration from another host ignored") == 1
        # The reconfigured instance goes on answering.
        wait_for(lambda: get("/Proxy/Version")[0][0] == b"HTTP/1.0 200 Ok", timeout=10, what="answers again")

        lines, body = get("/Proxy/StatusReport?Type=summary")
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        assert header(lines, b"Content-type") == b"text/html" and header(lines, b"Content-length") == b"42", lines
        assert body == b"ISAPIExtension=/sample\r\nExtensionCount=2\r\n", body
        lines, body = get("/Proxy/StatusReport?Type=detail")
        # The instance's own record answers the probe: it runs.
        assert re.fullmatch(rb"ISAPIExtension=/sample\r\nProxy=Yes\r\nState=Running\r\nKIVOName=A\r\n"
                            rb"(KIVOVersion=[^\r]*\r\n)?KIVOType=-?\d+\r\n"
                            rb"HTTPServer=Varnel HTTP Server \d+\.\d+\.\d+ (\(Pre-Release\))?\r\n", body), body
        assert get("/Proxy/XEStatusReport")[1] == body
        lines, body = get("/Proxy/Debug")
        assert lines[0] == b"HTTP/1.0 200 Ok" and b'ACTION="/Proxy/Upload"' in body, (lines, body)
        assert get("/ActiveDiscovery")[0][0] == b"HTTP/1.0 200 Ok"
        lines, body = get("/Proxy/StatusReport?Type=nothing")
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"ExtensionCount" not in body, (lines, body)

        # Tags: the translation alone; a decoded '<' is refused; the
        # sample's exported tag; an unknown extension gets nothing.
        lines, body = get("/Proxy/TranslateTag/sample?Title=sampmsg")
        assert lines[0] == b"HTTP/1.0 200 Ok" and body == b"Sample extension", (lines, body)
        assert get("/Proxy/TranslateTag/sample?Tit%3Cle")[0][0] == b"HTTP/1.0 500 Internal Server Error"
        assert get("/Proxy/LookupTag/sample?Sample%0ATag")[0][0] == b"HTTP/1.0 500 Internal Server Error"
        lines, body = get("/Proxy/LookupTag/sample?SampleTag")
        assert lines[0] == b"HTTP/1.0 200 Ok" and body == b"sample tag output", (lines, body)
        assert "KIVOExportHtmlTags A /sample = 0" in s.h.text(), s.h.text()
        s.stop()

        # Without the sample only the root counts.
        s = Served(r, ("-n", "A"))
        assert get("/Proxy/StatusReport?Type=summary")[1] == b"ExtensionCount=1\r\n"
        s.stop()


def test_shutdown_commands_and_rights():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A", "-n", "B", "-x"])
        h.started("A")
        h.started("B")
        wait_for(lambda: not _refused(49400), timeout=10, what="the second instance listening")
        redirect = b"/vnllogin.htm?RedirectUrl=/Proxy/ShutdownHttp&RedirectQueryString="
        operator = logged_in("operator", OPERATOR)
        for cookie in (None, operator.cookie):
            lines, _ = get("/Proxy/ShutdownHttp", cookie=cookie)
            assert lines[0] == b"HTTP/1.0 302 Moved Temporarily", lines
            assert header(lines, b"Location") == redirect, lines
        admin = logged_in("administrator", ADMIN)
        # On 2301 the server is not shut down by ShutdownHttp.
        lines, body = get("/Proxy/ShutdownHttp", cookie=admin.cookie)
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"Shutdown HTTP Server" in body, (lines, body)
        assert get("/Proxy/Version")[0][0] == b"HTTP/1.0 200 Ok"
        # Sessions are each instance's own: log in at B too.
        cookie = session(49400, "administrator", ADMIN)
        lines, body = get("/Proxy/ShutdownHttp", port=49400, cookie=cookie)
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"Shutdown HTTP Server" in body, (lines, body)
        wait_for(lambda: _refused(49400), timeout=10, what="B closed")
        assert get("/Proxy/Version")[0][0] == b"HTTP/1.0 200 Ok"
        # ShutdownProxy stops the one on 2301 too; kivohost ends.
        lines, body = get("/Proxy/ShutdownProxy", cookie=admin.cookie)
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"Shutdown HTTP Proxy" in body, (lines, body)
        assert h.proc.wait(15) == 0, h.text()

        # Alone on 49400, ShutdownHttp ends kivohost.
        hold = Host(r, ["-n", "A"])
        hold.started("A")
        h = Host(r, ["-n", "C", "-d", r.p("/var/spool/varnel/other"), "-x"])
        h.started("C")
        wait_for(lambda: not _refused(49400), timeout=10, what="C listening")
        cookie = session(49400, "administrator", ADMIN)
        assert get("/Proxy/ShutdownHttp", port=49400, cookie=cookie)[0][0] == b"HTTP/1.0 200 Ok"
        assert h.proc.wait(15) == 0, h.text()
        assert hold.stop()[0] == 0


def test_purge():
    with vnltest.Root() as r:
        s = Served(r)
        cache = r.p(WBEM + "/cache")
        anonymous = Client()
        anonymous.vars()
        own = "USER" + anonymous.session()
        for name in (own, "USER7FFE", "USER7FFD"):
            os.makedirs(cache + "/" + name + "/sample", exist_ok=True)
            with open(cache + "/" + name + "/sample/page.htm", "w") as f:
                f.write("x")
        head, body, _ = anonymous.get("/Proxy/Purge?User=Current")
        assert head[0] == b"HTTP/1.0 200 Ok" and ("Purge %s complete" % own).encode() in body, (head, body)
        # The answer page itself goes to a fresh user directory.
        assert not os.path.exists(cache + "/" + own + "/sample"), os.listdir(cache + "/" + own)
        assert os.path.isfile(cache + "/USER7FFE/sample/page.htm")
        head, _, _ = anonymous.get("/Proxy/Purge?User=All")
        assert head[0] == b"HTTP/1.0 302 Moved Temporarily", head
        assert os.path.isdir(cache + "/USER7FFE")
        admin = logged_in("administrator", ADMIN)
        head, body, _ = admin.get("/Proxy/Purge?Extension=../x")
        assert b"<P><B>Unknown option 'Extension=../x'</B>" in body, body
        head, body, _ = admin.get("/Proxy/Purge?Extension=sample")
        assert b"Purge sample complete" in body, body
        assert not os.path.exists(cache + "/USER7FFE/sample") and os.path.isdir(cache + "/USER7FFE")
        head, body, _ = admin.get("/Proxy/Purge?User=All")
        assert b"Purge all complete" in body, body
        assert not [n for n in os.listdir(cache) if n.startswith("USER") and os.path.isdir(cache + "/" + n + "/sample")], \
            os.listdir(cache)
        assert not os.path.exists(cache + "/USER7FFD"), os.listdir(cache)
        s.stop()


def post(path, body, cookie=None, port=2301):
    lines = ["POST %s HTTP/1.0" % path, "Content-Type: application/x-www-form-urlencoded",
             "Content-Length: %d" % len(body)]
    if cookie:
        lines.append("Cookie: " + cookie)
    return split(ask(("\r\n".join(lines) + "\r\n\r\n" + body).encode(), port=port))


def test_settings_and_login_response():
    with vnltest.Root() as r:
        s = Served(r)
        ini = r.p(WBEM + "/homepage/vnlkivd.ini")
        admin = logged_in("administrator", ADMIN)
        lines, body = post("/vnlopts.htm", "ReleaseFreeMemoryMinutes=5", admin.cookie)
        assert lines[0] == b"HTTP/1.0 200 Ok" and b"Web Agent Options" in body, (lines, body)
        assert b'<P ID="optionsMessage"></P>' in body, body
        with open(ini, "rb") as f:
            text = f.read()
        assert text.startswith(b"; This is a generated file."), text
        section = text.index(b"[KIVDConfiguration]\r\n")
        assert text.index(b"ReleaseFreeMemoryMinutes=5\r\n") > section, text
        # Anonymous: nothing changes, and the page says so.
        lines, body = post("/vnlopts.htm", "ReleaseFreeMemoryMinutes=7")
        assert lines[0] == b"HTTP/1.0 200 Ok", lines
        assert b'<P ID="optionsMessage">Settings not applied: log in as an administrator.</P>' in body, body
        with open(ini, "rb") as f:
            assert b"=7" not in f.read()

        # The login response: the session's user named, a wrong hash.
        c = Client()
        c.vars()
        session = c.session()
        head, body, value = c.get("/Proxy/LoginResponse", cookie=login(c.cookie, "administrator", ADMIN),
                                  headers=["Varnel-WBEM-UserName: administrator"])
        assert head[0] == b"HTTP/1.0 200 Ok" and b"Login to HTTP Server" in body, (head, body)
        # The login moves the client to a session of its own.
        assert value and value[32:36] == b"0001" and c.session() != session, (value, session)
        fields, _ = c.vars()
        assert fields["rights"] == "80000003", fields
        d = Client()
        d.vars()
        head, _, _ = d.get("/Proxy/LoginResponse", cookie=login(d.cookie, "administrator", md5("administrator:x")),
                           headers=["Varnel-WBEM-UserName: administrator"])
        assert head[0] == b"HTTP/1.0 400 Bad Request", head

        # Anyone may turn the login on; then the sample's pages need one.
        lines, _ = post("/vnlopts.htm", "LoginRequired=yes")
        assert lines[0] == b"HTTP/1.0 302 Moved Temporarily", lines
        lines, _ = get("/sample/vars")
        assert lines[0] == b"HTTP/1.0 302 Moved Temporarily", lines
        assert header(lines, b"Location").startswith(b"/vnllogin.htm?RedirectUrl=/sample/vars"), lines
        lines, body = get("/vnllogin.htm")
        assert lines[0] == b"HTTP/1.0 200 Ok", (lines, body[:300], s.h.proc.poll(), s.h.text()[-3000:])
        s.stop()


BOUNDARY = "----kivoUploadBoundary"


def multipart(parts):
    body = b""
    for field, filename, content in parts:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, field, filename)).encode()
        body += content + b"\r\n"
    return body + ("--%s--\r\n" % BOUNDARY).encode()


def curl_post(r, path, body, cookie=None):
    """POSTs the multipart body with curl; (status line, body)."""
    name = r.p("/tmp/upload_body")
    os.makedirs(os.path.dirname(name), exist_ok=True)
    with open(name, "wb") as f:
        f.write(body)
    command = ["curl", "-sS", "-i", "-m", "20", "--data-binary", "@" + name,
               "-H", "Content-Type: multipart/form-data; boundary=" + BOUNDARY]
    if cookie:
        command += ["-b", cookie]
    out = subprocess.run(command + ["http://127.0.0.1:2301" + path], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    head, _, answer = out.stdout.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], answer


def test_upload():
    with vnltest.Root() as r:
        s = Served(r)
        data = r.p(WBEM)
        home = data + "/homepage/"
        content = random.Random(64).randbytes(200000)
        # Anonymous: the login page, nothing stored.
        status, _ = curl_post(r, "/Proxy/Upload", multipart([("HomePageFile", "big.bin", content)]))
        assert status == b"HTTP/1.0 302 Moved Temporarily", status
        assert not os.path.exists(home + "big.bin")
        admin = logged_in("administrator", ADMIN).cookie
        status, body = curl_post(r, "/Proxy/Upload", multipart([("HomePageFile", "big.bin", content)]), admin)
        assert status == b"HTTP/1.0 200 Ok" and b"Uploaded file as" in body, (status, body)
        with open(home + "big.bin", "rb") as f:
            assert f.read() == content
        for filename, stored in (("C:\\dir\\a.txt", "a.txt"), (data + "/homepage/../../x.txt", "x.txt"),
                                 ("<b>.txt", "<b>.txt")):
            status, body = curl_post(r, "/Proxy/Upload", multipart([("HomePageFile", filename, b"abc")]), admin)
            assert b"Uploaded file as" in body and os.path.isfile(home + stored), (filename, body)
            assert data.encode() not in body, body
        assert b"<b>.txt" not in body and b"&lt;b&gt;.txt" in body, body
        assert not os.path.exists(r.p("/var/spool/varnel/x.txt")) and not os.path.exists(r.p("/var/spool/x.txt"))
        status, body = curl_post(r, "/Proxy/Upload", multipart([("Other", "o.txt", b"abc")]), admin)
        assert b"Upload file unsuccessful" in body and not os.path.exists(home + "o.txt"), body

        # The sample: fields beginning with "Upload" in any case, exact contents.
        up = data + "/upload/"
        long_line = b"L" * 5000 + b"\r\nend"
        status, body = curl_post(r, "/sample/upload", multipart([
            ("Upload1", "one.txt", b"abc"), ("upload", "two.txt", long_line), ("Skip", "three.txt", b"no"),
            ("Upload", up + "sub/b.txt", b"sub")]))
        assert status == b"HTTP/1.0 200 Ok", status
        assert body == ("stored=%ssub/b.txt\r\nerror=0\r\n" % up).encode(), body
        with open(up + "one.txt", "rb") as f:
            assert f.read() == b"abc"
        with open(up + "two.txt", "rb") as f:
            assert f.read() == long_line
        assert os.path.isfile(up + "sub/b.txt") and not os.path.exists(up + "three.txt")
        status, body = curl_post(r, "/sample/upload", multipart([("Skip", "x.txt", b"no")]))
        assert body == b"stored=\r\nerror=11\r\n", body
        s.stop()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_verify_reconnect_and_reports,
            test_shutdown_commands_and_rights,
            test_purge,
            test_upload,
            test_settings_and_login_response,
        ])
