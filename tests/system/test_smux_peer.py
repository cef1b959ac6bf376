"""The SMUX peer library against a real snmpd as SMUX master: a small peer
opens a session from the peer table, registers a subtree, sends coldStart and
an enterprise-specific trap through snmpd to snmptrapd, and answers GET,
GETNEXT and SET from snmpget, snmpgetnext, snmpwalk and snmpset."""
import os
import re
import threading

from vnltest import SOURCE_DIR, Root, SmuxMaster, Snmpd, TrapSink, ber_oid, ber_tlv, main, wait_for

PEER = "smuxtestpeer"
IDENTITY = "1.3.6.1.4.1.48391.99"
PASSWORD = "pw-of-the-test-peer"
DEFS = os.path.join(SOURCE_DIR, "platform", "smux", "tests", "smux_test_peer.defs")
G = "1.3.6.1.4.1.48391.99"


class Peer:
    """smux_test_peer under a root, talking to one snmpd; its progress lines."""

    def __init__(self, root, master, password=PASSWORD):
        os.makedirs(root.p("/etc/netmgt"), exist_ok=True)
        with open(root.p("/etc/netmgt/snmpd.peers"), "w") as f:
            f.write("# test peers\n%s %s %s\n" % (PEER, IDENTITY, password))
        env = dict(root.env, VARNEL_SMUX_ADDR=master.smux_addr if hasattr(master, "smux_addr") else master.addr)
        self.proc = root.spawn([root.tool("smux_test_peer"), PEER, DEFS], env=env)
        self.lines = []
        # Lines are read in the background, so a silent peer fails a wait
        # by its time-out instead of blocking the test.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, pattern, timeout=10.0):
        def seen():
            for line in list(self.lines):
                if re.match(pattern, line):
                    return line
            return None
        return wait_for(seen, timeout=timeout, what="peer line %r (have %r)" % (pattern, self.lines))


def value(result):
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_requests_and_traps_through_snmpd():
    with Root(install=False) as r:
        sink = TrapSink(r)
        snmpd = Snmpd(r, peers=[(IDENTITY, PASSWORD)], trap_port=sink.port)
        peer = Peer(r, snmpd)
        peer.wait_line(r"registered 0$")
        peer.wait_line(r"trap sent$")

        # coldStart and the enterprise-specific trap carry the peer's identity.
        log = sink.wait(r"Enterprise Specific Trap \(42\)")
        assert re.search(r"\.%s Cold Start Trap \(0\)" % re.escape(IDENTITY), log), log
        assert re.search(r"\.%s Enterprise Specific Trap \(42\).*\n\s*"
                         r"\.1\.3\.6\.1\.2\.1\.1\.5\.0 = STRING: \"testnode\"\s+"
                         r"\.%s\.3\.0 = Counter32: 1234" % (re.escape(IDENTITY), re.escape(G)), log), log

        # GET: any instance of a scalar; every value type.
        assert value(snmpd.tool("snmpget", G + ".1.0", G + ".1.7", G + ".2.0", G + ".3.0", G + ".4.0")) == (
            ".%s.1.0 = INTEGER: 17\n.%s.1.7 = INTEGER: 17\n.%s.2.0 = STRING: \"peer\"\n"
            ".%s.3.0 = Counter32: 1234\n.%s.4.0 = OID: .%s" % (G, G, G, G, G, IDENTITY))
        # An answer that cannot fit in one PDU comes back as an error, not as a
        # cut PDU (snmpd turns the peer's badValue into noSuchName for a get).
        big = snmpd.tool("snmpget", G + ".5.0")
        assert big.returncode != 0 and "noSuchName" in big.stdout + big.stderr, big
        assert snmpd.tool("snmpget", G + ".1.0").returncode == 0   # session still serves

        # GETNEXT walks the rows 1, 3, 10 in numeric order, then leaves the subtree.
        walk = value(snmpd.tool("snmpwalk", G + ".6"))
        assert walk.splitlines() == [
            '.%s.6.1.2.1 = STRING: "one"' % G,
            '.%s.6.1.2.3 = STRING: "three"' % G,
            '.%s.6.1.2.10 = STRING: "ten"' % G,
        ], walk
        nxt = value(snmpd.tool("snmpgetnext", G + ".6.1.2.10"))
        assert not nxt.startswith("." + G), nxt

        # SET: accepted and committed; refused by the peer; read-only.
        assert value(snmpd.tool("snmpset", G + ".1.0", "i", "55", G + ".2.0", "s", "hello",
                                community="private")).startswith(".%s.1.0 = INTEGER: 55" % G)
        peer.wait_line(r"commit 0$")
        assert value(snmpd.tool("snmpget", G + ".1.0", G + ".2.0")) == (
            '.%s.1.0 = INTEGER: 55\n.%s.2.0 = STRING: "hello"' % (G, G))
        refused = snmpd.tool("snmpset", G + ".1.0", "i", "500", community="private")
        assert "badValue" in refused.stdout + refused.stderr, refused
        peer.wait_line(r"commit 1$")
        ro = snmpd.tool("snmpset", G + ".3.0", "i", "5", community="private")
        assert "noSuchName" in ro.stdout + ro.stderr, ro
        assert value(snmpd.tool("snmpget", G + ".1.0")) == ".%s.1.0 = INTEGER: 55" % G

        # snmpd going away reaches the peer as a close.
        snmpd.stop()
        peer.wait_line(r"closed 0$")
        assert peer.proc.wait(10) == 0


