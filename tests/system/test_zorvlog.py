"""zorvlog end to end: simkernel with tovekd on a preloaded log; the listing,
notes and their checks, clearing and the save file, an entry too long for
any buffer, and the tool without the driver or without root."""
import glob
import os
import re
import time

from imlsys import EPOCH, NOBODY, OVERHEAT, SUPPLY, Machine, entry, note, stamp, time_text, tool
from vnltest import Root, main

USAGE = ("USAGE: {0} <options>\n\t-c = call to clear IML entries\n\t-C = call to save and clear IML entries\n"
         "\t-s <severity> = call to set the severity of a maintenance note\n"
         "\t\tThe -s option must precede the -l option.\n\t\tSupported values for severity are:\n"
         "\t\tREPAIRED, CAUTION, CRITICAL, and INFO\n\t-l <\"your note\"> = call to log a maintenance note.\n"
         "\t\t(The note typed must be in double quotes).\n\t-v = call to view the entire log\n"
         "\t-V <entrynum> = view the entire log starting at entrynum\n")
HEADER = "\nID   Severity       Initial Time      Update Time       Count\n" + "-" * 61 + "\n"
EMPTY = "zorvlog: The IML Log is empty.\n"
NUMBERS_ONLY = "-V requires numbers only! Enter number without any leading sign (- or +).\n\n"

# number, severity word, initial and update time, count, text: the preloaded log
LOG = [
    (entry(2, 1, 9, OVERHEAT[0], stamp(hour=10, minute=20), stamp(hour=10, minute=25)),
     "Caution", "10:20  03/05/2024", "10:25  03/05/2024", 1, OVERHEAT[1]),
    (note("Fan replaced"), "Information", "10:20  03/05/2024", "10:20  03/05/2024", 1, "Fan replaced"),
    (entry(11, 1, 15, SUPPLY[0], stamp(day=4, hour=23, minute=59), stamp(hour=8, minute=0), count=3),
     "Critical", "23:59  03/04/2024", "08:00  03/05/2024", 3, SUPPLY[1]),
    (entry(2, 1, 6, OVERHEAT[0]), "Repaired", "10:20  03/05/2024", "10:20  03/05/2024", 1, OVERHEAT[1]),
    (entry(2, 1, 5, OVERHEAT[0]), "Unknown", "10:20  03/05/2024", "10:20  03/05/2024", 1, OVERHEAT[1]),
] + [(note("note %d\ttab" % i, 3), "Information", "10:20  03/05/2024", "10:20  03/05/2024", 1, "note %d tab" % i)
     for i in range(6, 12)]


def listing(rows, first=1):
    out = HEADER
    for n, (_, sev, init, update, count, text) in enumerate(rows, first):
        out += "%04d %-14s %16s %16s %04d\nLOG: %s\n\n" % (n, sev, init, update, count, text)
    return out


def zorvlog(r, *args, **kw):
    return tool(r, "zorvlog", *args, **kw)


def usage(r):
    return USAGE.format(r.p("/usr/bin/varnel/zorvlog"))


def test_listing_from_the_start_and_from_a_number():
    with Root() as r:
        Machine(r, entries=[e[0] for e in LOG])
        out = zorvlog(r, "-v")
        assert (out.returncode, out.stdout, out.stderr) == (0, listing(LOG), ""), out
        out = zorvlog(r, "-V", "9")
        assert out.stdout == "Searching for events from event number 9 in IML\n" + listing(LOG[8:], 9), out
        # the highest number is 11: the searching and the no-events lines only
        out = zorvlog(r, "-V", "12")
        assert out.stdout == ("Searching for events from event number 12 in IML\n"
                              "No events found from Event Number 12 in IML\n"), out
        for bad in ("-3", "1a", "+4", ""):
            out = zorvlog(r, "-V", bad)
            assert (out.returncode, out.stdout) == (0, ""), (bad, out)
            assert out.stderr == "Incorrect argument: %s\n" % bad + NUMBERS_ONLY + usage(r), (bad, out)


def test_empty_log():
    with Root() as r:
        Machine(r)
        out = zorvlog(r, "-v")
        assert (out.returncode, out.stdout) == (0, EMPTY + "No events found from Event Number 0 in IML\n"), out
        out = zorvlog(r, "-c")
        assert out.stdout == "zorvlog: The IML Log is empty!\nIML is already cleared!\n", out


