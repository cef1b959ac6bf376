"""vokyebd under a private root on the simulated machine (simkernel
--early-init with array driver nodes in its storage section): its start
refusals, the end without any array driver, the objects of the first
collection with the identify commands in the journal, and the end."""
import json
import os
import signal
import struct
import subprocess
import time

from vnltest import Daemon, Root, SimMachine, main, wait_for

REGISTRY = "/var/spool/varnel/storage/registry"
FAST = {"VNL_TEST_SDI_SLEEP_MS": "0"}
USAGE = ("USAGE vokyebd: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")
ARRAYS = [{"node": 3, "kind": "ciss", "controllers": [{"index": 0, "slot": 9, "board_id": "0x59CC4070"}]},
          {"node": 1, "kind": "ciss", "controllers": [{"index": 0, "slot": 3, "board_id": "0x59CC409D"},
                                                     {"index": 2, "slot": 5, "board_id": "0x59CC4091"}]}]


class Yeb(Daemon):
    name = "vokyebd"

    def __init__(self, root, args, env=None):
        self.proc = root.spawn([root.p("/opt/varnel/storage/bin/vokyebd")] + list(args),
                               env=dict(root.env, **(env if env is not None else FAST)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.read_errors()


def machine(root, arrays):
    with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
        profile = json.load(f)
    profile["storage"] = {"arrays": arrays}
    path = root.p("/tmp/profile.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(profile, f)
    return SimMachine(root, 1, daemon=False, profile=path, early_init=True)


def stop_machine(m):
    if m.kernel.poll() is None:
        m.kernel.send_signal(signal.SIGTERM)
        m.kernel.wait(15)


def values(path, count):
    with open(path, "rb") as f:
        data = f.read()
    total, n, size = struct.unpack_from("<lll", data, 0xE8)
    assert total == len(data) and n == count
    return data, data[len(data) - size:]


def test_start_refusals():
    with Root() as r:
        pkglist = r.p("/opt/varnel/pkginfo.list")
        with open(pkglist) as f:
            original = f.read()
        cases = [
            ([], None, "vokyebd: insufficient arguments\n"),
            (["-p", "-5"], None, "vokyebd: Bad poll time argument\n"),
            (["-s", "ok"], None, "vokyebd: Bad set argument: ok\n"),
            (["-t", "yes"], None, "vokyebd: Bad trap argument: yes\n"),
            (["-x"], None, "vokyebd: Unknown command line option: x\n" + USAGE),
            (["-h"], None, USAGE),
            (["-p", "1"], "7.70", 'Incompatible package found: "yeb" version 7.70. Expecting version 7.74.\n'),
        ]
        for args, version, want in cases:
            with open(pkglist, "w") as f:
                f.write(original + ("yeb       %s  system       Varnel YEB Driver\n" % version if version else ""))
            y = Yeb(r, args)
            assert y.wait_exit() == 0, args
            assert y.stderr_text() == want, (args, y.stderr_text())
            assert not os.path.exists(r.p(REGISTRY + "/yeb")), args
        with open(pkglist, "w") as f:
            f.write(original)


def test_no_array_driver_ends_the_agent():
    with Root() as r:
        m = machine(r, [])
        try:
            y = Yeb(r, ["-p", "1"])
            assert y.wait_exit() == 0, y.stderr_text()
            assert "Terminating: Can't open any yeb device(s) in this system.\n" in y.stderr_text(), y.stderr_text()
            assert y.stderr_text().count("Terminating") == 1
            assert not os.path.exists(r.p(REGISTRY + "/yeb"))
        finally:
            stop_machine(m)


def test_first_collection_objects_and_end():
    with Root() as r:
        m = machine(r, ARRAYS)
        try:
            y = Yeb(r, ["-p", "0"])
            misc = r.p(REGISTRY + "/yeb/misc")
            common0 = r.p(REGISTRY + "/yeb/common.0")
            wait_for(lambda: os.path.exists(common0), 20)
            data, body = values(misc, 8)
            assert len(data) == 924, len(data)
            assert struct.unpack("<8l", body) == (1, 35, 2, 1, 3, 1, 27, 2)
            data, body = values(common0, 5)
            assert len(data) == 1184, len(data)
            assert struct.unpack_from("<l", body)[0] == 0
            assert body[4:20] == b"Varnel YEB Agent"
            assert body[260:264] == b"7.80"
            assert body[266:273] == bytes(7)
            assert not os.path.exists(r.p(REGISTRY + "/yeb/common.1"))
            # Only the lower CISS node is used; the first pass identifies each controller.
            lines = [l for l in m.journal("array") if " code 17 " in l]
            assert lines[:2] == ["hba1 ciss 0 code 17 unit 0 param 0 dir 0 len 512 drive 0",
                                 "hba1 ciss 2 code 17 unit 0 param 0 dir 0 len 512 drive 0"], lines
            assert not [l for l in m.journal("array") if l.startswith("hba3")]
            # Signals are handled once the main loop runs.
            wait_for(lambda: "smux connect" in y.stderr_text(), 20)
            y.proc.send_signal(signal.SIGTERM)
            rc = y.wait_exit()
            assert rc == 0, (rc, y.stderr_text())
            assert not os.path.exists(r.p(REGISTRY + "/yeb"))
            assert not os.path.exists(r.p(REGISTRY + "/stsys"))
        finally:
            stop_machine(m)


def test_uname_stand_in():
    """The release line the agent reads comes from a file under the root."""
    with Root() as r:
        uname = r.p("/usr/bin/uname")
        def run(*args):
            return subprocess.run([uname] + list(args), env=r.env, capture_output=True, text=True).stdout
        assert "Release = " not in run("-X")
        os.makedirs(r.p("/opt/varnel/etc"), exist_ok=True)
        with open(r.p("/opt/varnel/etc/uname.release"), "w") as f:
            f.write("3.2v4.0\n")
        assert "\nRelease = 3.2v4.0\n" in run("-X")
        assert run("-n") == subprocess.run(["/bin/uname", "-n"], capture_output=True, text=True).stdout


if __name__ == "__main__":
    main([test_uname_stand_in, test_start_refusals, test_no_array_driver_ends_the_agent, test_first_collection_objects_and_end])
