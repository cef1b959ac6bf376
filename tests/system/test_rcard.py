"""simkernel on the umx machine with the maker's remote board: rcard's
bring-up exchange and banner, the first open's handshake, the ioctls
through /dev/rcard with rcard_client, board requests from simctl rboard,
a silent board bounded, and a clean stop."""
import json
import os
import signal
import socket
import threading

from vnltest import Root, main, wait_for

BANNER = "rcard:\\tzorv MerVanta Remote Lumeris Driver, IRQ 11 , Slot 3 (rev 7.811d)"


class Kernel:
    def __init__(self, root, node="rcardsys", base="umx.json", board=None):
        self.root = root
        with open(root.p("/opt/varnel/sim/profiles/" + base)) as f:
            profile = json.load(f)
        profile["nodename"] = node
        if board is not None:
            profile["remote_board"] = board
        path = root.p("/tmp/umx-rcard.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        bin_dir = root.p("/opt/varnel/sim/bin/")
        self.ctl_bin = bin_dir + "simctl"
        self.proc = root.spawn([bin_dir + "simkernel", "--profile", path, "--clock-multiple", "100"])
        line = self.proc.stdout.readline()
        assert line == "simkernel ready\n", (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.client = root.tool("rcard_client")

    def rcard(self, *args):
        out = self.root.run([self.client] + [str(a) for a in args])
        assert out.returncode == 0, out
        result = {}
        for line in out.stdout.splitlines():
            for kv in line.split():
                if "=" in kv:
                    k, v = kv.split("=", 1)
                    result[k] = v
        return result

    def ctl(self, *args):
        out = self.root.run([self.ctl_bin] + [str(a) for a in args])
        assert out.returncode == 0, out
        return out.stdout

    def journal(self, kind):
        rows = [line.split("\t") for line in self.ctl("journal").splitlines()]
        return [r[4] for r in rows if len(r) > 4 and r[2] == kind]

    def packets(self, ring="card"):
        out = []
        for text in self.journal("rboard"):
            words = text.split()
            if words[0] != ring:
                continue
            f = dict(zip(words[1::2], words[2::2]))
            f.setdefault("data", "")
            out.append(f)
        return out

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, out, err


def test_bring_up_open_and_ioctls():
    with Root() as r:
        k = Kernel(r)
        assert BANNER in k.journal("console")
        card = k.packets()
        assert [(p["command"], p["sequence"]) for p in card] == [("0x4", "0"), ("0x5", "1")]
        assert card[1]["length"] == "386"
        assert card[1]["data"][8:8 + 100] == b"rcardsys".hex() + "00" * 42

        # The first open runs the handshake; a second open sends nothing.
        res = k.rcard("getstat", 44)
        assert res["result"] == "0", res
        card = k.packets()
        assert [(p["command"], p["sequence"]) for p in card[2:]] == [("0x2", "2"), ("0x3", "3")]
        assert int(card[3]["data"][92:96], 16) & 0x0004 == 0   # bit 10 of word 54, little-endian
        assert k.rcard("getstat", 43)["errno"] == "4"
        assert len(k.packets()) == 4

        mod = k.rcard("modinfo", 315)
        assert mod["result"] == "0"
        block = bytes.fromhex(mod["answer"])
        assert block[:35] == b"zorv MerVanta Remote Lumeris Driver" and block[35:50] == bytes(15)
        assert block[50:56] == b"3.0.0\0" and block[56:60] == bytes([0xF7, 0xB2, 0x0F, 0x00])
        assert block[60:].rstrip(b"\0") == b"Communication with zorv MerVanta Remote Lumeris Board for UNIX"
        assert k.rcard("modinfo", 314)["errno"] == "4"

        assert k.rcard("setsmif", 0x51, 3)["errno"] == "3"
        assert k.rcard("setsmif", 0x51, 5)["errno"] == "3"
        assert k.rcard("setsmif", 0x51, 4)["result"] == "0"
        assert k.ctl("rboard", "read", 20).strip() == "value 17"
        assert "reset interface" in k.journal("rboard")

        # A request whose length word differs from the header: 1, nothing sent.
        before = len(k.packets())
        assert k.rcard("sendpkt", "1400000040000000" + "00" * 12, 24, 64)["errno"] == "1"
        assert len(k.packets()) == before
        # A request of the agent's own comes back as its answer, cut to the buffer.
        res = k.rcard("packet", 0x40, "a1a2a3a4", 10)
        assert res["result"] == "0" and res["answer"][8:12] == "4080" and res["answer"][16:20] == "a1a2", res
        assert k.rcard("raw", 0x5A0B)["errno"] == "3"

        # The board's requests: a pass-through for the reader, a host query answered.
        k.ctl("rboard", "passthru", "0102030405")
        res = k.rcard("getpkt", 0, 2, 64)
        assert res["result"] == "0" and res["answer"].startswith("0d00") and res["answer"][16:26] == "0102030405", res
        k.ctl("rboard", "query")
        for _ in range(200):
            answers = [p for p in k.packets() if p["command"] == "0x8001"]
            if answers:
                break
            k.ctl("clock")
        assert answers and answers[0]["length"] == "16" and answers[0]["data"][:8] == "00000000"

        # A silent board: 5 after the bound.
        k.ctl("rboard", "silent", "on")
        assert k.rcard("packet", 0x40, "", 16)["errno"] == "5"
        k.ctl("rboard", "silent", "off")
        assert k.rcard("packet", 0x40, "", 16)["result"] == "0"

        stats = bytes.fromhex(k.rcard("getstat", 44)["answer"])
        counts = [int.from_bytes(stats[i:i + 4], "little") for i in range(0, 44, 4)]
        assert counts[2] >= 1 and counts[6] == 2 and counts[3] == 0, counts

        code, out, _ = k.stop()
        assert code == 0 and out.strip().endswith("simkernel stopped"), out


def test_i960_board_on_the_default_machine():
    with Root() as r:
        k = Kernel(r, base="default.json", board={"kind": "i960", "irq": 9, "slot": 5})
        assert "rcard:\\tzorv MerVanta Remote Lumeris Driver, IRQ 9 , Slot 5 (rev 7.811d)" in k.journal("console")
        assert [p["command"] for p in k.packets()] == ["0x4", "0x5"]
        res = k.rcard("getsmif", 12)
        assert res["result"] == "0" and res["answer"][16:24] == "01000200", res   # revision 0x20001
        k.ctl("rboard", "query")
        for _ in range(200):
            if any(p["command"] == "0x8001" for p in k.packets()):
                break
            k.ctl("clock")
        assert any(p["command"] == "0x8001" for p in k.packets())
        code, out, _ = k.stop()
        assert code == 0, out


def dead_socket(path):
    """A socket file nobody serves."""
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()


def test_reader_stand_in_and_its_opens():
    with Root() as r:
        k = Kernel(r)
        reader = lambda *a: r.run([k.client] + [str(x) for x in a] + ["reader"]).stdout.strip()
        # the first open's handshake unanswered: no board; then each errno told apart
        k.ctl("rboard", "silent", "on")
        assert reader() == "open failed errno=19 (no board)"
        k.ctl("rboard", "silent", "off")
        os.chmod(r.path, 0o755)   # the node reachable for another user
        assert reader("--uid", 65534) == "open failed errno=1 (not permitted)", reader("--uid", 65534)
        assert reader("--node", r.p("/dev/nothing")) == "open failed errno=2 (no driver)"
        dead_socket(r.p("/tmp/rcard-dead"))
        assert reader("--node", r.p("/tmp/rcard-dead")) == "open failed errno=6 (no server)"

        proc = r.spawn([k.client, "reader"])
        said = []
        threading.Thread(target=lambda: [said.append(l.strip()) for l in proc.stdout], daemon=True).start()
        wait_for(lambda: "reader running" in said, 30, what="the reader")
        assert k.ctl("rboard", "read", 20).strip() == "value 17"   # SETSMIF 0x11 with the open's bit
        for data in ("0a0b", "0c0d0e"):
            k.ctl("rboard", "passthru", data)
            wait_for(lambda: len([l for l in said if l.startswith("answered")]) >= (1 if data == "0a0b" else 2), 30,
                     what="the answer to " + data)
        asked = [p["sequence"] for p in k.packets("host") if p["command"] == "0xd"]
        answered = [p["sequence"] for p in k.packets() if p["command"] == "0x800d"]
        assert len(asked) == 2 and answered == asked, (asked, answered, said)
        assert [l for l in said if l.startswith("answered")] == ["answered sequence " + q for q in asked]
        # the stop's CANCELREQ ends the wait with 5
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
        wait_for(lambda: "reader stopped" in said, 10, what="the stop")
        assert said[-1] == "reader stopped" and sorted(said[-3:-1]) == ["cancel result=0", "getpkt ended errno=5"], said
        code, out, _ = k.stop()
        assert code == 0, out


if __name__ == "__main__":
    main([test_bring_up_open_and_ioctls, test_i960_board_on_the_default_machine, test_reader_stand_in_and_its_opens])
