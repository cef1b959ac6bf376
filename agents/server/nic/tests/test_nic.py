"""voknicd on real Linux interfaces: as root, in a network and mount
namespace of its own (sysfs mounted again so that it shows this namespace),
veth pairs net0 ... whose peers sit in a second namespace; snmpd, snmptrapd,
simkernel with the profile's "nics" list and voknicsmuxd under a private root."""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import vnltest
from vnltest import (PackageManager, Root, SimMachine, Snmpd, TrapSink, main, read_registry_object,
                     wait_for)

E = "1.3.6.1.4.1.48391"
NIC = E + ".18"
PHYS = NIC + ".2.3.1.1"      # vnlNicIfPhysAdapterEntry
LOG = NIC + ".2.2.1.1"       # vnlNicIfLogMapEntry
REG = "/var/spool/varnel/nic/registry"
NICDIR = REG + "/nic"
SMUX_DIR = "/opt/varnel/nic/etc/smux"
USAGE = ("USAGE voknicd: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")
HOST_STATUS = "." + E + ".11.2.11.1.0"
# The server system id, which the standard equipment agent serves; here snmpd answers it.
SYSTEM_ID = "override .1.3.6.1.4.1.48391.2.2.4.17.0 octet_str VNL5a17\n"
PEERS = {}    # the second namespace: the pid of a process that holds it


