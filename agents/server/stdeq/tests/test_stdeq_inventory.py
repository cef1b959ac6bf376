"""vokstdeqd's inventory on the simulated machine: processors, coprocessors
and caches, memory modules and the PCI configuration from SMBIOS and the PCI
BIOS (through voksvrsmuxd and snmpd, and in the registry files), the EISA
configuration and board revisions of the EISA-era profiles, and the
corrected-error threshold trap with the test playing the health agent."""
import ctypes
import json
import os
import re
import struct
import sys
import time

import vnltest
from vnltest import PackageManager, Root, Snmpd, TrapSink, wait_for

from test_stdeq import (SE, SI, SMUX_DIR, STDEQ, Stdeq, collected, end_agents, installed_profile,
                        items, machine, num, segment, stop_machine, structures, text, _libc)

PROC, FPU, CACHE = SE + ".2.2.1.1", SE + ".2.2.2.1", SE + ".2.2.3.1"
PCISLOT, PCIFUNC, PCIMEM = SE + ".2.6.1.1", SE + ".2.6.2.1", SE + ".2.6.3.1"
MEMODULE = SI + ".2.5.1.1"
SYSNAME = "1.3.6.1.2.1.1.5.0"


def profile_file(root, name):
    with open(root.p("/opt/varnel/sim/profiles/%s.json" % name)) as f:
        return json.load(f)


def names(root, prefix):
    return sorted(n for n in os.listdir(root.p(STDEQ)) if n.startswith(prefix + "."))


def values(root, name, *keys):
    it = items(root, name)
    return [text(it[k]) if it[k][0] == "STRING" else num(it[k]) for k in keys]


def smb(type_, handle, formatted, strings=()):
    return {"type": type_, "handle": handle, "formatted": formatted, "strings": list(strings)}


def memory_device(handle, array, size, form=9, detail=0x0080, speed=133, locator=None):
    s = "%04x" % array
    f = bytes.fromhex(s)[::-1].hex() + "feff 4800 4000" + struct.pack("<H", size).hex() + "%02x 00 %02x 00 12" % (
        form, 1 if locator else 0) + struct.pack("<HH", detail, speed).hex()
    return smb(17, handle, f, [locator] if locator else [])


def pci_profile(base):
    """The default profile with memory arrays and devices, slot structures
    and PCI functions behind two bridges."""
    p = json.loads(json.dumps(base))
    structures(p).extend([
        smb(16, 0x1000, "03 03 03 00000000 feff 04 00"),
        smb(16, 0x1001, "03 07 03 00000000 feff 01 00"),   # not system memory
        memory_device(0x1100, 0x1000, 0x8200),
        memory_device(0x1101, 0x1000, 0x0200, form=3, detail=0x0008, speed=0),
        memory_device(0x1102, 0x1000, 0x0400, locator="DIMM 3"),
        memory_device(0x1103, 0x1000, 0x0100, form=13, detail=0x0200, locator="SLOT 2 DIMM 4"),
        memory_device(0x1104, 0x1001, 0x0100),
        memory_device(0x1105, 0x1000, 0x0100),
        smb(202, 0xCA00, "0111 05 07"),
        smb(202, 0xCA01, "0511 ff 02"),
        smb(9, 0x0900, "01 06 05 03 04 0400 0c 00", ["PCI 4"]),
        smb(192, 0xC000, "00 04 78563412"),
    ])
    p["pci"] = {
        "functions": [
            {"bus": 0, "device": 3, "class": "0x060400", "header_type": 1, "primary": 0, "secondary": 3,
             "subordinate": 3},
            {"bus": 0, "device": 4, "header_type": "0x80", "class": "0x200000", "vendor": "0x8086",
             "device_id": "0x100e", "bars": ["0x1001", "0xF0000008", 0], "irq": 0},
            {"bus": 0, "device": 4, "function": 1, "class": "0x0C0300", "rom": "0xFFFE0001", "irq": 9},
            {"bus": 0, "device": 6, "class": "0x060400", "header_type": 1, "secondary": 5, "subordinate": 5},
            {"bus": 3, "device": 0, "class": "0x0C0310", "vendor": "0x1033", "device_id": "0x0035"},
            {"bus": 5, "device": 2, "class": "0x010000", "command": 0, "bars": ["0xd001"]},
        ],
        "routing": [{"bus": 0, "device": 3, "slot": 3}, {"bus": 0, "device": 4, "slot": 4},
                    {"bus": 0, "device": 6, "slot": 0}],
    }
    return p


