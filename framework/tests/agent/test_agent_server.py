"""The server package's agents: no connect lines, a failing get_data retried up
to 6 more times after a sleep (shortened here by the test-only setting), and
the package's trap text."""
import signal

from agentrt import *  # noqa: F403
from vnltest import Root, main

SLEEP_MS = 300
ENV = {"VNL_TEST_RETRY_SLEEP_MS": str(SLEEP_MS)}


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def test_failure_then_success_at_fifth_retry_keeps_running():
    with Root() as r:
        a = Agent(r, ["-p", "1", "-F", "1:5"], server=True, env=ENV)
        a.wait_line(r"^get_data 6$")
        calls = a.times(r"^get_data \d+")
        assert len(calls) >= 6, calls
        assert [t for t in a.texts() if t.startswith("get_data")][:6] == \
            [f"get_data {n} failed" for n in range(1, 6)] + ["get_data 6"]
        assert all(SLEEP_MS / 1000 * 0.9 <= g < SLEEP_MS / 1000 + 0.5 for g in gaps(calls[:6])), gaps(calls)
        # The loop goes on with its ticks.
        a.wait_line(r"^get_data 7$")
        assert a.proc.poll() is None
        assert a.count(r"smux connect") == 0
        a.signal(signal.SIGTERM)
        assert a.wait_exit() == 0


def test_seven_failures_end_the_agent():
    with Root() as r:
        a = Agent(r, ["-p", "1", "-F", "1:99"], server=True, env=ENV)
        assert a.wait_exit(15) == 0
        texts = [t for t in a.texts() if t.startswith("get_data")]
        assert texts == [f"get_data {n} failed" for n in range(1, 8)], texts
        calls = a.times(r"^get_data \d+")
        assert len(calls) == 7, calls
        assert all(g >= SLEEP_MS / 1000 * 0.9 for g in gaps(calls)), gaps(calls)
        end = a.times(r"^shutdown_agent$")[0]
        assert end - calls[-1] >= SLEEP_MS / 1000 * 0.9  # the last failure sleeps too
        assert a.count(r"smux connect") == 0


def test_server_trap_text_and_mail():
    with Root() as r:
        a = Agent(r, ["-p", "1"], server=True)
        a.wait_line(r"^init_agent done$")
        a.signal(signal.SIGUSR1)
        a.wait_line(r"^trap 1 rc 0$")
        rec = mails(r)[0]
        assert rec["argv"] == ["-s", "ZORV Management Agents Trap Alert", "root"], rec
        assert rec["stdin"] == "Server Agents Trap-ID=1\n\ntest trap 1\n", rec
        a.signal(signal.SIGTERM)
        assert a.wait_exit() == 0


if __name__ == "__main__":
    main([test_failure_then_success_at_fifth_retry_keeps_running, test_seven_failures_end_the_agent,
          test_server_trap_text_and_mail])
