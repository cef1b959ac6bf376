"""System tags of kivohost -x over HTTP in a network namespace of its own:
the script objects and value tags of a test page read by curl, and a
management server whose host name carries quotes and a closing script tag,
escaped in the page's script and evaluated by the distribution's chromium."""
import hashlib
import json
import os
import re
import shutil
import subprocess

import vnltest
from vnltest import wait_for
from test_kivo_login import ADMIN, Client
from test_kivo_proxy import OPERATOR, logged_in
from test_kivo_requests import Served, _refused, ask, split
from test_kivohost import Host

BASE = "/opt/varnel/wbem"
BROWSER_DIR = os.path.join(vnltest.SOURCE_DIR, "tests", "system", "browser")
DEBUG_PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "debugpages")


def served(r):
    """kivohost -x with its instance on 2301 listening."""
    s = Served(r)
    wait_for(lambda: not _refused(2301), timeout=10, what="the instance listening")
    return s


def page(r, name, text):
    with open(r.p(BASE + "/" + name + ".frm"), "w") as f:
        f.write(text)


def curl(path):
    out = subprocess.run(["curl", "-s", "-i", "http://127.0.0.1:2301" + path], capture_output=True, timeout=20)
    assert out.returncode == 0, out
    return split(out.stdout)


def test_objects_and_values_through_pages():
    with vnltest.Root() as r:
        s = served(r)
        page(r, "objects", "<!.ObjectWorkingSet>|<!.ObjectIsapiStatus>|<!.VariablesProxyConfiguration>")
        lines, body = curl("/objects.htm")
        assert lines[0] == b"HTTP/1.0 200 Ok", (lines, body)
        assert body.startswith(b"function ObjectWorkingSet()\r\n{\r\nthis.Size = 916;\r\n"), body
        status = (b"|function ObjectIsapiStatus(\r\nName,\r\nDescription,\r\nCondition,\r\nStatus)\r\n{\r\n"
                  b"this.Name = Name;\r\nthis.Description = Description;\r\nthis.Condition = Condition;\r\n"
                  b"this.Status = Status;\r\n}\r\nIsapiStatus = new Array();\r\nvar IsapiStatusCount = 0;\r\n|")
        assert status in body, body
        assert body.endswith(b"|var ProxyConfigurationLoginRequired = \"no\";\r\n"), body
        page(r, "values", "[<!.StringHttpRequest=StatusCode>][<!.StringWorkingSet=HTTPServerVersion>]"
                          "[<!.StringChecked=AnonymousAccess>][<!.StringChecked=RequestLogging>]"
                          "[<!.StringCheckSecurity>][<!.StringCheckSecurity=NoSuchProperty>][<!.StringSystemName>]")
        lines, body = curl("/values.htm")
        assert re.fullmatch(rb"\[200\]\[3\.92\.0\]\[checked\]\[\]\[\]\[NoPropertyFound\]\[[^]<]+\]", body), body
        s.stop()