def test_inventory_through_snmpd():
    """Default processors, the memory modules and the PCI table over SNMP."""
    with Root() as r:
        m = machine(r, pci_profile(installed_profile(r)))
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        mgr = PackageManager(r, "server", env)
        try:
            collected(r)
            wait_for(lambda: snmpd.tool("snmpget", PROC + ".3.0").stdout.count("STRING") == 1, 20,
                     what="the processor table over SNMP\n" + mgr.text())

            def get(*oids):
                out = snmpd.tool("snmpget", *oids).stdout.strip().split("\n")
                return [line.split(" = ", 1)[1] for line in out]
            # cpu.0 is the last processor structure: slot 1, socket 2 from its type 197.
            assert get(*[PROC + ".%d.0" % i for i in (1, 2, 3, 4, 6, 7, 8, 9, 10)]) == [
                "Gauge32: 0", "Gauge32: 1", 'STRING: "Pentium"', "Gauge32: 3000", "Gauge32: 2", "Gauge32: 200",
                "Gauge32: 2", "Gauge32: 2", "Gauge32: 2"]
            assert get(PROC + ".9.1", FPU + ".4.0.0", FPU + ".6.0.0", FPU + ".5.0.0") == [
                "Gauge32: 1", 'STRING: "FPU"', "Gauge32: 2", "Gauge32: 3000"]
            assert get(CACHE + ".3.0.2", CACHE + ".6.0.2", CACHE + ".4.0.2", CACHE + ".5.0.2") == [
                "Gauge32: 512", "Gauge32: 2", "Gauge32: 10", "Gauge32: 1"]

            # Memory modules: KB with bit 15, MB without; the locator, a type 202, an array not for system memory.
            walk = snmpd.tool("snmpwalk", MEMODULE + ".3").stdout
            sizes = dict(re.findall(r"\.%s\.3\.([\d.]+) = INTEGER: (\d+)" % re.escape(MEMODULE), walk))
            assert sizes == {"0.1": "512", "5.7": "524288", "0.3": "1048576", "2.4": "262144",
                             "255.2": "262144"}, walk
            assert get(MEMODULE + ".4.0.1", MEMODULE + ".6.0.1", MEMODULE + ".13.0.1", MEMODULE + ".4.5.7",
                       MEMODULE + ".6.5.7", MEMODULE + ".1.255.2", MEMODULE + ".6.2.4", MEMODULE + ".4.2.4",
                       MEMODULE + ".13.5.7", MEMODULE + ".5.0.1") == [
                "INTEGER: 8", "INTEGER: 5", "INTEGER: 133", "INTEGER: 5", "INTEGER: 2", "INTEGER: 0", "INTEGER: 3",
                "INTEGER: 9", "INTEGER: 0", "INTEGER: 0"]

            # PCI: the functions, states and class texts, base addresses, slots through bridges.
            walk = snmpd.tool("snmpwalk", PCIFUNC + ".3").stdout
            funcs = sorted(re.findall(r"\.%s\.3\.([\d.]+) = " % re.escape(PCIFUNC), walk))
            assert funcs == ["0.3.0", "0.4.0", "0.4.1", "0.6.0", "3.0.0", "5.2.0"], walk
            assert get(PCIFUNC + ".5.0.4.0", PCIFUNC + ".5.0.4.1", PCIFUNC + ".5.5.2.0", PCIFUNC + ".10.5.2.0",
                       PCIFUNC + ".10.0.4.0", PCIFUNC + ".9.0.4.0", PCIFUNC + ".9.0.4.1") == [
                'STRING: "Device base class unknown"', 'STRING: "Serial bus controller - USB"',
                'STRING: "disabled"', "INTEGER: 3", "INTEGER: 2", "Gauge32: 255", "Gauge32: 9"]
            walk = snmpd.tool("snmpwalk", PCIMEM + ".5").stdout
            bars = re.findall(r"\.%s\.5\.([\d.]+) = INTEGER: (-?\d+)" % re.escape(PCIMEM), walk)
            # 0x1001 and 0xF0000008 (the zero BAR gives nothing), the ROM register; a disabled function's BAR too.
            assert bars == [("0.4.0.0", "4096"), ("0.4.0.1", "-268435456"), ("0.4.1.0", "-131072"),
                            ("5.2.0.0", "53248")], walk
            assert get(PCIMEM + ".6.0.4.0.0", PCIMEM + ".6.0.4.0.1", PCIMEM + ".6.0.4.1.0") == [
                "INTEGER: 2", "INTEGER: 3", "INTEGER: 4"]
            assert get(PCISLOT + ".3.3.0", PCISLOT + ".3.0.4", PCISLOT + ".3.5.2", PCISLOT + ".5.0.4") == [
                "Gauge32: 3", "Gauge32: 4", "Gauge32: 0", 'STRING: "Gigabit Ethernet Controller"']
            # The slot structure of slot 4: PCI, 32 bits, 33 MHz; the maker's extended word.
            slot4 = get(*[PCISLOT + ".%d.0.4" % i for i in (6, 7, 8, 9, 10, 11, 12, 13)])
            assert slot4 == [
                "INTEGER: 3", "INTEGER: 3", "INTEGER: 305419896", "INTEGER: 3", "INTEGER: 2", "INTEGER: 33",
                "INTEGER: -1", "INTEGER: 0"], slot4
            assert get(PCISLOT + ".9.3.0") == ["INTEGER: 2"]
            # The buses in the segment, ascending.
            data = segment(r)[3]
            assert data[1] == 3 and list(data[3:6]) == [0, 3, 5], data[:8].hex()
        finally:
            end_agents(r)
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal_term())
                mgr.proc.wait(20)
            stop_machine(m)


