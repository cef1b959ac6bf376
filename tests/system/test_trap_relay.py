"""The four package managers as installed (programs, working directories,
peer table) behind a real snmpd: each registers its groups and sends
coldStart with exact start and stop lines; trap mails from a test agent come
out at snmptrapd as enterprise-specific traps with their varbinds and at the
configured mail command; the server, storage and NIC managers read the host
item once with getone. Also: a mailcfg with a missing semicolon stops the
NIC manager and is only logged by the storage manager."""
import ctypes
import json
import os
import re
import signal
import struct
import subprocess
import time

import vnltest
from vnltest import PACKAGES, OutputLines, Root, Snmpd, TrapSink, ended, linger_after, main, wait_for

STAMP = r"[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
E = "1.3.6.1.4.1.48391"
HOST_STATUS = E + ".11.2.11.1.0"
HOST_VALUE = 42

# program, peer identity (installed peer table), groups (name, number, prefix,
# the registry sub-path of the group's revision scalars)
BUILDS = {
    "foundation": ("vokfdtnsmuxd", E + ".100.1", [("vnlThresholdMgmt", 10, "vnlMe", "threshold/misc"),
                                                  ("vnlHostOs", 11, "vnlHo", "host/misc")]),
    "server": ("voksvrsmuxd", E + ".100.2", [("vnlStdEquipment", 1, "vnlSe", "stdeq/misc"),
                                             ("vnlSystemInfo", 2, "vnlSi", "stdeq/sinfo"),
                                             ("vnlHealth", 6, "vnlHe", "health/health_rev"),
                                             ("vnlSm2", 9, "vnlSm2", "vkcb/misc")]),
    "storage": ("vokstorsmuxd", E + ".100.3", [("vnlDriveArray", 3, "vnlDa", "yeb/misc"),
                                               ("vnlScsi", 5, "vnlScsi", "scsi/mib"),
                                               ("vnlSbScsiBus", 12, "vnlSb", "sbscsi/mibrev"),
                                               ("vnlSsStorageSys", 8, "vnlSs", "stsys/mib"),
                                               ("vnlFibreArray", 16, "vnlFca", "fca/misc")]),
    "nic": ("voknicsmuxd", E + ".100.4", [("vnlNic", 18, "vnlNic", "nic/misc")]),
}
TEXTS = {
    "foundation": ("Started Varnel Derodaruvo Zezaro SMUX Manager",
                   "Terminating Varnel Derodaruvo Zezaro SMUX Manager...", "[vokfdtnsmux] Done."),
    "server": ("Started Server Agents SMUX Manager", "Terminating Server Agents SMUX Manager...",
               "[voksvrsmux] Done."),
    "storage": ("Started Varnel Storage SMUX Manager", "Terminating Varnel Storage SMUX Manager...",
                "[vokstorsmux] Done."),
    "nic": ("Started Varnel NIC Agents SMUX Manager", "Terminating Varnel NIC Agents SMUX Manager...", "Done."),
}

UNSIGNED, SIGNED, STRING, RAW = range(4)
RD, ENABLED = 2, 1


