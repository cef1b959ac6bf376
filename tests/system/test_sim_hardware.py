"""The simulated hardware seen and broken from outside, on the default
machine with tovekd: the ASR watchdog resetting the machine under the
power-off spin, the journal's hardware traces, I2C faults on the EEPROM's
bus as a data-table read sees them, /dev/mem above 2 GB, and the default
machine's ASR polling cleanly."""
import json
import os
import re
import signal
import subprocess

from vnltest import Root, SimMachine, main, wait_for

ENABLE = "tovek: \\n********* ENABLE  ASR ************"
PROCESS = "tovek: \\n********* Processing Asr ************"
POLL = "tovek: Processing POLLING Interrupt"


class Machine(SimMachine):
    """The default machine (or `profile`) with tovekd and the driver's debug
    output on, once its ASR is enabled and polled."""

    def __init__(self, root, multiple, daemon=True, profile=None):
        super().__init__(root, multiple, daemon, profile)
        if daemon:
            # the first poll re-reads the ASR settings; the later ones keep the watchdog alive
            wait_for(lambda: self.count("console", ENABLE) >= 1 and self.count("console", PROCESS) >= 1,
                     timeout=20, what="the ASR enabled and polled")


def eeprom_read(m, address=0xA1):
    """A data-table I2C pass-through read of register 0 of a device on engine 0:
    the byte read, or None when the transfer failed (the answer stays empty)."""
    out = m.chan("mgmt", 3001, 1, 1, 0, address, 0)
    assert out["result"] == "0", out
    return out["data"] if out["has"] == "1" else None


def test_asr_resets_the_machine_under_the_power_off_spin():
    with Root() as r:
        m = Machine(r, multiple=10)
        before = m.last()
        assert m.ctl("nmi", 27) == "ran 1"
        assert m.ctl("poweroff") == "reset"   # the spin ends when the watchdog runs out (3 s)
        texts = m.journal(after=before)
        assert "tovek: ASR Shutdown has completed normally." in texts, texts
        assert m.journal("reset", before) == ["ASR timer expired"]
        assert texts.index("ASR timer expired") > texts.index("tovek: ASR Shutdown has completed normally.")
        assert m.ctl("ping") == "pong"
        m.kernel.send_signal(signal.SIGTERM)
        assert m.kernel.wait(15) == 0
        assert m.kernel.stdout.read() == "simkernel stopped\n"


