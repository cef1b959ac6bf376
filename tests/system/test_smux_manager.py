"""The foundation manager as a SMUX peer: against a real snmpd (registration of
its groups, coldStart, GET, GETNEXT and SET through snmpget, snmpwalk and
snmpset, a restarted snmpd) and against a scripted master (refused
registrations, PDUs a peer does not take, garbage)."""
import os
import re
import signal
import socket
import struct
import subprocess
import time

import vnltest
from vnltest import Root, SmuxMaster, Snmpd, TrapSink, ber_int, ber_oid, ber_tlv, main, wait_for

PROGRAM = "vokfdtnsmuxd"
IDENTITY = "1.3.6.1.4.1.48391.100.1"     # the installed peer table's entry
TH = "1.3.6.1.4.1.48391.10"              # vnlThresholdMgmt
HO = "1.3.6.1.4.1.48391.11"              # vnlHostOs
REGISTRY = "/var/spool/varnel/foundation/registry"
REOPEN = 2                               # seconds (the target waits 300)

MANAGER = os.path.join(vnltest.BUILD_DIR, "framework", "manager", PROGRAM)
TEST_AGENT = os.path.join(vnltest.BUILD_DIR, "framework", "tests", "agent", "vnl_test_agent")
MAIL_TOOL = os.path.join(vnltest.BUILD_DIR, "framework", "manager", "vnl_manager_test_agent")

DEFS = """# MIB text of the manager's tests
sysName            1.3.6.1.2.1.1.5         DisplayString  read-write
vnlThresholdMgmt   %s
vnlTestCount       vnlThresholdMgmt.1      Counter        read-only
vnlTestDisabled    vnlThresholdMgmt.2      INTEGER        read-write
vnlTestLevel       vnlThresholdMgmt.3      INTEGER        read-write
vnlTestName        vnlThresholdMgmt.4      DisplayString  read-write
vnlTestEntryTable  vnlThresholdMgmt.5
vnlTestEntry       vnlTestEntryTable.1
vnlTestEntryIndex  vnlTestEntry.1          INTEGER        read-only
vnlTestEntryNote   vnlTestEntry.2          DisplayString  read-write
vnlTestNoSyntax    vnlThresholdMgmt.6
vnlHostOs          %s
vnlMiscOff         vnlHostOs.1             INTEGER        read-only
vnlMiscOid         vnlHostOs.2             ObjectID       read-only
vnlMiscRaw         vnlHostOs.3             OctetString    read-only
vnlMiscSigned      vnlHostOs.4             INTEGER        read-only
vnlRowTable        vnlHostOs.5
vnlRowEntry        vnlRowTable.1
vnlRowName         vnlRowEntry.1           DisplayString  read-only
vnlRowValue        vnlRowEntry.2           INTEGER        read-only
vnlNotInRegistry   vnlHostOs.6             INTEGER        read-only
vnlMiscLast        vnlHostOs.7             INTEGER        read-only
""" % (TH, HO)

REGISTRY_MIB = """registry %s
"testagt/scalars" "vnlTestCount" SCALAR
"testagt/scalars" "vnlTestDisabled" SCALAR
"testagt/scalars" "vnlTestLevel" SCALAR
"testagt/scalars" "vnlTestName" SCALAR
table_index 1
"testagt/entry" "vnlTestEntryIndex" TABLE
"testagt/entry" "vnlTestEntryNote" TABLE
"testagt/scalars" "vnlTestNoSyntax" SCALAR
"test/misc" "vnlMiscOff" SCALAR
"test/misc" "vnlMiscOid" SCALAR
"test/misc" "vnlMiscRaw" SCALAR
"test/misc" "vnlMiscSigned" SCALAR
"test/t" "vnlRowName" TABLE
"test/t" "vnlRowValue" TABLE
"test/nothere" "vnlMiscLast" SCALAR
""" % REGISTRY

# ---- registry files written by the test (i386 memory image) ----

UNSIGNED, SIGNED, STRING, RAW, OID = range(5)
RDWR, WR, RD = range(3)
DISABLED, ENABLED = 0, 1


