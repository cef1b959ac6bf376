"""Fans on a machine derived from the default one, with tovekd: fans 1 and 2
in one redundancy group, and a Dhf fan in the zone of LM75 sensor 1. The
sensor raised to three degrees below its threshold through simctl lm75 puts
the Dhf fan at full speed within two polls (simctl scan, the fan's data-table
answer); fan 2's monitor failing through simctl gpi logs the group's loss of
redundancy and the fan's failure."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
SENSOR = "0x92"        # sensor 1: zone type 1, threshold 62
DHF_ID = 5
DHF_OFFSET = 1         # the scan-chain byte of the Dhf lines
# kind 0x27 sub 2: flags 0, offset 1, keep mask 0xF1, -, ASIC 0, maximum step 6, -,
# step 2, offset 10, controller 0, chip byte 1 (every second)
ENABLE = {"slot": 2, "kind": "0x20", "sub": 1, "payload": "10 00"}   # a composite naming the interrupt
DHF = {"slot": 8, "kind": "0x27", "sub": 2, "payload": "00 01 f1 00 00 06 00 02 0a 00 01"}


def features(profile):
    return profile["rom"]["shaft"]["table"]["regions"][1]["features"]


def derived(r):
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    for f in features(profile):
        if f["type"] == "0x20" and f["id"] in (1, 2):
            f["red_group"] = "0x0045"   # group 1, two needed for redundancy
            # no presence mechanism: always present; Enable switches the interrupt on
            f["mechanisms"] = [x for x in f["mechanisms"] if x["slot"] != 3] + [ENABLE]
    features(profile).append({"type": "0x20", "id": DHF_ID, "sub": 1, "location": 1,
                              "fields": "4100 00 0000",   # primary, blows out for a failed fan
                              "reaction": "0x0000", "mechanisms": [DHF]})
    path = r.p("/tmp/fans.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def scan_byte(m):
    return m.ctl("scan").split()[DHF_OFFSET]


def dhf_speed(m):
    """FANBASIC of the Dhf fan: speed state and percent (bytes 6 and 8)."""
    data = m.chan("dt", 353, 11, DHF_ID - 1)["data"]
    return int(data[12:14], 16), int(data[16:18], 16)


def appends(m, after):
    return [" ".join(t.split()[2:]).split(" length")[0] for t in m.journal("iml", after) if t.startswith("append ")]


def test_a_hot_zone_puts_the_dhf_fan_at_full_speed_and_a_failed_fan_is_logged():
    with Root() as r:
        m = SimMachine(r, multiple=1, profile=derived(r))
        wait_for(lambda: m.count("console", POLLED) >= 2, timeout=20, what="polling passes")
        assert appends(m, 0) == [], "bring-up logged an entry"
        assert scan_byte(m) == "08"                # step 0 on lines 1-3
        assert dhf_speed(m) == (1, 20)
        before = m.last()
        assert m.ctl("lm75", 0, SENSOR, 59) == "ok"
        m.ctl("clock", "jump", 61)                 # the sensor's next poll
        wait_for(lambda: scan_byte(m) == "00", timeout=20, what="full speed")
        assert dhf_speed(m) == (2, 100)
        assert not [t for t in m.journal("console", before) if "Processing GPI" in t]
        assert appends(m, before) == []

        before = m.last()
        assert m.ctl("gpi", 1, 1) == "ok"          # fan 2's monitor
        wait_for(lambda: len(appends(m, before)) >= 2, what="two entries")
        assert appends(m, before) == ["class 2 code 6 severity 9", "class 2 code 2 severity 9"], appends(m, before)


if __name__ == "__main__":
    main([test_a_hot_zone_puts_the_dhf_fan_at_full_speed_and_a_failed_fan_is_logged])