def test_sigterm_stops_simkernel_spinning_without_a_watchdog():
    with Root() as r:
        m = Machine(r, multiple=10, daemon=False)   # no worker: the ASR never started
        assert m.ctl("nmi", 27) == "ran 1"
        spin = subprocess.Popen([m.bin + "simctl", "poweroff"], env=r.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        # the control socket is inside the spin: the journal file tells
        journal = r.p("/opt/varnel/sim/run/journal")
        wait_for(lambda: "ASR Shutdown has completed normally." in open(journal).read(), what="the power-off spin")
        m.kernel.send_signal(signal.SIGTERM)
        assert m.kernel.wait(15) == 0
        assert m.kernel.stdout.read() == "simkernel stopped\n"
        spin.kill()
        spin.wait()


def test_hardware_traces_each_write_and_call_once():
    with Root() as r:
        m = Machine(r, multiple=1)

        def keep_alive(lines):
            # every poll reloads the watchdog: control, count low and high, semaphore released
            loads = lines.count("register 91 width 1 value 0x1")
            counts = [l for l in lines if l.startswith("register 88 ")]
            return (loads >= 1 and lines.count("register 227 width 1 value 0x0") == loads and
                    len(counts) == 2 * loads and
                    set(lines) == {"register 91 width 1 value 0x1", "register 227 width 1 value 0x0"} | set(counts))

        def poll():
            seen = m.count("console", PROCESS)
            m.ctl("clock", "jump", 1)
            wait_for(lambda: m.count("console", PROCESS) > seen, what="a poll")

        cases = [
            ("asic", poll, keep_alive),
            ("rom", lambda: m.chan("rom-read", "QXHSTS", 1),
             lambda lines: lines.count("INT15 ax 0xd8a4 result ax 0x00a4 carry 0") == 1),
            # the NMI path masks the NMI at port 0x70 twice
            ("port", lambda: m.ctl("nmi", 4), lambda lines: lines.count("port 0x70 width 1 value 0x80") == 2),
        ]
        for kind, act, check in cases:
            assert m.ctl("trace", kind, "on").splitlines() == ["%s %s" % (k, "on" if k == kind else "off")
                                                               for k in ("asic", "rom", "port")]
            before = m.last()
            act()
            m.ctl("trace", kind, "off")
            lines = m.journal(kind, before)
            assert check(lines), (kind, lines)
            # switched off: the same again leaves no line of the kind
            before = m.last()
            act()
            assert m.journal(kind, before) == [], kind
        for bad in (["trace", "asic"], ["trace", "disk", "on"], ["trace", "rom", "yes"], ["trace", "rom", "on", "x"]):
            out = m.run(*bad)
            assert out.returncode == 1 and out.stderr.startswith("error: usage: trace"), (bad, out)
        assert m.ctl("trace").splitlines() == ["asic off", "rom off", "port off"]


def test_i2c_faults_on_the_eeprom_bus():
    with Root() as r:
        m = Machine(r, multiple=100)
        assert eeprom_read(m) == "00" and eeprom_read(m, 0x93) == "19"
        # wrong arguments: an error, and the bus reads as before
        for bad in (["2", "hang", "on"], ["x", "hang", "on"], ["0", "0xa0", "hang", "on"], ["0", "nak", "on"],
                    ["0", "0xa0", "nak", "maybe"], ["0", "0xa0", "nak", "on", "1"], ["0", "0xa0", "frob", "on"],
                    ["0", "0xa0", "change", "on", "0", "1"], ["0", "0x50", "change", "on", "0", "1", "2"],
                    ["0", "0xa0", "change", "on", "0", "1", "256"], []):
            out = m.run("i2c", *bad)
            assert out.returncode == 1 and out.stderr.startswith("error: "), (bad, out)
            assert eeprom_read(m) == "00", bad
        # each fault on, the reads it breaks, off again
        cases = [
            (["0", "0xa0", "nak", "on"], [(0xA1, None), (0x93, "19")]),   # only the EEPROM stops answering
            (["0", "hang", "on"], [(0xA1, None), (0x93, None)]),
            (["0", "buserror", "on"], [(0xA1, None), (0x93, None)]),
            (["0", "0xa0", "change", "on", "0", "0x11", "0x22"], [(0xA1, "11"), (0xA1, "22"), (0x93, "19"), (0xA1, "11")]),
        ]
        for fault, reads in cases:
            assert m.ctl("i2c", *fault) == "ok", fault
            assert [eeprom_read(m, a) for a, _ in reads] == [want for _, want in reads], fault
            off = fault[:fault.index("on")] + ["off"]
            assert m.ctl("i2c", *off) == "ok", off
            assert eeprom_read(m) == "00" and eeprom_read(m, 0x93) == "19", off


def test_dev_mem_reads_above_2gb():
    with Root() as r:
        os.chmod(r.path, 0o755)
        with open(r.p("/opt/varnel/sim/profiles/default.json")) as f:
            profile = json.load(f)
        profile["memory"].append({"base": "0xC0000000", "length": "0x1000", "fill": "0x5A", "name": "high"})
        path = r.p("/tmp/high.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        Machine(r, multiple=1, daemon=False, profile=path)
        client = r.tool("devio_client")
        cases = [
            ("0xC0000010", 2, "result=2 errno=0", "5a5a"),
            ("0xC0000FFF", 2, "result=2 errno=0", "5aff"),   # the region ends: open bus
            ("0x90000000", 1, "result=1 errno=0", "ff"),
            ("0xFFFFFFFE", 4, "result=2 errno=0", "ffff0000"),   # the last two bytes below 4 GB
        ]
        for at, n, result, data in cases:
            out = r.run([client, "peek", "/dev/mem", at, str(n)])
            assert out.stdout.splitlines() == [result, "data=" + data], (at, out)


def test_default_machine_polls_its_asr_cleanly():
    with Root() as r:
        m = Machine(r, multiple=1)
        for n in (1, 2):
            seen = m.count("console", PROCESS)
            m.ctl("clock", "jump", 1)
            wait_for(lambda: m.count("console", PROCESS) > seen, what="poll %d" % n)
        texts = m.journal("console")
        assert texts.count(POLL) >= 2
        bad = [t for t in texts if re.search("DISABLE ASR|Reached read state without read routine", t)]
        assert bad == [], bad


if __name__ == "__main__":
    main([
        test_asr_resets_the_machine_under_the_power_off_spin,
        test_sigterm_stops_simkernel_spinning_without_a_watchdog,
        test_hardware_traces_each_write_and_call_once,
        test_i2c_faults_on_the_eeprom_bus,
        test_dev_mem_reads_above_2gb,
        test_default_machine_polls_its_asr_cleanly,
    ])