def registry_file(root, subpath, items, instance=(), owner=1):
    """items: [(name, type, access, state, value bytes, max size)]."""
    full = root.p(REGISTRY + "/" + subpath)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(registry_bytes(subpath, items, instance, owner))


def registry_bytes(subpath, items, instance=(), owner=1):
    """The file of registry_file."""
    n = len(items)
    data, offsets = b"", []
    for _, typ, _, _, value, size in items:
        offsets.append(len(data))
        data += value.ljust(size, b"\0")
    total = 252 + 80 * n + len(data)
    path = REGISTRY + "/" + subpath
    inst = list(instance) + [0] * (15 - len(instance))
    head = struct.pack("<l100s60sL15lllllLL", owner, path.encode(), subpath.encode(), 1, *inst,
                       len(instance), total, n, len(data), 0, 0)
    descs = b""
    for i, (name, typ, access, state, value, size) in enumerate(items):
        value_offset = 252 + 80 * n + offsets[i] - (252 + 80 * i)
        length = len(value) if typ == RAW else 0
        descs += struct.pack("<60sHHBBBBLlH2s", name.encode(), size, length, typ, access, state, 0, 0,
                             value_offset, i, b"")
    return head + descs + data


def misc_items(signed=-5):
    return [
        ("vnlMiscOff", SIGNED, RD, DISABLED, struct.pack("<i", 99), 4),
        ("vnlMiscOid", OID, RD, ENABLED, b"1.3.6.1.4.1.48391.7", 40),
        ("vnlMiscRaw", RAW, RD, ENABLED, b"\x01\x02\xfe", 8),
        ("vnlMiscSigned", SIGNED, RD, ENABLED, struct.pack("<i", signed), 4),
    ]


def row_items(row, name):
    return [
        ("vnlRowName", STRING, RD, ENABLED, name, 16),
        ("vnlRowValue", SIGNED, RD, ENABLED, struct.pack("<i", row), 4),
    ]


def test_files(root):
    registry_file(root, "test/misc", misc_items())
    for row, name in ((10, b"ten"), (1, b"one"), (3, b"three")):
        registry_file(root, "test/t.%d" % row, row_items(row, name), instance=(row,))
    # Near the table's files but not of it.
    registry_file(root, "test/tt.2", [("vnlRowName", STRING, RD, ENABLED, b"other", 16)], instance=(2,))
    registry_file(root, "test/t.x", [("vnlRowName", STRING, RD, ENABLED, b"junk", 16)])


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def lay_out(root, config="", peers=None):
    """Configuration, MIB text, registry.mib and (when given) a peer table of our own."""
    etc = root.p("/opt/varnel/foundation/etc")
    write(etc + "/config", config)
    write(root.p("/opt/varnel/mailcfg"), "")
    write(etc + "/registry.mib", REGISTRY_MIB)
    write(etc + "/%s.defs" % PROGRAM, DEFS)
    if peers is not None:
        write(root.p("/etc/netmgt/snmpd.peers"), peers, 0o600)
    os.makedirs(root.p("/tmp"), exist_ok=True)
    return etc