def registry_file(root, package, subpath, items):
    """An agent's registry file (i386 memory image); items: (name, type, value bytes, size)."""
    path = "/var/spool/varnel/%s/registry/%s" % (package, subpath)
    n = len(items)
    data, offsets = b"", []
    for _, _, value, size in items:
        offsets.append(len(data))
        data += value.ljust(size, b"\0")
    total = 252 + 80 * n + len(data)
    head = struct.pack("<l100s60sL15lllllLL", os.getpid(), path.encode(), subpath.encode(), 1, *([0] * 15),
                       0, total, n, len(data), 0, 0)
    descs = b""
    for i, (name, typ, value, size) in enumerate(items):
        value_offset = 252 + 80 * n + offsets[i] - (252 + 80 * i)
        length = len(value) if typ == RAW else 0
        descs += struct.pack("<60sHHBBBBLlH2s", name.encode(), size, length, typ, RD, ENABLED, 0, 0,
                             value_offset, i, b"")
    full = root.p(path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(head + descs + data)


# Groups whose registry.mib maps only the major and the minor (vnlSs: its
# condition comes with the drive array agent).
NO_CONDITION = ("vnlSs",)


def revision_items(prefix, number):
    """A group's revision scalars; the major as UNSIGNED, the others SIGNED."""
    items = [(prefix + "MibRevMajor", UNSIGNED, struct.pack("<I", 3000000000 + number), 4),
             (prefix + "MibRevMinor", SIGNED, struct.pack("<i", number), 4),
             (prefix + "MibCondition", SIGNED, struct.pack("<i", 2), 4)]
    return items[:2] if prefix in NO_CONDITION else items


def mibrev_files(root, package):
    for _, number, prefix, subpath in BUILDS[package][2]:
        if subpath == "health/health_rev":   # the condition has its own object
            items = revision_items(prefix, number)
            registry_file(root, package, subpath, items[:2])
            registry_file(root, package, "health/health", items[2:])
        elif subpath != "host/misc":   # written by host_misc with the status array
            registry_file(root, package, subpath, revision_items(prefix, number))


def host_misc(root):
    """The host agent's host/misc: 14 items, item 8 the 76-byte status array."""
    items = revision_items("vnlHo", 11) + [("vnlHoOther%d" % i, SIGNED, struct.pack("<i", i), 4)
                                           for i in range(3, 14)]
    items[8] = ("vnlHoMibStatusArray", RAW, bytes(range(1, 77)), 256)
    registry_file(root, "foundation", "host/misc", items)


_libc = ctypes.CDLL(None, use_errno=True)


def send_trap(root, package, trap, subpath, items, text, sender=None):
    """A trap mail (command 25) on the package's queue, as an agent sends it."""
    queue = _libc.msgget(ctypes.c_int(root.queue_key(package)), 0)
    assert queue >= 0, "no queue for " + package
    body = bytearray(4096)
    struct.pack_into("<ll", body, 0, sender or os.getpid(), 25)  # sender, command (from offset 4)
    struct.pack_into("60s", body, 112, subpath.encode())
    struct.pack_into("<l", body, 172, trap)
    struct.pack_into("<ll", body, 240, len(text) + 4 * len(items) + 265, len(items))
    for i, item in enumerate(items):
        struct.pack_into("<l", body, 256 + 4 * i, item)
    raw = text.encode() + b"\0"
    body[256 + 4 * len(items):256 + 4 * len(items) + len(raw)] = raw
    length = len(text) + 4 * len(items) + 265
    msg = struct.pack("@l", 1) + bytes(body[:length])  # native mtype, destination 1
    assert _libc.msgsnd(queue, msg, length, 0) == 0, ctypes.get_errno()


class Manager(OutputLines):
    """One installed manager in its working directory; its output as it comes."""

    def __init__(self, root, package, snmpd, user=None):
        self.package = package
        program = BUILDS[package][0]
        env = dict(root.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        self.proc = root.spawn([root.p("/opt/varnel/%s/bin/%s" % (package, program))],
                               cwd=root.p("/opt/varnel/%s/etc/smux" % package), env=env,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               **(dict(user=user, group=user, extra_groups=[]) if user is not None else {}))
        self.read_output()

    def wait(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return wait_for(lambda: any(rx.search(l) for l in list(self.lines)), timeout,
                        what="%s: %r in\n%s" % (self.package, pattern, self.text()))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(15)
        return rc


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def count_getone(root, oid):
    try:
        with open(root.p("/tmp/getone.log")) as f:
            return sum(1 for l in f if l.split()[-1:] == [oid])
    except OSError:
        return 0


def snmp_root():
    """An installed root with the community table and getone wrapped to log its
    calls; the foundation, server and NIC managers start no agents (the test writes their files)."""
    r = Root()
    for package in ("foundation", "server"):
        with open(r.p("/opt/varnel/%s/etc/smux/config" % package), "w") as f:
            f.write("/* no agents */\n")
    with open(r.p("/opt/varnel/nic/mailcfg"), "w") as f:
        f.write('mail "/bin/mail root";\n')
    with open(r.p("/etc/netmgt/snmpd.comm"), "w") as f:
        f.write("ip public 127.0.0.1 READ\n")
    getone = r.p("/usr/bin/getone")
    os.rename(getone, getone + ".real")
    with open(getone, "w") as f:
        f.write('#!/bin/sh\necho "$@" >> "$VARNEL_ROOT/tmp/getone.log"\nexec "$0.real" "$@"\n')
    os.chmod(getone, 0o755)
    return r


def start_snmpd(r, sink=None):
    # The host status value the server, storage and NIC managers ask for.
    return Snmpd(r, trap_port=sink.port if sink else None, include=[r.p("/etc/netmgt/snmpd.smux.conf")],
                 extra="override %s integer %d\n" % (HOST_STATUS, HOST_VALUE))


def trap_block(log, identity, specific):
    """The varbind lines of each enterprise-specific trap of that identity and code."""
    blocks = re.split(r"\n(?=\d{4}-\d\d-\d\d )", log)
    head = re.compile(r"\.%s Enterprise Specific Trap \(%d\)" % (re.escape(identity), specific))
    return [b for b in blocks if head.search(b)]


def test_four_managers_behind_snmpd():
    with snmp_root() as r:
        host_misc(r)
        for package in BUILDS:
            mibrev_files(r, package)
        sink = TrapSink(r)
        snmpd = start_snmpd(r, sink)
        node = os.uname().nodename
        managers = {p: Manager(r, p, snmpd) for p in BUILDS}
        try:
            for package, m in managers.items():
                program, identity, groups = BUILDS[package]
                m.wait("^" + STAMP + re.escape(TEXTS[package][0]) + "$")
                sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(identity), timeout=15)
                # Every group registered: its revision scalars answer through snmpd.
                names = [E + ".%d.1.%d.0" % (g[1], k) for g in groups
                         for k in ((1, 2) if g[2] in NO_CONDITION else (1, 2, 3))]
                got = snmpd.tool("snmpget", *names)
                assert got.returncode == 0, (package, got.stdout, got.stderr, m.text())
                expect = []
                for _, number, prefix, _ in groups:
                    expect += [".%s.%d.1.1.0 = INTEGER: %d" % (E, number, 3000000000 + number - 2 ** 32),
                               ".%s.%d.1.2.0 = INTEGER: %d" % (E, number, number)]
                    if prefix not in NO_CONDITION:
                        expect.append(".%s.%d.1.3.0 = INTEGER: %d" % (E, number, 2))
                assert got.stdout.split("\n")[:len(expect)] == expect, (package, got.stdout)
                assert "SMUX4020" not in m.text() and "SMUX40" not in m.text(), m.text()

            # One trap per package listing the major and the condition of its
            # first group; the server and storage managers get a second one.
            for package in BUILDS:
                _, number, prefix, subpath = BUILDS[package][2][0]
                send_trap(r, package, 7000 + number, subpath, [0, 2], "%s trap text" % package)
            for package in ("server", "storage"):
                _, number, _, subpath = BUILDS[package][2][0]
                send_trap(r, package, 8000 + number, subpath, [], "%s second" % package)

            for package in BUILDS:
                program, identity, groups = BUILDS[package]
                number = groups[0][1]
                log = sink.wait(r"\.%s Enterprise Specific Trap \(%d\)" % (re.escape(identity), 7000 + number))
                block = trap_block(log, identity, 7000 + number)
                assert len(block) == 1, (package, log)
                if package == "foundation":
                    # All 76 bytes of the status array (snmptrapd wraps them).
                    host = r"\.%s = Hex-STRING: %s" % (re.escape(HOST_STATUS),
                                                       r"\s+".join("%02X" % b for b in range(1, 77)))
                else:
                    host = r"\.%s = INTEGER: %d" % (re.escape(HOST_STATUS), HOST_VALUE)
                lines = [r"\.1\.3\.6\.1\.2\.1\.1\.5\.0 = STRING: \"%s\"" % re.escape(node), host,
                         r"\.%s\.%d\.1\.1\.0 = Counter32: %d" % (re.escape(E), number, 3000000000 + number),
                         r"\.%s\.%d\.1\.3\.0 = INTEGER: 2" % (re.escape(E), number)]
                assert re.search(r"\s+".join(lines), block[0]), (package, block[0])
                # Exactly those four varbinds.
                assert len(re.findall(r"\.\d+(?:\.\d+)+ = ", block[0])) == 4, (package, block[0])

            # The text reached the configured mail command with a newline appended.
            for package in BUILDS:
                text = "%s trap text\n" % package
                wait_for(lambda: any(x["stdin"] == text and x["argv"] == ["root"] for x in mails(r)), 10,
                         what="mail of " + package)

            # A trap without listed items: sysName.0 and the host item; the host
            # value read once per manager, by getone.
            for package in ("server", "storage"):
                program, identity, groups = BUILDS[package]
                log = sink.wait(r"\.%s Enterprise Specific Trap \(%d\)" % (re.escape(identity), 8000 + groups[0][1]))
                block = trap_block(log, identity, 8000 + groups[0][1])[0]
                assert len(re.findall(r"\.\d+(?:\.\d+)+ = ", block)) == 2, block
                assert "%s = INTEGER: %d" % (HOST_STATUS, HOST_VALUE) in block, block
            assert count_getone(r, HOST_STATUS) == 3, open(r.p("/tmp/getone.log")).read()

            # A mail whose sub-path leaves the registry root is mailed only.
            send_trap(r, "server", 9001, "../../../../etc/netmgt/snmpd", [0], "server escaped")
            wait_for(lambda: any(x["stdin"] == "server escaped\n" for x in mails(r)), 10, what="escaped mail")
            send_trap(r, "server", 9002, "stdeq/misc", [5], "server index")
            send_trap(r, "server", 9003, "stdeq/misc", [], "server after")
            sink.wait(r"Enterprise Specific Trap \(9003\)")
            assert "(9001)" not in sink.text() and "(9002)" not in sink.text()
            assert managers["server"].proc.poll() is None

            # No board driver: the board path cost nothing but its open, silently.
            for m in managers.values():
                assert "PPP" not in m.text() and "KCB_SENDPKT" not in m.text(), m.text()

            # The orderly end: exact stop and done lines, exit status 1.
            for package, m in managers.items():
                assert m.stop() == 1, m.text()
                plain = [re.sub("^" + STAMP, "", l) for l in m.lines]
                start, stop, done = TEXTS[package]
                assert start in plain and stop in plain and done in plain, m.text()
                assert plain.index(stop) < plain.index(done)
                for line in (start, stop, done):
                    assert any(re.match("^" + STAMP + re.escape(line) + "$", l) for l in m.lines), (line, m.text())
        finally:
            for m in managers.values():
                if m.proc.poll() is None:
                    m.proc.kill()


def test_a_lingering_mail_command_holds_a_trap_five_seconds():
    """The mail command has read its text and answered but does not end: the
    manager ends it about 5 seconds later, relays the trap, and snmpd's GET
    that came meanwhile is answered."""
    with snmp_root() as r:
        host_misc(r)
        mibrev_files(r, "foundation")
        linger_after(r, "/bin/mail", "/tmp/mail.pids")
        sink = TrapSink(r)
        snmpd = start_snmpd(r, sink)
        m = Manager(r, "foundation", snmpd)
        try:
            identity = BUILDS["foundation"][1]
            sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(identity), timeout=15)
            t0 = time.time()
            send_trap(r, "foundation", 7777, "threshold/misc", [1], "lingering mail")
            wait_for(lambda: any(x["stdin"] == "lingering mail\n" for x in mails(r)), 5, what="the mail")
            got = snmpd.tool("snmpget", E + ".10.1.2.0", wait=10, retries=0, timeout=20)
            assert got.stdout == ".%s.10.1.2.0 = INTEGER: 10\n" % E, (got.stdout, got.stderr, m.text())
            sink.wait(r"\.%s Enterprise Specific Trap \(7777\)" % re.escape(identity), timeout=15)
            took = time.time() - t0
            assert 4.5 <= took <= 8.5, took
            assert ended(r, "/tmp/mail.pids"), open(r.p("/tmp/mail.pids")).read()
        finally:
            m.stop()


def test_mailcfg_without_semicolon():
    with snmp_root() as r:
        bad = 'mail "/bin/mail root"\n'
        for package in ("storage", "nic"):
            with open(r.p("/opt/varnel/%s/mailcfg" % package), "w") as f:
                f.write(bad)
        snmpd = start_snmpd(r)
        storage = Manager(r, "storage", snmpd)
        nic = Manager(r, "nic", snmpd)
        storage.wait(re.escape("vokstorsmuxd: Can't interpret file: ../../mailcfg  (SMUX4020)"))
        storage.wait("^" + STAMP + re.escape(TEXTS["storage"][0]) + "$")
        nic.wait(re.escape("voknicsmuxd: Can't interpret file: ../../mailcfg  (SMUX4020)"))
        # The NIC manager never starts its package: no start line, no queue.
        time.sleep(1.5)
        assert TEXTS["nic"][0] not in nic.text(), nic.text()
        assert _libc.msgget(ctypes.c_int(r.queue_key("nic")), 0) < 0
        assert _libc.msgget(ctypes.c_int(r.queue_key("storage")), 0) >= 0
        storage.stop()
        if nic.proc.poll() is None:
            nic.stop()


def test_host_item_variants():
    """NIC: the agent's object is read also for a trap without items; no
    community: the host value stays 0 and is never asked for."""
    with snmp_root() as r:
        os.remove(r.p("/etc/netmgt/snmpd.comm"))
        for package in ("server", "nic"):
            mibrev_files(r, package)
        sink = TrapSink(r)
        snmpd = start_snmpd(r, sink)
        managers = {p: Manager(r, p, snmpd) for p in ("server", "nic")}
        try:
            for package, m in managers.items():
                sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(BUILDS[package][1]), timeout=15)
            send_trap(r, "nic", 501, "nic/none", [], "nic unreadable")
            send_trap(r, "nic", 502, "nic/misc", [], "nic readable")
            send_trap(r, "server", 503, "stdeq/misc", [1], "server first")
            send_trap(r, "server", 504, "stdeq/misc", [1], "server second")
            log = sink.wait(r"Enterprise Specific Trap \(504\)")
            log = sink.wait(r"Enterprise Specific Trap \(502\)")
            assert "(501)" not in log, log
            for package, code, count in (("nic", 502, 2), ("server", 503, 3), ("server", 504, 3)):
                block = trap_block(log, BUILDS[package][1], code)[0]
                assert len(re.findall(r"\.\d+(?:\.\d+)+ = ", block)) == count, block
                assert "%s = INTEGER: 0" % HOST_STATUS in block, block
            assert any(x["stdin"] == "nic unreadable\n" for x in mails(r))
            assert count_getone(r, HOST_STATUS) == 0
        finally:
            for m in managers.values():
                m.stop()


