"""imlpost end to end: the viewer's requests on standard input against
simkernel with tovekd and imlxd; listing, repair toggle, notes, clear, size;
the daemons' checks; the tool without the driver and as another user."""
import re

from imlsys import NOBODY, OVERHEAT, SUPPLY, Daemon, Machine, SyslogSink, alive, entry, note, stamp, time_text, tool, write
from vnltest import Root, main, wait_for

LOG = [entry(2, 1, 9, OVERHEAT[0], stamp(hour=10, minute=20), stamp(hour=10, minute=25)),
       note("Fan replaced"),
       entry(11, 1, 15, SUPPLY[0], stamp(day=4, hour=23, minute=59), stamp(hour=8, minute=0), count=3)]
T = "10:20  03/05/2024"
CHANGED = "@"   # the update time of an entry changed now: the machine's time of the change

NO_IMLXD = "FAILURE The imlxd daemon is not running. The IML viewer will not function properly.\n\n"
NO_TOVEKD = "FAILURE The tovekd daemon is not running. The IML Viewer will not function properly.\n\n"


def item(text, cls, sev, count, update, init, number):
    return "%s * %s * %s * %d * %s * %s * %d . " % (text, cls, sev, count, update, init, number)


def matches(expected, got, times):
    """expected with CHANGED standing for any of `times`."""
    pattern = "|".join(re.escape(t) for t in sorted(times))
    return re.fullmatch(re.escape(expected).replace(re.escape(CHANGED), "(?:%s)" % pattern), got) is not None


def imlpost(r, lines, **kw):
    return tool(r, "imlpost", input="".join(lines), **kw)


def test_viewer_session():
    with Root() as r:
        m = Machine(r, entries=LOG)
        write(r, "/dev/console", "")
        sink = SyslogSink(r)
        d = Daemon(r, sink)
        try:
            first = [item(OVERHEAT[1], "Machine Environment", "Caution", 1, "10:25  03/05/2024", T, 1),
                     item("Fan replaced", "Maintenance Note", "Information", 1, T, T, 2),
                     item(SUPPLY[1], "Power Subsystem", "Critical", 3, "08:00  03/05/2024", "23:59  03/04/2024", 3)]
            start = m.wall()
            out = imlpost(r, ["6*x*-1\n", "7\n", "2*3*\n", "1\n", "2*3*\n", "2*1*\n", "5*Fan replaced*3\n",
                              "5*IML Log file cleared by root.*0\n", "3\n", "7\n", "9*x*0\n", "\n", "x",
                              ])
            times = {time_text(t) for t in range(start - 60, m.wall() + 61, 30)}
            replies = out.stdout.split("\n")
            assert out.returncode == 0 and out.stderr == "", out
            # a short line gets no reply: twelve requests, twelve replies and the end
            assert len(replies) == 11 + 1, replies
            assert replies[0] == "".join(first), replies[0]
            assert replies[1] == "936"
            assert replies[2] == ""
            repaired = item(SUPPLY[1], "Power Subsystem", "Repaired", 3, CHANGED, "23:59  03/04/2024", 3)
            assert matches(first[0] + first[1] + repaired, replies[3], times), replies[3]
            assert replies[4:8] == ["", "", "", ""], replies
            after = [item(OVERHEAT[1], "Machine Environment", "Repaired", 1, CHANGED, T, 1), first[1],
                     item(SUPPLY[1], "Power Subsystem", "Critical", 3, CHANGED, "23:59  03/04/2024", 3),
                     item("Fan replaced", "Maintenance Note", "Information", 1, CHANGED, CHANGED, 4),
                     item("IML Cleared (IML Log file cleared by root.)", "Maintenance Note", "Information", 1,
                          CHANGED, CHANGED, 5)]
            assert matches("".join(after), replies[8], times), replies[8]
            assert replies[9:11] == ["1560", "No such option."], replies
            assert [s[1:] for s in m.store()] == [(2, 1, 6), (33, 2, 2), (11, 1, 15), (33, 2, 2), (33, 1, 2)]
            # clear, an empty log, the size after it; "exit" ends whatever follows
            out = imlpost(r, ["6*x*-1\n", "4\n", "1\n", "7\n", "exit\n", "7\n"])
            assert (out.returncode, out.stdout.split("\n")[1:]) == (
                0, ["", "EMPTY The IML Log is empty.", "0", ""]), out
            assert m.store() == []
            # a line of more than 255 characters is one request
            out = imlpost(r, ["6*x*-1\n", "7" + "x" * 300 + "\n", "9*x*0\n"])
            assert out.stdout.split("\n")[1:] == ["0", "No such option.", ""], out
            # another user (no root check in the tool): the driver refuses the changes
            assert m.client("evt", "append", 2, 1, 9)["result"] == "0"
            out = imlpost(r, ["6*x*-1\n", "5*x*3\n", "4\n", "2*0*\n"], uid=NOBODY)
            assert out.stdout.endswith("FAILURE APPEND ioctl failed! err=1h\n"
                                       "FAILURE ioctl call failed on CLEAR err=1\n"
                                       "FAILURE MODIFY ioctl failed! err=1h\n\n"), out
            assert out.stderr == "FAILURE ioctl call failed on CLEAR err=1\n", out
            assert len(m.store()) == 1
        finally:
            d.stop()
        # the daemons the viewer needs
        assert tool(r, "imlxd", "-t").returncode == 0
        wait_for(lambda: not alive(d.pid))
        assert imlpost(r, ["6*x*-1\n"]).stdout == NO_IMLXD
        m.daemon.terminate()
        m.daemon.wait(20)
        assert imlpost(r, ["6*x*-1\n"]).stdout == NO_TOVEKD


def test_without_the_driver():
    with Root() as r:
        nothing = "FAILURE Unable to open the  file.\n"
        # requests before any op 6 work on empty paths
        out = imlpost(r, ["1\n", "2*1*\n", "4\n", "5*x*3\n", "7\n"])
        assert out.stdout == nothing * 4 + "0\n", out
        assert out.stderr == "FAILURE Unable to open the  file.\n", out
        out = imlpost(r, ["6*x*-1\n", "6*x*2\n", "1\n", "4\n"])
        assert out.stdout == ("FAILURE Cannot open /dev/hwtbl. Wellness driver may not be installed.\n"
                              "FAILURE Cannot open /dev/hwtbl0.2. Wellness driver may not be installed.\n"
                              "FAILURE Unable to open the /dev/imlx0.2 file.\n"
                              "FAILURE Unable to open the /dev/imlx0.2 file.\n"), out


if __name__ == "__main__":
    main([test_viewer_session, test_without_the_driver])