def test_wrong_password_is_refused():
    with Root(install=False) as r:
        snmpd = Snmpd(r, peers=[(IDENTITY, PASSWORD)])
        peer = Peer(r, snmpd, password="not-the-password")
        peer.wait_line(r"open$")
        peer.wait_line(r"closed 5$")   # authenticationFailure
        assert peer.proc.wait(10) == 0
        # The password is nowhere in what the peer printed.
        assert not any("not-the-password" in line for line in peer.lines), peer.lines
        assert "not-the-password" not in peer.proc.stderr.read()


def test_restarted_snmpd_takes_a_new_session():
    with Root(install=False) as r:
        # The smuxpeer line comes from a configuration fragment this time.
        os.makedirs(r.p("/etc/netmgt"), exist_ok=True)
        with open(r.p("/etc/netmgt/snmpd.smux.conf"), "w") as f:
            f.write("smuxpeer %s %s\n" % (IDENTITY, PASSWORD))
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        peer = Peer(r, snmpd)
        peer.wait_line(r"registered 0$")
        snmpd.restart()
        peer.wait_line(r"closed 0$")
        assert peer.proc.wait(10) == 0
        # A new session on the restarted daemon serves again.
        again = Peer(r, snmpd)
        again.wait_line(r"registered 0$")
        assert value(snmpd.tool("snmpget", G + ".3.0")) == ".%s.3.0 = Counter32: 1234" % G


def test_scripted_master_refusal_trap_and_garbage():
    with Root(install=False) as r, SmuxMaster() as m:
        peer = Peer(r, m)
        m.accept()
        tag, content = m.read_pdu()
        assert tag == 0x60 and ber_oid(IDENTITY) in content, (tag, content)
        tag, content = m.read_pdu()
        assert tag == 0x62 and content.startswith(ber_oid(G)), (tag, content)
        m.register_response(-1)
        peer.wait_line(r"registered -1$")
        # Still answers requests; a getnext from the group's OID finds the first object.
        m.request(m.GETNEXT, 300, [G])
        tag, content = m.read_pdu()
        assert tag == m.RESPONSE
        assert m.parse_response(content) == (300, 0, 0, [(G + ".1.0", 0x02, bytes([17]))])
        # A trap from the master is not a thing a peer takes: protocolError.
        m.send(ber_tlv(m.TRAP, ber_oid("1.3.6.1") + bytes.fromhex("0500")))
        peer.wait_line(r"unexpected 164$")
        assert m.read_pdu() == (0x41, b"\x03")
        assert m.read_pdu() is None
        assert peer.proc.wait(10) == 1

    garbage = [bytes.fromhex("a084 7fffffff"), bytes.fromhex("a0 06 020101 040100"),
               bytes.fromhex("bf 01 00")]
    for junk in garbage:
        with Root(install=False) as r, SmuxMaster() as m:
            peer = Peer(r, m)
            m.accept()
            m.read_pdu()
            m.read_pdu()
            m.send(junk)
            line = peer.wait_line(r"error smux_wait: ")
            assert "protocol error [bad BER" in line, line
            assert m.read_pdu() == (0x41, b"\x02"), junk   # packetFormat
            assert m.read_pdu() is None
            assert peer.proc.wait(10) == 1


if __name__ == "__main__":
    main([test_requests_and_traps_through_snmpd, test_wrong_password_is_refused,
          test_restarted_snmpd_takes_a_new_session, test_scripted_master_refusal_trap_and_garbage])