def test_relay_to_the_remote_board_under_simkernel():
    """simkernel serves /dev/rcard (umx.json with the board): the server
    manager's trap goes to the board as command 14; an error code in the
    answer and a silent board are logged, and the next trap goes again."""
    from test_rcard import Kernel as BoardKernel
    with snmp_root() as r:
        mibrev_files(r, "server")
        sink = TrapSink(r)
        k = BoardKernel(r)
        snmpd = start_snmpd(r, sink)
        m = Manager(r, "server", snmpd)
        program, identity, groups = BUILDS["server"]
        _, number, _, subpath = groups[0]
        traps = lambda: [p for p in k.packets() if p["command"] == "0xe"]
        try:
            sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(identity), timeout=15)
            send_trap(r, "server", 7101, subpath, [0, 2], "board trap")
            sink.wait(r"Enterprise Specific Trap \(7101\)")
            wait_for(lambda: any(p["data"][8:16] == struct.pack("<I", 7101).hex() for p in traps()), 10,
                     what="trap 7101 at the board")
            p = [p for p in traps() if p["data"][8:16] == struct.pack("<I", 7101).hex()][0]
            data = bytes.fromhex(p["data"])   # the packet from offset 8
            count = struct.unpack_from("<I", data, 8)[0]
            assert struct.unpack_from("<II", data, 0) == (6, 7101) and count == 4, p
            assert struct.unpack_from("<8I", data, 12) == (7, 1, 3, 6, 1, 4, 1, 48391), p
            assert int(p["length"]) > 52 and int(p["length"]) == len(data) + 8, p
            assert "Quarl" not in m.text() and "KCB_SENDPKT" not in m.text(), m.text()

            # error code 5 in the answer: the relaying manager's own line
            k.ctl("rboard", "trap-error", 5)
            send_trap(r, "server", 7102, subpath, [], "answered 5")
            m.wait(re.escape("voksvrsmuxd : Quarl Error Response / error code received"))
            k.ctl("rboard", "trap-error", 0)
            # a silent board: the send ends within rcard's bound, then the next goes
            k.ctl("rboard", "silent", "on")
            send_trap(r, "server", 7103, subpath, [], "unanswered")
            m.wait(re.escape("KCB_SENDPKT-send trap failed"), timeout=30)
            k.ctl("rboard", "silent", "off")
            send_trap(r, "server", 7104, subpath, [], "after")
            wait_for(lambda: any(p["data"][8:16] == struct.pack("<I", 7104).hex() for p in traps()), 15,
                     what="trap 7104 at the board")
            assert m.text().count("KCB_SENDPKT-send trap failed") == 1, m.text()
            assert m.text().count("Quarl Error Response") == 1, m.text()
        finally:
            m.stop()
            k.stop()