def test_notes_and_command_line_checks():
    with Root() as r:
        m = Machine(r)
        invalid = "zorvlog: Invalid argument --> %s.\nThe options are limited to one character.\n" \
                  "Make sure there is a space between your option and the supported value.\n\n"
        precede = ("zorvlog: The -s option for setting the                         severity must precede the -l "
                   "option to log a                             maintenance note.\n\n")
        U = usage(r)
        # arguments, exit status, standard error, (class, code, severity) appended
        cases = [
            (["-s", "info", "-l", "x"], 0, "", (33, 2, 2)),
            (["-s", "CAUTION", "-l", "Fan replaced"], 0, "", (33, 2, 9)),
            (["-s", "Critical", "-l", "n" * 200], 0, "", (33, 2, 15)),
            (["-s", "repaired", "-l", "fixed"], 0, "", (33, 2, 6)),
            (["-s", "info", "-l", "n" * 201], 0,
             "zorvlog: The maintenance note feature                                 has a character limit of 200.\n"
             "zorvlog: Please enter a new note.\n", None),
            (["-s", "info", "-l", "a*b"], 0,
             "zorvlog: Please avoid using the '*' character in                 your maintenance notes.\n", None),
            (["-s", "high", "-l", "x"], 1, "zorvlog:  Invalid '-s' option!\n\n" + U + precede + U, None),
            (["-l", "x"], 1, precede + U, None),
            (["-s", "info"], 1, "zorvlog: The -s option requires a -l option to log a maintenance note.\n\n" + U, None),
            (["-sinfo"], 1, invalid % "-sinfo" + U, None),
            (["s"], 1, "zorvlog: Invalid argument --> s.\nPlease make sure the '-' character precedes your option.\n\n"
             + U, None),
            (["-c", "x"], 1, "zorvlog: Incorrect usage!\n-c option does not require an argument.\n\n" + U, None),
            (["-V", "1", "2"], 1, "zorvlog: Incorrect usage!\n\n" + U, None),
            (["-s", "info", "note"], 1, invalid % "note" + U, None),
            ([], 1, U, None),
        ]
        for args, status, err, added in cases:
            before = m.store()
            start = m.wall()
            out = zorvlog(r, *args)
            assert (out.returncode, out.stderr, out.stdout) == (status, err, ""), (args, out)
            after = m.store()
            if added is None:
                assert after == before, (args, after)
                continue
            assert after[:-1] == before and after[-1][1:] == added, (args, after)
            # listed with the machine's time of the append
            times = {time_text(t) for t in range(start - 60, m.wall() + 61, 30)}
            last = zorvlog(r, "-V", after[-1][0]).stdout.splitlines()
            assert last[5] == "LOG: " + args[3], last
            assert " ".join(last[4].split()[2:4]) in {" ".join(t.split()) for t in times}, (last, times)


def test_clear_save_and_the_already_cleared_log():
    with Root() as r:
        m = Machine(r, entries=[LOG[0][0], LOG[2][0], LOG[4][0], LOG[1][0], entry(40, 1, 6, b"\0\0")])
        os.makedirs(r.p("/tmp/save"))
        before = time.strftime("%b%d%y_%H%M%S")
        out = zorvlog(r, "-C", cwd=r.p("/tmp/save"))
        saved = glob.glob(r.p("/tmp/save/*"))
        assert len(saved) == 1 and re.fullmatch(r"[A-Z][a-z]{2}\d{4}_\d{6}\.iml", os.path.basename(saved[0])), saved
        name = os.path.basename(saved[0])
        assert name[:7] in (before[:7], time.strftime("%b%d%y")), (before, name)
        assert out.returncode == 0 and out.stdout == (
            "Existing IML entries are saved in ./%s file.\n"
            "Use /usr/bin/varnel/diags/iml/iml.tcl utility to read entries from this file.\n"
            "\n...\n\nIML entries cleared successfully!!\n" % name), out
        with open(saved[0]) as f:
            text = f.read()
        assert text == (
            "{2 { %s } { Machine Environment } { Caution } { 1 } { 10:25 03/05/2024 } { 10:20 03/05/2024 } { 1}}"
            " {1 { %s } { Power Subsystem } { Critical } { 3 } { 08:00 03/05/2024 } { 23:59 03/04/2024 } { 2}}"
            " {1 { %s } { Machine Environment } { Unknown } { 1 } { 10:20 03/05/2024 } { 10:20 03/05/2024 } { 3}}"
            " {3 { Fan replaced } { Maintenance Note } { Information } { 1 } { 10:20 03/05/2024 } { 10:20 03/05/2024 } { 4}}"
            " {0 { Unknown Event (Class 40, Code 1) } { Not defined } { Repaired } { 1 } { 10:20 03/05/2024 }"
            " { 10:20 03/05/2024 } { 5}}" % (OVERHEAT[1], SUPPLY[1], OVERHEAT[1])), text
        store = m.store()
        assert [s[1:] for s in store] == [(33, 2, 2)], store
        assert zorvlog(r, "-v").stdout.splitlines()[4] == "LOG: IML cleared by zorvlog utility"
        # the clear note alone: already cleared, whichever of the three clear texts it is
        for args in (["-c"], ["-C"]):
            out = zorvlog(r, *args, cwd=r.p("/tmp/save"))
            assert (out.returncode, out.stdout) == (0, "IML is already cleared!\n"), out
        assert m.store() == store and len(glob.glob(r.p("/tmp/save/*"))) == 1
        for text, code in (("IML Log file cleared by root.", 1), ("IML Log file cleared by SNMP Agents", 1)):
            assert m.client("evt", "clear")["result"] == "0"
            tool(r, "imlpost", input="6*x*-1\n5*%s*%d\n" % (text, 0))
            assert [s[1:] for s in m.store()] == [(33, code, 2)]
            assert zorvlog(r, "-c").stdout == "IML is already cleared!\n"
        # two entries: cleared, with a new note
        assert m.client("evt", "append", 5, 3, 9)["result"] == "0"
        out = zorvlog(r, "-c")
        assert out.stdout == "\nIML entries cleared successfully!!\n", out
        assert [s[1:] for s in m.store()] == [(33, 2, 2)]


