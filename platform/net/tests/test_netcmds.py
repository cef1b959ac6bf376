"""The network command stand-ins under a private root: netinfo's list, the
failover tool's answers, ndstat and ifconfig on the loopback, resmgr from the
running profile; an unknown name or key is an error, never a guess."""
import json
import os

from vnltest import Root, main


def write(r, path, text):
    os.makedirs(os.path.dirname(r.p(path)), exist_ok=True)
    with open(r.p(path), "w") as f:
        f.write(text)


def run(r, cmd, *args):
    out = r.run([r.p(cmd)] + list(args))
    return out.returncode, out.stdout


def test_lists_and_the_failover_tool():
    with Root() as r:
        write(r, "/etc/confnet.d/netdrivers", "# interfaces\nnet0 plox_0\n\nnet1\nnet2 x\n")
        write(r, "/etc/inst/nd/teams", "net1 net2\n")
        write(r, "/etc/inst/nd/dlpimdi", "net0:plox0\nnet1:eeE80\n")
        assert run(r, "/usr/sbin/netinfo", "-l", "dev") == (0, "net0\nnet1\nnet2\n")
        cases = [("is_primary", "net1", "Y"), ("is_primary", "net2", "N"), ("is_primary", "net0", "Y"),
                 ("sibling_interface", "net1", "net2"), ("sibling_interface", "net2", "net1"),
                 ("sibling_interface", "net0", ""), ("associated_driver", "net1", "eeE80"),
                 ("associated_driver", "net9", ""), ("using_backup", "net0", "N"),
                 # neither member exists here: no carrier on either, so no backup
                 ("using_backup", "net1", "N")]
        for key, name, value in cases:
            assert run(r, "/etc/nd", "info", key, name) == (0, "%s %s %s\n" % (name, key, value)), (key, name)
        assert run(r, "/etc/nd", "info", "frob", "net0")[0] == 2
        assert run(r, "/usr/sbin/netinfo")[0] == 2


def test_loopback_counters_and_address():
    with Root() as r:
        rc, out = run(r, "/usr/sbin/ndstat", "/dev/lo")
        lines = out.splitlines()
        assert rc == 0 and lines[0].startswith("Rx In packets ") and lines[1].startswith("Tx Out packets "), out
        assert all(len(l.split()) == 6 for l in lines[:2]) and not any("In" in l or "Out" in l for l in lines[2:])
        rc, out = run(r, "/usr/sbin/ifconfig", "lo")
        assert rc == 0 and out.startswith("lo: flags=") and "\tinet 127.0.0.1\n" in out, out
        for cmd in ("/usr/sbin/ndstat", "/usr/sbin/ifconfig"):
            assert run(r, cmd, "/dev/no-such-if" if "ndstat" in cmd else "no-such-if")[0] == 1
        assert run(r, "/usr/sbin/ndstat", "/dev/../../etc")[0] == 1


def test_resmgr_from_the_running_profile():
    with Root() as r:
        profile = {"boards": [{"key": 1, "driver": "tovek", "values": {"BRDID": "0x4D2A3302", "IRQ": 10,
                                                                       "IOADDR": ["0x1800", "0x18FF"]}},
                              {"key": 2, "driver": "other", "values": {"BRDID": "0x1234"}}],
                   "nics": [{"interface": "net1", "driver": "plorn0", "slot": 6, "io": "0x6100", "irq": 11},
                            {"interface": "net2", "driver": "plorn1", "slot": 6, "io": "0x6000", "irq": 12,
                             "memory": "0xFE106000"},
                            {"interface": "net0", "driver": "plox0", "slot": 3, "io": "0x3000"}]}
        write(r, "/opt/varnel/sim/run/profile.json", json.dumps(profile))
        assert run(r, "/sbin/resmgr", "-p", "BRDID") == (0, "0x4D2A3302\n0x1234\n")
        rc, out = run(r, "/sbin/resmgr", "-m", "plorn")
        rows = [l.split() for l in out.splitlines() if "plorn" in l]
        assert rc == 0 and len(rows) == 2, out
        # words 6, 7, 9 and 16: IRQ, I/O address, memory address, slot
        assert [(w[2], w[6], w[7], w[9], w[16]) for w in rows] == [("0", "11", "6100", "-", "6"),
                                                                   ("1", "12", "6000", "fe106000", "6")]
        rc, out = run(r, "/sbin/resmgr", "-m", "tovek")
        w = [l.split() for l in out.splitlines() if "tovek" in l][0]
        assert (w[6], w[7], w[8], w[13]) == ("10", "1800", "18ff", "0x4D2A3302"), w
        assert run(r, "/sbin/resmgr", "-x", "y")[0] == 2


if __name__ == "__main__":
    main([test_lists_and_the_failover_tool, test_loopback_counters_and_address, test_resmgr_from_the_running_profile])