def test_a_board_node_nobody_serves():
    """/dev/rcard a socket without a server reads as ENXIO: the relay logs
    its initialisation lines once and goes on relaying through snmpd."""
    import socket
    with snmp_root() as r:
        mibrev_files(r, "server")
        os.makedirs(r.p("/dev"), exist_ok=True)
        dead = socket.socket(socket.AF_UNIX)
        dead.bind(r.p("/dev/rcard"))
        dead.close()
        sink = TrapSink(r)
        snmpd = start_snmpd(r, sink)
        m = Manager(r, "server", snmpd)
        _, identity, groups = BUILDS["server"]
        subpath = groups[0][3]
        try:
            sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(identity), timeout=15)
            for code in (7201, 7202):
                send_trap(r, "server", code, subpath, [], "no board %d" % code)
            sink.wait(r"Enterprise Specific Trap \(7202\)")
            m.wait(re.escape("Initialisation of Varnel Remote Lumeris Board failed"))
            plain = [re.sub("^" + STAMP, "", l) for l in m.lines]
            assert plain.count("voksvrsmuxd : Traps will not be sent through PPP connection, if any configured. ") == 1, plain
            assert len([l for l in plain if "Initialisation of Varnel Remote Lumeris Board failed" in l]) == 1, plain
            assert not [l for l in plain if "Superuser" in l or "KCB_SENDPKT" in l], plain
        finally:
            m.stop()