def signal_term():
    import signal
    return signal.SIGTERM


def smbios_rows(base):
    rows = []

    def proc(handle, family=11, maker="Intel", populated=1, l2=0xFFFF):
        return {"processor": {"handle": handle, "family": family, "maker": maker, "populated": populated,
                              "l2": l2, "speed": 1400, "clock": 133}}

    p = json.loads(json.dumps(base))
    p["rom"]["smbios"]["structures"] = [s for s in structures(p) if "processor" not in s and "cache" not in s
                                        and "qx_processor" not in s and "tcontrol" not in s]
    structures(p).extend([proc(0x400, family=9, maker="xxxxxIntel"), proc(0x401, family=18, maker="intel corp"),
                          proc(0x402, family=178, maker="AMD", populated=0, l2="0x0702"),
                          proc(0x403, family=12, l2="0x0703"),
                          {"cache": {"handle": "0x0703", "mode": 0, "size": "0x8010", "level": 2}},
                          {"cache": {"handle": "0x0702", "mode": 2, "size": 64, "level": 3}}])

    def families(r):
        # Walked from the last: 0x403 -> cpu.0 (ROM bit 0), 0x402 unpopulated, 0x401 -> cpu.1, 0x400 -> cpu.2.
        assert names(r, "cpu") == ["cpu.0", "cpu.1", "cpu.2"]
        assert values(r, "cpu.0", "vnlSeCpuName", "vnlSeCpuSocketNumber", "vnlSeCpuSlot", "vnlSeCpuSpeed",
                      "vnlSeCpuExtSpeed") == ["Pentium Pro", 1, 0, 1400, 133]
        assert [items(r, "cpu.%d" % u)["vnlSeCpuDesigner"] and num(items(r, "cpu.%d" % u)["vnlSeCpuDesigner"])
                for u in range(3)] == [2, 2, 1]
        raw = [read_data(r, "cpu.%d" % u)[292] for u in range(3)]
        assert raw == [0, 2, 3], raw
        assert [values(r, "fpu.%d.0" % u, "vnlSeFpuName")[0] for u in range(3)] == ["FPU", "Unknown", "80387"]
        assert values(r, "cache.0.2", "vnlSeCpuCacheSize", "vnlSeCpuCacheWritePolicy") == [1024, 3]
        assert names(r, "cache") == ["cache.0.2"]
        # More than one processor: the status pass gives each one 2 (no failed or disabled maps).
        assert [values(r, "cpu.%d" % u, "vnlSeCpuStatus")[0] for u in range(3)] == [2, 2, 2]
        assert segment(r)[3][35] == 0   # the SMBIOS path registers no rows
    rows.append(("processor families, makers and a sized cache", p, families))

    p = json.loads(json.dumps(base))
    p["firmware"]["variables"]["QXHCPF"] = {"hex": "02"}
    p["firmware"]["variables"]["QXHCPD"] = {"hex": "01"}

    def maps(r):
        # cpu.0 has ROM bit 0 (disabled), cpu.1 bit 1 (failed).
        assert values(r, "cpu.0", "vnlSeCpuStatus") == [5] and values(r, "cpu.1", "vnlSeCpuStatus") == [4]
    rows.append(("the failed and disabled maps", p, maps))

    p = json.loads(json.dumps(base))
    p["rom"]["sit"]["records"][:0] = [{"type": 6, "data": "00 00 00 00 00 00 0800"},
                                       {"type": 129, "data": "01 00 01 1000 3c 01 03 00 00"}]

    def rom_memory(r):
        # No memory structures: the table's modules, then the processor board's own on cpu.0's board;
        # looking cpu.0 up gives the SMBIOS processor its segment row.
        assert names(r, "memodule") == ["memodule.1.0", "memodule.1.1"]
        assert values(r, "memodule.1.0", "vnlSiMemModuleSize", "vnlSiMemModuleSpeed", "vnlSiMemModuleType",
                      "vnlSiMemModuleTechnology") == [16384, 60, 6, 5]
        assert values(r, "memodule.1.1", "vnlSiMemModuleSize", "vnlSiMemModuleType") == [8192, 2]
        data = segment(r)[3]
        assert (data[35], data[37], data[53], data[69], data[85]) == (1, 0, 1, 2, 2), data.hex()
    rows.append(("memory from the system information table", p, rom_memory))
    return rows