def test_a_save_file_that_exists_or_is_a_link_is_refused_and_the_log_kept():
    with Root() as r:
        m = Machine(r, entries=[LOG[0][0], LOG[1][0]])
        target = r.p("/tmp/target")
        with open(target, "w") as f:
            f.write("keep")
        for plant in (lambda p: os.symlink(target, p), lambda p: open(p, "w").close()):
            d = r.p("/tmp/save%d" % len(os.listdir(r.p("/tmp"))))
            os.makedirs(d)
            now = time.time()
            for t in range(int(now) - 1, int(now) + 15):
                plant(os.path.join(d, time.strftime("%b%d%y_%H%M%S", time.localtime(t)) + ".iml"))
            out = zorvlog(r, "-C", cwd=d)
            assert (out.returncode, out.stderr, out.stdout) == (
                0, "zorvlog: Unable to open the file for saving.\n", ""), out
            assert len(m.store()) == 2
            with open(target) as f:
                assert f.read() == "keep"


def test_an_entry_too_long_for_the_channel_is_reported_once():
    # a 600-byte entry is read again with its own length; one of 70000 bytes
    # (more than a 16-bit length can name) never fits
    long_note = note("L" * 570)
    huge = entry(33, 2, 2, "H" * (70000 - 29))
    with Root() as r:
        Machine(r, entries=[LOG[0][0], long_note, huge, LOG[2][0]], capacity=200000)
        out = zorvlog(r, "-v", timeout=20)
        assert (out.returncode, out.stderr) == (0, "FAILURE Event log buffer is too small.\n"), out.stderr
        numbers = re.findall(r"^(\d{4}) ", out.stdout, re.M)
        assert numbers == ["0001", "0002", "0004"], out.stdout
        assert "LOG: " + "L" * 255 + "\n" in out.stdout


def test_without_the_driver_and_without_root():
    with Root() as r:
        out = zorvlog(r, "-v")
        assert (out.returncode, out.stdout) == (0, ""), out
        assert out.stderr == ("zorvlog: Cannot open /dev/hwtbl.\nWellness driver may not be installed.\n"
                              "zorvlog: Unable to open the /dev/imlx file.\n"), out
        os.chmod(r.path, 0o755)
        for args in (["-v"], ["-c"], []):
            out = zorvlog(r, *args, uid=NOBODY)
            assert (out.returncode, out.stdout, out.stderr) == (
                1, "", "zorvlog: You must be root to run this utility\n"), out


if __name__ == "__main__":
    main([test_listing_from_the_start_and_from_a_number, test_empty_log, test_notes_and_command_line_checks,
          test_clear_save_and_the_already_cleared_log,
          test_a_save_file_that_exists_or_is_a_link_is_refused_and_the_log_kept,
          test_an_entry_too_long_for_the_channel_is_reported_once, test_without_the_driver_and_without_root])
