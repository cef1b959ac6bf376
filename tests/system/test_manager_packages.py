"""The four package builds of the manager (their test builds, without SMUX):
files read, parse failures that stop the start-up, and their own texts."""
import os
import re
import shutil
import signal
import time

from test_manager import AgentRoot, Manager, PROGRAMS, STAMP, TEST_AGENT, agent_log, queue_alive, write
import vnltest
from vnltest import main, wait_for


PACKAGE_TEXTS = {
    "foundation": ("Started Varnel Derodaruvo Zezaro SMUX Manager",
                   "Terminating Varnel Derodaruvo Zezaro SMUX Manager...", "[vokfdtnsmux] Done."),
    "server": ("Started Server Agents SMUX Manager", "Terminating Server Agents SMUX Manager...",
               "[voksvrsmux] Done."),
    "storage": ("Started Varnel Storage SMUX Manager", "Terminating Varnel Storage SMUX Manager...",
                "[vokstorsmux] Done."),
    "nic": ("Started Varnel NIC Agents SMUX Manager", "Terminating Varnel NIC Agents SMUX Manager...",
            "Done."),
}


def test_package_builds():
    # (package, mailcfg text, writes a config, starts, SMUX4020 files)
    good_mailcfg = 'mail "/bin/mail root";\nagent vnltestagent -n frommailcfg;\n'
    bad_mailcfg = 'agent vnltestagent -n frommailcfg;\nmail "/bin/mail root"\n'
    cases = [
        ("foundation", good_mailcfg, True, True, []),
        ("foundation", bad_mailcfg, True, True, ["../../mailcfg"]),
        ("server", good_mailcfg, True, True, []),
        ("storage", good_mailcfg, False, True, []),
        ("storage", bad_mailcfg, False, True, ["../../mailcfg"]),
        ("nic", good_mailcfg, False, True, []),
        ("nic", bad_mailcfg, False, False, ["../../mailcfg"]),
    ]
    for package, mailcfg, with_config, starts, failed in cases:
        what = (package, mailcfg, with_config)
        with AgentRoot() as root:
            etc = root.p("/opt/varnel/%s/etc" % package)
            write(root.p("/opt/varnel/mailcfg"), mailcfg)
            write(etc + "/registry.mib", "registry /var/spool/varnel/%s/registry\n" % package)
            if with_config:
                write(etc + "/config", "agent vnltestagent -n fromconfig;\n")
            shutil.copy(TEST_AGENT, root.p("/opt/varnel/%s/bin/vnltestagent" % package))
            start_line, stop_line, done_line = PACKAGE_TEXTS[package]
            m = Manager(root, package=package)
            program = PROGRAMS[package]
            if starts:
                m.wait("^" + STAMP + re.escape(start_line) + "$")
            else:
                m.wait(re.escape("%s: Can't interpret file: ../../mailcfg  (SMUX4020)" % program))
                time.sleep(1)
                assert start_line not in m.text(), what
            for name in failed:
                assert "%s: Can't interpret file: %s  (SMUX4020)" % (program, name) in m.text(), what
            if not failed:
                assert "SMUX4020" not in m.text(), (what, m.text())
            # Agents come from every configuration file the build reads.
            if starts:
                wait_for(lambda: agent_log(root, "frommailcfg"), 5, what=str(what))
                if with_config:   # the agents start one after the other, in no set order
                    wait_for(lambda: agent_log(root, "fromconfig"), 5, what=str(what))
                else:
                    assert not agent_log(root, "fromconfig"), what
            else:
                assert not agent_log(root, "frommailcfg") and not agent_log(root, "fromconfig")
            assert queue_alive(root, package) == starts, what
            m.proc.send_signal(signal.SIGTERM)
            m.wait("^" + STAMP + re.escape(done_line) + "$")
            assert m.end() == 1
            lines = [re.sub("^" + STAMP, "", l) for l in m.text().split("\n")]
            assert lines.index(stop_line) < lines.index(done_line), what
            assert not queue_alive(root, package)


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the configuration files must belong to root")
    main([test_package_builds])