def test_management_server_name_is_escaped_in_script():
    for tool in ("node", "chromium"):
        assert shutil.which(tool), "%s is not on the path: run scripts/setup" % tool
    with vnltest.Root() as r:
        page(r, "servers", "<html><body><script>\r\n<!.ObjectManagementServers></script></body></html>")
        s = served(r)
        body = b"IPAddress=127.0.0.1&Port=9&HostName=a%22b%3C%2Fscript%3E"
        answer = ask(b"POST /Proxy/RegisterKIVA HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        assert answer.startswith(b"HTTP/1.0 200 "), answer
        lines, text = curl("/servers.htm")
        assert lines[0] == b"HTTP/1.0 200 Ok", (lines, text)
        script = text.split(b"<script>", 1)[1].rsplit(b"</script>", 1)[0]
        assert b"</script>" not in script.lower(), script
        assert b'"a\\x22b\\x3C/script\\x3E"' in script, script
        assert b"ManagementServersCount = 1;\r\n" in script, script
        home = r.p("/tmp/browser-home")
        os.makedirs(home, exist_ok=True)
        env = dict(r.env, HOME=home, TMPDIR=r.p("/tmp"))
        out = subprocess.run(["node", os.path.join(BROWSER_DIR, "script_check.js"),
                              "http://127.0.0.1:2301/servers.htm", "ManagementServers[0].HostName",
                              "ManagementServersCount", "ManagementServers[0].IpPort"],
                             capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr[-3000:]
        seen = json.loads(out.stdout.strip().splitlines()[-1])
        assert seen["status"] == 200 and not seen["errors"], seen
        assert seen["values"] == ['a"b</script>', 1, 9], seen
        s.stop()


def test_debug_tags_only_for_administrators():
    with vnltest.Root() as r:
        s = served(r)
        # The debug page set, installed by tests only.
        home = r.p("/var/spool/varnel/wbem/homepage")
        os.makedirs(home, exist_ok=True)
        for name in os.listdir(DEBUG_PAGES):
            shutil.copy(os.path.join(DEBUG_PAGES, name), home)
        page(r, "dbgcats", "<!.DebugCategoriesForm>")
        admin = logged_in("administrator", ADMIN)
        operator = logged_in("operator", OPERATOR)
        for who in (Client(), operator):
            head, body, _ = who.get("/dbgdump.htm?Size=4")
            assert head[0] == b"HTTP/1.0 200 Ok", head
            assert b"Display" not in body and b"<PRE>" not in body and b"MemoryPool[0]" not in body, body
            head, body, _ = who.get("/debug.htm")
            assert head[0] == b"HTTP/1.0 200 Ok" and b"<PRE>" not in body and b"<form" not in body.lower(), body
            head, body, _ = who.get("/dbgtags.htm")
            assert body.count(b"This is a reserved tag for internal use only.") == 8, body
            assert who.get("/dbgcats.htm")[1] == b"", who
        head, body, _ = admin.get("/dbgdump.htm?Size=4")
        assert head[0] == b"HTTP/1.0 200 Ok", head
        assert b"<PRE>Display <b>4</b> bytes starting at <b>0000000000000000</b>\r\n" in body, body
        assert b"FF FF FF FF " in body and b"- ....  " in body, body
        assert b"MemoryPool[0] = new ObjectMemoryPool(" in body, body
        assert b"ActiveHTTPRequest[0] = new ObjectActiveHTTPRequest(" in body, body
        head, body, _ = admin.get("/debug.htm")
        assert body.count(b"<PRE>") == 1 and b"Hold Requests" in body, body
        head, body, _ = admin.get("/dbgtags.htm")
        assert b"This is a reserved tag for internal use only." not in body, body
        assert b"Dump a memory address." in body, body
        page(r, "dbgmore", "[<!.DebugFormAvailable>][<!.DebugSearchPaths>]")
        assert operator.get("/dbgmore.htm?Url=/default.htm")[1] == b"[][]"
        head, body, _ = admin.get("/dbgmore.htm?Url=/default.htm")
        assert body.startswith(b"[<br><a href=/debug.htm><b>Debug</b></a>][") and b"default" in body, body
        assert b"<b>Found</b>" in body and b"Selected File:" in body, body
        # The category form: the administrator's post changes it, others' not.
        one = admin.get("/dbgcats.htm?category=1")[1]
        two = admin.get("/dbgcats.htm?category=2")[1]
        assert one and two and one != two, (one, two)
        operator.get("/dbgcats.htm?category=1")
        Client().get("/dbgcats.htm?category=1")
        assert admin.get("/dbgcats.htm")[1] == two
        # Held requests: the URL field first, then the hold button's field.
        page(r, "dbghold", "<!.DebugHoldRequests>")
        link = b"<a href='?HoldUrl=%s&Hold=Release+Url'>%s</a>"
        cases = [("?HoldUrl=/held.htm&Hold=Hold+Url", b"/held.htm", 1),
                 ("?HoldUrl=/held.htm&Hold=Hold+Url", b"/held.htm", 1),
                 ("?Hold=Hold+Url", b"/none.htm", 0),
                 ("?Hold=Hold+Url&HoldUrl=/late.htm", b"/late.htm", 0)]
        for query, url, count in cases:
            head, body, _ = admin.get("/dbghold.htm" + query)
            assert head[0] == b"HTTP/1.0 200 Ok", head
            assert body.count(link % (url, url)) == count, (query, body)
            assert b"if (\"ReadWrite\" == \"ReadWrite\")" in body, body
        assert operator.get("/dbghold.htm?HoldUrl=/other.htm&Hold=Hold+Url")[1] == b""
        head, body, _ = admin.get("/dbghold.htm?HoldUrl=/held.htm&Hold=Release+Url")
        assert b"/held.htm" not in body.split(b"HoldUrl value=")[0] and b"/other.htm" not in body, body
        s.stop()


def test_options_and_home_pages_in_chromium():
    with vnltest.Root() as r:
        s = served(r)
        home = r.p("/tmp/browser-home")
        os.makedirs(home, exist_ok=True)
        env = dict(r.env, HOME=home, TMPDIR=r.p("/tmp"))
        out = subprocess.run(["node", os.path.join(BROWSER_DIR, "options_check.js"), "http://127.0.0.1:2301",
                              "administrator", "quillfeathers"], capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr[-3000:]
        seen = json.loads(out.stdout.strip().splitlines()[-1])
        assert not seen["errors"], seen
        assert seen["loggingBefore"] is False and seen["loggingAfter"] is True, seen
        assert seen["minutesAfter"] == "5", seen
        with open(r.p("/var/spool/varnel/wbem/homepage/vnlkivd.ini"), "rb") as f:
            text = f.read()
        assert text.startswith(b"; This is a generated file."), text
        section = text.index(b"[KIVDConfiguration]\r\n")
        assert re.search(rb"\r\nRequestLogging=(on|yes|true|enabled)\r\n", text[section:]), text
        assert b"\r\nReleaseFreeMemoryMinutes=5\r\n" in text[section:], text
        assert seen["system"].strip(), seen
        assert re.search(r"/sample\s+Sample extension\s+Running", seen["extensions"]), seen
        assert "127.0.0.1" in seen["home"], seen
        assert seen["links"] == ["/Proxy/127_0_0_1/2301/sample/"], seen
        assert seen["extensionPage"] == "Sample extension", seen
        assert "127.0.0.1" in seen["servers"], seen
        assert seen["passwordShown"] and seen["passwordMessage"] == "Password changed.", seen
        new = hashlib.md5(b"operator:newpw").hexdigest().upper()
        with open(r.p("/var/spool/varnel/wbem/VNLKIVD.ACL"), "rb") as f:
            acl = f.read()
        record = acl[25 + 3 * 266:25 + 4 * 266]
        assert record[8:16] == b"operator" and record[200:232].decode() == new, record
        assert record[233:265].decode() == hashlib.md5(("operator:operator::" + new).encode()).hexdigest().upper()
        assert seen["operatorLogin"].endswith("/vnlopts.htm") and not seen["operatorMessage"], seen
        assert not seen["operatorPasswordShown"], seen
        s.stop()


def test_management_servers_of_two_host_addresses():
    """One host name with two addresses in a hosts file of the test's own,
    bind-mounted over /etc/hosts in a private mount namespace."""
    with vnltest.Root() as r:
        hosts = r.p("/tmp/hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 kivotwo\n127.0.0.2 kivotwo\n")
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        page(r, "adapters", "<!.ObjectManagementServers>")
        h = Host(r, ["-n", "A", "-x", "-f", "40", "-H", "kivotwo", "-a", "127.0.0.1"], prefix=prefix)
        h.started("A")
        wait_for(lambda: not _refused(2301), timeout=10, what="the instance listening")
        lines, body = curl("/adapters.htm")
        assert lines[0] == b"HTTP/1.0 200 Ok", (lines, body)
        # Each address as the signed word of its bytes in memory order.
        for adapter, last in ((0, 1), (1, 2)):
            word = int.from_bytes(bytes([127, 0, 0, last]), "little", signed=True)
            element = b"ManagementServers[%d] = new ObjectManagementServers(%d,\r\n%d,\r\n" % (adapter, adapter, word)
            assert element in body, (adapter, body)
        assert b"ManagementServers[2]" not in body, body
        assert b"ManagementServersCount = 2;\r\n" in body, body
        code, _ = h.stop()
        assert code == 0, h.text()


def test_applet_console_for_administrators_with_the_applet_category():
    with vnltest.Root() as r:
        s = Served(r, ("-n", "A", "-x", "-o", "on"))
        wait_for(lambda: not _refused(2301), timeout=10, what="the instance listening")
        home = r.p("/var/spool/varnel/wbem/homepage")
        os.makedirs(home, exist_ok=True)
        for name in os.listdir(DEBUG_PAGES):
            shutil.copy(os.path.join(DEBUG_PAGES, name), home)
        page(r, "dbgapplet", "[<!.DebugAppletConsole>]")
        page(r, "dbgcats", "<!.DebugCategoriesForm>")
        admin = logged_in("administrator", ADMIN)
        operator = logged_in("operator", OPERATOR)
        param = b"[<PARAM NAME=DebugAppletConsole VALUE=true>]"
        assert admin.get("/dbgcats.htm?category=1")[1]
        assert admin.get("/dbgapplet.htm")[1] == b"[]"
        assert admin.get("/dbgcats.htm?category=262144")[1]
        head, body, _ = admin.get("/dbgapplet.htm")
        assert head[0] == b"HTTP/1.0 200 Ok" and body == param, (head, body)
        for who in (Client(), operator):
            assert who.get("/dbgapplet.htm")[1] == b"[]", who
        opened = [l for l in s.h.text().splitlines() if l.startswith("VnlKivoOpenDebugFile: ")]
        assert opened, s.h.text()
        with open(opened[0].split(" ")[1], "rb") as f:
            assert b"DebugAppletConsole: true\n" in f.read()
        s.stop()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_objects_and_values_through_pages, test_management_server_name_is_escaped_in_script,
                      test_debug_tags_only_for_administrators, test_options_and_home_pages_in_chromium,
                      test_management_servers_of_two_host_addresses,
                      test_applet_console_for_administrators_with_the_applet_category])
