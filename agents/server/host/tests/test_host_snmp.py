"""The host group over SNMP: vokfdtnsmuxd behind a real snmpd starts vokhostd
from its configuration and serves its objects; SETs through snmpset; the
user trap at snmptrapd and in the mail."""
import json
import os
import re
import shutil
import signal
import subprocess

import vnltest
from vnltest import OutputLines, Root, Snmpd, TrapSink, wait_for

from test_host import FAST, expected_cpus, meminfo

HO = "1.3.6.1.4.1.48391.11"
COMP = HO + ".2"
STATUS = COMP + ".11.1.0"
REGISTRY = "/var/spool/varnel/foundation/registry"
SMUX_DIR = "/opt/varnel/foundation/etc/smux"


class Package(OutputLines):
    """The foundation manager (in a private mount namespace when it can be
    had, so the test can mount file systems its agents see)."""

    def __init__(self, root, smux_addr, snmp_addr, namespace):
        env = dict(root.env, VARNEL_SMUX_ADDR=smux_addr, VARNEL_SNMP_ADDR=snmp_addr, VNL_MANAGER_REOPEN_WAIT="3",
                   VNL_MANAGER_ACK_WAIT="3", VNL_MANAGER_STOP_WAIT_MS="200", **FAST)
        manager = root.p("/opt/varnel/foundation/bin/vokfdtnsmuxd")
        wrap = ["unshare", "--mount", "--propagation", "private", "--"] if namespace else []
        self.proc = root.spawn(wrap + [manager], cwd=root.p(SMUX_DIR), env=env, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
        self.read_output()

    def ns(self, *argv):
        r = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "--"] + list(argv),
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, (argv, r.stderr)
        return r.stdout


def walk(snmpd, oid):
    r = snmpd.tool("snmpwalk", oid)
    assert r.returncode == 0, r
    out = {}
    name = None
    for line in r.stdout.splitlines():
        if line.startswith(".") and " = " in line:
            name, _, value = line.partition(" = ")
            name = name.lstrip(".")
            out[name] = value
        elif name:  # a long Hex-STRING goes on over several lines
            out[name] += " " + line.strip()
    return out


def integer(value):
    return int(value.split(": ", 1)[1])


def string(value):
    return value.split(": ", 1)[1].strip('"')


