"""The agent's ends: SIGTERM and SIGINT, stop and shut down all, a failing
init_agent; and -i, which turns a stop into a disconnect and a later reconnect."""
import os
import signal

from agentrt import *  # noqa: F403
from vnltest import Root, main

REGISTRY = "/var/spool/varnel/foundation/registry"


def connected_agent(r, args=()):
    m = Manager(r)
    m.create()
    a = Agent(r, ["-p", "1"] + list(args))
    m.accept(a)
    a.wait_line(r"^get_data 1$")
    return m, a


def check_ended(r, m, a):
    """Files and directories gone, the disconnect mail sent, exit status 0."""
    assert a.wait_exit() == 0
    assert a.texts()[-1] == "shutdown_agent", a.texts()[-3:]
    assert not os.path.exists(r.p(REGISTRY)), os.listdir(r.p(REGISTRY))
    mail = m.expect(DISCONNECT)
    assert mail["text"] == "vnl_test_agent" and mail["sender"] == a.pid, mail
    assert mail["len"] == len("vnl_test_agent") + 13, mail
    assert m.recv(0.3) is None


def test_signals_and_end_mails_end_the_agent():
    for how in ("SIGTERM", "SIGINT", "stop", "shut down all"):
        with Root() as r:
            m, a = connected_agent(r)
            assert os.path.exists(a.registry(SCALARS)) and os.path.exists(a.registry(ENTRY))
            # Another agent's file in the same registry keeps the root.
            if how == "stop":
                other = r.p(REGISTRY + "/other/obj")
                os.makedirs(os.path.dirname(other))
                open(other, "w").close()
            if how.startswith("SIG"):
                a.signal(getattr(signal, how))
            else:
                m.send(a.pid, STOP if how == "stop" else SHUTDOWN_ALL)
            if how == "stop":
                assert a.wait_exit() == 0
                assert os.listdir(r.p(REGISTRY)) == ["other"], how
                m.expect(DISCONNECT)
            else:
                check_ended(r, m, a)
            m.close()


def test_failing_init_ends_with_status_0():
    with Root() as r:
        a = Agent(r, ["-I"])
        assert a.wait_exit() == 0
        assert a.texts() == ["init_agent failed", "shutdown_agent"], a.texts()


def test_ignore_stop_reconnects_after_manager_restart():
    with Root() as r:
        m, a = connected_agent(r, ["-i"])
        m.send(a.pid, STOP)
        # No disconnect mail: the agent drops the connection and tries again at once.
        assert m.expect(CONNECT)["sender"] == a.pid
        # the line may be read a little after the mail: wait for it, then one only
        a.wait_line(r"^before smux connect$")
        assert a.count(r"^before smux connect$") == 1
        # The manager goes away and comes back with a new queue.
        m.remove()
        a.signal(signal.SIGUSR1)
        a.wait_line(r"^trap 1 rc ")
        assert len(mails(r)) == 1
        assert a.proc.poll() is None
        m.create()
        m.accept(a, timeout=15)
        mail = m.expect(TRAP)
        assert mail["trap"] == 1, mail
        # Connected again: mails are answered.
        m.send(a.pid, PROBE)
        assert m.expect(ACK)["sender"] == a.pid
        a.signal(signal.SIGTERM)
        check_ended(r, m, a)
        m.close()


if __name__ == "__main__":
    main([test_signals_and_end_mails_end_the_agent, test_failing_init_ends_with_status_0,
          test_ignore_stop_reconnects_after_manager_restart])
