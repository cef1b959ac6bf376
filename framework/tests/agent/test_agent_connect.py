"""Mails that reach the agent's mailbox before the acknowledgement of its
connect (a manager forwards a SET to the owner of the agent's objects as soon
as the files exist): the connect still comes up on that acknowledgement, and
each early mail is handled after it, in arrival order."""
from agentrt import *  # noqa: F403
from vnltest import Root, main


def early_mails(r, send_early):
    """A connect left unanswered while `send_early` places mails in the
    agent's mailbox; then the acknowledgement. -p 60: no tick ends the wait."""
    m = Manager(r)
    m.create()
    a = Agent(r, ["-p", "60"])
    mail = m.expect(CONNECT)
    assert mail["sender"] == a.pid, mail
    send_early(m, a)
    m.send(a.pid, ACK)
    return m, a


def reply(m, a, timeout=5.0):
    mail = m.recv(timeout)
    assert mail is not None, "no reply: %s" % a.texts()[-6:]
    assert mail["sender"] == a.pid and mail["len"] == 12, mail
    return mail["cmd"]


def test_set_and_probe_before_the_acknowledgement():
    with Root() as r:
        def send(m, a):
            m.set(a.pid, COMMIT, SCALARS, NAME, "str", "early")
            m.set(a.pid, COMMIT, SCALARS, COUNT, "int", 9)   # read-only: refused
            m.send(a.pid, PROBE)
        m, a = early_mails(r, send)
        # Answered in arrival order, without a second connect.
        assert [reply(m, a) for _ in range(3)] == [ACK, REFUSE, ACK]
        name = read_object(a.registry(SCALARS))["items"]["vnlTestName"]
        assert name.rstrip(b"\0") == b"early", name
        assert m.recv(0.5) is None
        # Connected: a later SET is answered at once.
        m.set(a.pid, COMMIT, SCALARS, NAME, "str", "later")
        assert reply(m, a) == ACK
        assert read_object(a.registry(SCALARS))["items"]["vnlTestName"].rstrip(b"\0") == b"later"
        assert a.count(r"^before smux connect$") == 0
        a.signal(15)
        assert a.wait_exit() == 0
        m.expect(DISCONNECT)
        m.close()


def test_stop_before_the_acknowledgement_ends_the_agent():
    with Root() as r:
        m, a = early_mails(r, lambda m, a: m.send(a.pid, STOP))
        assert a.wait_exit() == 0
        assert a.texts()[-1] == "shutdown_agent", a.texts()[-3:]
        mail = m.expect(DISCONNECT)
        assert mail["sender"] == a.pid, mail
        m.close()


if __name__ == "__main__":
    main([test_set_and_probe_before_the_acknowledgement, test_stop_before_the_acknowledgement_ends_the_agent])
