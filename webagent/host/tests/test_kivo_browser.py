"""kivohost -x seen through the distribution's chromium, headless, in a
network namespace of its own: the default page's title, the agent's GIF
decoded, a missing page's status and expanded answer page, and a form
translated by the browser's language."""
import json
import os
import re
import shutil
import subprocess

import vnltest
from test_kivohost import Host

BROWSER_DIR = os.path.join(vnltest.SOURCE_DIR, "tests", "system", "browser")


def test_pages_in_chromium():
    for tool in ("node", "chromium"):
        assert shutil.which(tool), "%s is not on the path: run scripts/setup" % tool
    assert os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")), \
        "playwright-core is not installed in %s: run scripts/setup" % BROWSER_DIR
    with vnltest.Root() as r:
        with open(r.p("/opt/varnel/wbem/default.frm"), "rb") as f:
            title = re.search(rb"<TITLE><!=Title>(.*?)<!/Title></TITLE>", f.read(), re.I | re.S).group(1).decode()
        os.makedirs(r.p("/opt/varnel/wbem/FRE"), exist_ok=True)
        with open(r.p("/opt/varnel/wbem/greeting.frm"), "w") as f:
            f.write("<html><body><p><!=Greeting>Good day<!/Greeting></p></body></html>")
        with open(r.p("/opt/varnel/wbem/FRE/greeting.fmg"), "w") as f:
            f.write("<!=Greeting>Bonjour<!/Greeting>\n")
        h = Host(r, ["-n", "A", "-x"])
        h.started("A")
        home = r.p("/tmp/browser-home")
        os.makedirs(home, exist_ok=True)
        env = dict(r.env, HOME=home, TMPDIR=r.p("/tmp"))
        out = subprocess.run(["node", os.path.join(BROWSER_DIR, "browser_check.js"), "http://127.0.0.1:2301",
                              "/missing.htm", "/greeting.htm"], capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr[-3000:]
        seen = json.loads(out.stdout.strip().splitlines()[-1])
        assert seen["homeStatus"] == 200, seen
        assert seen["title"] == title, (seen, title)
        assert seen["gifWidth"] > 0, seen
        assert seen["missingStatus"] == 404, seen
        assert "HTTP Status 404 Not Found" in seen["missingText"], seen
        assert "<!" not in seen["missingText"], seen
        # The response page names the system and lists its addresses.
        assert "127.0.0.1" in seen["missingText"], seen
        assert "function Object" not in seen["missingText"] and "[object" not in seen["missingText"], seen
        assert seen["translated"] == {"fr": "Bonjour", "en": "Good day"}, seen
        assert h.proc.poll() is None, h.text()
        code, _ = h.stop()
        assert code == 0, h.text()


def test_login_page_in_chromium():
    with vnltest.Root() as r:
        h = Host(r, ["-n", "A", "-x"])
        h.started("A")
        home = r.p("/tmp/browser-home")
        os.makedirs(home, exist_ok=True)
        env = dict(r.env, HOME=home, TMPDIR=r.p("/tmp"))
        out = subprocess.run(["node", os.path.join(BROWSER_DIR, "login_check.js"), "http://127.0.0.1:2301",
                              "administrator", "quillfeathers"], capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr[-3000:]
        seen = json.loads(out.stdout.strip().splitlines()[-1])
        # A wrong password stays on the page with the message.
        assert "/vnllogin.htm" in seen["wrong"]["url"] and "Login failed" in seen["wrong"]["message"], seen
        assert seen["right"]["url"] == "http://127.0.0.1:2301/sample/vars", seen
        assert "rights=80000003" in seen["right"]["text"], seen
        assert seen["loggedIn"] == "80000003" and seen["loggedOut"] == "80000000", seen
        assert seen["elsewhere"] == ["http://127.0.0.1:2301/"] * 3, seen
        code, _ = h.stop()
        assert code == 0, h.text()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_pages_in_chromium, test_login_page_in_chromium])
