"""The fan and temperature chips on a machine derived from the default one,
with tovekd: its ADT7463 controller, polled and with a blowout mechanism,
reads two fans of its own (tachometers 0 and 1) and a Lorsk chip's local
channel is a temperature sensor. The chips are read at bring-up; a stopped
tachometer through simctl adt7463 logs the fan's failure and the next
blowout pass puts both fans at high speed; a Lorsk reading over its
threshold through simctl lorsk logs the temperature event and its repair;
wrong chip arguments change nothing."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
LORSK = "0x5a"
LORSK_INDEX = 3        # after the default machine's three LM75 sensors
POLL_EVERY_SECOND = {"slot": 7, "kind": "0x20", "sub": 5, "payload": "01 00 00"}
COMPOSITES = [{"slot": 2, "kind": "0x20", "sub": 1, "payload": "40 00"},   # polled
              {"slot": 5, "kind": "0x20", "sub": 1, "payload": "40 00"}]


def features(profile):
    return profile["rom"]["shaft"]["table"]["regions"][1]["features"]


def adt_fan(ident, tach):
    # link: controller 1, channel and tachometer, a fan of the controller
    return {"type": "0x20", "id": ident, "sub": 8, "location": 1, "fields": "0800 00 0000",   # bit_TachForFault
            "reaction": "0x0008", "red_reaction": "0x0008",
            "mechanisms": [{"slot": 6, "kind": "0x29", "sub": 1, "payload": "01 %02x %02x 01" % (tach, tach)}]}


def derived(r):
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    table = features(profile)
    # the basic fans give way to the controller's two
    table[:] = [f for f in table if f["type"] != "0x20"]
    for f in table:
        if f["type"] == "0xB0":
            f["mechanisms"] += COMPOSITES + [POLL_EVERY_SECOND, {"slot": 8, "kind": "0x20", "sub": 6, "payload": "00"}]
    table += [adt_fan(1, 0), adt_fan(2, 1)]
    # a Lorsk sensor: local channel, threshold 70, reaction: a warning
    table.append({"type": "0x30", "id": 4, "sub": 7, "location": 1, "fields": "0000 46 0000", "reaction": "0x0008",
                  "mechanisms": COMPOSITES + [{"slot": 6, "kind": "0x22", "sub": 1, "payload": "5a 00"},
                                              POLL_EVERY_SECOND]})
    profile["asic"]["devices"].append({"engine": 0, "address": LORSK, "kind": "lorsk", "local": 30})
    path = r.p("/tmp/fan_chips.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def appends(m, after):
    return [" ".join(t.split()[2:]).split(" length")[0] for t in m.journal("iml", after) if t.startswith("append ")]


def speed_state(m, index):
    """FANBASIC of fan `index`: its speed state (byte 6)."""
    return int(m.chan("dt", 353, 11, index)["data"][12:14], 16)


def lorsk_numbers(m):
    """TEMPERATURENUMBERS of the Lorsk sensor: valid flag, reading, threshold."""
    d = m.chan("dt", 254, 5, LORSK_INDEX)["data"]
    return int(d[2:4], 16), int(d[4:6], 16), int(d[8:10], 16)


def test_the_controller_and_the_lorsk_chip_report_a_stopped_fan_and_a_hot_sensor():
    with Root() as r:
        m = SimMachine(r, multiple=1, profile=derived(r))
        wait_for(lambda: m.count("console", POLLED) >= 3, timeout=20, what="polling passes")
        assert appends(m, 0) == [], "bring-up logged an entry"
        assert lorsk_numbers(m) == (1, 30, 70)
        assert m.chan("dt", 353, 11, 0)["data"][:2] == "01"   # fan 1's basic data, from the controller
        assert speed_state(m, 0) != 2 and speed_state(m, 1) != 2

        before = m.last()
        assert m.ctl("adt7463", 1, "0x5c", "stop", 1) == "ok"
        wait_for(lambda: appends(m, before), what="the fan's entry")
        assert appends(m, before)[0].startswith("class 2 code 2 "), appends(m, before)
        wait_for(lambda: speed_state(m, 0) == 2 and speed_state(m, 1) == 2, what="both fans at high speed")

        before = m.last()
        assert m.ctl("lorsk", 0, LORSK, "local", 75) == "ok"
        wait_for(lambda: appends(m, before), what="the temperature entry")
        assert appends(m, before)[0].startswith("class 2 code 1 "), appends(m, before)
        assert lorsk_numbers(m)[1] == 75
        assert m.chan("dt", 253, 4, LORSK_INDEX)["data"] == "01000001"   # bOverThreshold
        assert m.ctl("lorsk", 0, LORSK, "local", 40) == "ok"
        wait_for(lambda: m.chan("dt", 253, 4, LORSK_INDEX)["data"] == "01000000", what="below again")
        assert lorsk_numbers(m)[1] == 40


def test_chip_commands_and_their_wrong_arguments():
    with Root() as r:
        m = SimMachine(r, multiple=1, profile=derived(r))

        def read(address, register):
            """A register of a device on engine 0, by a data-table pass-through read."""
            out = m.chan("mgmt", 3001, 1, 1, 0, address, register)
            return out["data"] if out["has"] == "1" else None

        assert read(0x5b, 0x27) == "1e"
        for args in (("lorsk", 0, LORSK, "local"), ("lorsk", 0, LORSK, "remote3", 5), ("lorsk", 0, LORSK, "local", 300),
                     ("lorsk", 0, LORSK, "open-diode", "local", 1), ("lorsk", 0, "0x40", "local", 5),
                     ("adt7463", 1, "0x5c", "stop", 4), ("adt7463", 1, "0x5c", "12v", 2000),
                     ("adt7463", 1, "0x5c", "temp", 3, 50), ("adt7463", 0, "0x5c", "run", 0)):
            assert m.run(*args).returncode != 0, args
        assert read(0x5b, 0x27) == "1e"
        assert m.ctl("lorsk", 0, LORSK, "remote1", -5) == "ok"
        assert read(0x5b, 0x26) == "fb"
        assert m.ctl("lorsk", 0, LORSK, "open-diode", "remote2", 1) == "ok"
        assert read(0x5b, 0x20) == "80"
        for args in (("temp", 1, 55), ("12v", 800), ("stop", 0), ("run", 0)):
            assert m.ctl("adt7463", 1, "0x5c", *args) == "ok"


if __name__ == "__main__":
    main([test_the_controller_and_the_lorsk_chip_report_a_stopped_fan_and_a_hot_sensor,
          test_chip_commands_and_their_wrong_arguments])
