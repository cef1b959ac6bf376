"""getone and setany against a real snmpd on a loopback port of its own, and
the library's community search and value read through them."""
import os
import shutil
import subprocess
import time

import vnltest

ODD = 'se;mi"q`id`'  # a community with a quote, a semicolon and shell syntax


class Snmpd:
    def __init__(self, root):
        self.root = root
        self.dir = root.p("/tmp/snmpd")
        os.makedirs(self.dir, exist_ok=True)
        self.port = vnltest.free_port(vnltest.socket.SOCK_DGRAM)
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("rocommunity public 127.0.0.1\n"
                    "rwcommunity private 127.0.0.1\n"
                    "rocommunity \"%s\" 127.0.0.1\n"
                    "sysservices 72\n" % ODD.replace('"', '\\"'))
        env = dict(root.env, SNMP_PERSISTENT_DIR=self.dir)
        self.proc = root.spawn([shutil.which("snmpd"), "-f", "-Lo", "-C", "-c", conf, "-m", "", "-M",
                                "/nonexistent", "udp:127.0.0.1:%d" % self.port], env=env)
        root.env["VARNEL_SNMP_ADDR"] = "127.0.0.1:%d" % self.port
        root.env["VNL_SNMP_TIMEOUT_MS"] = "300"
        root.env["VNL_SNMP_RETRIES"] = "0"
        vnltest.wait_for(lambda: self.getone("public", "1.3.6.1.2.1.1.1.0").returncode == 0,
                         what="snmpd answering")

    def getone(self, community, oid):
        return self.root.run([self.root.p("/usr/bin/getone"), "127.0.0.1", community, oid])


def test_getone_prints_name_type_and_value():
    with vnltest.Root() as root:
        d = Snmpd(root)
        r = d.getone("public", "sysDescr.0")
        assert r.returncode == 0, r
        lines = r.stdout.split("\n")
        assert lines[0] == "Name: 1.3.6.1.2.1.1.1.0", r.stdout
        assert lines[1] == "Type: OCTET STRING", r.stdout
        assert lines[2].startswith("Value: ") and len(lines[2]) > 7, r.stdout
        r = d.getone("public", "1.3.6.1.2.1.1.7.0")
        assert "\nType: INTEGER\nValue: 72\n" in r.stdout, r.stdout
        r = d.getone(ODD, "1.3.6.1.2.1.1.1.0")
        assert r.returncode == 0 and "\nValue:" in r.stdout, r
        for community, oid in (("wrong", "1.3.6.1.2.1.1.1.0"), ("public", "1.3.6.1.2.1.1.99.0"),
                               ("public", "1.3.6;id")):
            r = d.getone(community, oid)
            assert r.returncode == 1 and "Value:" not in r.stdout + r.stderr, r


def test_setany_sets_and_prints_the_answer():
    with vnltest.Root() as root:
        d = Snmpd(root)
        r = root.run([root.p("/usr/bin/setany"), "127.0.0.1", "private", "1.3.6.1.2.1.1.6.0", "-s",
                      "Rack 7; row 'b'"])
        assert r.returncode == 0, r
        assert "Value: Rack 7; row 'b'\n" in r.stdout, r.stdout
        assert "\nValue: Rack 7; row 'b'\n" in d.getone("public", "1.3.6.1.2.1.1.6.0").stdout
        r = root.run([root.p("/usr/bin/setany"), "127.0.0.1", "public", "1.3.6.1.2.1.1.6.0", "s", "x"])
        assert r.returncode == 1 and "Value:" not in r.stdout, r


def community(root, tool):
    return root.run([root.tool(tool), "find-community"])


def test_library_finds_a_community_and_reads_a_value():
    with vnltest.Root() as root:
        Snmpd(root)
        comm = root.p("/etc/netmgt/snmpd.comm")
        os.makedirs(os.path.dirname(comm), exist_ok=True)
        with open(comm, "w") as f:
            f.write("# community table\n"
                    "ip wrong 127.0.0.1 WRITE\n"
                    "ip %s 127.0.0.1 READ\n" % ODD)
        r = community(root, "vnl_libtool")
        assert r.returncode == 0 and r.stdout == ODD + "\n", r
        with open(comm, "a") as f:
            f.write("ip private 0.0.0.0 write\n")
        assert community(root, "vnl_libtool").stdout == "private\n"
        # The older search takes the first line that works, asking sysDescr.0.
        assert community(root, "vnl_libtool_legacy").stdout == ODD + "\n"
        r = root.run([root.tool("vnl_libtool"), "getone", "1.3.6.1.2.1.1.7.0"])
        assert r.returncode == 0 and r.stdout == "72\n", r


if __name__ == "__main__":
    vnltest.main([test_getone_prints_name_type_and_value, test_setany_sets_and_prints_the_answer,
                  test_library_finds_a_community_and_reads_a_value])
