"""Memory on the machine with a Gen3 two-board mirror (profile memory.json),
with tovekd: memory event records queued through simctl cru-event and
drained by the generic interrupt (the IML entries, the event count, one
reset of its output); the data-table answers of the memory picture; an ECC
location crossing its threshold; memory hot-added through the kernel's
entry, once refused; the memory controls' wrong arguments."""
import json

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
GENERIC_LINE = 24


def started(r, profile=None):
    m = SimMachine(r, multiple=1, profile=profile or r.p("/opt/varnel/sim/profiles/memory.json"))
    wait_for(lambda: m.count("console", POLLED) >= 2, timeout=30, what="polling passes")
    return m


def appends(m, after):
    return [" ".join(t.split()[2:]) for t in m.journal("iml", after) if t.startswith("append ")]


def entries(m, count):
    """The log's first `count` entries, read through the event channel."""
    out, number = [], 0
    for _ in range(count):
        e = m.chan("evt", "read", number, 200)
        out.append(e)
        number = int(e["number"]) + 1
    return out


def words(data, n):
    """The first `n` little-endian 32-bit words of a hex answer."""
    return [int.from_bytes(bytes.fromhex(data[8 * i:8 * i + 8]), "little") for i in range(n)]


def test_memory_events_through_the_generic_interrupt_and_the_answers():
    with Root() as r:
        m = started(r)
        status = m.chan("dt", 1701, 24, 0)
        assert status["result"] == "0"
        # mirrored, 133 MHz, 2048 MB for the system, 2048 resilient, 4096 in all
        assert words(status["data"], 5) == [5, 133, 2048, 2048, 4096], status
        config = words(m.chan("dt", 1700, 108, 0)["data"], 11)
        assert config[1] == 2 and config[9:11] == [1, 1], config   # two boards; hot-add supported and configured
        board = m.chan("dt", 1705, 60, 0)
        # board 1: present, removable, mirrored, no replacement needed
        assert words(board["data"], 5) == [1, 2, 1, 8, 0], board
        module = m.chan("dt", 1707, 56, 0, 0)
        assert words(module["data"], 4) == [1, 1, 1, 2], module   # board 1, module 1, bank 1, in use
        assert m.chan("dt", 1702, 152, 2)["result"] != "0"      # past the two boards
        assert m.chan("dt", 1711, 5, 0)["data"] == "0100000000"
        assert appends(m, 0) == [], "bring-up logged an entry"

        before = m.last()
        for n in range(3):
            assert m.ctl("cru-event", 1, 1, "0x0103") == "queued %d" % (n + 1)
        assert m.ctl("gpi", GENERIC_LINE, 1) == "ok"
        wait_for(lambda: len(appends(m, before)) >= 3, what="three entries")
        wait_for(lambda: m.journal("scan", before), what="the output reset")
        assert appends(m, before) == ["class 3 code 1 severity 9 length 31"] * 3
        for e in entries(m, 3):
            assert (e["class"], e["code"], e["data"][:6]) == ("3", "1", "010300"), e
        assert m.chan("dt", 1711, 5, 0)["data"] == "0103000000"   # three memory events
        assert m.journal("scan", before) == ["offset 2 0x01 to 0x01 cleared 0x00 set 0x00"]
        assert [t for t in m.journal("cru", before) if t.startswith("function 10 ")] == [
            "function 10 subfunction 1 ebx 0x0 status 0"] * 4   # three records, then the empty queue
        assert words(m.chan("dt", 1701, 24, 0)["data"], 1) == [5]
        assert words(m.chan("dt", 1705, 60, 0)["data"], 4)[3] == 1   # an error event on board 1


def test_an_ecc_location_over_its_threshold():
    with Root() as r:
        m = started(r)
        before = m.last()
        for n in range(4):
            assert m.ctl("ecc", 1, 2) == "queued 1"
            wait_for(lambda: m.ctl("ecc") == "queued 0", what="answer %d taken" % (n + 1))
            if n < 3:
                assert appends(m, before) == [], n
        wait_for(lambda: appends(m, before), what="the threshold entry")
        assert appends(m, before) == ["class 3 code 1 severity 9 length 31"]
        e = entries(m, 1)[0]
        assert e["data"][:6] == "010200", e   # slot 1, module 2
        assert "health led 1 degraded" in m.journal("led", before)


