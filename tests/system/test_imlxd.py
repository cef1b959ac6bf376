"""imlxd end to end: the daemon on simkernel's /dev/vnlevt, with a datagram
socket at the root's /dev/log, the root's /dev/console and the mail
recorder; which changes it reports, to which facility, whom it mails; -t and
signals; and the daemon without the driver."""
import glob
import json
import os
import re
import signal
import socket

from imlsys import Daemon, Machine, SyslogSink, alive, tool, write
from vnltest import Root, main, wait_for

STAMP = r"[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d"
STARTED = "imlxd: zorv MerVanta Event Logging daemon started . . .\n"
PAGE = "https://%s:2381" % socket.gethostname()


def mails(root):
    try:
        with open(root.p("/var/spool/varnel/mail.log")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def console(root):
    with open(root.p("/dev/console")) as f:
        return f.read()


def test_reported_changes_console_mail_and_stop():
    with Root() as r:
        m = Machine(r)
        sink = SyslogSink(r)
        write(r, "/dev/console", "")
        write(r, "/etc/imlxdl.conf", "# where the lines go\nfacility = local3\n")
        write(r, "/etc/imlxdm.conf", "# the operators\na@x, b@y;c@z\n#d@w\n-f@v\n")
        d = Daemon(r, sink)
        try:
            assert (d.out.returncode, d.out.stdout) == (0, STARTED), d.out
            assert alive(d.pid)
            ps = r.run([r.p("/bin/ps"), "-U", "root"]).stdout
            assert re.search(r"^ *%d .* imlxd$" % d.pid, ps, re.M), ps
            sink.wait(r"^<30>%s imlxd\[\d+\]: zorv MerVanta Event Logging daemon started$" % STAMP)
            unknown = "Unknown Event (Class 2, Code 1)"
            # request ("LAST": the entry the one before made), the line it logs (None: nothing), mailed
            cases = [
                (("append", 2, 1, 9), "WARNING: tovek: " + unknown, True),
                (("remark", "LAST", 6, 2, 1), "NOTICE: tovek: %s has been repaired" % unknown, False),
                (("append", 5, 93, 2), "NOTICE: tovek: Unknown Event (Class 5, Code 93)", False),
                (("append", 6, 1, 3), "NOTICE: tovek: Unrecoverable Host Bus Address Parity error", False),
                (("append", 6, 95, 5), "ERROR: tovek: Unknown Event (Class 6, Code 95)", False),
                # longer than the 256 bytes forwarded: read no further than what came
                (("append", 5, 94, 2, 400), "NOTICE: tovek: Unknown Event (Class 5, Code 94)", False),
                (("append", 33, 2, 15), None, False),  # a maintenance note: nothing at all
                (("clear",), None, False),             # no entry
                (("append", 2, 1, 15), "WARNING: tovek: " + unknown, True),
                (("modify", "LAST", 2, 1, 9), "WARNING: tovek: " + unknown, True),
            ]
            pattern = r"<158>%s imlxd\[%d\]: [A-Z]+: tovek: " % (STAMP, d.pid)

            def logged():
                return [g.split(": ", 1)[1] for g in sink.datagrams() if re.match(pattern, g)]

            lines, mailed, last = [], [], None
            for req, line, mail in cases:
                got = m.client("evt", *(last if a == "LAST" else a for a in req))
                assert got["result"] == "0", (req, got)
                last = int(got["number"])
                if line:
                    lines.append(line + "\n")
                    mailed += [line] * (3 if mail else 0)
                    # one datagram each, in order: none came for the silent ones before it
                    wait_for(lambda: len(logged()) >= len(lines), what=line)
                    assert logged() == lines, logged()
            assert console(r) == "".join(l + "\n" for l in lines)
            got = wait_for(lambda: len(mails(r)) == len(mailed) and mails(r))
            assert [(x["program"], x["argv"]) for x in got] == [("mail", ["-s", PAGE, a]) for _ in range(len(mailed) // 3)
                                                                  for a in ("a@x", "b@y", "c@z")], got
            assert [x["stdin"] for x in got] == [l + "\n\n" + PAGE + "\n" for l in mailed], got
            wait_for(lambda: glob.glob(r.p("/tmp/mail.*")) == [], what="the mail body's removal")
            # -t: the child ends
            out = tool(r, "imlxd", "-t")
            assert (out.returncode, out.stdout) == (0, ""), out
            wait_for(lambda: not alive(d.pid), what="the child's end")
            assert not re.search(r" imlxd$", r.run([r.p("/bin/ps"), "-U", "root"]).stdout, re.M)
        finally:
            d.stop()


def test_facility_from_the_last_word_of_the_last_line():
    with Root() as r:
        m = Machine(r)
        sink = SyslogSink(r)
        write(r, "/dev/console", "")
        d = Daemon(r, sink)
        try:
            # facility file (None: none), priority of an information line
            cases = [(None, 30), ("facility = local3\n", 158), ("facility = local5\nfacility = daemon\n", 30),
                     ("facility=local5\n\n# local1\n", 174), ("local7", 190), ("facility = local8\n", 30),
                     ("# facility = local2\n", 30), ("", 30), ("facility \t= local0 local4\n", 166)]
            for i, (conf, pri) in enumerate(cases):
                if conf is None:
                    if os.path.exists(r.p("/etc/imlxdl.conf")):
                        os.unlink(r.p("/etc/imlxdl.conf"))
                else:
                    write(r, "/etc/imlxdl.conf", conf)
                m.client("evt", "append", 5, 90 + i, 2)
                got = sink.wait(r"Unknown Event \(Class 5, Code %d\)" % (90 + i))
                assert got[-1].startswith("<%d>" % pri), (conf, got[-1])
        finally:
            d.stop()


def test_mail_body_file_planted_link_and_signals():
    with Root() as r:
        m = Machine(r)
        sink = SyslogSink(r)
        write(r, "/dev/console", "")
        write(r, "/etc/imlxdm.conf", "root@here\n")
        d = Daemon(r, sink, "-d")
        try:
            assert d.out.stdout == STARTED + "DEBUG:  imlxd parent thread exiting normally\n" \
                                             "DEBUG:  imlxd children should be running now.\n\n", d.out
            target = r.p("/tmp/target")
            write(r, "/tmp/target", "keep")
            os.symlink(target, r.p("/tmp/mail.%d" % d.pid))
            m.client("evt", "append", 2, 1, 15)
            alert = sink.wait(r"^<25>%s imlxd\[%d\]: Cannot create the mail file /tmp/mail\.%d, no mail sent!  "
                              r"Error:  File exists$" % (STAMP, d.pid, d.pid))
            assert alert
            assert mails(r) == [] and open(target).read() == "keep"
            assert console(r) == "WARNING: tovek: Unknown Event (Class 2, Code 1)\n\n"
            os.unlink(r.p("/tmp/mail.%d" % d.pid))
            m.client("evt", "append", 2, 2, 9)
            wait_for(lambda: len(mails(r)) == 1)
            assert mails(r)[0]["argv"] == ["-s", PAGE, "root@here"]
            # a signal: the interrupted wait stops every waiter and the child ends
            os.kill(d.pid, signal.SIGTERM)
            wait_for(lambda: not alive(d.pid), what="the child's end")
            # changes while no daemon runs are not kept for the next one
            m.client("evt", "append", 5, 97, 2)
            d2 = Daemon(r, sink)
            try:
                m.client("evt", "append", 5, 98, 2)
                sink.wait(r"imlxd\[%d\]: NOTICE: tovek: Unknown Event \(Class 5, Code 98\)" % d2.pid)
                assert not [g for g in sink.datagrams() if "Class 5, Code 97" in g]
                assert tool(r, "imlxd", "-t").returncode == 0
                wait_for(lambda: not alive(d2.pid), what="the second child's end")
            finally:
                d2.stop()
        finally:
            d.stop()


def test_without_the_driver_and_the_usage():
    with Root() as r:
        sink = SyslogSink(r)
        out = tool(r, "imlxd")
        assert (out.returncode, out.stdout) == (
            255, "imlxd: Cannot open /dev/vnlevt, zorv MerVanta Event Logging Driver disabled!\n"), out
        got = sink.wait("disabled")
        assert re.fullmatch(r"<25>%s imlxd\[\d+\]: Cannot open /dev/vnlevt, zorv MerVanta Event Logging Driver "
                            r"disabled! Error:  No such file or directory\n" % STAMP, got[-1]), got
        out = tool(r, "imlxd", "-t")
        assert (out.returncode, out.stdout) == (255, "imlxd: Cannot open /dev/vnlevt!\n"), out
        usage = ("usage: %s [-htdlm?]\n    Command(s):\n\th - help, this screen\n"
                 "\tt - Terminate the daemons and stop monitoring\n\td - Enable Verbose debugging in the driver\n"
                 % r.p("/usr/bin/varnel/imlxd"))
        for args in (["-h"], ["-x"], ["-d", "-h"]):
            out = tool(r, "imlxd", *args)
            assert (out.returncode, out.stdout) == (255, "") and out.stderr.endswith(usage), (args, out)
        sink.close()


if __name__ == "__main__":
    main([test_reported_changes_console_mail_and_stop, test_facility_from_the_last_word_of_the_last_line,
          test_mail_body_file_planted_link_and_signals, test_without_the_driver_and_the_usage])
