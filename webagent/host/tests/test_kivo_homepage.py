"""Home-page copies against their source copies at start-up, seen through
curl: the [HomePageFiles] modes of the installation's vnlkivd.ini decide
whether the data directory's copy or the extension base's is served."""
import os
import subprocess
import time

import vnltest
from test_kivohost import Host

BASE = "/opt/varnel/wbem"
HOME = "/var/spool/varnel/wbem/homepage"

# name, mode, source text and age, site text and age, the copy served
CASES = [
    ("newer.htm", "UseNewer", "SRC", 10, "SITE", 100, b"SRC"),
    ("older.htm", "UseNewer", "SRC", 100, "SITE", 10, b"SITE"),
    ("stamp.htm", "UseVersion", '<!DOCVERSION "2.1">SRC', 100, '<!DOCVERSION "2.0">SITE', 10, b"SRC"),
    ("low.htm", "UseVersion", '<!DOCVERSION "2.0">SRC', 10, '<!DOCVERSION "2.1">SITE', 100, b"SITE"),
    ("eqnew.htm", "UseVersion", '<!DOCVERSION "2.0">SRC', 10, '<!DOCVERSION "2.0">SITE', 100, b"SRC"),
    ("eqold.htm", "UseVersion", '<!DOCVERSION "2.0">SRC', 100, '<!DOCVERSION "2.0">SITE', 10, b"SITE"),
    ("bare.htm", "UseVersion", "SRC", 10, '<!DOCVERSION "0.1">SITE', 100, b"SITE"),
    ("always.htm", "CopyAlways", "SRC", 100, "SITE", 10, b"SRC"),
    ("plain.htm", "", "SRC", 10, "SITE", 100, b"SITE"),
]


def write_aged(path, text, age):
    with open(path, "w") as f:
        f.write(text)
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))


def curl(name):
    out = subprocess.run(["curl", "-sS", "-m", "20", "http://127.0.0.1:2301/" + name],
                         capture_output=True, timeout=30)
    # The copy's text alone (its version stamp dropped); curl's error otherwise.
    return out.stdout.rsplit(b">", 1)[-1] + out.stderr


def test_home_page_copies():
    with vnltest.Root() as r:
        os.makedirs(r.p(HOME), exist_ok=True)
        entries = "".join("File=%s;%s\r\n" % (name, mode) for name, mode, *_ in CASES)
        with open(r.p(BASE + "/vnlkivd.ini"), "w") as f:
            f.write("[HomePageFiles]\r\nFile=default.htm;CopyNewer\r\n" + entries)
        for name, _, source, source_age, site, site_age, _ in CASES:
            write_aged(r.p(BASE + "/" + name), source, source_age)
            write_aged(r.p(HOME + "/" + name), site, site_age)
        h = Host(r, ["-n", "A", "-x"])
        h.started("A")
        got = [(name, curl(name)) for name, *_ in CASES]
        want = [(name, served) for name, *_, served in CASES]
        assert got == want, (got, h.text()[-3000:], h.proc.poll())
        code, _ = h.stop()
        assert code == 0, h.text()


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([test_home_page_copies])