def test_host_group_over_snmp():
    namespace = os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter")
    with Root() as r:
        with open(r.p(SMUX_DIR + "/config"), "w") as f:
            f.write("agent vokhostd -p 2;\n")
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        pkg = Package(r, snmpd.smux_addr, snmpd.agent, namespace)
        try:
            sink.wait(r"Cold Start Trap", timeout=20)
            wait_for(lambda: snmpd.tool("snmpget", COMP + ".3.1.1.1.%d" % (expected_cpus() - 1)).returncode == 0,
                     20, what="the host agent's objects over SNMP\n" + pkg.text())
            host = walk(snmpd, HO)

            # MIB revision and condition, CPU rows, memory, the status array.
            assert [integer(host[HO + ".1.%d.0" % i]) for i in (1, 2, 3)] == [1, 21, 1]
            cpus = sorted(int(k.rsplit(".", 1)[1]) for k in host if k.startswith(COMP + ".3.1.1.1."))
            assert cpus == list(range(expected_cpus())), cpus
            mem = meminfo()
            assert integer(host[COMP + ".5.1.0"]) == (mem["MemTotal"] * 1024 + 524288) // 1048576
            assert integer(host[COMP + ".5.2.0"]) == -1
            assert integer(host[COMP + ".5.3.0"]) == (mem["SwapTotal"] * 2 + 1024) // 2048
            status = host[STATUS]
            assert status.startswith("Hex-STRING: "), status
            want = bytearray(76)
            want[0:4] = bytes([1, 1, 8, 0])
            want[44:48] = bytes([1, 1, 1, 21])
            assert bytes.fromhex(status.split(": ", 1)[1]) == bytes(want), status
            assert string(host[COMP + ".2.1.0"]) in ("UnixWare", "SCO_SV")
            assert string(host[COMP + ".1.2.1.2.1"]) == "Varnel UNIXWARE Host OS MIB"
            names = {string(v) for k, v in host.items() if k.startswith(COMP + ".6.3.1.4.")}
            assert {"CONFIG", "UW7vokfdtn", "ptfvnlw"} <= names, names

            # A file system mounted in the package's namespace appears and goes.
            if namespace:
                point = r.p("/tmp/vnlhost-snmp")
                os.makedirs(point)
                pkg.ns("mount", "-t", "tmpfs", "-o", "size=16m", "vnlsnmptest", point)
                desc = point + " on vnlsnmptest"

                def row():
                    for k, v in walk(snmpd, COMP + ".4.1.1.2").items():
                        if string(v) == desc:
                            return k.rsplit(".", 1)[1]
                    return None
                n = wait_for(row, 10, what="file system row")
                pkg.ns("dd", "if=/dev/zero", "of=" + point + "/f", "bs=1M", "count=4", "status=none")
                wait_for(lambda: snmpd.tool("snmpget", COMP + ".4.1.1.4." + n).stdout.endswith("INTEGER: 4\n"),
                         10, what="4 MB used")
                total = snmpd.tool("snmpget", COMP + ".4.1.1.3." + n).stdout
                assert total.endswith("INTEGER: 16\n"), total
                pkg.ns("umount", point)
                wait_for(lambda: row() is None, 10, what="file system row gone")

            # Poll frequency: 1 refused, 45 read back.
            res = snmpd.tool("snmpset", COMP + ".1.1.0", "i", "1", community="private")
            assert res.returncode != 0 and "badValue" in res.stdout + res.stderr, res
            res = snmpd.tool("snmpset", COMP + ".1.1.0", "i", "45", community="private")
            assert res.returncode == 0, res
            assert snmpd.tool("snmpget", COMP + ".1.1.0").stdout.strip().endswith("INTEGER: 45")

            # A value the item would take for another kind is refused and
            # changes nothing: bytes or an OID's text into the INTEGER poll
            # frequency (the agent took the bytes as the number, a 1-byte
            # string with whatever followed it in its mail buffer), a number
            # into the DisplayString generic data item (its bytes as text).
            for kind, value in (("x", "05"), ("x", "05000000"), ("s", ""), ("o", "1.3.6.1")):
                res = snmpd.tool("snmpset", COMP + ".1.1.0", kind, value, community="private")
                assert res.returncode != 0 and "badValue" in res.stdout + res.stderr, (kind, value, res)
            assert snmpd.tool("snmpget", COMP + ".1.1.0").stdout.strip().endswith("INTEGER: 45")
            before = snmpd.tool("snmpget", COMP + ".7.1.0").stdout
            res = subprocess.run([r.p("/usr/bin/setany"), "localhost", "private", COMP + ".7.1.0", "c", "5"],
                                 env=dict(r.env, VARNEL_SNMP_ADDR=snmpd.agent), capture_output=True, text=True,
                                 timeout=30)
            assert res.returncode != 0 and "badValue" in res.stderr, res
            assert snmpd.tool("snmpget", COMP + ".7.1.0").stdout == before

            # The generic data item raises trap 11003 with its varbinds, and the text is mailed.
            res = snmpd.tool("snmpset", COMP + ".7.1.0", "s", "fan replaced", community="private")
            assert res.returncode == 0, res
            log = sink.wait(r"fan replaced", timeout=15)
            at = log.rfind("Enterprise Specific Trap (11003)")
            assert at >= 0, log
            trap = " ".join(log[at:].split())
            # sysName.0, the status array, then the listed item.
            names = re.findall(r"(\.[\d.]+) = ", trap)
            assert names == [".1.3.6.1.2.1.1.5.0", "." + STATUS, ".%s.7.1.0" % COMP], trap
            assert ".%s = Hex-STRING: %s" % (STATUS, " ".join("%02X" % b for b in want)) in trap, trap
            assert '.%s.7.1.0 = STRING: "fan replaced"' % COMP in trap, trap
            text = "Derodaruvo Zezaro Trap-ID=11003\n\nsendVnlUserTrap: fan replaced"

            def mailed():
                try:
                    with open(r.p("/var/spool/varnel/mail.log")) as f:
                        return [json.loads(l) for l in f if "sendVnlUserTrap" in l]
                except FileNotFoundError:
                    return []
            mail = wait_for(mailed, 10, what="the trap's mail")
            assert mail[0]["stdin"].startswith(text), mail
            assert snmpd.tool("snmpget", COMP + ".7.1.0").stdout.strip().endswith('"fan replaced"')

            # The end: the agent's files go with it.
            pkg.proc.send_signal(signal.SIGTERM)
            pkg.proc.wait(20)
            wait_for(lambda: not os.path.exists(r.p(REGISTRY + "/host")), 10, what="host files removed")
        finally:
            print(pkg.text()[-3000:])


if __name__ == "__main__":
    vnltest.main([test_host_group_over_snmp])
