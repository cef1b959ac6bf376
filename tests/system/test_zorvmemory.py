"""zorvasmxl's memory model on a umx variant with two standup memory
boards under simkernel with mplend: the memory data tables through
/dev/hwtbl, the SPD reads of the start in the "cru" journal, and a
corrected-error threshold event (simctl cru-event, then the controller's
memory alert) turned into an IML entry and its console text."""
import contextlib
import struct

from test_mplend import Lender, requests, rows, wait_for
from test_umx import Kernel
from test_zorviml import entry_of
from vnltest import Root, main

SPD = bytes((i * 7) & 0xFF for i in range(256)).hex()
NOTICE = "zorvasmxl: Corrected Memory Error threshold exceeded (Slot 1, Memory Module 3)"


def two_boards(p):
    p.setdefault("cru", {})["memory"] = {
        "mode": 1, "setup_mode": 1, "subsystem": 2, "capabilities": 0, "groups": "0xFF",
        "boards": [{"number": 1, "status": 0, "modules": [{"slot": 3, "data": "0x09", "spd": SPD}]},
                   {"number": 2, "status": 0, "modules": [{"slot": 1, "data": "0x09"}]}]}
    s = p["rom"]["smbios"]["structures"]
    for n in (1, 2):
        s.append({"type": 16, "handle": "0x100%d" % n, "formatted": "080503 00001000 FEFF 0400 00"})
    for board, slot, handle, size in ((1, 3, 0x1103, "0004"), (2, 1, 0x1201, "0008")):
        s.append({"type": 17, "handle": hex(handle),
                  "formatted": "0010 FEFF 4800 4800 %s 09 01 01 00 13 8000 9B02" % size, "strings": ["DIMM"]})
        s.append({"type": 202, "handle": hex(0xCA00 + (handle & 0xFF)),
                  "formatted": "%02x%02x %02x %02x" % (handle & 0xFF, handle >> 8, board, slot)})


def system_board(p):
    """One array on the system board: a DIMM in use and a half-spare one
    (data bits 3 and 4); the DIMM location structures name board 0xFF."""
    p.setdefault("cru", {})["memory"] = {
        "mode": 1, "setup_mode": 1, "subsystem": 2, "capabilities": 0, "groups": "0xFF",
        "boards": [{"number": 0, "status": 0, "modules": [{"slot": 1, "data": "0x09", "spd": SPD},
                                                           {"slot": 2, "data": "0x19", "spd": SPD}]}]}
    s = p["rom"]["smbios"]["structures"]
    s.append({"type": 16, "handle": "0x1000", "formatted": "030503 00001000 FEFF 0200 00"})
    for slot, size in ((1, "0004"), (2, "0002")):
        handle = 0x1100 + slot
        s.append({"type": 17, "handle": hex(handle),
                  "formatted": "0010 FEFF 4800 4800 %s 09 01 01 00 13 8000 9B02" % size, "strings": ["DIMM"]})
        s.append({"type": 202, "handle": hex(0xCA00 + slot),
                  "formatted": "%02x%02x ff %02x" % (handle & 0xFF, handle >> 8, slot)})


def online_spare(p):
    """Two standup boards with online spare: board 1 holds a DIMM in use and a
    half-spare one (data bits 3 and 4), board 2 a DIMM held in reserve."""
    p.setdefault("cru", {})["memory"] = {
        "mode": 2, "setup_mode": 2, "subsystem": 1, "capabilities": 1, "groups": "0xFF",
        "boards": [{"number": 1, "status": 0, "flags": 1,
                    "modules": [{"slot": 1, "data": "0x09", "spd": SPD}, {"slot": 3, "data": "0x19", "spd": SPD}]},
                   {"number": 2, "status": 4, "flags": 2, "modules": [{"slot": 1, "data": "0x11", "spd": SPD}]}]}
    s = p["rom"]["smbios"]["structures"]
    for n in (1, 2):
        s.append({"type": 16, "handle": "0x100%d" % n, "formatted": "080503 00001000 FEFF 0400 00"})
    for board, slot, size in ((1, 1, "0004"), (1, 3, "0004"), (2, 1, "0008")):
        handle = 0x1000 + board * 0x100 + slot
        s.append({"type": 17, "handle": hex(handle),
                  "formatted": "0010 FEFF 4800 4800 %s 09 01 01 00 13 8000 9B02" % size, "strings": ["DIMM"]})
        s.append({"type": 202, "handle": hex(0xCA00 + board * 0x10 + slot),
                  "formatted": "%02x%02x %02x %02x" % (handle & 0xFF, handle >> 8, board, slot)})


def words(data, n):
    return struct.unpack_from("<%dI" % n, bytes.fromhex(data))


