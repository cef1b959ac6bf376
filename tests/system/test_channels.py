"""The driver's channels end to end through the real socket nodes: the
event-log channel against the simulated IML store, the ASR, ECC, status and
machine-check answers, data-table requests and their fix-ups, ROM variables
through /dev/nvfw, and SMBIOS read by a user program through /dev/mem.
simkernel runs with --early-init, which readies the channels in place of the
worker daemon."""
import json
import os

from vnltest import Root, main

EPERM, EFAULT = 1, 14


def hexs(text):
    return text.encode().hex() + "00"


# SMBIOS structures: BIOS, system (two strings), three memory devices, end.
STRUCTURES = [
    "00040000" + hexs("VRNL") + "00",
    "01040100" + hexs("Varnel") + hexs("Box 9") + "00",
    "11041100" + "0000",
    "11041200" + "0000",
    "11041300" + hexs("DIMM 3") + "00",
    "7f047f00" + "0000",
]


class Kernel:
    def __init__(self, root, capacity=2048, entries=()):
        self.root = root
        os.chmod(root.path, 0o755)
        with open(root.p("/opt/varnel/sim/profiles/default.json")) as f:
            profile = json.load(f)
        profile["rom"]["smbios"]["structures"] = STRUCTURES
        profile["iml"] = {"capacity": capacity, "entries": list(entries)}
        profile["firmware"]["variables"]["QXHLS1"] = "asset"
        profile["firmware"]["variables"]["QXBIG"] = "z" * 32768
        path = root.p("/tmp/channels.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        bin_dir = root.p("/opt/varnel/sim/bin/")
        self.ctl_bin = bin_dir + "simctl"
        self.proc = root.spawn([bin_dir + "simkernel", "--profile", path, "--clock-multiple", "1000",
                                "--early-init"])
        line = self.proc.stdout.readline()
        assert line == "simkernel ready\n", (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.client = root.tool("chan_client")

    def run(self, *args, uid=None):
        argv = [self.client] + (["--uid", str(uid)] if uid is not None else []) + [str(a) for a in args]
        out = self.root.run(argv)
        assert out.returncode == 0, out
        line = out.stdout.splitlines()[-1]
        return dict(kv.split("=", 1) for kv in line.split())

    def lines(self, *args):
        out = self.root.run([self.client] + [str(a) for a in args])
        assert out.returncode == 0, out
        return out.stdout.splitlines()

    def journal(self, kind):
        out = self.root.run([self.ctl_bin, "journal"])
        rows = [line.split("\t") for line in out.stdout.splitlines()]
        return [r[4] for r in rows if len(r) > 4 and r[2] == kind]

    def alive(self):
        assert self.proc.poll() is None
        assert self.run("word", "/dev/mchk", 3) == {"result": "0", "value": "0"}


def rc(out):
    """The driver's answer: 0, or the number the call failed with."""
    return out["errno"] if out["result"] == "-1" else out["result"]


def test_event_log_channel_answers_and_bookkeeping():
    with Root() as r:
        k = Kernel(r)
        assert k.run("evt", "present") == {"result": "0", "value": "1"}
        assert k.run("evt", "jalog") == {"result": "0", "last": "0", "total": "0", "state": "5"}
        a = k.run("evt", "append", 5, 3, 9)
        assert a["result"] == "0" and a["number"] != "0", a
        first = int(a["number"])
        assert k.run("evt", "jalog") == {"result": "0", "last": str(first), "total": "2", "state": "5"}
        b = k.run("evt", "append", 6, 1, 2, 120)
        second = int(b["number"])
        assert second > first
        # read at or after a number, too small a buffer, no more entries
        rd = k.run("evt", "read", first + 1, 200)
        assert (rd["result"], rd["number"], rd["class"], rd["length"]) == ("0", str(second), "6", "120"), rd
        small = k.run("evt", "read", first + 1, 60)
        assert (rc(small), small["length"]) == ("3", "120"), small
        assert rc(k.run("evt", "read", second + 1, 200)) == "1"
        # modify and re-mark; a number that is not there
        assert k.run("evt", "modify", first, 5, 3, 15)["result"] == "0"
        assert rc(k.run("evt", "modify", second + 40, 5, 3, 15)) == "4"
        assert k.run("evt", "remark", first, 6, 5, 3)["result"] == "0"
        assert k.run("evt", "read", first, 200)["sev"] == "6"
        assert k.run("evt", "remark", first, 15, 5, 4)["result"] == "0"   # another entry now: unchanged
        assert k.run("evt", "read", first, 200)["sev"] == "6"
        info = k.run("evt", "info")
        assert (info["result"], info["info"]) == ("0", "2"), info
        # every change reached the outside event-log driver
        forwards = [t for t in k.journal("imlx") if t.startswith("forward")]
        assert [t.split()[2] for t in forwards] == ["1", "1", "3", "6"], forwards
        assert k.journal("imlx")[0] == "register"
        assert k.run("evt", "clear")["result"] == "0"
        assert k.run("evt", "jalog") == {"result": "0", "last": str(0xFFFFFFFF), "total": "0", "state": "5"}
        assert rc(k.run("evt", "read", 0, 200)) == "1"
        assert "clear" in k.journal("iml")
        # an unprivileged caller may read, not change
        assert k.run("evt", "append", 1, 1, 2, uid=65534)["errno"] == str(EPERM)
        assert rc(k.run("evt", "read", 0, 200, uid=65534)) == "1"


def test_full_log_and_refused_requests_leave_the_driver_serving():
    with Root() as r:
        k = Kernel(r, capacity=400)
        results = [rc(k.run("evt", "append", 1, 1, 2, 100)) for _ in range(5)]
        assert results == ["0", "0", "0", "0", "2"], results
        # (length, choice, entry length): short, negative, wrapping, too long an entry, oversized
        for length, choice, entry_len in [(12, 2, 28), (0xFFFFFFF0, 1, 28), (0x80000000, 2, 28),
                                          (16 + 64, 1, 65), (16 + 0x10000, 1, 28)]:
            out = k.run("evt", "raw", length, choice, entry_len)
            assert out["errno"] == "1", (length, out)    # refused with 1
        assert k.run("evt", "raw", 16 + 64, 9, 28)["errno"] == "127"
        assert k.run("evt", "info")["info"] == "4"
        k.alive()


def test_information_answer_passes_the_firmware_value_except_too_small():
    # the store answers its entry count; 136 is also its "buffer too small"
    entry = "1c00" + "00" * 26
    for count, result, info in [(135, "0", "135"), (136, "3", str(0xABCD)), (3, "0", "3")]:
        with Root() as r:
            k = Kernel(r, capacity=28 * 200, entries=[entry] * count)
            out = k.run("evt", "info")
            assert (rc(out), out["info"]) == (result, info), (count, out)


def test_small_channels():
    with Root() as r:
        k = Kernel(r)
        table = [
            (("word", "/dev/wdrec", 6), {"result": "0", "value": "1"}),
            (("word", "/dev/wdrec", 18), {"result": "0", "value": "0"}),
            (("word", "/dev/memfault", 0x14), {"result": "0", "value": "0"}),
            (("word", "/dev/memfault", 0x16), {"result": "0", "value": str(0xEEEEEEEE)}),
            (("word", "/dev/sysst", 0x33), {"result": "0", "value": "0"}),
            (("word", "/dev/sysst", 0x36), {"result": "0", "value": "1"}),
            (("word", "/dev/sysst", 0x31), {"result": "-1", "errno": "1", "value": str(0xEEEEEEEE)}),
            (("word", "/dev/mchk", 3), {"result": "0", "value": "0"}),
            (("word", "/dev/nvfw", 0x4503), {"result": "0", "value": "1"}),
        ]
        for args, want in table:
            assert k.run(*args) == want, (args, k.run(*args))
        # disable and enable ASR through its firmware variable
        assert k.run("word", "/dev/wdrec", 3)["result"] == "0"
        assert k.run("word", "/dev/wdrec", 6)["value"] == "0"
        assert k.run("rom-read", "QXHSTS", 1) == {"result": "0", "size": "1", "value": "0"}
        assert k.run("word", "/dev/wdrec", 4, uid=65534)["errno"] == str(EPERM)
        assert k.run("word", "/dev/wdrec", 7)["result"] == "0"
        assert k.run("word", "/dev/wdrec", 6)["value"] == "1"


def test_data_table_requests_and_fixups():
    with Root() as r:
        k = Kernel(r)
        sizes = {51: 3, 52: 11, 151: 5, 162: 13, 159: 3, 158: 5, 156: 136, 251: 3, 256: 13, 253: 4, 254: 7,
                 252: 48, 351: 4, 356: 13, 353: 11, 352: 47, 451: 3, 456: 13, 453: 6, 753: 3, 755: 13, 754: 7,
                 756: 3, 1051: 2, 1052: 10, 1071: 2, 1072: 9, 1151: 4, 1153: 13, 1152: 3, 1251: 3, 1253: 13,
                 1252: 2, 1351: 39, 1500: 3, 1502: 13, 1501: 5, 1711: 5, 1901: 4, 1902: 13, 2001: 4, 2002: 4}
        for t, size in sizes.items():
            out = k.run("mgmt", t, 1024, 1)
            assert (out["result"], out["has"]) == ("0", str(size)), (t, out)
            assert k.run("dt", t, size)["result"] == "0", t
        # the event log's header and state as the data tables show them
        assert k.run("dt", 51, 3)["data"] == "020101"
        k.run("evt", "append", 1, 1, 2)
        assert k.run("dt", 52, 11)["data"][10:18] == "02000000"
        # asking 2 of a 4-byte header; a type that is not there; index limits of the fix-ups
        assert k.run("mgmt", 351, 2, 1)["has"] == "4"
        assert k.run("dt", 999, 4) == {"result": "-1", "errno": "1", "data": "cccccccc"}
        assert k.run("dt", 156, 136, 4)["errno"] == "1"
        assert k.run("dt", 252, 48, 32)["errno"] == "1"
        assert k.run("dt", 352, 47, 9)["result"] == "0"
        assert k.run("dt", 152, 9, 0, 4)["errno"] == "1"
        # oversized and wrapping sizes: refused, still serving
        for size in (4097, 0xFFFFFFFF, 0xFFFFFFFE):
            assert k.run("dt", 351, size)["errno"] == "1", size
        assert k.run("dt", 1503, 5, uid=65534)["errno"] == str(EPERM)
        k.alive()


def test_rom_variables_through_nvfw():
    with Root() as r:
        k = Kernel(r)
        assert k.run("rom-read", "QXHLS1", 5) == {"result": "0", "size": "5", "value": "asset"}
        assert k.run("rom-write", "QXTEST", "hello") == {"result": "0"}
        assert k.run("rom-read", "QXTEST", 5) == {"result": "0", "size": "5", "value": "hello"}
        assert k.run("rom-read", "QXNONE", 4)["result"] == "-1"            # the firmware's carry flag
        assert k.run("rom-write", "QXTEST", "x", uid=65534)["result"] == "-1"
        # buffers above the cap, a wrapping sum, and AL without bit 7
        for esi, edi in ((0x10001, 0), (0xFFFFFFFF, 0), (0x80000000, 0x80000010)):
            assert k.run("nvfw-raw", 0x4502, 0, esi, edi)["errno"] == "1", (esi, edi)
        assert k.run("nvfw-raw", 0x4507, 0x24, 4, 4)["errno"] == "1"
        assert k.run("nvfw-raw", 0x4502, 0, 16, 8)["result"] == "0"
        # ECX counts in all its 32 bits, and a name ends inside its buffer:
        # a 16-byte write with ECX 0x00010010, a 1-byte read of a 32 KB
        # variable with ECX 0x00010001, a name without its zero are refused
        for args in ((0xD8A5, "QXHLS1", 7, 0x00010010, 16), (0xD8A4, "QXBIG", 6, 0x00010001, 1),
                     (0xD8A4, "QXHLS1", 6, 5, 5), (0xD8A5, "QXHLS1", 6, 2, 2)):
            out = k.run("rom-var", *args)
            assert (out["result"], out.get("errno")) == ("-1", "1"), (args, out)
        assert k.run("rom-read", "QXHLS1", 5) == {"result": "0", "size": "5", "value": "asset"}
        # what fits is served: one byte of the 32 KB variable, ECX telling the byte copied
        assert k.run("rom-var", 0xD8A4, "QXBIG", 6, 1, 1) == {"result": "0", "eflags": "0", "ecx": "1"}
        k.alive()


def test_smbios_read_by_a_user_program():
    with Root() as r:
        k = Kernel(r)
        out = k.lines("smbios", 17, 2)
        assert out[0] == "result=1 present=1 version=2.3", out
        assert out[1:] == [
            "type=0 length=4 handle=0 string1=VRNL",
            "type=1 length=4 handle=1 string1=Varnel string2=Box 9",
            "type=17 length=4 handle=17",
            "type=17 length=4 handle=18",
            "type=17 length=4 handle=19 string1=DIMM 3",
            "type=127 length=4 handle=127",
            "find=1 handle=19",
        ], out
        # /dev/mem is for privileged programs only
        out = r.run([k.client, "--uid", "65534", "smbios"])
        assert out.stdout.splitlines()[-1] == "result=0 present=0", out


def test_client_usage_on_bad_arguments():
    """Missing or malformed arguments: the usage on standard error, status 2, no request made."""
    with Root() as r:
        client = r.tool("chan_client")
        for argv in ([], ["word", "/dev/mchk"], ["dt", "x", "4"], ["evt", "bogus"], ["mgmt", "1", "2"],
                     ["smbios", "17"], ["frobnicate"]):
            out = r.run([client] + argv)
            assert out.returncode == 2 and out.stderr.startswith("usage: chan_client ") and not out.stdout, (argv, out)


if __name__ == "__main__":
    main([
        test_event_log_channel_answers_and_bookkeeping,
        test_full_log_and_refused_requests_leave_the_driver_serving,
        test_information_answer_passes_the_firmware_value_except_too_small,
        test_small_channels,
        test_data_table_requests_and_fixups,
        test_rom_variables_through_nvfw,
        test_smbios_read_by_a_user_program,
        test_client_usage_on_bad_arguments,
    ])
