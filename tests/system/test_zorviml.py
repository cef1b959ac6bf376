"""zorvasmxl's event-log front end to end: simkernel on umx.json with
mplend, the requests through /dev/imlx (chan_client evt) against the
controller's IML, a full log under both policies; and the remote board's
IML copy with both drivers loaded, and with rcard alone."""
import json

from test_mplend import Lender, rows, wait_for
from test_umx import Kernel
from vnltest import Root, main


def entry_of(request):
    """The entry bytes of a sub-type 7 request line of the "ipmi" journal."""
    body = bytes.fromhex("".join(request.split()[3:]))
    assert body[0] == 7, request
    return body[5:]   # sub-type, size, match code


def evt(k, *args):
    return k.run(k.chan, "evt", *args)


def served(r, policy, capacity=4):
    def change(p):
        p["controller"]["iml_capacity"] = capacity
        p["controller"]["iml_full"] = policy
    k = Kernel(r, change)
    m = Lender(k, "--poll-period", 30)
    assert wait_for(lambda: rows(k, "ipmi", "driver loaded"))
    return k, m


def test_requests_through_imlx():
    with Root() as r:
        k, m = served(r, "refuse")
        assert evt(k, "present") == {"result": "0", "value": "1"}
        before = evt(k, "jalog", "sev")
        # an append with empty times and count 0: the driver's date in both, count 1
        first = evt(k, "append", 3, 4, 9)
        assert first["result"] == "0" and first["count"] == "1", first
        sent = [t for _, _, t in rows(k, "ipmi", "request 36 02 07")]
        assert len(sent) == 1
        e = entry_of(sent[0])
        assert e[12] != 0 and e[12:18] == e[18:24] and e[24:28] == b"\x01\0\0\0", e.hex()
        assert bytes.fromhex("".join(sent[0].split()[3:]))[3:5] == b"\0\0"   # the match code
        second = evt(k, "append", 2, 1, 15)
        n1, n2 = int(first["number"]), int(second["number"])
        assert n2 == n1 + 1, (first, second)
        after = evt(k, "jalog", "sev")
        assert int(after["total"]) == int(before["total"]) + 2 and after["last"] == str(n2) and after["sev"] == "15"
        # reads at or after a number
        got = evt(k, "read", n1, 64)
        assert (got["result"], got["number"], got["class"], got["code"], got["sev"]) == ("0", str(n1), "3", "4", "9")
        assert evt(k, "read", n1 + 1, 64)["number"] == str(n2)
        assert evt(k, "read", 0, 64)["number"] == str(n1)
        # modify: the new severity and the update time set
        assert evt(k, "modify", n1, 3, 4, 6)["result"] == "0"
        assert evt(k, "read", n1, 64)["sev"] == "6"
        modified = [t for _, _, t in rows(k, "ipmi", "request 36 02 09")]
        assert modified and bytes.fromhex("".join(modified[-1].split()[3:]))[3 + 18] != 0, modified
        # choice 6: a matching class and code change the severity, another changes nothing
        assert evt(k, "remark", n1, 15, 3, 4)["result"] == "0"
        assert evt(k, "read", n1, 64)["sev"] == "15"
        assert evt(k, "remark", n1, 2, 7, 7)["result"] == "0"
        assert evt(k, "read", n1, 64)["sev"] == "15"
        # choice 4: 0; choice 8: 127; information: 0x89 with the request unchanged
        assert evt(k, "raw", 80, 4, 28)["result"] == "0"
        assert evt(k, "raw", 80, 8, 28) == dict(evt(k, "raw", 80, 8, 28), result="-1", errno="127")
        info = evt(k, "info")
        assert (info["result"], info["errno"], info["info"]) == ("-1", "137", str(0xABCD)), info
        # clear: two more changes, last number and severity 0
        total = int(evt(k, "jalog", "sev")["total"])
        assert evt(k, "clear")["result"] == "0"
        cleared = evt(k, "jalog", "sev")
        assert (int(cleared["total"]), cleared["last"], cleared["sev"]) == (total + 2, "0", "0"), cleared
        m.stop()
        assert k.stop()[0] == 0


def test_a_full_log_by_policy():
    # (policy, the fifth append's result and errno)
    for policy, fifth in (("refuse", ("-1", "2")), ("overwrite", ("0", None))):
        with Root() as r:
            k, m = served(r, policy)
            for i in range(4):
                assert evt(k, "append", 3, i, 2)["result"] == "0", (policy, i)
            got = evt(k, "append", 3, 9, 2)
            assert (got["result"], got.get("errno")) == fifth, (policy, got)
            # what the log holds from the start: the first entry, or the second once overwritten
            oldest = evt(k, "read", 0, 64)
            assert oldest["code"] == ("0" if policy == "refuse" else "1"), (policy, oldest)
            m.stop()
            assert k.stop()[0] == 0


def board_packets(k):
    """(where, command) of the packets the board took."""
    out = []
    for _, _, t in rows(k, "rboard"):
        w = t.split()
        if w[0] in ("card", "urgent") and "command" in w:
            out.append((w[0], w[w.index("command") + 1]))
    return out


def machine_seconds(k):
    return float(k.root.run([k.ctl_bin, "clock"]).stdout.split()[1]) / 1e6


def test_the_boards_iml_copy_with_both_drivers_and_with_rcard_alone():
    for base in ("umx.json", "default.json"):
        with Root() as r:
            if base == "default.json":
                with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
                    profile = json.load(f)
                with open(r.p("/opt/varnel/sim/profiles/umx.json")) as f:
                    profile["remote_board"] = json.load(f)["remote_board"]
                with open(r.p("/opt/varnel/sim/profiles/umx.json"), "w") as f:
                    json.dump(profile, f)   # the kernel helper loads this path
            k = Kernel(r)
            ctl = lambda *a: r.run([k.ctl_bin] + [str(x) for x in a])
            start = machine_seconds(k)
            # 120 s after the bring-up: the copy cleared once, nothing sent into it
            assert wait_for(lambda: ("urgent", "0x30") in board_packets(k)), (base, board_packets(k))
            assert machine_seconds(k) - start >= 110
            assert wait_for(lambda: machine_seconds(k) > start + 150)
            iml = [p for p in board_packets(k) if p[1] in ("0x30", "0x31")]
            assert iml == [("urgent", "0x30")], (base, iml)
            assert ctl("rboard", "iml").stdout.split() == ["records", "0"]
            # the flash watch never started: a flashed board brings nothing
            assert ctl("rboard", "flash").returncode == 0
            flashed = machine_seconds(k)
            assert wait_for(lambda: machine_seconds(k) > flashed + 130)
            assert [p for p in board_packets(k) if p[1] in ("0x30", "0x31")] == iml, (base, rows(k, "rboard")[-12:], rows(k, "console")[-5:])
            assert k.stop()[0] == 0


if __name__ == "__main__":
    main([
        test_requests_through_imlx,
        test_a_full_log_by_policy,
        test_the_boards_iml_copy_with_both_drivers_and_with_rcard_alone,
    ])
