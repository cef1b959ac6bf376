"""The package managers' start-up, agents, mail loop, forwarded SETs and
orderly end, without an SNMP daemon: each package's test build of the manager
(vnl_manager_harness_<package>) runs the real start-up and mail loop with its
standard input in the place of the SMUX session."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import vnltest
from vnltest import Root, main, wait_for

ACK_WAIT = 1        # seconds (the target waits 10)
STOP_WAIT_MS = 500  # each of the end's two waits (the target waits 5000)

STAMP = r"[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "

PROGRAMS = {"foundation": "vokfdtnsmuxd", "server": "voksvrsmuxd",
            "storage": "vokstorsmuxd", "nic": "voknicsmuxd"}


def build_file(*parts):
    return os.path.join(vnltest.BUILD_DIR, *parts)


TEST_AGENT = build_file("framework", "manager", "vnl_manager_test_agent")


def harness(package):
    return build_file("framework", "manager", "vnl_manager_harness_" + package)


class Manager(vnltest.OutputLines):
    """A running manager; its stdout and stderr in one pipe, each line with its arrival time."""

    stamped = True

    def __init__(self, root, package="foundation", stdin=False):
        self.root = root
        self.package = package
        self.etc = root.p("/opt/varnel/%s/etc" % package)
        argv = [harness(package)]
        env = dict(root.env, VNL_MANAGER_ACK_WAIT=str(ACK_WAIT),
                   VNL_MANAGER_STOP_WAIT_MS=str(STOP_WAIT_MS), PATH="/nonexistent")
        self.proc = root.spawn(argv, cwd=self.etc, env=env, stderr=subprocess.STDOUT,
                               stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        self.read_output()

    def find(self, pattern, start=0):
        """(index, time, line) of the first line from `start` matching the pattern, or None."""
        rx = re.compile(pattern)
        with self.lock:
            for i in range(start, len(self.lines)):
                if rx.search(self.lines[i][1]):
                    return i, self.lines[i][0], self.lines[i][1]
        return None

    def wait(self, pattern, timeout=10, start=0):
        return wait_for(lambda: self.find(pattern, start), timeout, what=repr(pattern) + "\n" + self.text())

    def command(self, line, answer, timeout=15):
        """Sends a harness command; (seconds it took, the answer line)."""
        start = len(self.lines)
        t0 = time.time()
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        _, t, text = self.wait(answer, timeout, start)
        return t - t0, text

    def end(self, timeout=15):
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        return rc


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def agent_log(root, name):
    """[(time, text)] of a test agent's log."""
    try:
        with open(root.p("/tmp/agent-%s.log" % name)) as f:
            out = []
            for line in f:
                stamp, _, text = line.rstrip("\n").partition(" ")
                out.append((float(stamp), text))
            return out
    except FileNotFoundError:
        return []


def agent_has(root, name, pattern):
    rx = re.compile(pattern)
    return [e for e in agent_log(root, name) if rx.search(e[1])]


def send_mail(root, command, text=None, sender=None):
    argv = [TEST_AGENT, "--send", str(command)]
    if text is not None:
        argv.append(text)
    if sender is not None:
        argv.append(str(sender))
    r = root.run(argv)
    assert r.returncode == 0, (argv, r.returncode, r.stderr)


def trap_mailed(root, text):
    """True once the mail recorder holds a message with the trap text."""
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return any(json.loads(line).get("stdin") == text + "\n" for line in f if line.strip())
    except OSError:
        return False


def queue_alive(root, package="foundation"):
    return root.queue_key(package) in vnltest.sysv_queues()


REGISTRY_MIB = """registry /var/spool/varnel/foundation/registry
"test/ack" "vnlTestValue" SCALAR
"test/refuse" "vnlTestValue" SCALAR
"test/silent" "vnlTestValue" SCALAR
"test/late" "vnlTestValue" SCALAR
"test/ack" "vnlTestString" SCALAR
"test/ack" "vnlTestRo" SCALAR
"test/ack" "vnlTestOff" SCALAR
"test/none" "vnlTestValue" SCALAR
"""
ROW = {"ack": 0, "refuse": 1, "silent": 2, "late": 3, "string": 4, "ro": 5, "off": 6, "none": 7}


class AgentRoot(Root):
    """A root whose test agents (found by their logs) are ended with it."""

    def cleanup(self):
        for name in os.listdir(self.p("/tmp")) if os.path.isdir(self.p("/tmp")) else []:
            if name.startswith("agent-") and name.endswith(".log"):
                for _, text in agent_log(self, name[6:-4]):
                    found = re.match(r"start pid=(\d+)", text)
                    if found:
                        try:
                            os.kill(int(found.group(1)), signal.SIGKILL)
                        except ProcessLookupError:
                            pass
        super().cleanup()