def read_data(root, name):
    from test_stdeq import obj
    return obj(root, name)["data"]


def test_smbios_variants():
    with Root() as r:
        for what, profile, check in smbios_rows(installed_profile(r)):
            m = machine(r, profile)
            try:
                s = Stdeq(r, ["-p", "1"])
                collected(r)
                try:
                    check(r)
                except AssertionError:
                    raise AssertionError(what + "\n" + s.stderr_text())
                assert s.stop() == 0, what
            finally:
                stop_machine(m)


def test_host_pci_functions():
    """The profile switch to the host's configuration space: one pcifunc per
    device of domain 0, ids as its vendor and device files say."""
    base = "/sys/bus/pci/devices"
    want = {}
    try:
        for name in os.listdir(base):
            domain, bus, rest = name.split(":")
            dev, fn = rest.split(".")
            with open(os.path.join(base, name, "config"), "rb") as f:
                config = f.read(64)
            if len(config) < 64:
                continue
            with open(os.path.join(base, name, "vendor")) as f:
                vendor = int(f.read(), 16)
            with open(os.path.join(base, name, "device")) as f:
                device = int(f.read(), 16)
            if int(domain, 16) == 0:
                want["pcifunc.%d.%d.%d" % (int(bus, 16), int(dev, 16), int(fn, 16))] = (vendor, device, config[14])
    except OSError:
        want = {}
    if not want:
        raise vnltest.Skipped("the host's PCI configuration space cannot be read")
    with Root() as r:
        p = installed_profile(r)
        p["pci"] = {"host": True}
        m = machine(r, p)
        try:
            s = Stdeq(r, ["-p", "1"])
            collected(r, 60)
            got = {n: tuple(values(r, n, "vnlSePciFunctVendorID", "vnlSePciFunctDeviceID"))
                   for n in names(r, "pcifunc")}
            # Functions after 0 are scanned only when function 0 is there and says it has more.
            def scanned(n):
                first = "pcifunc.%s.0" % n.split(".", 1)[1].rsplit(".", 1)[0]
                return first in want and (n == first or want[first][2] & 0x80)
            expected = {n: v[:2] for n, v in want.items() if scanned(n)}
            assert got == expected, (sorted(set(got) ^ set(expected)), s.stderr_text())
            assert s.stop() == 0
        finally:
            stop_machine(m)


