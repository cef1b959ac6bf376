"""Two real processes exchange mail on the package queue of a private root."""
import re
import subprocess

from vnltest import Root, main, sysv_queues, wait_for


def test_manager_and_agent_processes():
    with Root() as r:
        tool = r.tool("mbox_tool")
        # No manager yet: the agent cannot open the queue.
        early = r.run([tool, "connect", "early"])
        assert early.returncode == 2, early
        server = r.spawn([tool, "serve", "1"])
        first = server.stdout.readline()
        assert first.startswith("queue "), first
        queues = sysv_queues()
        key = r.queue_key("foundation")
        assert key in queues, (hex(key), queues)
        assert queues[key][1] & 0o777 == 0o600
        agent = r.run([tool, "connect", "vokhostd"])
        assert agent.returncode == 0, agent
        assert re.search(r"mbox_tool\[\d+\]: acknowledged\n$", agent.stderr), agent.stderr
        line = server.stdout.readline()
        assert re.match(r"mail command=2 sender=\d+ length=21 text=vokhostd$", line), line
        assert server.wait(10) == 0
        # The manager removed its queue on the way out.
        assert key not in sysv_queues()


if __name__ == "__main__":
    main([test_manager_and_agent_processes])