class Manager(vnltest.OutputLines):
    """The foundation manager under a root; its output lines as they come."""

    def __init__(self, root, smux_addr, reopen=REOPEN):
        env = dict(root.env, VARNEL_SMUX_ADDR=smux_addr, VNL_MANAGER_REOPEN_WAIT=str(reopen),
                   VNL_MANAGER_ACK_WAIT="3", VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        self.proc = root.spawn([MANAGER], cwd=root.p("/opt/varnel/foundation/etc"), env=env,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.read_output()

    def wait(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return wait_for(lambda: any(rx.search(l) for l in list(self.lines)), timeout,
                        what=repr(pattern) + " in\n" + self.text())

    def count(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for l in list(self.lines) if rx.search(l))

    def end(self, timeout=15):
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        return rc


def out(result):
    assert result.returncode == 0, (result.stdout, result.stderr)
    return result.stdout.strip()


def failed_with(result, status):
    text = result.stdout + result.stderr
    return result.returncode != 0 and status in text


def installed_password(root):
    with open(root.p("/etc/netmgt/snmpd.peers")) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == PROGRAM:
                return fields[2]
    raise AssertionError("no peer entry for " + PROGRAM)


def test_manager_behind_snmpd():
    with Root() as r:
        # The installed peer table and the snmpd fragment beside it match.
        smux_conf = r.p("/etc/netmgt/snmpd.smux.conf")
        assert os.stat(smux_conf).st_mode & 0o077 == 0
        assert os.stat(r.p("/etc/netmgt/snmpd.peers")).st_mode & 0o077 == 0
        password = installed_password(r)
        lay_out(r, config="agent %s -p 30;\n" % TEST_AGENT)
        test_files(r)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[smux_conf])
        m = Manager(r, snmpd.smux_addr, reopen=3)
        try:
            # Both groups registered, then coldStart with the peer's identity.
            sink.wait(r"\.%s Cold Start Trap \(0\)" % re.escape(IDENTITY))
            m.wait(r"Connect agent:")
            wait_for(lambda: snmpd.tool("snmpget", TH + ".3.0").returncode == 0, 10, what="agent's object")

            # GET: a scalar as .0 and as .7, each item type; a DISABLED item, a missing file.
            assert out(snmpd.tool("snmpget", TH + ".3.0", TH + ".3.7", TH + ".4.0", HO + ".2.0", HO + ".3.0",
                                  HO + ".4.0", TH + ".5.1.1.3")) == "\n".join([
                ".%s.3.0 = INTEGER: 50" % TH,
                ".%s.3.7 = INTEGER: 50" % TH,
                '.%s.4.0 = STRING: "initial"' % TH,
                ".%s.2.0 = OID: .1.3.6.1.4.1.48391.7" % HO,
                ".%s.3.0 = Hex-STRING: 01 02 FE " % HO,
                ".%s.4.0 = INTEGER: -5" % HO,
                ".%s.5.1.1.3 = INTEGER: 3" % TH])
            for name in (TH + ".2.0", HO + ".7.0", HO + ".5.1.1.4", TH + ".3"):
                assert failed_with(snmpd.tool("snmpget", name), "noSuchName"), name

            # GETNEXT: the DISABLED scalar is skipped, rows 1, 3, 10 in numeric
            # order, then the next column; unbound and unreadable objects skipped.
            walk = out(snmpd.tool("snmpwalk", HO))
            assert walk.splitlines() == [
                ".%s.2.0 = OID: .1.3.6.1.4.1.48391.7" % HO,
                ".%s.3.0 = Hex-STRING: 01 02 FE " % HO,
                ".%s.4.0 = INTEGER: -5" % HO,
                '.%s.5.1.1.1 = STRING: "one"' % HO,
                '.%s.5.1.1.3 = STRING: "three"' % HO,
                '.%s.5.1.1.10 = STRING: "ten"' % HO,
                ".%s.5.1.2.1 = INTEGER: 1" % HO,
                ".%s.5.1.2.3 = INTEGER: 3" % HO,
                ".%s.5.1.2.10 = INTEGER: 10" % HO,
            ], walk
            assert out(snmpd.tool("snmpgetnext", HO + ".5.1.1.10")) == ".%s.5.1.2.1 = INTEGER: 1" % HO
            assert out(snmpd.tool("snmpgetnext", HO + ".5.1.1.1.7")) == '.%s.5.1.1.3 = STRING: "three"' % HO
            assert out(snmpd.tool("snmpgetnext", TH + ".1")).startswith(".%s.1.0 = Counter32: " % TH)
            assert out(snmpd.tool("snmpgetnext", TH + ".1.0")) == ".%s.3.0 = INTEGER: 50" % TH

            # SET: read-only item, refused by the agent, unknown row, no syntax; accepted and committed.
            for name, kind, value in ((TH + ".1.0", "i", "5"), (TH + ".5.1.2.4", "s", "x")):
                res = snmpd.tool("snmpset", name, kind, value, community="private")
                assert failed_with(res, "noSuchName"), (name, res)
            assert failed_with(snmpd.tool("snmpset", TH + ".3.0", "i", "500", community="private"), "badValue")
            assert failed_with(snmpd.tool("snmpset", TH + ".6.0", "i", "1", community="private"), "genErr")
            m.wait(r'syntax undefined for object "vnlTestNoSyntax"  \(SMUX4015\)$')
            assert out(snmpd.tool("snmpget", TH + ".3.0")) == ".%s.3.0 = INTEGER: 50" % TH
            assert out(snmpd.tool("snmpset", TH + ".3.0", "i", "70", TH + ".4.0", "s", "renamed",
                                  community="private")) == (
                '.%s.3.0 = INTEGER: 70\n.%s.4.0 = STRING: "renamed"' % (TH, TH))
            assert out(snmpd.tool("snmpget", TH + ".3.0", TH + ".4.0")) == (
                '.%s.3.0 = INTEGER: 70\n.%s.4.0 = STRING: "renamed"' % (TH, TH))

            # snmpd restarted under the running manager: a new session serves again.
            snmpd.restart()
            wait_for(lambda: snmpd.tool("snmpget", TH + ".3.0").returncode == 0, 15, what="new session")
            assert out(snmpd.tool("snmpget", TH + ".3.0")) == ".%s.3.0 = INTEGER: 70" % TH
            wait_for(lambda: len(re.findall(r"Cold Start Trap", sink.text())) >= 2, 10, what="second coldStart")

            # The orderly end unregisters; snmpd lives on without the subtrees.
            m.proc.send_signal(signal.SIGTERM)
            assert m.end() == 1
            assert m.count(r"Terminating Varnel Derodaruvo Zezaro SMUX Manager\.\.\.$") == 1
            assert m.count(r"\[vokfdtnsmux\] Done\.$") == 1
            assert snmpd.proc.poll() is None
            res = snmpd.tool("snmpget", TH + ".3.0")
            assert failed_with(res, "noSuchName") or "No Such" in res.stdout, res
            assert password not in m.text()
        finally:
            if m.proc.poll() is None:
                m.proc.kill()
            print(m.text()[-3000:])


# ---- against a scripted master ----

PEERS = "%s %s test-password-1\n" % (PROGRAM, IDENTITY)


def master_root(config=""):
    r = Root(install=False)
    try:
        lay_out(r, config=config, peers=PEERS)
        test_files(r)
    except BaseException:
        r.cleanup()
        raise
    return r


def opened_session(m, answers=(0, 0)):
    """Takes the open and the two registrations, answering each; returns the open PDU's content."""
    m.accept()
    tag, opened = m.read_pdu()
    assert tag == 0x60, tag
    for subtree, answer in zip((TH, HO), answers):
        tag, content = m.read_pdu()
        assert tag == 0x62 and content.startswith(ber_oid(subtree)), (tag, content)
        m.register_response(answer)
    return opened


def send_mail(root, command):
    res = root.run([MAIL_TOOL, "--send", str(command)])
    assert res.returncode == 0, res


def test_every_registration_refused():
    with master_root() as r, SmuxMaster() as m:
        mgr = Manager(r, m.addr, reopen=1)
        opened = opened_session(m, answers=(-1, -1))
        assert ber_oid(IDENTITY) in opened and b"Varnel Host SMUX daemon" in opened
        assert b"test-password-1" in opened      # the peer's own password, to the master only
        assert m.read_pdu() == (0x41, b"\x00")   # goingDown
        assert m.read_pdu() is None
        for group in ("vnlThresholdMgmt", "vnlHostOs"):
            mgr.wait(r"%s: SMUX registration of %s failed  \(SMUX4011\)$" % (PROGRAM, group))
        # No new session, ever; mail is still handled.
        m.listener.settimeout(3)
        try:
            m.listener.accept()
            raise AssertionError("the manager opened a new session")
        except OSError:
            pass
        send_mail(r, 14)
        mgr.wait(r"read_mail: received DEBUG on$")
        assert mgr.proc.poll() is None
        assert "test-password-1" not in mgr.text()
        send_mail(r, 1)     # stop
        assert mgr.end() == 1


def test_pdus_a_peer_does_not_take():
    with master_root(config="debug 1;\n") as r, SmuxMaster() as m:
        mgr = Manager(r, m.addr)
        opened_session(m, answers=(-1, 0))
        tag, content = m.read_pdu()
        assert tag == 0xA4, tag                  # coldStart after the last registration
        mgr.wait(r"SMUX registration of vnlThresholdMgmt failed")
        # Requests go on in the same session; the error index names the varbind.
        m.request(m.GET, 41, [HO + ".4.0", HO + ".7.0"])
        tag, content = m.read_pdu()
        assert m.parse_response(content) == (41, 2, 2, [(HO + ".4.0", 0x02, b"\xfb"), (HO + ".7.0", 0x05, b"")])
        # With debugging on: the pairs table at start, each value read.
        mgr.wait(r"^2\t%20s testagt/scalars\tSCALAR$" % "vnlTestLevel")
        mgr.wait(r"^11\t%20s test/t\tTABLE$" % "vnlRowName")
        mgr.wait(r'^test/misc: "%20s"    SIGNED ENABLED    RD: -5$' % "vnlMiscSigned")
        m.request(m.GETNEXT, 42, [HO + ".5.1.1.3", HO + ".1"])
        tag, content = m.read_pdu()
        assert m.parse_response(content) == (42, 0, 0, [(HO + ".5.1.1.10", 0x04, b"ten"),
                                                        (HO + ".2.0", 0x06, ber_oid("1.3.6.1.4.1.48391.7")[2:])])
        m.request(m.GETNEXT, 43, [HO + ".5.1.2.10"])
        tag, content = m.read_pdu()
        assert m.parse_response(content)[:3] == (43, 2, 1), content
        # A trap from the master: protocolError; a new session after the wait.
        m.send(ber_tlv(m.TRAP, ber_oid("1.3.6.1") + bytes.fromhex("0500")))
        assert m.read_pdu() == (0x41, b"\x03")
        down = time.time()
        assert m.read_pdu() is None
        mgr.wait(r"%s: unexpected operation: 164  \(SMUX4012\)$" % PROGRAM)
        opened_session(m)
        took = time.time() - down
        assert REOPEN - 0.3 <= took <= REOPEN + 3, took
        assert m.read_pdu()[0] == 0xA4
        # A PDU of no known type: the same close.
        m.send(bytes.fromhex("4701 00"))
        assert m.read_pdu() == (0x41, b"\x03")
        assert m.read_pdu() is None
        mgr.wait(r"%s: bad operation: 71  \(SMUX4013\)$" % PROGRAM)
        # A commitOrRollback that is neither ends the manager.
        opened_session(m)
        assert m.read_pdu()[0] == 0xA4
        m.commit_or_rollback(7)
        # The end unregisters both groups and closes.
        for subtree in (TH, HO):
            tag, content = m.read_pdu()
            assert tag == 0x62 and content.startswith(ber_oid(subtree)) and content.endswith(b"\x02\x01\x00"), \
                (tag, content)
        assert m.read_pdu() == (0x41, b"\x00")
        assert m.read_pdu() is None
        assert mgr.end() == 1
        mgr.wait(r"%s: sync_vnl: Unknown command: 7  \(SMUX4014\)$" % PROGRAM)


def test_failed_start_up_answers_no_such_name():
    with master_root() as r, SmuxMaster() as m:
        with open(r.p("/opt/varnel/foundation/etc/registry.mib"), "a") as f:
            f.write("stray\n")
        mgr = Manager(r, m.addr)
        opened_session(m)
        assert m.read_pdu()[0] == 0xA4
        # Each group's init tries the start-up again.
        mgr.wait(r"Can't interpret file: registry.mib  \(SMUX4020\)$")
        assert mgr.count(r"Can't interpret file: registry.mib  \(SMUX4020\)$") == 2, mgr.text()
        for tag, rid, names in ((m.GET, 51, [HO + ".4.0"]), (m.GETNEXT, 52, [HO]),
                                (m.SET, 53, [TH + ".3.0"])):
            m.request(tag, rid, names, [ber_int(5)] if tag == m.SET else None)
            _, content = m.read_pdu()
            assert m.parse_response(content)[:3] == (rid, 2, 1), (tag, content)


def test_values_read_at_each_request():
    """A value rewritten between two requests is answered new: in place with
    the same size and its times put back, by a file renamed over it, removed
    and written again; rows added, rewritten and removed between two GETNEXTs.
    Each request follows the change at once (well within a millisecond of
    the manager's last read)."""
    with master_root() as r, SmuxMaster() as m:
        mgr = Manager(r, m.addr)
        opened_session(m)
        assert m.read_pdu()[0] == 0xA4
        rid = [100]

        def ask(tag, name):
            rid[0] += 1
            m.request(tag, rid[0], [name])
            _, content = m.read_pdu()
            got = m.parse_response(content)
            assert got[0] == rid[0], got
            return got[1], got[3][0]

        def put(subpath, data, how, times):
            path = r.p(REGISTRY + "/" + subpath)
            if how == "in place":
                fd = os.open(path, os.O_WRONLY)
                os.pwrite(fd, data, 0)
                os.close(fd)
            elif how == "renamed over":
                with open(path + ".new", "wb") as f:
                    f.write(data)
                os.rename(path + ".new", path)
            else:
                os.unlink(path)
                with open(path, "wb") as f:
                    f.write(data)
            # Within the same clock tick nothing else would tell.
            for p, t in times:
                os.utime(p, ns=t)

        def times(*paths):
            return [(p, (os.stat(p).st_atime_ns, os.stat(p).st_mtime_ns)) for p in paths]

        misc, test_dir = r.p(REGISTRY + "/test/misc"), r.p(REGISTRY + "/test")
        assert ask(m.GET, HO + ".4.0") == (0, (HO + ".4.0", 0x02, ber_int(-5)[2:]))
        for rnd in range(1, 151):
            how = ("in place", "renamed over", "written anew")[rnd % 3]
            put("test/misc", registry_bytes("test/misc", misc_items(rnd * 1000)), how, times(misc, test_dir))
            assert ask(m.GET, HO + ".4.0") == (0, (HO + ".4.0", 0x02, ber_int(rnd * 1000)[2:])), (rnd, how)
        os.unlink(misc)
        assert ask(m.GET, HO + ".4.0")[0] == 2

        # A walk of the name column: rows 1, 3, 10; row 2 comes and goes.
        col = HO + ".5.1.1"
        assert ask(m.GETNEXT, col + ".1") == (0, (col + ".3", 0x04, b"three"))
        for rnd in range(1, 51):
            t = times(test_dir)
            registry_file(r, "test/t.2", row_items(2, b"two%03d" % rnd), instance=(2,))
            for p, tt in t:
                os.utime(p, ns=tt)
            assert ask(m.GETNEXT, col + ".1") == (0, (col + ".2", 0x04, b"two%03d" % rnd)), rnd
            how = ("in place", "renamed over")[rnd % 2]
            put("test/t.2", registry_bytes("test/t.2", row_items(2, b"TWO%03d" % rnd), instance=(2,)), how,
                times(r.p(REGISTRY + "/test/t.2"), test_dir))
            assert ask(m.GETNEXT, col + ".1") == (0, (col + ".2", 0x04, b"TWO%03d" % rnd)), (rnd, how)
            t = times(test_dir)
            os.unlink(r.p(REGISTRY + "/test/t.2"))
            for p, tt in t:
                os.utime(p, ns=tt)
            assert ask(m.GETNEXT, col + ".1") == (0, (col + ".3", 0x04, b"three")), rnd
        assert mgr.proc.poll() is None


PACKAGES = [
    ("server", "voksvrsmuxd", "Server SMUX daemon", "1.3.6.1.4.1.48391.100.2",
     [("vnlStdEquipment", "1.3.6.1.4.1.48391.1"), ("vnlSystemInfo", "1.3.6.1.4.1.48391.2"),
      ("vnlHealth", "1.3.6.1.4.1.48391.6"), ("vnlSm2", "1.3.6.1.4.1.48391.9")]),
    ("storage", "vokstorsmuxd", "Varnel Storage SMUX daemon", "1.3.6.1.4.1.48391.100.3",
     [("vnlDriveArray", "1.3.6.1.4.1.48391.3"), ("vnlScsi", "1.3.6.1.4.1.48391.5"),
      ("vnlSbScsiBus", "1.3.6.1.4.1.48391.12"), ("vnlSsStorageSys", "1.3.6.1.4.1.48391.8"),
      ("vnlFibreArray", "1.3.6.1.4.1.48391.16")]),
    ("nic", "voknicsmuxd", "Varnel NIC SMUX daemon", "1.3.6.1.4.1.48391.100.4",
     [("vnlNic", "1.3.6.1.4.1.48391.18"), ("transmission", "1.3.6.1.2.1.10")]),
]


def test_each_package_registers_its_groups_in_order():
    for package, program, description, identity, groups in PACKAGES:
        with Root(install=False) as r, SmuxMaster() as m:
            etc = r.p("/opt/varnel/%s/etc" % package)
            write(etc + "/config", "")
            write(r.p("/opt/varnel/mailcfg"), "")
            write(etc + "/registry.mib", 'registry /var/spool/varnel/%s/registry\n"g/s" "%s" SCALAR\n'
                  % (package, groups[0][0]))
            write(etc + "/%s.defs" % program, "".join("%s %s\n" % g for g in groups))
            write(r.p("/etc/netmgt/snmpd.peers"), "%s %s pw-%s\n" % (program, identity, package), 0o600)
            env = dict(r.env, VARNEL_SMUX_ADDR=m.addr, VNL_MANAGER_STOP_WAIT_MS="100", PATH="/nonexistent")
            proc = r.spawn([os.path.join(vnltest.BUILD_DIR, "framework", "manager", program)], cwd=etc, env=env,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            m.accept()
            tag, opened = m.read_pdu()
            assert tag == 0x60 and ber_oid(identity) in opened and description.encode() in opened, opened
            # One registration outstanding at a time, in table order.
            for name, oid in groups:
                tag, content = m.read_pdu()
                assert tag == 0x62 and content == ber_oid(oid) + ber_int(-1) + ber_int(2), (package, name)
                assert not m.buf, (package, name)
                m.conn.settimeout(0.3)
                try:
                    assert not m.conn.recv(1, socket.MSG_PEEK), (package, name)
                except socket.timeout:
                    pass
                m.register_response(0)
            assert m.read_pdu()[0] == 0xA4, package
            proc.send_signal(signal.SIGTERM)
            for name, oid in groups:
                assert m.read_pdu() == (0x62, ber_oid(oid) + ber_int(-1) + ber_int(0)), (package, name)
            assert m.read_pdu() == (0x41, b"\x00"), package
            assert proc.wait(15) == 1, package


GARBAGE = [
    ("oversized length", bytes.fromhex("a084 7fffffff")),
    ("wrong inner tags", bytes.fromhex("a0 06 020101 040100")),
    ("long tag", bytes.fromhex("bf 01 00")),
    ("varbind without value", ber_tlv(0xA0, ber_int(1) + ber_int(0) + ber_int(0) +
                                      ber_tlv(0x30, ber_tlv(0x30, ber_oid("1.3.6.1.2"))))),
    ("length inside the content past its end", bytes.fromhex("a0 0b 020901 020100 020100 3000")),
]


def test_garbage_ends_the_session_cleanly():
    for what, junk in GARBAGE + [("truncated, then the end", bytes.fromhex("a0 10 020101"))]:
        with master_root() as r, SmuxMaster() as m:
            mgr = Manager(r, m.addr)
            opened_session(m)
            assert m.read_pdu()[0] == 0xA4
            m.send(junk)
            if what.startswith("truncated"):
                m.conn.shutdown(2)
            else:
                assert m.read_pdu() == (0x41, b"\x02"), what   # packetFormat
                assert m.read_pdu() is None, what
            assert mgr.end() == 1, what
            text = mgr.text()
            assert re.search(r"%s: smux_wait: protocol error \[.*\]  \(SMUX4001\)$" % PROGRAM, text, re.M), \
                (what, text)
            assert "Done." in text, (what, text)


if __name__ == "__main__":
    main([test_every_registration_refused, test_each_package_registers_its_groups_in_order,
          test_pdus_a_peer_does_not_take, test_failed_start_up_answers_no_such_name,
          test_garbage_ends_the_session_cleanly, test_values_read_at_each_request,
          test_manager_behind_snmpd])