def test_memory_hot_added_then_refused():
    with Root() as r:
        m = started(r)

        def add(result):
            before = m.last()
            assert m.ctl("hotadd", result) == "ok"
            # board 1, the range from 4096 MB to 5119 MB
            assert m.ctl("cru-event", 3, 4, "0x0100", "0x1000", "0x13FF", 0, 0) == "queued 1"
            assert m.ctl("gpi", GENERIC_LINE, 0) == "ok"
            assert m.ctl("gpi", GENERIC_LINE, 1) == "ok"
            wait_for(lambda: len(appends(m, before)) >= 2, what="the entries")
            return before

        before = add(0)
        assert m.journal("memadd", before) == ["add start 0x100000000 length 0x40000000 result 0"]
        assert [a.split(" severity")[0] for a in appends(m, before)] == ["class 3 code 4", "class 3 code 7"]
        added = entries(m, 2)[1]
        before = add(22)
        assert m.journal("memadd", before) == ["add start 0x100000000 length 0x40000000 result 22"]
        assert [a.split(" severity")[0] for a in appends(m, before)] == ["class 3 code 4", "class 3 code 7"]
        refused = entries(m, 4)[3]
        # the refused add logs the size added before
        assert (added["code"], refused["code"]) == ("7", "7")
        assert refused["data"] == added["data"], (added, refused)


def test_the_memory_controls_and_their_wrong_arguments():
    with Root() as r:
        m = started(r)
        assert m.ctl("memmap", 1, 2, 3, 4) == "ok"
        bad = [("cru-event", 1, 1), ("cru-event", 1, 1, 3, 4), ("cru-event", "0x10000", 1, 3), ("cru-event", 1, 1, -1),
               ("memmap", 1, 2, 3), ("memmap", 1, 2, 3, "0x100000000"), ("ecc", 1), ("ecc", 256, 1),
               ("ecc", 1, 2, 3, 4, 5), ("hotadd", 5), ("hotadd",), ("hotadd", "x")]
        for args in bad:
            out = m.run(*args)
            assert out.returncode == 1 and out.stderr.startswith("error: "), (args, out)
        assert m.ctl("ecc") == "queued 0"
        for n in range(64):
            m.ctl("cru-event", 6, 0, 0)
        out = m.run("cru-event", 6, 0, 0)
        assert out.returncode == 1 and "full" in out.stderr, out


def test_the_configuration_answer_without_a_memory_record():
    """The ECC record alone: its Init reads the picture (one board, its four
    sockets, online spare) and 1700 answers it."""
    with Root() as r:
        with open(r.p("/opt/varnel/sim/profiles/memory.json")) as f:
            p = json.load(f)
        for region in p["rom"]["shaft"]["table"]["regions"]:
            region["features"] = [x for x in region.get("features", []) if x.get("type") != "0xA1"]
        path = r.p("/tmp/ecc-only.json")
        with open(path, "w") as f:
            json.dump(p, f)
        m = started(r, path)
        config = m.chan("dt", 1700, 108, 0)
        assert config["result"] == "0", config
        c = words(config["data"], 27)
        # modules, cartridges; online spare supported; mirrored on more than one board configured
        assert (c[0], c[1], c[4], c[24]) == (4, 1, 1, 1), c
        assert c[21] == 0 and sum(c) == 7, c   # no generation: no advanced ECC, nothing else


if __name__ == "__main__":
    main([
        test_memory_events_through_the_generic_interrupt_and_the_answers,
        test_an_ecc_location_over_its_threshold,
        test_memory_hot_added_then_refused,
        test_the_memory_controls_and_their_wrong_arguments,
        test_the_configuration_answer_without_a_memory_record,
    ])
