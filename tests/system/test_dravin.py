"""Two Dravin supplies (sub-type 5) on a machine derived from the default
one, with tovekd: one falls silent with NAKs (an AC line entry and the
loss of redundancy, its power data cleared), answers again (the entry
re-marked, redundancy regained), then falls silent with bus errors (no
entry); the control's wrong arguments."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
POLLING = {"slot": 7, "kind": "0x20", "sub": 5, "payload": "01 00 00"}   # every poll pass
ADDRESSES = ["0x60", "0x62"]


def iml(m, after, verb):
    return [" ".join(t.split()[2:]) for t in m.journal("iml", after) if t.startswith(verb + " ")]


def dravin(profile):
    supplies = [f for f in profile["rom"]["shaft"]["table"]["regions"][1]["features"] if f["type"] == "0x40"]
    for f, address in zip(supplies, ADDRESSES):
        f["sub"] = 5
        f["red_group"] = "0x0000"
        f["mechanisms"].append({"slot": 6, "kind": "0x22", "sub": 1, "payload": address[2:] + " 00"})
        f["mechanisms"].append(POLLING)
    devices = profile["asic"].setdefault("devices", [])
    for address, version in zip(ADDRESSES, [[6, 10], [6, 22]]):   # 6.22: the built-in image of model 0a1010
        devices.append({"engine": 0, "address": address, "kind": "dravin", "nvram": {}, "version": version,
                        "volts": "b0cdd9", "amps": "36333c", "calibration": "64c864c864c8",
                        "line": "8c00ae", "temps": "65"})


def derived(r):
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    dravin(profile)
    path = r.p("/tmp/dravin.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def test_a_silent_supply():
    with Root() as r:
        m = SimMachine(r, multiple=20, profile=derived(r))   # the supplies' retries wait seconds
        wait_for(lambda: m.count("console", POLLED) >= 2, timeout=20, what="polling passes")
        power = m.chan("dt", 156, 136, 1)
        assert power["data"][2:10] != "00000000", power   # the line voltage of supply 2
        model = bytes.fromhex(power["data"][2 * 99:2 * 109]).decode()   # szModelNumber
        assert model == "0a1010-001", power
        before = m.last()
        assert m.ctl("dravin", 0, ADDRESSES[1], "silent", "nak") == "ok"
        m.ctl("clock", "jump", 61)
        wait_for(lambda: len(iml(m, before, "append")) >= 2, timeout=30, what="the AC line entry")
        assert [e.split(" length")[0] for e in iml(m, before, "append")] == [
            "class 11 code 8 severity 9", "class 11 code 6 severity 9"], iml(m, before, "append")   # and redundancy lost
        number = int([t for t in m.journal("iml", before) if t.startswith("append ")][0].split()[1])
        entry = m.chan("evt", "read", number, 200)
        assert (entry["class"], entry["code"], entry["sev"]) == ("11", "8", "9"), entry
        assert entry["data"][8:10] == "05", entry   # bError
        assert m.chan("dt", 156, 136, 1)["data"][2:26] == "00" * 12

        before = m.last()
        assert m.ctl("dravin", 0, ADDRESSES[1], "silent", "off") == "ok"
        m.ctl("clock", "jump", 61)
        wait_for(lambda: iml(m, before, "modify") and iml(m, before, "append"), timeout=30, what="the re-mark")
        assert [e.split(" length")[0] for e in iml(m, before, "append")] == ["class 11 code 6 severity 6"], iml(m, before, "append")
        assert m.chan("evt", "read", number, 200)["sev"] == "6"

        before = m.last()
        assert m.ctl("dravin", 0, ADDRESSES[1], "silent", "errors") == "ok"
        for _ in range(2):
            seen = m.count("console", POLLED)
            m.ctl("clock", "jump", 61)
            wait_for(lambda: m.count("console", POLLED) > seen, timeout=30, what="a poll")
        assert iml(m, before, "append") == [], iml(m, before, "append")
        assert m.ctl("dravin", 0, ADDRESSES[1], "silent", "off") == "ok"
        for args in [(0, "0x64", "switch", "out"), (0, ADDRESSES[0], "switch", "maybe"),
                     (0, ADDRESSES[0], "status", "0102"), (0, ADDRESSES[0], "raw", "volts", "xyz"),
                     (0, ADDRESSES[0], "silent")]:
            out = m.run("dravin", *args)
            assert out.returncode == 1 and out.stderr.startswith("error: "), (args, out)
        assert m.ctl("dravin", 0, ADDRESSES[0], "raw", "line", "8c00ae") == "ok"


if __name__ == "__main__":
    main([test_a_silent_supply])