def test_eisa_configuration():
    with Root() as r:
        m = machine(r, profile_file(r, "eisa"))
        try:
            s = Stdeq(r, ["-p", "1"])
            collected(r, 40)
            assert names(r, "slot") == ["slot.0", "slot.1", "slot.2", "slot.3", "slot.4"]   # 0xEE: slot 5 unpublished
            empty = items(r, "slot.1")
            assert empty["vnlSeEisaSlotRaw"][4] == b"\xfe" + bytes(11)
            assert values(r, "slot.1", "vnlSeEisaSlotBoardName", "vnlSeEisaSlotCfRev", "vnlSeEisaSlotBoardId") == [
                "(Empty)", "0.00", ""]
            assert values(r, "slot.0", "vnlSeEisaSlotBoardId", "vnlSeEisaSlotBoardName", "vnlSeEisaSlotCfRev",
                          "vnlSeEisaSlotType") == ["VNL0001", "Varnel EISA System Board", "2.12", 6]
            assert values(r, "slot.2", "vnlSeEisaSlotCfRev", "vnlSeEisaSlotType") == ["1.0e", 2]
            assert values(r, "slot.4", "vnlSeEisaSlotBoardName") == ["ADP3210 - Adeptic Systems"]
            assert values(r, "func.0.4", "vnlSeEisaFunctStatus", "vnlSeEisaFunctType", "vnlSeEisaFunctCfgRev",
                          "vnlSeEisaFunctInfo") == [3, "SYS,MEM", "02.05", 0x3F]
            assert items(r, "func.0.4")["vnlSeEisaFunctSels"][4] == bytes.fromhex("0102") + bytes(25)
            assert values(r, "func.0.5", "vnlSeEisaFunctStatus") == [2]
            assert values(r, "mem.0.4.0", "vnlSeEisaMemStartAddr", "vnlSeEisaMemSize", "vnlSeEisaMemAccess",
                          "vnlSeEisaMemShare") == [1024, 3 * 1024 * 1024, 2, 1]
            assert values(r, "mem.0.4.1", "vnlSeEisaMemStartAddr", "vnlSeEisaMemShare") == [16384, 2]
            assert values(r, "irq.0.4.0", "vnlSeEisaIntNum", "vnlSeEisaIntTrigger") == [10, 2]
            assert values(r, "irq.0.4.1", "vnlSeEisaIntNum", "vnlSeEisaIntTrigger") == [11, 1]
            assert names(r, "irq") == ["irq.0.4.0", "irq.0.4.1", "irq.0.5.0"]   # a first entry without "more"
            assert values(r, "dma.0.4.0", "vnlSeEisaDmaChannel", "vnlSeEisaDmaShare", "vnlSeEisaDmaTiming",
                          "vnlSeEisaDmaXfer", "vnlSeEisaDmaXferCount") == [5, 2, 3, 16, 2]
            assert values(r, "port.0.4.0", "vnlSeEisaPortAddr", "vnlSeEisaPortShare", "vnlSeEisaPortSize") == [
                0x300, 2, 7]
            assert values(r, "init.0.4.0", "vnlSeEisaInitUseMask", "vnlSeEisaInitAccess", "vnlSeEisaInitAddr",
                          "vnlSeEisaInitValue", "vnlSeEisaInitMask") == [2, 2, 0xC80, 0x1234, 0xFF]
            assert values(r, "init.0.4.1", "vnlSeEisaInitAddr", "vnlSeEisaInitValue", "vnlSeEisaInitMask") == [
                0x61, 0x5A, 0]
            free = items(r, "free.0.1")["vnlSeEisaFreeFormValue"]
            assert free[3] == 4 and free[4][:4] == bytes.fromhex("03030028"), free
            # Processors from the type strings; their rows in the segment.
            assert values(r, "cpu.0", "vnlSeCpuSlot", "vnlSeCpuSocketNumber", "vnlSeCpuName", "vnlSeCpuSpeed",
                          "vnlSeCpuStep", "vnlSeCpuThreshPassed", "vnlSeCpuStatus") == [2, 1, "80486", 33, 2, 2, 2]
            assert values(r, "fpu.0.0", "vnlSeFpuName", "vnlSeFpuSpeed", "vnlSeFpuType", "vnlSeFpuSlot") == [
                "80387", 33, 2, 2]
            assert values(r, "fpu.1.0", "vnlSeFpuSpeed", "vnlSeFpuType") == [20, 3]
            data = segment(r)[3]
            assert data[35] == 2 and list(data[37:39]) == [0, 1] and list(data[53:55]) == [2, 3], data.hex()
            assert list(data[69:71]) == [1, 1] and data[166:179] == bytes(8) + b"VNL\x00\x01", data.hex()
            # Caches from the system information table, modules from its entries 129 and the processor board.
            assert values(r, "cache.0.2", "vnlSeCpuCacheSize", "vnlSeCpuCacheSpeed") == [256, 15]
            assert values(r, "cache.0.3", "vnlSeCpuCacheSize", "vnlSeCpuCacheSpeed") == [128, 4]
            assert names(r, "memodule") == ["memodule.1.1", "memodule.2.0", "memodule.2.1", "memodule.2.2"]
            assert values(r, "memodule.2.2", "vnlSiMemModuleSize", "vnlSiMemModuleType") == [16384, 2]
            assert values(r, "memodule.2.0", "vnlSiMemModuleType", "vnlSiMemModuleTechnology") == [6, 5]
            assert names(r, "cpumicropatch") == ["cpumicropatch.0", "cpumicropatch.1"]
            patch = items(r, "cpumicropatch.0")
            assert num(patch["vnlSiProcMicroPatchId"]) == 0x12345678
            assert patch["vnlSiProcMicroPatchDate"][4] == bytes.fromhex("cd07030f000000")
            # Board revisions: no record of slot 3 names it, a record of length 0x80 ends the walk.
            assert names(r, "boardrev") == ["boardrev.0.0", "boardrev.2.0", "boardrev.2.1"]
            assert values(r, "boardrev.0.0", "vnlSiBoardRevId", "vnlSiBoardRevCur", "vnlSiBoardRevPrev") == [
                "System Board", "C ver 5", "B ver 5"]
            assert values(r, "boardrev.2.1", "vnlSiBoardRevId", "vnlSiBoardRevCur", "vnlSiBoardRevPrev",
                          "vnlSiBoardRevIndex") == ["Processor 1", "A ver 2", "N/A", 1]
            assert values(r, "sinfo", "vnlSiCurRevDate", "vnlSiPrevRevDate", "vnlSiProductName",
                          "vnlSiSystemId", "vnlSiServerSystemId") == [
                "03/15/97", "01/02/96", "Varnel EISA Server 4000", 1, "VNL0001"]
            # The PCI slot map from the system board's PCI MAP function.
            assert values(r, "pcislot.0.5", "vnlSePciPhysSlot", "vnlSePciSlotBoardName") == [3, "Ethernet Adapter"]
            assert s.stop() == 0
        finally:
            stop_machine(m)

        m = machine(r, profile_file(r, "eisa-sit13"))
        try:
            s = Stdeq(r, ["-p", "1"])
            collected(r, 40)
            # The ROM's processor records; the name board; the machine name from the board names file.
            assert values(r, "cpu.0", "vnlSeCpuName", "vnlSeCpuSpeed", "vnlSeCpuExtSpeed", "vnlSeCpuDesigner",
                          "vnlSeCpuSlot", "vnlSeCpuThreshPassed") == ["486", 66, 33, 2, 2, 1]
            assert values(r, "slot.4", "vnlSeEisaSlotBoardName") == ["Adeptic Fast Ethernet"]
            assert values(r, "sinfo", "vnlSiProductName") == ["Varnel EISA Server 4000"]
            assert names(r, "memodule") == ["memodule.1.1", "memodule.2.1"]   # entry 8, then the board's own
            assert s.stop() == 0
        finally:
            stop_machine(m)