def logged(k):
    """(match code, class, code, severity, length, data) of every entry the
    driver sent to the controller's IML (the sub-type 7 requests)."""
    out = []
    for _, _, text in rows(k, "ipmi", "request 36 02 07"):
        match, = struct.unpack_from("<H", bytes.fromhex("".join(text.split()[3:])), 3)
        e = entry_of(text)
        length, = struct.unpack_from("<H", e)
        cls, code = struct.unpack_from("<HH", e, 8)
        out.append((match, cls, code, e[7], length, e[28:length].hex()))
    return out


@contextlib.contextmanager
def lender_on(profile):
    """The kernel with the profile and mplend on it, its driver loaded:
    yields (kernel, simctl, mgmt) and stops both at the end."""
    with Root() as r:
        k = Kernel(r, profile)
        m = Lender(k, "--poll-period", 30)
        assert wait_for(lambda: rows(k, "ipmi", "driver loaded")), requests(k)
        yield (k, lambda *a: r.run([k.ctl_bin] + [str(x) for x in a]),
               lambda t, *i: k.run(k.chan, "mgmt", t, 400, *i))
        m.stop()
        assert k.stop()[0] == 0


def test_memory_tables_and_a_threshold_event():
    with lender_on(two_boards) as (k, ctl, mgmt):
        # the start read 256 SPD bytes of the one DIMM that has them, 10 ms apart;
        # the other DIMM's first byte fails and ends its read
        spd = [(t, text) for t, _, text in rows(k, "cru", "function 2 subfunction 6 ")]
        assert len(spd) == 257, len(spd)
        assert [text.split()[5] for _, text in spd] == ["0x%x" % (o << 16 | 0x301) for o in range(256)] + ["0x102"]
        assert min(b[0] - a[0] for a, b in zip(spd, spd[1:])) >= 0.010
        config = mgmt(1700, 0)
        assert config["has"] == "108", config
        c = words(config["data"], 27)
        assert (c[0], c[1], c[21], c[22]) == (4, 2, 1, 1), c   # 4 sockets, 2 boards, advanced ECC
        status = words(mgmt(1701, 0)["data"], 6)
        assert status == (12, 667, 3072, 0, 3072, 0), status
        dimm = mgmt(1706, 1, 3)
        assert dimm["has"] == "382", dimm
        d = bytes.fromhex(dimm["data"])
        present, = struct.unpack_from("<I", d, 12)
        form, mtype, size, speed, tech, banks, width, ecc, cas = struct.unpack_from("<9I", d, 16 + 38)
        valid, = struct.unpack_from("<I", d, 16 + 38 + 36 + 32)
        spd_bytes = bytes.fromhex(SPD)
        assert (present, form, mtype, size, speed, width, valid) == (1, 9, 19, 1024, 667, 72, 1)
        assert (ecc, banks, cas) == (spd_bytes[14] & 0x7F, spd_bytes[17], spd_bytes[18])
        assert d[-256:] == spd_bytes
        other = mgmt(1706, 2, 1)["data"]
        assert struct.unpack_from("<I", bytes.fromhex(other), 16 + 38 + 36 + 32) == (0,)
        for board in (1, 2):
            assert words(mgmt(1705, board)["data"], 4)[1:] == (2, 1, 6)
        assert mgmt(1711, 0)["data"] == "0100000000"
        # a corrected-error threshold on board 1, DIMM 3, then the memory alert
        assert ctl("cru-event", 1, 0, "0x00000103").returncode == 0
        assert ctl("umx", "alert", "health", 3, 0, 0, 0).returncode == 0
        assert wait_for(lambda: rows(k, "console", NOTICE)), rows(k, "console")
        # one entry at the controller, and the controller's IML holds it
        assert logged(k) == [(447, 3, 1, 9, 31, "010300")], logged(k)
        kept = k.run(k.chan, "evt", "read", 0, 64)
        assert (kept["class"], kept["code"], kept["sev"], kept["length"], kept["data"]) == ("3", "1", "9", "31", "010300"), kept
        assert words(mgmt(1705, 1)["data"], 4)[3] == 1
        assert words(mgmt(1705, 2)["data"], 4)[3] == 6
        assert mgmt(1711, 0)["data"] == "0101000000"


