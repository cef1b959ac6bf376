"""zorvuid end to end: the UID light of the default machine through the
data-table indicator requests and the firmware's CRU service; a machine
without the light; the tool without the driver and without root."""
import os

from imlsys import NOBODY, Machine, tool
from vnltest import Root, main

HELP = ("usage: {0} [options]\n\t-d = Disable the UID (Blue) Light\n\t-e = Enable  the UID (Blue) Light\n"
        "\t-s = Status of the UID (Blue) Light\n")
NOT_SUPPORTED = "zorvuid:  UID Feature not supported on this server\n"
NOT_INITIALIZED = "zorvuid:  Warning - Not able to initialize\n"


def zorvuid(r, *args, **kw):
    return tool(r, "zorvuid", *args, **kw)


def test_switching_the_light():
    with Root() as r:
        m = Machine(r)
        help_text = HELP.format(r.p("/usr/bin/varnel/zorvuid"))
        assert (zorvuid(r, "-s").stdout, zorvuid(r, "-s").returncode) == ("OFF\n", 0)
        # options, status shown after, help printed
        for args, state, shown in [(["-e"], "ON", False), (["-b"], "BLINKING", False), (["-d"], "OFF", False),
                                   (["-b", "-e"], "ON", True), (["-e", "-d"], "OFF", True), (["-bd", "-b"], "BLINKING", True)]:
            out = zorvuid(r, *args)
            assert (out.returncode, out.stdout, out.stderr) == (0, "", help_text if shown else ""), (args, out)
            out = zorvuid(r, "-s")
            assert (out.returncode, out.stdout, out.stderr) == (0, state + "\n", ""), (args, out)
        def switches():
            return [line for line in m.ctl("journal").splitlines()
                    if "\tcru\t" in line and "function 1 subfunction" in line and "subfunction 4" not in line]
        assert len(switches()) == 6, switches()
        # no option: the help, the light is asked for, nothing switched; an
        # unknown option: the help, exit 0, nothing asked
        for args, status in (([], 255), (["-x", "-e"], 0)):
            out = zorvuid(r, *args)
            assert (out.returncode, out.stdout) == (status, "") and out.stderr.endswith(help_text), (args, out)
        assert len(switches()) == 6, switches()
        assert zorvuid(r, "-s").stdout == "BLINKING\n"

def test_a_machine_without_the_light():
    def no_indicator(profile):
        region = profile["rom"]["shaft"]["table"]["regions"][1]
        region["features"] = [f for f in region["features"] if f["type"] != "0xD0"]
    with Root() as r:
        Machine(r, edit=no_indicator)
        for args in (["-s"], ["-e"], []):
            out = zorvuid(r, *args)
            assert (out.returncode, out.stdout) == (255, ""), (args, out)
            assert out.stderr.endswith(NOT_SUPPORTED), (args, out)


def test_without_the_driver_and_without_root():
    with Root() as r:
        out = zorvuid(r, "-s")
        assert (out.returncode, out.stdout, out.stderr) == (
            0, "", "zorvuid:  WARNING: Cannot open /dev/hwtbl.\n        The tovek driver is not operating correctly!\n"
            + NOT_INITIALIZED), out
        os.chmod(r.path, 0o755)
        out = zorvuid(r, "-e", uid=NOBODY)
        assert (out.returncode, out.stdout, out.stderr) == (
            0, "", "You MUST be root to run this utility!\n" + NOT_INITIALIZED), out


if __name__ == "__main__":
    main([test_switching_the_light, test_a_machine_without_the_light, test_without_the_driver_and_without_root])