def sh(*argv, peer=False, check=True):
    argv = [str(a) for a in argv]
    if peer:
        argv = ["nsenter", "--net=/proc/%d/ns/net" % PEERS["pid"]] + argv
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def in_namespaces():
    """Runs this script again in a network and mount namespace of its own;
    True in that copy, False (after a line saying why) where none can be made."""
    if os.environ.get("VNL_NIC_NAMESPACE") == "1":
        sh("mount", "--make-rprivate", "/")
        sh("mount", "-t", "sysfs", "sysfs", "/sys")
        sh("ip", "link", "set", "lo", "up")
        sh("sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
        holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"], start_new_session=True,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        PEERS["pid"] = holder.pid
        PEERS["proc"] = holder
        wait_for(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != os.readlink("/proc/self/ns/net"),
                 5, what="the peers' namespace")
        sh("sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
           peer=True)
        sh("ip", "link", "set", "lo", "up", peer=True)
        return True
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter", "ip", "snmpd", "snmptrapd")):
        vnltest.skip("needs root, unshare, nsenter, ip, snmpd and snmptrapd for namespaces of its own")
    if subprocess.run(["unshare", "--net", "--mount", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        vnltest.skip("no network and mount namespace can be made here")
    env = dict(os.environ, VNL_NIC_NAMESPACE="1")
    argv = ["unshare", "--net", "--mount", "--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    sys.exit(subprocess.run(argv, env=env).returncode)


def veth(name, peer, address):
    """A veth pair: `name` here, `peer` in the peers' namespace, 10.34.N.1/.2."""
    if not os.path.exists("/sys/class/net/" + name):
        sh("ip", "link", "add", name, "type", "veth", "peer", "name", peer, "netns", PEERS["pid"])
        sh("ip", "addr", "add", address + ".1/24", "dev", name)
        sh("ip", "addr", "add", address + ".2/24", "dev", peer, peer=True)
    sh("ip", "link", "set", name, "up")
    link(peer, True)


def link(peer, up):
    sh("ip", "link", "set", peer, "up" if up else "down", peer=True)


def carrier(name):
    try:
        with open("/sys/class/net/%s/carrier" % name) as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def sysfs(name, counter):
    with open("/sys/class/net/%s/statistics/%s" % (name, counter)) as f:
        return int(f.read())


def ifindex(name):
    with open("/sys/class/net/%s/ifindex" % name) as f:
        return int(f.read())


def mac(name):
    with open("/sys/class/net/%s/address" % name) as f:
        return bytes(int(x, 16) for x in f.read().strip().split(":"))


def read_object(path):
    # The agent rewrites a file through a stream that truncates it first: a
    # read can fall between the two; it is tried again (bounded).
    o = read_registry_object(path, attempts=100)
    items = {n: (it.type, it.max_size, it.length, it.value) for n, it in o["items"].items()}
    return {"count": o["count"], "size": o["size"], "total": o["total"], "items": items, "names": list(items)}


def num(item):
    return struct.unpack("<l", item[3][:4])[0]


def text(item):
    return item[3].split(b"\0")[0].decode("latin-1")


class Rig:
    """A root with the interfaces' files, simkernel with `nics`, snmpd
    (community vestry) with snmptrapd, and voknicsmuxd starting voknicd."""

    def __init__(self, names, nics, teams=(), netdrivers=None, poll=2, start=True):
        self.r = Root()
        self.names = names
        self.write("/etc/confnet.d/netdrivers", "".join("%s\n" % n for n in (netdrivers or names)))
        self.write("/etc/inst/nd/dlpimdi", "".join("%s:%s\n" % (n["interface"], n["driver"]) for n in nics))
        self.write("/etc/inst/nd/teams", "".join("%s %s\n" % t for t in teams))
        for n in nics:
            self.write("/usr/lib/netcfg/info/" + n["driver"],
                       'NAME=%s\nDESC="Varnel NX%s Gigabit Server Adapter"\nZORV board %s in slot %d\n'
                       % (n["driver"], n.get("model", "120"), n["driver"], n["slot"]))
        self.write("/etc/netmgt/snmpd.comm", "ip vestry 127.0.0.1 READ\n")
        self.write("/opt/varnel/nic/mailcfg", 'mail "/bin/mail root";\nagent voknicd -p %d;\n' % poll)
        profile = json.load(open(self.r.p("/opt/varnel/sim/profiles/default.json")))
        profile["nics"] = nics
        self.write("/tmp/nics.json", json.dumps(profile))
        self.sim = SimMachine(self.r, 1, daemon=False, profile=self.r.p("/tmp/nics.json"))
        self.sink = TrapSink(self.r)
        self.snmpd = Snmpd(self.r, include=[self.r.p("/etc/netmgt/snmpd.smux.conf")], trap_port=self.sink.port,
                           extra="rocommunity vestry 127.0.0.1\n" + SYSTEM_ID)
        self.env = dict(self.r.env, VARNEL_SMUX_ADDR=self.snmpd.smux_addr, VARNEL_SNMP_ADDR=self.snmpd.agent,
                        VNL_MANAGER_STOP_WAIT_MS="200")
        self.mgr = None
        if start:
            self.start()

    def write(self, path, content):
        os.makedirs(os.path.dirname(self.r.p(path)), exist_ok=True)
        with open(self.r.p(path), "w") as f:
            f.write(content)

    def start(self):
        self.mgr = PackageManager(self.r, "nic", self.env)
        wait_for(lambda: os.path.exists(self.p("ifmapall")), 60, what="the agent's first poll")
        wait_for(lambda: "Connect agent:" in self.mgr.text(), 30, what="the agent's connect")

    def p(self, name):
        return self.r.p(NICDIR + "/" + name)

    def obj(self, name):
        return read_object(self.p(name))

    def items(self, name):
        return self.obj(name)["items"]

    def phys(self, iface):
        return self.items("ifphys.%d" % ifindex(iface))

    def agent_pids(self):
        out = self.r.run([self.r.p("/bin/ps"), "-e"]).stdout.splitlines()[1:]
        return [int(l.split()[0]) for l in out if l.split()[-1:] == ["voknicd"]]

    def close(self):
        # voknicd has a session of its own: end it by its pid.
        pids = self.agent_pids()
        if self.mgr and self.mgr.proc.poll() is None:
            self.mgr.proc.terminate()
            try:
                self.mgr.proc.wait(15)
            except subprocess.TimeoutExpired:
                pass
        for pid in self.agent_pids() or []:
            os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 10
        while self.agent_pids() and time.time() < deadline:
            time.sleep(0.1)
        for pid in self.agent_pids():
            os.kill(pid, signal.SIGKILL)
        self.r.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] and self.mgr:
            print("manager and agent output:\n" + self.mgr.text())
            print("objects:", sorted(os.listdir(self.p(""))) if os.path.isdir(self.p("")) else "none")
            if os.environ.get("VNL_NIC_DEBUG"):
                for cmd in [os.environ["VNL_NIC_DEBUG"]]:
                    out = self.r.run(["sh", "-c", cmd], env=self.env)
                    print("$", cmd, "\n", out.stdout, out.stderr)
        self.close()
        return False


def nic(iface, driver, slot, io, irq=11, **kw):
    d = {"interface": iface, "driver": driver, "slot": slot, "io": io, "irq": irq, "dma": 0,
         "memory": "0xFE1%02X000" % slot}
    d.update(kw)
    return d


def polled(rig, iface, predicate, what, timeout=30):
    """The interface's physical object once the predicate holds (a file still missing waits)."""
    def check():
        try:
            it = rig.phys(iface)
        except OSError:
            return None
        return predicate(it) and it
    return wait_for(check, timeout, what=what)


def test_objects_traffic_traps_and_sets():
    for i in range(3):
        veth("net%d" % i, "peer%d" % i, "10.34.%d" % i)
    nics = [nic("net0", "plox0", 3, "0x3000"), nic("net1", "plox1", 4, "0x4000"), nic("net2", "plox2", 5, "0x5000")]
    with Rig(["net0", "net1", "net2"], nics, teams=[("net1", "net2")]) as rig:
        n0, n1, n2 = (ifindex("net%d" % i) for i in range(3))
        for iface, slot in (("net0", n0), ("net1", n1), ("net2", n2)):
            st = os.stat(rig.p("ifphys.%d" % slot))
            assert st.st_size == 3758 and st.st_mode & 0o777 == 0o640, (iface, st)
            assert read_object(rig.p("ifphys.%d" % slot))["names"][0] == "vnlNicIfPhysAdapterIndex"
        assert os.stat(rig.p("iflogmap.%d" % n0)).st_size == 1874
        assert os.stat(rig.p("misc")).st_size == 588
        misc = rig.items("misc")
        assert [num(misc[k]) for k in ("vnlNicMibRevMajor", "vnlNicMibRevMinor", "vnlNicOsCommonPollFreq")] == [1, 12, 2]
        common = rig.items("common.1")
        assert text(common["vnlNicOsCommonModuleName"]) == "Varnel UNIXWARE NIC Os MIB"
        assert text(common["vnlNicOsCommonModuleVersion"]) == "7.80"
        date = common["vnlNicOsCommonModuleDate"]
        assert date[1:3] == (4, 7), date
        trans = rig.r.p(REG + "/transmission")
        assert os.path.isdir(trans) and os.listdir(trans) == []

        # Logical objects: a single adapter, the team, the loopback in the first free slot.
        logmaps = {}
        for f in os.listdir(rig.p("")):
            if f.startswith("iflogmap."):
                logmaps[int(f.split(".")[1])] = rig.items(f)
        single, team = logmaps[n0], logmaps[n1]
        assert num(single["vnlNicIfLogMapGroupType"]) == 2 and num(single["vnlNicIfLogMapAdapterCount"]) == 1
        assert text(team["vnlNicIfLogMapDescription"]) == "FailOver"
        assert num(team["vnlNicIfLogMapGroupType"]) == 4 and num(team["vnlNicIfLogMapAdapterCount"]) == 2
        assert team["vnlNicIfLogMapPhysicalAdapters"][2] == 2
        assert team["vnlNicIfLogMapPhysicalAdapters"][3][:2] == bytes([n1, n2])
        assert n2 not in logmaps
        loops = [k for k, v in logmaps.items() if text(v["vnlNicIfLogMapDescription"]) == "LoopBack"]
        assert len(loops) == 1 and num(logmaps[loops[0]]["vnlNicIfLogMapGroupType"]) == 1
        used = {ifindex(n) for n in ("net0", "net1", "net2")}
        # "lo0" has no ifIndex (Linux's is "lo"): the first free slot from 1.
        assert loops[0] == min(set(range(1, 15)) - used), (loops, used)
        assert num(rig.phys("net2")["vnlNicIfPhysAdapterRole"]) == 3
        assert num(rig.phys("net1")["vnlNicIfPhysAdapterRole"]) == 2
        assert num(rig.items("ifmapall")["vnlNicIfLogMapOverallCondition"]) == 2

        # The MIB through snmpd matches the files.
        walk = rig.snmpd.tool("snmpwalk", NIC, community="vestry", timeout=60).stdout
        assert ".%s.1.1.0 = INTEGER: 1" % NIC in walk and ".%s.1.2.0 = INTEGER: 12" % NIC in walk, walk
        assert '.%s.2.1.1.2.1.2.1 = STRING: "Varnel UNIXWARE NIC Os MIB"' % NIC in walk, walk
        for iface in ("net0", "net1", "net2"):
            it = rig.phys(iface)
            idx = ifindex(iface)
            assert ".%s.1.%d = INTEGER: %d" % (PHYS, idx, idx) in walk, walk
            assert ".%s.3.%d = INTEGER: %d" % (PHYS, idx, num(it["vnlNicIfPhysAdapterRole"])) in walk
            assert ".%s.5.%d = INTEGER: %d" % (PHYS, idx, num(it["vnlNicIfPhysAdapterSlot"])) in walk
        assert '.%s.3.%d = STRING: "FailOver"' % (LOG, n1) in walk, walk
        assert '.%s.3.%d = STRING: "LoopBack"' % (LOG, loops[0]) in walk, walk

        # UDP over net0, then a poll: the counters are the interface's.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(20):
                s.sendto(b"x" * 100, ("10.34.0.2", 9))
        it = polled(rig, "net0", lambda it: num(it["vnlNicIfPhysAdapterGoodTransmits"]) >= 20 and
                    num(it["vnlNicIfPhysAdapterGoodTransmits"]) == sysfs("net0", "tx_packets"), "the counters")
        obj = rig.obj("ifphys.%d" % n0)
        assert num(it["vnlNicIfPhysAdapterGoodReceives"]) == sysfs("net0", "rx_packets")
        assert num(it["vnlNicIfPhysAdapterOutOctets"]) == sysfs("net0", "tx_bytes")
        assert num(it["vnlNicIfPhysAdapterInOctets"]) == sysfs("net0", "rx_bytes")
        assert num(it["vnlNicIfPhysAdapterStatsValid"]) == 1
        assert it["vnlNicIfPhysAdapterMACAddress"][3][:6] == mac("net0")
        assert num(it["vnlNicIfPhysAdapterSlot"]) == 3 and num(it["vnlNicIfPhysAdapterIoAddr"]) == 0x3000
        raw = open(rig.p("ifphys.%d" % n0), "rb").read()[252 + 80 * 35:]
        assert struct.unpack_from("<ll", raw, 122) == (sysfs("net0", "tx_packets"), sysfs("net0", "rx_packets"))
        assert struct.unpack_from("<ll", raw, 698) == (sysfs("net0", "rx_bytes"), sysfs("net0", "tx_bytes"))
        assert obj["size"] == 706

        # SETs: the poll frequency 1 and -5 refused, 2 taken; ifphys refused.
        def snmpset(oid, value):
            return rig.snmpd.tool("snmpset", oid, "i", str(value), community="private", timeout=30, wait=5)
        poll = NIC + ".2.1.1.1.0"
        assert snmpset(poll, 1).returncode != 0 and snmpset(poll, -5).returncode != 0
        assert num(rig.items("misc")["vnlNicOsCommonPollFreq"]) == 2
        assert snmpset(poll, 2).returncode == 0
        assert snmpset(PHYS + ".5.%d" % n0, 7).returncode != 0
        assert num(rig.phys("net0")["vnlNicIfPhysAdapterSlot"]) == 3

        # peer0 down: 18006 with sysName.0 and the seven items, the mail, the trap object.
        link("peer0", False)
        wait_for(lambda: not carrier("net0"), 5, what="net0's carrier to go")
        log = rig.sink.wait(r"Enterprise Specific Trap \(18006\)", timeout=30)
        block = log[log.index("(18006)"):]
        # sysName.0, the host status when the manager has it, then the seven items in order.
        oids = [o for o in re.findall(r"(\.1\.3\.6\.1\.[\d.]+) = ", block) if o != HOST_STATUS][:8]
        assert oids[0] == ".1.3.6.1.2.1.1.5.0", block
        prefixes = [PHYS + ".5", PHYS + ".10", E + ".2.2.4.17", PHYS + ".14", E + ".1.2.6.1.1.5", PHYS + ".32",
                    "1.3.6.1.2.1.4.20.1.1"]
        for got, want in zip(oids[1:], prefixes):
            assert got.startswith("." + want + "."), (oids, block)
        trap = rig.items("18006.0")
        assert os.stat(rig.p("18006.0")).st_size == 1377
        assert num(trap["vnlNicIfPhysAdapterSlot"]) == 3 and num(trap["vnlNicIfPhysAdapterPort"]) == 1
        assert text(trap["vnlSiServerSystemId"]) == "VNL5a17", trap
        assert num(trap["vnlNicIfPhysAdapterStatus"]) == 4
        assert text(trap["vnlSePciSlotBoardName"]) == "ZORV board plox0 in slot 3"
        assert text(trap["vnlNicIfPhysAdapterPartNumber"]) == "VP-120-001"
        assert text(trap["ipAdEntAddr"]) == "10.34.0.1"
        it = polled(rig, "net0", lambda it: num(it["vnlNicIfPhysAdapterStatus"]) == 4, "net0's status")
        lm = rig.items("iflogmap.%d" % n0)
        assert (num(lm["vnlNicIfLogMapCondition"]), num(lm["vnlNicIfLogMapStatus"])) == (4, 3)
        wait_for(lambda: num(rig.items("ifmapall")["vnlNicIfLogMapOverallCondition"]) == 4 and
                 num(rig.items("misc")["vnlNicMibCondition"]) == 4, 20, what="overall and misc 4")
        wait_for(lambda: "NIC Agents Trap-ID = 18006\nConnectivity lost for adapter in slot 3, port 1\n \n" in
                 mail_text(rig), 20, what="the trap mail")

        link("peer0", True)
        rig.sink.wait(r"Enterprise Specific Trap \(18005\)", timeout=30)
        assert os.path.exists(rig.p("18005.1"))
        wait_for(lambda: num(rig.items("ifmapall")["vnlNicIfLogMapOverallCondition"]) == 2, 20, what="overall 2")

        # The team: primary's peer down, both, the standby's alone.
        def team_state():
            lm = rig.items("iflogmap.%d" % n1)
            return (num(lm["vnlNicIfLogMapCondition"]), num(lm["vnlNicIfLogMapStatus"]),
                    num(rig.items("ifmapall")["vnlNicIfLogMapOverallCondition"]))
        for p1, p2, want in ((False, True, (3, 3, 3)), (False, False, (4, 5, 4)), (True, False, (3, 4, 3)),
                             (True, True, (2, 2, 2))):
            link("peer1", p1)
            link("peer2", p2)
            wait_for(lambda: team_state() == want, 30, what="team %s %s: %s (now %s)" % (p1, p2, want, team_state()))

        rig.mgr.proc.terminate()
        rig.mgr.proc.wait(20)
        wait_for(lambda: not rig.agent_pids(), 20, what="the agent's end")
        assert os.path.exists(rig.p("18006.0")) and os.path.exists(rig.p("18005.1"))
        assert not os.path.exists(rig.p("misc"))


def test_older_answers_and_two_ports_in_a_slot():
    for i in range(3):
        veth("net%d" % i, "peer%d" % i, "10.34.%d" % i)
    nics = [nic("net0", "eeE80", 7, "0x7000", irq=9),
            nic("net1", "plorn0", 6, "0x6100", irq=11), nic("net2", "plorn1", 6, "0x6000", irq=12)]
    with Rig(["net0", "net1", "net2"], nics) as rig:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(3):
                for _ in range(5):
                    s.sendto(b"y" * 60, ("10.34.%d.2" % i, 9))
        # plorn: answer A, the counters among its fields; resources from resmgr,
        # the second instance from the second line; ports 1 and 2 by I/O address.
        a1 = polled(rig, "net1", lambda it: num(it["vnlNicIfPhysAdapterGoodTransmits"]) ==
                    sysfs("net1", "tx_packets") >= 5, "net1's counters")
        a2 = polled(rig, "net2", lambda it: num(it["vnlNicIfPhysAdapterGoodTransmits"]) ==
                    sysfs("net2", "tx_packets") >= 5, "net2's counters")
        for a, irq, io, port in ((a1, 11, 0x6100, 2), (a2, 12, 0x6000, 1)):
            assert (num(a["vnlNicIfPhysAdapterSlot"]), num(a["vnlNicIfPhysAdapterIrq"]),
                    num(a["vnlNicIfPhysAdapterIoAddr"]), num(a["vnlNicIfPhysAdapterPort"])) == (6, irq, io, port)
            assert num(a["vnlNicIfPhysAdapterCondition"]) == 2 and num(a["vnlNicIfPhysAdapterStatus"]) == 2
            assert a["vnlNicIfPhysAdapterMACAddress"][3][:6] == bytes(6)
        # eeE8: answer B only; no counters, no MAC, the I/O address and slot from it.
        b = rig.phys("net0")
        assert (num(b["vnlNicIfPhysAdapterSlot"]), num(b["vnlNicIfPhysAdapterIoAddr"]),
                num(b["vnlNicIfPhysAdapterCondition"]), num(b["vnlNicIfPhysAdapterStatus"])) == (7, 0x7000, 2, 2)
        assert num(b["vnlNicIfPhysAdapterGoodTransmits"]) == 0 and sysfs("net0", "tx_packets") >= 5
        assert b["vnlNicIfPhysAdapterMACAddress"][3][:6] == bytes(6)
        assert num(b["vnlNicIfPhysAdapterOutOctets"]) == sysfs("net0", "tx_bytes")


def test_interface_list_change_and_a_hostile_name():
    for i in range(4):
        veth("net%d" % i, "peer%d" % i, "10.34.%d" % i)
    hostile = "net;>vnlX"
    veth(hostile, "peer;x", "10.34.9")
    nics = [nic("net0", "plox0", 3, "0x3000"), nic("net3", "plox3", 8, "0x8000"),
            nic(hostile, "plox9", 9, "0x9000")]
    with Rig(["net0", "net3", hostile], nics, netdrivers=["net0", hostile]) as rig:
        h = polled(rig, hostile, lambda it: num(it["vnlNicIfPhysAdapterSlot"]) == 9, "the odd name's object")
        assert num(h["vnlNicIfPhysAdapterIndex"]) == ifindex(hostile)
        assert not os.path.exists(rig.p("ifphys.%d" % ifindex("net3")))
        before = num(rig.items("misc")["vnlNicOsCommonPollFreq"])
        path = rig.r.p("/etc/confnet.d/netdrivers")
        with open(path, "w") as f:
            f.write("net0\n%s\nnet3\n" % hostile)
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 5))
        it = polled(rig, "net3", lambda it: num(it["vnlNicIfPhysAdapterSlot"]) == 8, "net3's object")
        assert num(it["vnlNicIfPhysAdapterIndex"]) == ifindex("net3")
        wait_for(lambda: os.path.exists(rig.p("iflogmap.%d" % ifindex("net3"))), 30, what="net3's logical object")
        for iface, slot in (("net0", 3), (hostile, 9)):
            polled(rig, iface, lambda it: num(it["vnlNicIfPhysAdapterSlot"]) == slot, iface + " rebuilt")
        assert num(rig.items("misc")["vnlNicOsCommonPollFreq"]) == before
        for root, dirs, files in os.walk(rig.r.path):
            assert "vnlX" not in files and "vnlX" not in dirs, root


def test_command_line_second_copy_and_no_snmp():
    veth("net0", "peer0", "10.34.0")
    with Rig(["net0"], [nic("net0", "plox0", 3, "0x3000")]) as rig:
        binary = rig.r.p("/opt/varnel/nic/bin/voknicd")
        prefix = r"(?m)^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ voknicd\[\d+\]: "

        def run(args, env=None):
            out = rig.r.run([binary] + args, env=env or rig.env, timeout=60, stdin=subprocess.DEVNULL)
            return re.sub(prefix, "", out.stderr)
        assert run([]) == "voknicd: Insufficient arguments\n" + USAGE
        assert "voknicd: Already Running\n" in run(["-p", "30"])
        assert os.path.exists(rig.p("misc"))
        bad = dict(rig.env, VARNEL_SNMP_ADDR="127.0.0.1:notaport")
        assert "voknicd: Cannot open SNMP API connection to localhost  (SMUX4027)\n" in run(["-p", "30"], bad)
        assert "voknicd: Bad set argument: yes\n" in run(["-s", "yes"])
        assert "voknicd: Bad poll time argument\n" in run(["-p", "-5"])


def test_traps_mailed_without_a_manager():
    """voknicd started by hand, no manager: it closes its standard input, so
    the mail's text file gets descriptor 0; each trap is still mailed whole."""
    veth("net0", "peer0", "10.34.0")
    with Rig(["net0"], [nic("net0", "plox0", 3, "0x3000")], start=False) as rig:
        agent = rig.r.spawn([rig.r.p("/opt/varnel/nic/bin/voknicd"), "-p", "1"], env=rig.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            wait_for(lambda: os.path.exists(rig.p("ifmapall")), 60, what="the agent's first poll")

            def mailx():
                try:
                    with open(rig.r.p("/var/spool/varnel/mail.log")) as f:
                        return [r for r in map(json.loads, filter(str.strip, f)) if r["program"] == "mailx"]
                except OSError:
                    return []
            link("peer0", False)
            wait_for(lambda: len(mailx()) >= 1, 30, what="the first trap's mail")
            link("peer0", True)
            wait_for(lambda: len(mailx()) >= 2, 30, what="the second trap's mail")
            first, second = mailx()[:2]
            subject = ["-s", "ZORV Management Agent Trap Alert", "root"]
            assert first["argv"] == subject and second["argv"] == subject, (first, second)
            assert first["stdin"].startswith("NIC Agents Trap-ID = 18006\nConnectivity lost for adapter in slot 3, "
                                             "port 1\n"), first
            assert second["stdin"].startswith("NIC Agents Trap-ID = 18005\n") and len(second["stdin"]) > 30, second
        finally:
            agent.terminate()
            agent.wait(20)


def mail_text(rig):
    """The texts mailed under the root (the recording mail stand-in)."""
    try:
        with open(rig.r.p("/var/spool/varnel/mail.log")) as f:
            return "\n".join(json.loads(l).get("stdin", "") for l in f if l.strip())
    except OSError:
        return ""


def run(tests):
    try:
        main(tests)
    finally:
        if PEERS.get("proc"):
            PEERS["proc"].kill()
            PEERS["proc"].wait()


if __name__ == "__main__":
    if in_namespaces():
        run([test_objects_traffic_traps_and_sets, test_older_answers_and_two_ports_in_a_slot,
             test_interface_list_change_and_a_hostile_name, test_command_line_second_copy_and_no_snmp,
             test_traps_mailed_without_a_manager])