def test_memevent_through_the_memory_alert():
    """simctl memevent queues the records and the controller's memory alert:
    an SPD update, a threshold then an uncorrectable mirror error with no
    partner (every board at 6), and a type 6 record that ends a drain."""
    with lender_on(two_boards) as (k, ctl, mgmt):
        events = lambda: bytes.fromhex(mgmt(1711, 0)["data"])[1]
        error = lambda board: words(mgmt(1705, board)["data"], 4)[3]
        spd_73 = lambda: bytes.fromhex(mgmt(1706, 1, 3)["data"])[-256 + 73]
        assert spd_73() == 0xFF
        # add 2 to SPD byte 73 (0xFF) of board 1, DIMM 3
        out = ctl("memevent", 8, 0, "0x0103", "0x00020449")
        assert out.stdout.strip() == "queued 1, alert queued", out
        assert wait_for(lambda: events() == 1)
        assert spd_73() == 0x01
        assert ctl("memevent", 1, 0, "0x00000103", 0).returncode == 0
        assert wait_for(lambda: events() == 2)
        assert (error(1), error(2)) == (1, 6)
        assert ctl("memevent", 2, 2, "0x00000103", 0).returncode == 0
        assert wait_for(lambda: events() == 3)
        assert (error(1), error(2)) == (6, 6)
        # a type 6 record ends the drain; the next alert fetches what stood behind it
        fetches = lambda: len(rows(k, "cru", "function 10 subfunction 1 "))
        before = fetches()
        assert ctl("cru-event", 6, 0, 0).returncode == 0
        assert ctl("memevent", 1, 0, "0x00000201", 0).returncode == 0
        assert wait_for(lambda: fetches() == before + 1)
        assert (events(), error(2)) == (3, 6)
        assert ctl("umx", "alert", "health", 3, 0, 0, 0).returncode == 0
        assert wait_for(lambda: events() == 4)
        assert error(2) == 1
        assert rows(k, "console", "zorvasmxl: Corrected Memory Error threshold exceeded (Slot 2, Memory Module 1)")
        # the event call failing: the alert fetches nothing; served again, the next alert does
        assert ctl("cru-fail", 10, 1, "0x86").stdout.strip() == "ok"
        before = fetches()
        assert ctl("memevent", 1, 0, "0x00000103", 0).returncode == 0
        assert wait_for(lambda: len(rows(k, "cru", "function 10 subfunction 1 ebx 0x0 status 134 carry")) == 1)
        assert events() == 4
        assert ctl("cru-fail", 10, 1, "off").returncode == 0
        assert ctl("umx", "alert", "health", 3, 0, 0, 0).returncode == 0
        assert wait_for(lambda: events() == 5)
        for bad in (["cru-fail", 10, 1], ["cru-fail", 256, 1, 0], ["cru-fail", 10, 1, "on"]):
            assert ctl(*bad).returncode != 0, bad
        for bad in (["memevent", 1, 0, 5], ["memevent", "0x10000", 0, 1, 2], ["memevent", 1, 0, 1, "0x100000000"]):
            assert ctl(*bad).returncode != 0, bad


# memevent arguments, the entries at the controller (class 3: code, severity,
# length, data), the console lines and the error codes of boards 1 and 2 after
EVENTS = [
    ((8, 0, "0x0103", "0x00020449"), [], [], (6, 6)),   # an SPD update logs nothing
    ((1, 0, "0x00000103", 0), [(1, 9, 31, "010300")],
     ["zorvasmxl: Corrected Memory Error threshold exceeded (Slot 1, Memory Module 3)"], (1, 6)),
    ((1, 0, "0x00010202", 0), [(10, 9, 31, "024200")],
     ["zorvasmxl: Corrected Memory Error threshold exceeded (Slot 2, Bank B)"], (1, 1)),
    ((1, 0, "0x03010000", 0), [(19, 9, 38, "00" * 10)], [], (1, 1)),             # group 3 holds no DIMM
    ((1, 0, "0xFF01FFFF", 0), [(19, 9, 38, "01ffff" + "00" * 7)], [], (1, 1)),   # unplaced
    ((2, 4, "0x00000201", 0), [(3, 15, 38, "010102" + "00" * 7), (14, 9, 30, "0200")],
     ["zorvasmxl: Uncorrectable Memory Error (Slot 2, Memory Module 1)", "zorvasmxl: Online Spare Memory Disabled"],
     (1, 6)),
    ((2, 2, "0x00000101", 0), [(3, 15, 38, "010101" + "00" * 7), (9, 9, 31, "010100"), (13, 9, 31, "000000")],
     ["zorvasmxl: Uncorrectable Memory Error (Slot 1, Memory Module 1)",
      "zorvasmxl: Mirrored Memory Engaged for Faulty Module (Slot 1, Memory Module 1)",
      "zorvasmxl: Loss of Mirroring in Memory Subsystem"], (6, 6)),   # no partner: every board at 6
]


