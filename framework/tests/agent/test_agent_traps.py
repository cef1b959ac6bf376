"""Traps: sent as mail while connected, switched off by mail; while no manager
runs, mailed to root through the mail stand-in and queued, then replayed
oldest first on the connect."""
import signal

from agentrt import *  # noqa: F403
from vnltest import Root, main, wait_for

TRAP_TEXT = "Derodaruvo Zezaro Trap-ID=%d\n\ntest trap %d"


def check_layout(mail, number):
    """Odd traps list items 0 and 1 of the entry object, even ones none."""
    text = TRAP_TEXT % (number, number)
    assert mail["trap"] == number and mail["text"] == text, mail
    assert mail["reserved_zero"], mail
    if number % 2:
        assert mail["subpath"] == ENTRY and mail["n"] == 2 and mail["items"] == [0, 1], mail
        assert mail["instance_count"] == 1 and mail["instances"] == [3] + [0] * 14, mail
    else:
        assert mail["subpath"] == SCALARS and mail["n"] == 0 and mail["items"] == [], mail
        assert mail["instance_count"] == 0 and mail["instances"] == [0] * 15, mail
    n = mail["n"]
    assert mail["total"] == len(text) + 4 * n + 265 and mail["len"] == mail["total"], mail


def raise_trap(agent, number):
    agent.signal(signal.SIGUSR1)
    agent.wait_line(rf"^trap {number} rc ")


def test_traps_while_connected_and_switched_off():
    with Root() as r:
        m = Manager(r)
        m.create()
        a = Agent(r, ["-p", "1"])
        m.accept(a)
        raise_trap(a, 1)
        check_layout(m.expect(TRAP), 1)
        raise_trap(a, 2)
        check_layout(m.expect(TRAP), 2)
        m.send(a.pid, TRAPS, 0)
        assert m.expect(REFUSE)["sender"] == a.pid
        raise_trap(a, 3)
        assert m.recv(1.5) is None  # nothing sent, and nothing mailed
        m.send(a.pid, TRAPS, 1)
        assert m.expect(ACK)["sender"] == a.pid
        raise_trap(a, 4)
        check_layout(m.expect(TRAP), 4)
        assert mails(r) == []
        a.signal(signal.SIGTERM)
        assert a.wait_exit() == 0
        m.close()


def test_traps_without_manager_are_mailed_then_replayed():
    with Root() as r:
        a = Agent(r, ["-p", "1"])
        a.wait_line(r"^init_agent done$")
        for n in (1, 2, 3):
            raise_trap(a, n)
        records = mails(r)
        assert len(records) == 3, records
        for n, rec in enumerate(records, 1):
            assert rec["program"] == "mailx", rec
            assert rec["argv"] == ["-s", "ZORV Management Agents Trap Alert", "root"], rec
            assert rec["stdin"] == TRAP_TEXT % (n, n) + "\n", rec
        # The manager comes: the agent connects within its back-off and sends
        # the queued traps in the order they were raised.
        m = Manager(r)
        m.create()
        m.accept(a, timeout=15)
        for n in (1, 2, 3):
            check_layout(m.expect(TRAP), n)
        assert m.recv(1.5) is None  # each was sent once
        raise_trap(a, 4)
        check_layout(m.expect(TRAP), 4)
        assert len(mails(r)) == 3
        a.signal(signal.SIGTERM)
        assert a.wait_exit() == 0
        m.close()


if __name__ == "__main__":
    main([test_traps_while_connected_and_switched_off, test_traps_without_manager_are_mailed_then_replayed])
