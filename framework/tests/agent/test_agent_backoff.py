"""Back-off: a manager that refuses every connect sees the attempts come with
growing gaps, counted in loop passes ("before smux connect" lines)."""
import signal
import time

from agentrt import *  # noqa: F403
from vnltest import Root, main


def test_refused_connects_back_off():
    with Root() as r:
        m = Manager(r)
        m.create()
        a = Agent(r, ["-p", "1"])
        passes = []
        for attempt in range(5):
            mail = m.expect(CONNECT, timeout=10)
            assert mail["sender"] == a.pid
            # The agent waits for the answer until its next tick: its lines of
            # this pass are written by now.
            time.sleep(0.2)
            passes.append(a.count(r"^before smux connect$"))
            m.send(a.pid, REFUSE if attempt < 4 else ACK)
        # The first attempt is made at start, before the loop; after an attempt
        # at level k the next k passes are skipped.
        assert passes == [0, 2, 5, 9, 14], passes
        # Connected: the passes end, the ticks go on.
        ticks = a.count(r"^get_data ")
        a.wait_line(r"^get_data ", ticks + 2)
        assert a.count(r"^before smux connect$") == 14
        a.signal(signal.SIGTERM)
        assert a.wait_exit() == 0
        m.expect(DISCONNECT)
        m.close()


if __name__ == "__main__":
    main([test_refused_connects_back_off])
