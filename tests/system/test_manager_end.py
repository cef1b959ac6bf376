"""A package manager that ends leaves none of its agents running: the
storage manager with the installed mailcfg (vokscsid, vokyebd, vokfcad) on
the simulated machine, stopped a second after its start, while its agents
are still starting (those not connected get no stop mail)."""
import os
import signal
import time

import vnltest
from vnltest import PackageManager, Root, SimMachine, Snmpd, main, wait_for

SMUX_DIR = "/opt/varnel/storage/etc/smux"
AGENTS = ("vokscsid", "vokyebd", "vokfcad")


def programs_of(root):
    """{pid: program} of the processes running a program of the storage package under the root."""
    bin_dir = root.p("/opt/varnel/storage/bin/")
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % name)
        except OSError:
            continue
        if exe.startswith(bin_dir):
            out[int(name)] = exe[len(bin_dir):]
    return out


def test_agents_end_with_a_manager_stopped_before_they_connect():
    with Root() as r:
        with open(r.p("/opt/varnel/storage/mailcfg")) as f:
            mailcfg = f.read()
        assert all("agent %s" % a in mailcfg for a in AGENTS), mailcfg
        m = SimMachine(r, 100)
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200")
        mgr = PackageManager(r, "storage", env)
        try:
            started = wait_for(lambda: (lambda p: len(p) == 1 + len(AGENTS) and p)(programs_of(r)), 10,
                               what="the manager and its three agents")
            assert sorted(started.values()) == sorted(("vokstorsmuxd",) + AGENTS), started
            time.sleep(1)
            mgr.proc.send_signal(signal.SIGTERM)
            mgr.proc.wait(10)
            wait_for(lambda: not programs_of(r), 10, what="no process of the package (left: %s)" % programs_of(r))
        finally:
            for pid in programs_of(r):
                os.kill(pid, signal.SIGKILL)
            snmpd.stop()
            for p in (m.daemon, m.kernel):
                if p and p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    p.wait(15)


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the agents and the simulated machine's nodes need root")
    main([test_agents_end_with_a_manager_stopped_before_they_connect])
