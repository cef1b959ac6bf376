"""A Perrix fan controller with a redundant fan pair and an ADM1029 with one
hot-plug fan, on a machine derived from the default one, with tovekd: at
bring-up the non-primary fan of the pair goes to standby; simctl perrix
faults the active fan: after the retest the standby fan runs, the event log
holds a class 2 code 2 entry and both fans report their basic data;
simctl adm1029 pulls its fan: a class 2 code 4 entry. The retest's waits run
on the machine clock, here at twenty times real time."""
import json
import os

from vnltest import Root, SimMachine, main, wait_for

POLLED = "tovek: \\n********* Processing Asr ************"
PERRIX = "0x5c"
ADM = "0x5e"
PAIR = [4, 5]          # fan indexes after the default machine's four fans
POLL_EVERY_SECOND = {"slot": 7, "kind": "0x20", "sub": 5, "payload": "01 00 00"}
COMPOSITES = [{"slot": 2, "kind": "0x20", "sub": 1, "payload": "40 00"},
              {"slot": 5, "kind": "0x20", "sub": 1, "payload": "40 00"}]
# group 9: two for redundancy, one to run, redundancy capable
GROUP = "0x%04x" % (1 << 11 | 9 << 6 | 2 << 1 | 1)


def derived(r):
    os.chmod(r.path, 0o755)
    with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    table = profile["rom"]["shaft"]["table"]["regions"][1]["features"]
    # Perrix controller 3: GPI line 30 (quiet) for its bring-up, polled every second
    table.append({"type": "0xB0", "id": 3, "sub": 4,
                  "mechanisms": [{"slot": 2, "kind": "0x20", "sub": 1, "payload": "10 00"},
                                 {"slot": 5, "kind": "0x20", "sub": 2, "payload": "1e 00 00 00 00"},
                                 {"slot": 6, "kind": "0x22", "sub": 1, "payload": "5c 00"}, POLL_EVERY_SECOND]})
    # its pair in slots 0 (primary) and 1
    for fid, slot, descriptor in ((10, 0, "0100"), (11, 1, "0000")):
        table.append({"type": "0x20", "id": fid, "sub": 4, "location": 1, "fields": descriptor + " 00 0000",
                      "red_group": GROUP, "reaction": "0x0008", "red_reaction": "0x0008",
                      "mechanisms": [{"slot": 6, "kind": "0x25", "sub": 1, "payload": "%02x" % (3 << 4 | slot)}]})
    # ADM1029 controller 2 with a hot-plug fan in its slot 0
    table.append({"type": "0xB0", "id": 2, "sub": 6, "fields": "0000 0000 00 00",
                  "mechanisms": COMPOSITES + [{"slot": 6, "kind": "0x22", "sub": 1, "payload": "5e 00"},
                                              POLL_EVERY_SECOND]})
    table.append({"type": "0x20", "id": 9, "sub": 6, "location": 1, "fields": "0400 00 0000", "reaction": "0x0008",
                  "mechanisms": [{"slot": 6, "kind": "0x28", "sub": 1, "payload": "00 02 01"}]})
    profile["asic"]["devices"].append({"engine": 0, "address": PERRIX, "kind": "perrix", "fans": ["ok", "ok"]})
    profile["asic"]["devices"].append({"engine": 0, "address": ADM, "kind": "adm1029", "fans": ["ok"]})
    path = r.p("/tmp/perrix.json")
    with open(path, "w") as f:
        json.dump(profile, f)
    return path


def entries(m, after):
    """The event log's entries numbered after `after`: [(number, class, code, severity)]."""
    found, n = [], after + 1
    for _ in range(200):
        e = m.chan("evt", "read", n, 2048)
        if e["result"] != "0":
            break
        found.append((int(e["number"]), int(e["class"]), int(e["code"]), int(e["sev"])))
        n = int(e["number"]) + 1
    return found


def last_number(m):
    got = entries(m, 0)
    return got[-1][0] if got else 0


def test_the_standby_fan_takes_over_and_a_pulled_fan_is_logged():
    with Root() as r:
        m = SimMachine(r, multiple=20, profile=derived(r))
        table = lambda: m.ctl("perrix", 0, PERRIX, "table")
        wait_for(lambda: "fan 1 present ok standby" in table(), timeout=30, what="the pair's standby fan")
        assert table().startswith("fan 0 present ok active 128"), table()
        for i in PAIR:
            assert m.chan("dt", 353, 11, i)["data"][:2] == "01", i
        before = last_number(m)

        assert m.ctl("perrix", 0, PERRIX, "fan", 0, "fault") == "ok"
        wait_for(lambda: table() == "fan 0 present fault standby 128; fan 1 present ok active 128", timeout=30,
                 what="the swap to the standby fan")
        failed = wait_for(lambda: [e for e in entries(m, before) if e[1:3] == (2, 2)], what="the failed entry")
        assert failed[0][3] == 9, failed   # failed while redundant: a caution
        # both fans' basic data: the failed one and the one now running
        for i in PAIR:
            data = m.chan("dt", 353, 11, i)["data"]
            assert data[:2] == "01" and int(data[12:14], 16) == 1, (i, data)

        before = last_number(m)
        assert m.ctl("adm1029", 0, ADM, "fan", 0, "absent") == "ok"
        wait_for(lambda: [e for e in entries(m, before) if e[1:3] == (2, 4)], what="the removed entry")


def test_wrong_arguments():
    with Root() as r:
        m = SimMachine(r, multiple=20, profile=derived(r))
        for args in (("perrix", 0, PERRIX, "fan", 2, "ok"), ("perrix", 0, PERRIX, "fan", 0, "spinning"),
                     ("perrix", 0, PERRIX, "fan", 0), ("perrix", 0, ADM, "table"), ("perrix", 0, PERRIX, "tables"),
                     ("perrix", 1, PERRIX, "table")):
            assert m.run(*args).returncode != 0, args
        assert m.ctl("perrix", 0, PERRIX, "fan", 1, "absent") == "ok"
        assert "fan 1 absent" in m.ctl("perrix", 0, PERRIX, "table")


if __name__ == "__main__":
    main([test_the_standby_fan_takes_over_and_a_pulled_fan_is_logged, test_wrong_arguments])
