"""scripts/demo end to end on the built tree: every agent of the default
install connects, each group answers through snmpd with the fans and
supplies healthy, the temperature fault brings its trap and IML entries and
the repair cancels the shutdown, the web agent's home page is served; then
`scripts/demo stop ROOT` leaves no process, queue or segment of it."""
import os
import re
import subprocess

from vnltest import BUILD_DIR, PACKAGES, SEGMENT_PROJECT, SOURCE_DIR, ftok, main

DEMO = os.path.join(SOURCE_DIR, "scripts", "demo")
AGENTS = {"vokfdtnsmuxd": ["vokhostd", "vokthreshd"], "voksvrsmuxd": ["vokstdeqd", "vokhealthd"],
          "vokstorsmuxd": ["vokscsid", "vokyebd", "vokfcad"], "voknicsmuxd": ["voknicd"]}
E = ".1.3.6.1.4.1.48391"


def demo_processes(root):
    mark = b"VARNEL_ROOT=" + os.fsencode(root)
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    out.append(int(pid))
        except OSError:
            pass
    return out


def ipc_ids(kind):
    """The keys of the System V queues ("-q") or segments ("-m") that exist now."""
    out = subprocess.run(["ipcs", kind], capture_output=True, text=True).stdout
    return {int(line.split()[0], 16) for line in out.splitlines() if line.startswith("0x")}


def test_demo_and_its_stop():
    env = dict(os.environ, VNL_DEMO_BUILT="1", VNL_BUILD_DIR=BUILD_DIR)
    run = subprocess.run([DEMO], capture_output=True, text=True, env=env, timeout=540)
    text = run.stdout + run.stderr
    found = re.search(r"demo: root laid out in (\S+)", text)
    assert found, text
    root = found.group(1)
    try:
        assert run.returncode == 0, text
        keys = {ftok(os.path.join(root, "opt/varnel", p), proj) for p, proj in PACKAGES.items()}
        segment = ftok(os.path.join(root, "opt/varnel/server"), SEGMENT_PROJECT)
        for manager, agents in AGENTS.items():
            for agent in agents:
                assert re.search(r"Connect agent: +%s\n" % agent, text), (agent, text)
        assert "Insufficient" not in text and "USAGE" not in text and "not connected" not in text, text
        # at rest every fan and supply is there and its condition ok (2)
        for n in range(1, 5):
            assert "%s.6.2.6.7.1.4.1.%d = INTEGER: 3\n" % (E, n) in text, (n, text)
            assert "%s.6.2.6.7.1.9.1.%d = INTEGER: 2\n" % (E, n) in text, (n, text)
        for n in (1, 2):
            assert "%s.6.2.9.3.1.4.0.%d = INTEGER: 2\n" % (E, n) in text, (n, text)
        for group in ("6.2.6.8", "1", "11", "10", "5", "18", "3", "16", "8"):
            assert re.search(r"\(1\.3\.6\.1\.4\.1\.48391\.%s\), [1-9][0-9]* objects:" % re.escape(group), text), \
                (group, text)
        assert "Enterprise Specific Trap (6018)" in text, text
        assert "LOG: System Overheating (Zone 1, Location System Board, Temperature 70C)" in text, text
        assert "0001 Repaired" in text and "Shutdown Aborted" in text, text
        assert "demo: no shutdown: the repair cancelled it" in text, text
        assert "<TITLE>Varnel Web Agent</TITLE>" in text, text
        with open(os.path.join(root, "etc/netmgt/snmpd.comm")) as f:
            assert "ip public 127.0.0.1 READ\n" in f.read()
        assert demo_processes(root), "nothing left running"
    finally:
        stop = subprocess.run([DEMO, "stop", root], capture_output=True, text=True, env=env, timeout=120)
    assert stop.returncode == 0 and "stopped and removed" in stop.stdout, stop
    assert demo_processes(root) == []
    assert not os.path.exists(root)
    assert not keys & ipc_ids("-q"), keys
    assert segment not in ipc_ids("-m")


if __name__ == "__main__":
    main([test_demo_and_its_stop])