NOBODY = 65534


def test_a_manager_run_as_another_user():
    """The server manager run as uid 65534 over its own package tree: the
    board node refuses it (EPERM) and the relay logs its two lines once,
    while the traps still go out through snmpd."""
    from test_rcard import Kernel as BoardKernel
    with snmp_root() as r:
        mibrev_files(r, "server")
        # Its directories and its peer entry are the user's; the files it
        # parses stay root's (it refuses any other owner).
        for top in ("/opt/varnel/server", "/var/spool/varnel/server"):
            for d, _, _ in os.walk(r.p(top)):
                os.chown(d, NOBODY, NOBODY)
        os.chown(r.p("/etc/netmgt/snmpd.peers"), NOBODY, NOBODY)
        os.chmod(r.path, 0o755)   # the root reachable for that user
        sink = TrapSink(r)
        k = BoardKernel(r)
        snmpd = start_snmpd(r, sink)
        m = Manager(r, "server", snmpd, user=NOBODY)
        _, identity, groups = BUILDS["server"]
        subpath = groups[0][3]
        try:
            sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(identity), timeout=15)
            for code in (7301, 7302):
                send_trap(r, "server", code, subpath, [], "refused %d" % code)
            sink.wait(r"Enterprise Specific Trap \(7302\)")
            m.wait(re.escape("Superuser permission required"))
            plain = [re.sub("^" + STAMP, "", l) for l in m.lines]
            lines = ["voksvrsmuxd : Traps will not be sent through PPP connection, if any configured. ",
                     "        -  Superuser permission required to send traps through PPP connection."]
            at = plain.index(lines[0])
            assert plain[at:at + 2] == lines, plain
            assert plain.count(lines[0]) == 1 and plain.count(lines[1]) == 1, plain
            assert not [l for l in plain if "Initialisation of" in l or "KCB_SENDPKT" in l], plain
            assert not [p for p in k.packets() if p["command"] == "0xe"], k.packets()
        finally:
            m.stop()
            k.stop()


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the configuration files must belong to root")
    main([test_four_managers_behind_snmpd, test_a_lingering_mail_command_holds_a_trap_five_seconds,
          test_mailcfg_without_semicolon, test_host_item_variants, test_relay_to_the_remote_board_under_simkernel,
          test_a_board_node_nobody_serves, test_a_manager_run_as_another_user])