def attach_rw(root):
    seg = vnltest.sysv_segments().get(root.segment_key())
    at = _libc.shmat(seg[0], None, 0)
    assert at not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
    return at


def poke(at, offset, value):
    ctypes.c_int8.from_address(at + offset).value = value


def peek(at, offset):
    return ctypes.c_int8.from_address(at + offset).value


def trap_run(profile_name, check, change=None):
    with Root() as r:
        with open(r.p(SMUX_DIR + "/config"), "w") as f:
            f.write("agent vokstdeqd -p 1;\n")
        p = profile_file(r, profile_name)
        if change:
            change(p)
        m = machine(r, p)
        sink = TrapSink(r)
        snmpd = Snmpd(r, trap_port=sink.port, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        mgr = PackageManager(r, "server", env)
        at = None
        try:
            collected(r, 40)
            wait_for(lambda: snmpd.tool("snmpget", PROC + ".3.0").stdout.count("STRING") == 1, 30,
                     what="the agent over SNMP\n" + mgr.text())
            at = attach_rw(r)
            check(r, at, sink, snmpd)
        finally:
            if at:
                _libc.shmdt(at)
            end_agents(r)
            if mgr.proc.poll() is None:
                mgr.proc.send_signal(signal_term())
                mgr.proc.wait(20)
            stop_machine(m)


def traps(sink):
    return sink.text().count("Enterprise Specific Trap (1005)")


def post(r, at, flag):
    """The health agent's batch: row 0's flag, then the handshake byte 0;
    back to 1 once the agent took it."""
    poke(at, 149, flag)
    poke(at, 36, 0)
    wait_for(lambda: peek(at, 36) == 1, 10, what="the flags taken")


def test_corrected_error_trap():
    def check(r, at, sink, snmpd):
        post(r, at, 1)
        log = sink.wait(r"Enterprise Specific Trap \(1005\)", timeout=10)
        trap = " ".join(log[log.rfind("Enterprise Specific Trap (1005)"):].split())
        found = re.findall(r"(\.[\d.]+) = ", trap)
        assert found[0] == "." + SYSNAME and len(found) == 7, trap
        assert found[2:] == ["." + PROC + ".%d.0" % i for i in (2, 9, 4, 7, 3)], trap
        assert '.%s.3.0 = STRING: "80486"' % PROC in trap and re.search(r"\.%s\.4\.0 = \w+: 33 " % PROC, trap), trap
        unit = peek(at, 37)
        wait_for(lambda: values(r, "cpu.%d" % unit, "vnlSeCpuThreshPassed", "vnlSeCpuStatus") == [3, 3], 5,
                 what="cpu threshold passed")
        assert num(items(r, "misc")["vnlSeMibCondition"]) == 3

        def mailed():
            try:
                with open(r.p("/var/spool/varnel/mail.log")) as f:
                    return [l for l in f if "CPU internal corrected errors have passed a set threshold." in l]
            except FileNotFoundError:
                return []
        wait_for(mailed, 10, what="the trap's mail")
        # Raised again without a clear: no trap; cleared, then raised: a second.
        post(r, at, 1)
        post(r, at, 1)
        assert traps(sink) == 1
        post(r, at, 0)
        wait_for(lambda: values(r, "cpu.%d" % unit, "vnlSeCpuThreshPassed", "vnlSeCpuStatus") == [2, 2], 5,
                 what="cpu threshold cleared")
        assert num(items(r, "misc")["vnlSeMibCondition"]) == 2
        post(r, at, 1)
        wait_for(lambda: traps(sink) == 2, 10, what="the second trap")
    trap_run("eisa", check)

    def never(r, at, sink, snmpd):
        post(r, at, 1)
        wait_for(lambda: values(r, "cpu.0", "vnlSeCpuStatus") == [3], 5, what="cpu degraded")
        post(r, at, 1)
        assert values(r, "cpu.0", "vnlSeCpuThreshPassed") == [1] and traps(sink) == 0
    trap_run("eisa-sit13", never)

    def failed_map(p):
        p["firmware"]["variables"]["QXHCPF"] = {"hex": "01000000"}

    def failed(r, at, sink, snmpd):
        # A failed processor: its row's condition 4, the group's 3.
        assert values(r, "cpu.0", "vnlSeCpuStatus") == [4] and peek(at, 37 + 3 * 16) == 4
        post(r, at, 1)
        wait_for(lambda: peek(at, 37 + 6 * 16) == 4, 5, what="condition 4")
        assert values(r, "cpu.0", "vnlSeCpuStatus") == [4]
        assert num(items(r, "misc")["vnlSeMibCondition"]) == 3
    trap_run("eisa", failed, failed_map)


def eisa_probe_profile(root, board_id, slot9=None):
    """eisa.json with its system board id and no system information entry 6,
    so that neither SMBIOS nor the ROM table gives the modules: the
    model-specific probe of that id reads the profile's scan chain and the
    bytes after its EBDA segment (0x9FC0). With `slot9` a board of that id
    in physical slot 9, which the slot map makes logical slot 9."""
    p = profile_file(root, "eisa")
    p["eisa"]["slots"][0]["id"] = board_id
    if slot9:
        p["eisa"]["slots"].append({"slot": 9, "id": slot9, "functions": [{"type": "MEM,BOARD"}]})
        isa_map = next(f for f in p["eisa"]["slots"][0]["functions"] if f["type"] == "ISA,MAP")
        entries = isa_map["free"].split()
        entries[8] = "09"
        isa_map["free"] = " ".join(entries)
    p["rom"]["sit"]["records"] = [x for x in p["rom"]["sit"]["records"] if x["type"] != 6]
    path = root.p("/tmp/probe.%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(p, f)
    return path


def test_eisa_memory_probes():
    """The chain 24 04 22 01 03 12 and the EBDA bytes 34 00 05 11 (+156) and
    f1 0f 02 ff (+164) as each system id's probe reads them."""
    chain8 = {"8.1": (2048, 80, 3), "8.2": (2048, 80, 3), "8.3": (131072, 100, 4), "8.4": (131072, 100, 4)}
    chain11 = {"11.1": (8192, 100, 3), "11.2": (8192, 100, 3), "11.5": (32768, 100, 4), "11.6": (32768, 100, 4)}
    rows = [
        # (board id, slot 9's board, node files removed, {board.module: (KB, ns, type)}, message)
        ("VNL0101", None, (), dict(chain8, **chain11), None),
        ("VNL0401", None, (), {"9.1": (2048, 80, 3), "9.2": (2048, 80, 3), "9.3": (131072, 100, 4),
                         "9.4": (131072, 100, 4), "9.5": (8192, 100, 3), "9.6": (8192, 100, 3)}, None),
        ("VNL0601", None, (), {"0.1": (12288, 0, 5), "0.3": (16384, 0, 5), "0.4": (2048, 0, 5)}, None),
        ("VNL0611", None, (), {"0.0": (1024, 0, 5), "0.2": (2048, 0, 5)}, None),
        ("VNL1001", None, (), {"0.1": (1024, 0, 5), "0.3": (2048, 0, 5), "0.4": (1024, 0, 5)}, None),
        # two groups (slot 0's board in the logical slot of physical slot 9 is not 0xFA1D): 12 MB over four
        ("VNL1501", None, (), {"0.%d" % m: (3072, 0, 5) for m in range(1, 5)}, None),
        # the 0xFA1D board in slot 9: four groups
        ("VNL1501", "VNLFA1D", (), dict({"0.%d" % m: (3072, 0, 5) for m in range(1, 5)},
                                        **{"0.%d" % m: (4096, 0, 5) for m in range(9, 13)},
                                        **{"0.%d" % m: (512, 0, 5) for m in range(13, 17)}), None),
        # a board in slot 9: its eight modules, two-bit codes from the high bits down
        ("VNL0501", "VNL0A01", (), {"9.1": (2048, 0, 5), "9.2": (1024, 0, 5), "9.6": (2048, 0, 5),
                                    "9.7": (1024, 0, 5), "9.8": (1024, 0, 5)}, None),
        ("VNL0501", None, (), {}, None),   # slot 9 empty
        ("VNL0001", None, (), {}, None),   # an id without a probe
        ("VNL0101", None, ("/dev/ports",), {}, "request_slot_scan_chain: failed\n"),
    ]
    with Root() as r:
        for board_id, slot9, removed, want, message in rows:
            what = (board_id, slot9, removed)
            m = vnltest.SimMachine(r, 100, profile=eisa_probe_profile(r, board_id, slot9))
            for node in removed:   # no I/O ports: no privilege, every port read fails
                os.unlink(r.p(node))
            try:
                s = Stdeq(r, ["-p", "1"])
                collected(r, 40)
                got = {n.split(".", 1)[1]: tuple(values(r, n, "vnlSiMemModuleSize", "vnlSiMemModuleSpeed",
                                                        "vnlSiMemModuleType"))
                       for n in names(r, "memodule")}
                assert got == want, (what, got, s.stderr_text())
                for n in names(r, "memodule"):
                    board, module = (int(x) for x in n.split(".")[1:])
                    assert values(r, n, "vnlSiMemBoardIndex", "vnlSiMemModuleIndex", "vnlSiMemModuleTechnology") == [
                        board, module, 1], (what, n)
                if message:
                    assert message in s.stderr_text(), (what, s.stderr_text())
                assert s.stop() == 0, what
            finally:
                stop_machine(m)


if __name__ == "__main__":
    if os.geteuid() != 0:
        vnltest.skip("the agent and the simulated machine's nodes need root")
    vnltest.main([test_inventory_through_snmpd, test_smbios_variants, test_host_pci_functions,
                  test_eisa_configuration, test_eisa_memory_probes, test_corrected_error_trap])
