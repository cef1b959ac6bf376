"""The test agent connected to a scripted manager: connect, probe, debug, the
sets switch and SETs (test and commit, refusals, callbacks), an unknown mail."""
from agentrt import *  # noqa: F403
from vnltest import Root, main


def reply_to(m, agent):
    mail = m.recv()
    assert mail is not None, "no reply"
    assert mail["sender"] == agent.pid and mail["len"] == 12, mail
    return mail["cmd"]


def test_connected_agent_answers_its_mails():
    with Root() as r:
        m = Manager(r)
        m.create()
        # -p 60: no tick during the test, so only SETs rewrite the files.
        a = Agent(r, ["-p", "60"])
        mail = m.accept(a)
        assert mail["text"] == "vnl_test_agent" and mail["len"] == len("vnl_test_agent") + 13, mail

        m.send(a.pid, PROBE)
        assert reply_to(m, a) == ACK

        m.send(a.pid, DEBUG)
        a.wait_line(r"^read_mail: received DEBUG on$")
        m.send(a.pid, DEBUG)
        a.wait_line(r"^read_mail: received DEBUG off$")

        scalars, entry = a.registry(SCALARS), a.registry(ENTRY)

        def name_value():
            return read_object(scalars)["items"]["vnlTestName"]

        def level():
            return as_int(read_object(scalars)["items"]["vnlTestLevel"])

        # A test only asks; the commit stores the value.
        m.set(a.pid, TEST, SCALARS, NAME, "str", "changed")
        assert reply_to(m, a) == ACK
        assert name_value().rstrip(b"\0") == b"initial"
        m.set(a.pid, COMMIT, SCALARS, NAME, "str", "abcdefghijklmno")
        assert reply_to(m, a) == ACK
        assert name_value() == b"abcdefghijklmno\0"
        # A shorter value brings no stale bytes of the longer one.
        m.set(a.pid, COMMIT, SCALARS, NAME, "str", "xy")
        assert reply_to(m, a) == ACK
        assert name_value() == b"xy" + b"\0" * 14

        # The callback decides on the test and stores on the commit.
        m.set(a.pid, TEST, SCALARS, LEVEL, "int", 70)
        assert reply_to(m, a) == ACK
        a.wait_line(r"^set_action vnlTestLevel op 1 value 70 rc 0$")
        assert level() == 50
        m.set(a.pid, COMMIT, SCALARS, LEVEL, "int", 70)
        assert reply_to(m, a) == ACK
        a.wait_line(r"^set_action vnlTestLevel op 2 value 70 rc 0$")
        assert level() == 70

        # A callback result other than 0 and -1 accepts without writing the file.
        before = read_object(entry)
        m.set(a.pid, COMMIT, ENTRY, ENTRY_NOTE, "str", "hello")
        assert reply_to(m, a) == ACK
        a.wait_line(r"^set_action vnlTestEntryNote op 2 value hello rc 1$")
        assert read_object(entry) == before

        refused = [
            ("read-only item", SCALARS, COUNT, "int", 9),
            ("disabled item", SCALARS, DISABLED, "int", 9),
            ("index equal to the item count", SCALARS, 4, "int", 9),
            ("object not the agent's", "testagt/none", 0, "int", 9),
            ("callback refuses above range", SCALARS, LEVEL, "int", 101),
            ("callback refuses below range", SCALARS, LEVEL, "int", -1),
            ("read-only item of an entry", ENTRY, ENTRY_INDEX, "int", 9),
        ]
        for what, subpath, item, kind, value in refused:
            files = (read_object(scalars), read_object(entry))
            for op in (TEST, COMMIT):
                m.set(a.pid, op, subpath, item, kind, value)
                assert reply_to(m, a) == REFUSE, (what, op)
            assert (read_object(scalars), read_object(entry)) == files, what
        assert a.count(r"^set_action vnlTestLevel op [12] value (101|-1) rc -1$") == 4

        # Sets switched off refuse the next SET; switched on they are taken again.
        m.send(a.pid, SETS, 0)
        assert reply_to(m, a) == REFUSE
        m.set(a.pid, COMMIT, SCALARS, NAME, "str", "off")
        assert reply_to(m, a) == REFUSE
        assert name_value().rstrip(b"\0") == b"xy"
        m.send(a.pid, SETS, 5)
        assert reply_to(m, a) == ACK
        m.set(a.pid, COMMIT, SCALARS, NAME, "str", "on")
        assert reply_to(m, a) == ACK
        assert name_value().rstrip(b"\0") == b"on"

        # A mail the agent does not know ends it through its shutdown path.
        m.send(a.pid, 99)
        assert a.wait_exit() == 0
        assert "vnl_test_agent: Unknown mail command: 99  (SMUX3006)" in a.texts()
        mail = m.expect(DISCONNECT)
        assert mail["text"] == "vnl_test_agent" and mail["sender"] == a.pid, mail
        m.close()


if __name__ == "__main__":
    main([test_connected_agent_answers_its_mails])
