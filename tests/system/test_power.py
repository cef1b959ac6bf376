"""Power supplies and the indicator on machines derived from the default one,
with tovekd: supply 2's monitor line failing through simctl gpi (the IML
entries, the supply header), its return seen by the next poll; the UID
light switched through simctl indicator and followed by the next poll; the
indicator control's wrong arguments; the default machine's power request
and crash cart lines through simctl gpi."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
POLLING = {"slot": 7, "kind": "0x20", "sub": 5, "payload": "01 00 00"}   # every poll pass


def iml(m, after, verb):
    return [" ".join(t.split()[2:]) for t in m.journal("iml", after) if t.startswith(verb + " ")]


def features(profile):
    return profile["rom"]["shaft"]["table"]["regions"][1]["features"]


def derived(r, edit):
    """The installed default profile changed by `edit`, written under the root."""
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    edit(profile)
    path = r.p("/tmp/power.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def started(r, path):
    m = SimMachine(r, multiple=1, profile=path)
    wait_for(lambda: m.count("console", POLLED) >= 2, timeout=20, what="polling passes")
    assert not [e for e in iml(m, 0, "append") if e.startswith("class 11 ")], "bring-up logged a power entry"
    return m


def test_a_supply_of_a_group_of_two_fails_and_heals():
    def group(profile):
        for f in features(profile):
            if f["type"] == "0x40":
                f["red_group"] = "0x0045"   # both in group 1, two needed for redundancy
                f["mechanisms"].append(POLLING)

    with Root() as r:
        m = started(r, derived(r, group))
        assert m.chan("dt", 151, 5)["data"] == "0201020102"
        before = m.last()
        assert m.ctl("gpi", 10, 1) == "ok"   # supply 2's monitor
        wait_for(lambda: len(iml(m, before, "append")) >= 2, what="two entries")
        assert [e.split(" length")[0] for e in iml(m, before, "append")] == [
            "class 11 code 1 severity 9", "class 11 code 6 severity 9"], iml(m, before, "append")
        assert m.chan("dt", 151, 5)["data"] == "0201010002"
        before = m.last()
        assert m.ctl("gpi", 10, 0) == "ok"
        m.ctl("clock", "jump", 61)   # the next poll
        wait_for(lambda: len(iml(m, before, "modify")) >= 2, what="two re-marks")
        assert m.chan("dt", 151, 5)["data"] == "0201020102"
        assert iml(m, before, "append") == []


def test_the_uid_light_followed_by_the_poll():
    def polled_indicator(profile):
        for f in features(profile):
            if f["type"] == "0xD0":
                f["sub"] = 2   # its state asked of the CRU
                f["mechanisms"].append(POLLING)

    with Root() as r:
        m = started(r, derived(r, polled_indicator))

        def light():
            return m.chan("dt", 1501, 5, 0)["data"][2:4]

        assert light() == "00"
        for state, seen in [(1, "01"), (2, "02"), (0, "00")]:
            assert m.ctl("indicator", state) == "ok"
            m.ctl("clock", "jump", 61)
            wait_for(lambda: light() == seen, what="the light %d" % state)
        assert m.ctl("indicator", 1) == "ok"
        assert m.ctl("indicator", "fail", "on") == "ok"
        before = m.last()
        m.ctl("clock", "jump", 61)
        wait_for(lambda: any("CRU - Unable to get current Indicator State." in t for t in m.journal("console", before)),
                 what="the failed query")
        assert light() == "00"
        assert m.ctl("indicator", "fail", "off") == "ok"
        m.ctl("clock", "jump", 61)
        wait_for(lambda: light() == "01", what="the light on")
        for args in [(3,), ("on",), ("fail",), ("fail", "maybe"), (1, 2)]:
            out = m.run("indicator", *args)
            assert out.returncode == 1 and out.stderr.startswith("error: "), (args, out)


def test_the_power_request_and_the_crash_cart_lines_of_the_default_machine():
    with Root() as r:
        m = started(r, None)

        def request():
            return m.chan("dt", 1902, 13, 0)["data"][4:6]

        def cart():
            return m.chan("dt", 2002, 4, 0)["data"][4:6]

        assert request() == "03" and cart() == "00"   # the value at rest is 3 (lines 26 and 27 high)
        before = m.last()
        assert m.ctl("gpi", 26, 0) == "ok"
        wait_for(lambda: request() == "02", what="the power request 2")
        assert m.ctl("gpi", 27, 0) == "ok"
        wait_for(lambda: request() == "00", what="the power request 0")
        for level, seen in [(1, "01"), (0, "00"), (1, "01")]:
            assert m.ctl("gpi", 23, level) == "ok"
            wait_for(lambda: cart() == seen, what="the cart line %d" % level)
        assert iml(m, before, "append") == []


if __name__ == "__main__":
    main([
        test_a_supply_of_a_group_of_two_fails_and_heals,
        test_the_uid_light_followed_by_the_poll,
        test_the_power_request_and_the_crash_cart_lines_of_the_default_machine,
    ])
