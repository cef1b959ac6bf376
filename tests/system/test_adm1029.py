"""An ADM1029 fan controller on a machine derived from the default one, with
tovekd: the polled controller claims one hot-plug fan in its slot 0 and
reads it at bring-up without an entry; simctl adm1029 pulls the fan (a
removed entry), puts it back (an inserted entry) and fails it (a failed
entry); wrong arguments change nothing."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
ADM = "0x5e"
FAN_INDEX = 4          # after the default machine's four fans
POLL_EVERY_SECOND = {"slot": 7, "kind": "0x20", "sub": 5, "payload": "01 00 00"}
COMPOSITES = [{"slot": 2, "kind": "0x20", "sub": 1, "payload": "40 00"},   # polled
              {"slot": 5, "kind": "0x20", "sub": 1, "payload": "40 00"}]


def derived(r):
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    table = profile["rom"]["shaft"]["table"]["regions"][1]["features"]
    # controller 2, no init data
    table.append({"type": "0xB0", "id": 2, "sub": 6, "fields": "0000 0000 00 00",
                  "mechanisms": COMPOSITES + [{"slot": 6, "kind": "0x22", "sub": 1, "payload": "5e 00"},
                                              POLL_EVERY_SECOND]})
    # a hot-plug fan in slot 0 of controller 2, reaction: a warning
    table.append({"type": "0x20", "id": 9, "sub": 6, "location": 1, "fields": "0400 00 0000", "reaction": "0x0008",
                  "mechanisms": [{"slot": 6, "kind": "0x28", "sub": 1, "payload": "00 02 01"}]})
    profile["asic"]["devices"].append({"engine": 0, "address": ADM, "kind": "adm1029", "fans": ["ok"]})
    path = r.p("/tmp/adm1029.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def appends(m, after):
    return [" ".join(t.split()[2:]).split(" length")[0] for t in m.journal("iml", after) if t.startswith("append ")]


def test_a_hot_plug_fan_pulled_put_back_and_failed():
    with Root() as r:
        m = SimMachine(r, multiple=1, profile=derived(r))
        wait_for(lambda: m.count("console", POLLED) >= 3, timeout=20, what="polling passes")
        assert appends(m, 0) == [], "bring-up logged an entry"
        assert m.chan("dt", 353, 11, FAN_INDEX)["data"][:2] == "01"   # the fan's basic data
        for state, code in (("absent", 4), ("ok", 5), ("fault", 2)):
            before = m.last()
            assert m.ctl("adm1029", 0, ADM, "fan", 0, state) == "ok"
            wait_for(lambda: appends(m, before), what="the %s entry" % state)
            assert appends(m, before)[0].startswith("class 2 code %d " % code), (state, appends(m, before))


def test_wrong_arguments():
    with Root() as r:
        m = SimMachine(r, multiple=1, profile=derived(r))
        for args in (("adm1029", 0, ADM, "fan", 8, "ok"), ("adm1029", 0, ADM, "fan", 0, "spinning"),
                     ("adm1029", 0, ADM, "tach", 0, 256), ("adm1029", 0, ADM, "temp", 0, 200),
                     ("adm1029", 0, "0x40", "fan", 0, "ok"), ("adm1029", 0, ADM, "fan", 0)):
            assert m.run(*args).returncode != 0, args
        for args in (("tach", 1, 90), ("temp", 2, -5), ("fan", 7, "present")):
            assert m.ctl("adm1029", 0, ADM, *args) == "ok"


if __name__ == "__main__":
    main([test_a_hot_plug_fan_pulled_put_back_and_failed, test_wrong_arguments])