def foundation_root(config):
    root = AgentRoot()
    etc = root.p("/opt/varnel/foundation/etc")
    write(etc + "/config", config)
    write(root.p("/opt/varnel/mailcfg"), 'mail "/bin/mail root";\n')
    write(etc + "/registry.mib", REGISTRY_MIB)
    os.makedirs(root.p("/tmp"), exist_ok=True)
    shutil.copy(TEST_AGENT, root.p("/opt/varnel/foundation/bin/vnltestagent"))
    return root


def connect_line(name):
    return "^" + STAMP + re.escape("[vokfdtnsmux] Connect agent:     %15s" % name) + "$"


def test_agents_sets_and_end():
    config = (
        "agent %s -n ack -o test/ack -p 30;\n" % TEST_AGENT
        + "agent vnlnosuchagent -p 30;\n"
        + "agent /opt/varnel/foundation/bin/nothere;\n"
        + "agent = vnltestagent -n silent -m silent -o test/silent -t;\n"
        + "agent vnltestagent -n refuse -m refuse -o test/refuse \"two words\";\n"
        + "agent /opt/varnel/foundation/bin/vnltestagent -n late -d 1500 -o test/late;\n")
    with foundation_root(config) as root:
        m = Manager(root, stdin=True)
        m.wait(r"^init 0$")
        m.wait("^" + STAMP + re.escape("Started Varnel Derodaruvo Zezaro SMUX Manager") + "$")
        for missing in ("vnlnosuchagent", "/opt/varnel/foundation/bin/nothere"):
            m.find("^" + STAMP + re.escape(
                "vokfdtnsmuxd: Can't find executable to fork: %s  (SMUX4023)" % missing) + "$")
        for name in ("ack", "silent", "refuse", "late"):
            m.wait(connect_line(name))
            wait_for(lambda: agent_has(root, name, "^object test/%s written$" % name), 10, what=name)

        # Each agent with its arguments, in the configuration directory, on the fixed PATH.
        argv = {
            "ack": [TEST_AGENT, "-n", "ack", "-o", "test/ack", "-p", "30"],
            "silent": ["vnltestagent", "-n", "silent", "-m", "silent", "-o", "test/silent", "-t"],
            "refuse": ["vnltestagent", "-n", "refuse", "-m", "refuse", "-o", "test/refuse", "two words"],
            "late": ["/opt/varnel/foundation/bin/vnltestagent", "-n", "late", "-d", "1500", "-o", "test/late"],
        }
        fixed_path = root.p("/opt/varnel/foundation/bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"
        for name, args in argv.items():
            start = agent_has(root, name, "^start ")[0][1]
            assert "argv=%s cwd=%s path=%s" % ("|".join(args), m.etc, fixed_path) in start, start

        # Accepted, refused, not allowed.
        took, ans = m.command("set %d u 42" % ROW["ack"], r"^forward_set ")
        assert ans == "forward_set 0", ans
        assert agent_has(root, "ack", r"^set op=1 item=0 owner=\d+ sub=test/ack len=4 u=42 ")
        took, ans = m.command("set %d u 5" % ROW["refuse"], r"^forward_set ")
        assert ans == "forward_set -3" and took < ACK_WAIT * 0.8, (ans, took)
        for row in ("ro", "off", "none"):
            _, ans = m.command("set %d u 1" % ROW[row], r"^forward_set ")
            assert ans == "forward_set -2", (row, ans)
        assert len(agent_has(root, "ack", "^set ")) == 1
        # A text is cut to the item's 8 bytes and terminated there.
        _, ans = m.command("set %d s hello_world_long" % ROW["string"], r"^forward_set ")
        assert ans == "forward_set 0", ans
        assert agent_has(root, "ack", "^set op=1 item=1 .* len=8 .*hex=68656c6c6f5f7700$")
        _, ans = m.command("pending", "^pending ")
        assert ans == "pending 2", ans

        # A silent agent costs the whole wait; the mails that came meanwhile
        # are handled afterwards, one per tick, oldest first.
        mark = len(m.lines)
        took, ans = m.command("set %d u 9" % ROW["silent"], r"^forward_set ")
        assert ans == "forward_set -3" and ACK_WAIT - 0.2 <= took <= ACK_WAIT + 1.0, (ans, took)
        result = m.find(r"^forward_set ", mark)
        # The trap is relayed: its text goes to the configured mail command
        # (a relay that only drops it says so).
        trap_at = wait_for(lambda: (trap_mailed(root, "side trap") or m.find(
            r"relay_trap: trap 4321 of test/silent dropped$", mark)) and time.time(), 5, what="trap relayed")
        debug = m.wait(r"^" + STAMP + "read_mail: received DEBUG on$", 5, mark)
        assert result[1] <= trap_at <= debug[1] + 0.1, (result, trap_at, debug)
        assert debug[1] - trap_at >= 0.45, (trap_at, debug)

        # The late agent answers after its wait ran out; that answer must not
        # answer the next SET, which goes to the silent agent.
        took, ans = m.command("set %d u 3" % ROW["late"], r"^forward_set ")
        assert ans == "forward_set -3", ans
        took, ans = m.command("set %d u 4" % ROW["silent"], r"^forward_set ")
        wait_for(lambda: agent_has(root, "late", "^replied ack$"), 5, what="late reply")
        assert ans == "forward_set -3" and took >= ACK_WAIT - 0.2, (ans, took)
        _, ans = m.command("pending", "^pending ")
        assert ans == "pending 2", ans

        # An acknowledgement from anyone else ends a wait too (replies carry no tag).
        start = len(m.lines)
        t0 = time.time()
        m.proc.stdin.write("set %d u 11\n" % ROW["silent"])
        m.proc.stdin.flush()
        wait_for(lambda: len(agent_has(root, "silent", "^set op=1 ")) == 3, 5, what="third silent set")
        send_mail(root, 15)
        _, t, ans = m.wait(r"^forward_set ", 5, start)
        assert ans == "forward_set 0" and t - t0 < ACK_WAIT, (ans, t - t0)
        _, ans = m.command("pending", "^pending ")
        assert ans == "pending 3", ans

        # Commit resends every pending SET with operation 2, oldest first; rollback drops them.
        took, ans = m.command("commit", "^flushed ")
        assert ans == "flushed 0", ans
        assert took >= ACK_WAIT - 0.2, took  # the silent agent does not answer its commit either
        commits = [t for _, t in agent_has(root, "ack", "^set op=2 ")]
        assert len(commits) == 2 and " item=0 " in commits[0] and " item=1 " in commits[1], commits
        assert agent_has(root, "silent", "^set op=2 item=0 .* u=11 ")
        _, ans = m.command("set %d u 77" % ROW["ack"], r"^forward_set ")
        assert ans == "forward_set 0", ans
        _, ans = m.command("rollback", "^flushed ")
        assert ans == "flushed 0", ans
        time.sleep(0.3)
        assert len(agent_has(root, "ack", "^set op=2 ")) == 2
        assert agent_has(root, "ack", "^set op=1 item=0 .* u=77 ")

        # Disconnect: the agent's own mail on its end; an unknown name prints nothing.
        send_mail(root, 3, "ghost")
        pid = int(re.search(r"pid=(\d+)", agent_has(root, "refuse", "^start ")[0][1]).group(1))
        os.kill(pid, signal.SIGTERM)
        m.wait("^" + STAMP + re.escape("[vokfdtnsmux] Disconnect agent:  %15s" % "refuse") + "$")
        time.sleep(1.2)
        assert "ghost" not in m.text()

        # SIGTERM: stop line, wait, stop to every connected agent, wait, queue removed, done line.
        assert queue_alive(root)
        t_term = time.time()
        m.proc.send_signal(signal.SIGTERM)
        _, t_stop_line, _ = m.wait("^" + STAMP + re.escape(
            "Terminating Varnel Derodaruvo Zezaro SMUX Manager...") + "$")
        _, t_done, _ = m.wait("^" + STAMP + re.escape("[vokfdtnsmux] Done.") + "$")
        assert m.end() == 1
        assert m.text().endswith("[vokfdtnsmux] Done.\n"), repr(m.text()[-80:])
        assert not queue_alive(root)
        wait_s = STOP_WAIT_MS / 1000.0
        for name in ("ack", "silent", "late"):
            stops = agent_has(root, name, "^stop pid=")
            assert len(stops) == 1, (name, agent_log(root, name))
            assert t_stop_line + wait_s - 0.2 <= stops[0][0] <= t_done - wait_s + 0.2, (name, stops)
        assert t_done - t_term >= 2 * wait_s - 0.1
        assert not agent_has(root, "refuse", "^stop pid=")


def test_control_mails():
    config = ("debug 1;\n"
              "agent vnltestagent -n twin -o test/ack;\n"
              "agent vnltestagent -n twin -o test/twin;\n"
              "agent vnltestagent -n other;\n")
    with foundation_root(config) as root:
        m = Manager(root)
        m.wait(re.escape("Started Varnel Derodaruvo Zezaro SMUX Manager"))
        first = m.wait(connect_line("twin"))
        m.wait(connect_line("twin"), start=first[0] + 1)
        m.wait(connect_line("other"))
        wait_for(lambda: agent_has(root, "twin", "^object test/ack written$"), what="object")

        # A connect with a negative sender is refused, without an answer; the manager goes on.
        send_mail(root, 2, "evil", sender=-5)
        m.wait("^" + STAMP + re.escape("vokfdtnsmuxd: do_connect: no available mbox: evil  (SMUX4021)") + "$")
        # Debug after "debug 1": ~1 = -2 (on), ~-2 = 1 (on).
        send_mail(root, 14)
        send_mail(root, 14)
        m.wait(r"read_mail: received DEBUG on$")
        idx = m.find(r"read_mail: received DEBUG on$")[0]
        m.wait(r"read_mail: received DEBUG on$", start=idx + 1)
        assert "DEBUG off" not in m.text()

        # Dump: a registry object by its group/name; anything else is not looked up.
        mark = len(m.lines)
        send_mail(root, 26, "test/ack")
        m.wait(r"^\*\*\* test/ack - /var/spool/varnel/foundation/registry/test/ack$", start=mark)
        m.wait(r'^"\s*vnlTestValue"\s+UNSIGNED\s+ENABLED\s+RD/WR: 7$', start=mark)
        for bad in ("../../../../opt/varnel/foundation/etc/config", "/var/spool/varnel/foundation/registry/test/ack",
                    "test/../test/ack", "nothing/here"):
            mark = len(m.lines)
            send_mail(root, 26, bad)
            m.wait("^" + re.escape("Can't find object: " + bad) + "$", start=mark)
        assert m.proc.poll() is None

        # Shut down all: 17 to every connected agent (one entry per name: the
        # later twin), then the end without stop mails.
        send_mail(root, 17)
        m.wait(re.escape("[vokfdtnsmux] Done."), timeout=10)
        assert m.end() == 1
        assert not queue_alive(root)
        ends = agent_has(root, "twin", "^(shutdown-all|stop) pid=")
        assert [t.split()[0] for _, t in ends] == ["shutdown-all"], agent_log(root, "twin")
        assert [t.split()[0] for _, t in agent_has(root, "other", "^(shutdown-all|stop) ")] == ["shutdown-all"]
        # One entry per name: the twin that connected later got it.
        connected = agent_has(root, "twin", "^connected pid=")
        assert len(connected) == 2
        later = max(connected)[1].split("pid=")[1]
        assert ends[0][1] == "shutdown-all pid=" + later, (ends, connected)


def test_unknown_mail_command_ends_the_manager():
    with foundation_root("") as root:
        m = Manager(root)
        m.wait(re.escape("Started Varnel Derodaruvo Zezaro SMUX Manager"))
        send_mail(root, 99)
        m.wait("^" + STAMP + re.escape("vokfdtnsmuxd: Unknown mail command: 99  (SMUX3006)") + "$")
        m.wait(re.escape("Terminating Varnel Derodaruvo Zezaro SMUX Manager..."))
        assert m.end() == 1
        assert not queue_alive(root)


def has_sys_resource():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> 24 & 1)
    return False


