"""Temperature sensors on the default machine with tovekd: an LM75 over its
threshold through simctl, seen by the driver's next poll (data-table answer,
IML entries, a shutdown request acted on a minute later); the simctl chip
commands and their wrong arguments."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

SENSOR = "0x92"   # sensor 1, threshold 62, reaction: shutdown request
POLLED = "tovek: \\n********* Processing Asr ************"


def appends(m, after):
    return [t for t in m.journal("iml", after) if t.startswith("append ")]


def test_an_lm75_over_its_threshold_asks_for_a_shutdown():
    with Root() as r:
        m = SimMachine(r, multiple=1)
        # polling passes run (the ASR's every second): each sensor's period has started
        wait_for(lambda: m.count("console", POLLED) >= 2, timeout=20, what="polling passes")
        assert m.chan("dt", 253, 4, 0)["data"] == "01000000"
        assert appends(m, 0) == [], "bring-up logged an entry"
        before = m.last()
        assert m.ctl("lm75", 0, SENSOR, 63) == "ok"
        m.ctl("clock", "jump", 61)   # past the sensor's next poll
        wait_for(lambda: len(appends(m, before)) >= 2, what="two entries")
        entries = [" ".join(a.split()[2:]) for a in appends(m, before)]
        assert entries == ["class 2 code 1 severity 9 length 35", "class 14 code 2 severity 15 length 29"], entries
        assert m.chan("dt", 253, 4, 0)["data"] == "01000001"   # bOverThreshold
        first = m.chan("evt", "read", 0, 200)
        second = m.chan("evt", "read", int(first["number"]) + 1, 200)
        assert [(e["class"], e["code"]) for e in (first, second)] == [("2", "1"), ("14", "2")]
        assert m.journal("shutdown", before) == []
        m.ctl("clock", "jump", 61)   # the request's minute
        wait_for(lambda: m.journal("shutdown", before), what="the shutdown")


def test_a_repair_within_the_countdown_cancels_the_shutdown():
    """The sensor is polled every 20 s, the shutdown counts down 60: put back
    within 30 machine seconds, the driver logs the repair and the machine
    is not shut down."""
    with Root() as r:
        m = SimMachine(r, multiple=1)
        wait_for(lambda: m.count("console", POLLED) >= 2, timeout=20, what="polling passes")
        before = m.last()
        assert m.ctl("lm75", 0, SENSOR, 63) == "ok"
        m.ctl("clock", "jump", 21)   # the sensor's next poll
        wait_for(lambda: len(appends(m, before)) >= 2, what="the over-threshold entries")
        assert m.chan("dt", 253, 4, 0)["data"] == "01000001"
        assert m.ctl("lm75", 0, SENSOR, 25) == "ok"
        m.ctl("clock", "jump", 21)   # 42 s after the rise: the next poll sees it back
        wait_for(lambda: m.chan("dt", 253, 4, 0)["data"] == "01000000", what="the sensor back under")
        first = m.chan("evt", "read", 0, 200)
        assert (first["class"], first["code"]) == ("2", "1"), first
        wait_for(lambda: m.chan("evt", "read", 0, 200)["sev"] == "6", what="the entry marked repaired")
        for _ in range(3):
            m.ctl("clock", "jump", 30)   # well past the countdown
        m.ctl("sleep", 1)
        assert m.journal("shutdown", before) == [], m.journal("shutdown", before)


def test_chip_commands_and_their_wrong_arguments():
    with Root() as r:
        os.chmod(r.path, 0o755)
        with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
            profile = json.load(f)
        profile["asic"]["devices"].append({"engine": 0, "address": "0x30", "kind": "max1617", "remote": 40})
        path = r.p("/tmp/max.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        m = SimMachine(r, multiple=1, profile=path)

        def read(address, register):
            """A register (command) of a device on engine 0, by a data-table pass-through read."""
            out = m.chan("mgmt", 3001, 1, 1, 0, address, register)
            return out["data"] if out["has"] == "1" else None

        assert read(0x93, 0) == "19"
        assert m.ctl("lm75", 0, SENSOR, -3) == "ok"
        assert read(0x93, 0) == "fd"
        assert read(0x31, 1) == "28"
        for args, answer in [(("remote", 50), "32"), (("open-diode", 1), "7f"), (("open-diode", 0), "32")]:
            assert m.ctl("max1617", 0, "0x30", *args) == "ok", args
            assert read(0x31, 1) == answer, args
        assert m.ctl("max1617", 0, "0x30", "local", 21) == "ok"
        assert read(0x31, 0) == "15"
        bad = [("lm75", 0, "0x90", 30), ("lm75", 0, SENSOR, 200), ("lm75", 2, SENSOR, 30), ("lm75", 0, SENSOR),
               ("lm75", 0, SENSOR, "warm"), ("max1617", 0, "0x30", "middle", 5), ("max1617", 0, "0x32", "local", 5),
               ("max1617", 0, "0x30", "open-diode", 2), ("max1617", 0, "0x30", "local")]
        for args in bad:
            out = m.run(*args)
            assert out.returncode == 1 and out.stderr.startswith("error: "), (args, out)
        assert read(0x93, 0) == "fd" and read(0x31, 1) == "32" and read(0x31, 0) == "15"


if __name__ == "__main__":
    main([
        test_an_lm75_over_its_threshold_asks_for_a_shutdown,
        test_a_repair_within_the_countdown_cancels_the_shutdown,
        test_chip_commands_and_their_wrong_arguments,
    ])