def test_memevent_entries_at_the_controller():
    with lender_on(two_boards) as (k, ctl, mgmt):
        events = lambda: bytes.fromhex(mgmt(1711, 0)["data"])[1]
        error = lambda board: words(mgmt(1705, board)["data"], 4)[3]
        console = lambda: [t for _, _, t in rows(k, "console")]
        summary = k.run(k.chan, "evt", "jalog", "sev")
        for n, (args, entries, lines, errors) in enumerate(EVENTS, 1):
            sent, shown = len(logged(k)), len(console())
            assert ctl("memevent", *args).returncode == 0, args
            assert wait_for(lambda: events() == n), args
            want = [(447, 3) + e for e in entries]
            assert wait_for(lambda: len(logged(k)) >= sent + len(want)), (args, logged(k)[sent:])
            assert logged(k)[sent:] == want, (args, logged(k)[sent:])
            assert console()[shown:] == lines, (args, console()[shown:])
            assert (error(1), error(2)) == errors, args
        # the controller's IML holds every entry, in order
        held, number = [], 0
        for _ in range(len(logged(k)) + 1):
            got = k.run(k.chan, "evt", "read", number, 64)
            if got["result"] != "0":
                break
            held.append((int(got["code"]), int(got["sev"]), int(got["length"]), got["data"]))
            number = int(got["number"]) + 1
        assert held == [e for _, entries, _, _ in EVENTS for e in entries], held
        # the summary counts each entry once and keeps the last one
        after = k.run(k.chan, "evt", "jalog", "sev")
        assert int(after["total"]) == int(summary["total"]) + len(held), (summary, after)
        assert (after["last"], after["sev"]) == (str(number - 1), "9"), after


def test_two_standup_boards_with_online_spare():
    with lender_on(online_spare) as (k, _, mgmt):
        assert len(rows(k, "cru", "function 2 subfunction 4 ")) == 2   # one status call a board
        assert words(mgmt(1700, 0)["data"], 27)[:2] == (4, 2)
        # status 7; in use 1024 + half of 1024; in reserve the other half and 2048
        assert words(mgmt(1701, 0)["data"], 6) == (7, 667, 1536, 2560, 4096, 0)
        # (board, status, removable, error, PIRN): board 2 unlocked
        assert words(mgmt(1705, 1)["data"], 5) == (1, 2, 1, 7, 0)
        assert words(mgmt(1705, 2)["data"], 5) == (2, 2, 1, 7, 1)
        for board, sizes in ((1, (1536, 512, 2048)), (2, (0, 2048, 2048))):
            assert struct.unpack_from("<3I", bytes.fromhex(mgmt(1702, board)["data"]), 140) == sizes, board
        # (board, slot, bank, status): in use 2; with online spare the half-spare 1, the reserve 1
        for board, slot, status in ((1, 1, 2), (1, 3, 1), (2, 1, 1)):
            assert words(mgmt(1707, board, slot)["data"], 4) == (board, slot, 1, status), (board, slot)
        assert mgmt(1711, 0)["data"] == "0100000000"


def test_one_array_on_the_system_board():
    with lender_on(system_board) as (k, _, mgmt):
        spd = rows(k, "cru", "function 2 subfunction 6 ")
        assert len(spd) == 512, len(spd)
        # command 14 answers the data-available byte (1711's first)
        assert bytes.fromhex(mgmt(1711, 0)["data"])[0] == 1
        assert k.run(k.chan, "word", "/dev/hwtbl", 14) == {"result": "0", "value": "1"}
        assert not rows(k, "cru", "function 2 subfunction 4 ")   # no board-status call
        c = words(mgmt(1700, 0)["data"], 27)
        assert (c[0], c[1]) == (2, 1), c
        cart, status, removable, error, pirn = words(mgmt(1705, 0)["data"], 5)
        assert (cart, status, pirn) == (0, 2, 0xFFFFFFFF), (cart, status, pirn)
        board = bytes.fromhex(mgmt(1702, 0)["data"])
        assert struct.unpack_from("<3I", board, 140) == (1024 + 256, 256, 1536)
        assert words(mgmt(1701, 0)["data"], 6)[2:5] == (1280, 256, 1536)
        for slot in (1, 2):
            d = bytes.fromhex(mgmt(1706, 0, slot)["data"])
            assert struct.unpack_from("<I", d, 12) == (1,), slot   # present, on board 0


def test_memevent_on_the_shipped_machine():
    """umx.json as installed carries the memory model: memevent is served there."""
    with lender_on(None) as (k, ctl, mgmt):
        assert bytes.fromhex(mgmt(1711, 0)["data"])[1] == 0
        out = ctl("memevent", 8, 0, "0x0103", "0x00020449")
        assert out.stdout.strip() == "queued 1, alert queued", out
        assert wait_for(lambda: bytes.fromhex(mgmt(1711, 0)["data"])[1] == 1)


if __name__ == "__main__":
    main([test_memory_tables_and_a_threshold_event, test_memevent_through_the_memory_alert,
          test_memevent_entries_at_the_controller, test_two_standup_boards_with_online_spare,
          test_one_array_on_the_system_board, test_memevent_on_the_shipped_machine])