def test_queue_limit_failure_is_a_log_line():
    """Raising the queue's byte limit needs CAP_SYS_RESOURCE: without it the
    start logs the failure with its time stamp (no prefix) and goes on."""
    with foundation_root("") as root:
        m = Manager(root)
        started = m.wait("^" + STAMP + re.escape("Started Varnel Derodaruvo Zezaro SMUX Manager") + "$")
        failed = m.find("^" + STAMP + re.escape("msgctl IPC_SET failed, errno = 1") + "$")
        if has_sys_resource():
            assert not m.find("IPC_SET"), m.text()
        else:
            assert failed and failed[0] < started[0], m.text()
        assert "msgget" not in m.text() and "IPC_STAT" not in m.text(), m.text()
        m.proc.send_signal(signal.SIGTERM)
        m.wait(re.escape("[vokfdtnsmux] Done."))
        assert m.end() == 1


def test_configuration_must_be_root_only():
    # Each case ends by another of the three signals that end a manager.
    for mode, owner, why, signo in ((0o664, 0, "writable by group or others", signal.SIGTERM),
                                    (0o646, 0, "writable by group or others", signal.SIGINT),
                                    (0o644, 1, "not owned by root", signal.SIGHUP)):
        with foundation_root("agent vnltestagent -n never;\n") as root:
            path = root.p("/opt/varnel/foundation/etc/config")
            os.chmod(path, mode)
            os.chown(path, owner, 0)
            m = Manager(root)
            m.wait(re.escape("vokfdtnsmuxd: Can't interpret file: config  (SMUX4020)"))
            assert why in m.text(), m.text()
            time.sleep(1.2)  # a tick or two: the manager stays up, without queue or agents
            assert m.proc.poll() is None
            assert not queue_alive(root)
            assert not agent_log(root, "never")
            assert "Started" not in m.text()
            m.proc.send_signal(signo)
            m.wait(re.escape("[vokfdtnsmux] Done."))
            assert m.end() == 1


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the configuration files must belong to root")
    main([test_agents_sets_and_end, test_control_mails, test_unknown_mail_command_ends_the_manager,
          test_queue_limit_failure_is_a_log_line, test_configuration_must_be_root_only])
