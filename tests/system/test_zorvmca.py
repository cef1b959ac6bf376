"""zorvasmxl's machine-check polling under simkernel with mplend: a thread
per processor bound to it sets up (111) and polls (97) that processor's
banks; a bank written with `simctl mce` is cleared by its own processor's
poll and read back with `simctl mce CPU BANK`; 97 after mplend's stop (104)
reads no bank; a machine without the threshold record gets the MCA note."""
from test_mplend import Lender, rows, wait_for
from test_umx import Kernel
from vnltest import Root, main

VALID = 0x8000000000000001
NOTE = "zorvasmxl : MCA feature will not be supported"


def two_logical(p):
    """Processors with APIC ids 4 and 5, two logical processors a socket:
    both match the socket whose APIC id is 4. Two banks each."""
    for cpu, apic, base in ((p["cpus"][0], 4, "0xFEE00900"), (p["cpus"][1], 5, "0xFEE00800")):
        cpu["apic_id"] = apic
        cpu["cpuid"]["0x1"][1] = "0x%08x" % (apic << 24 | 2 << 16 | 0x0800)
        cpu["msr"] = {"0x1B": base, "0x179": "0x2"}
    s = p["rom"]["smbios"]["structures"]
    s[4]["qx_processor"]["apic"] = 4
    s[5]["qx_processor"]["apic"] = 6
    s.append({"mca_threshold": {"handle": "0xD700", "flags": 1, "threshold": 5}})


def no_apic(p):
    """As above, but the second processor's APIC is disabled in its base MSR."""
    two_logical(p)
    p["cpus"][1]["msr"]["0x1B"] = "0xFEE00000"


def other_vendor(p):
    two_logical(p)
    for cpu in p["cpus"]:
        cpu["cpuid"]["0x0"] = [1, "0x69727943", "0x64616574", "0x736e4978"]


def no_processor_records(p):
    two_logical(p)
    s = p["rom"]["smbios"]["structures"]
    s[:] = [x for x in s if "qx_processor" not in x]


def mce(r, k, *args):
    out = r.run([k.ctl_bin, "mce"] + [str(a) for a in args])
    assert out.returncode == 0, out
    return out.stdout.strip()


def test_each_processor_polls_its_own_banks():
    with Root() as r:
        k = Kernel(r, two_logical)
        assert NOTE not in [t for _, _, t in rows(k, "console")]
        m = Lender(k, "--mca-period", 30)
        for cpu in (0, 1):
            assert m.hear("mca %d threshold 0 5" % cpu), m.said
            assert m.hear("mca %d setup 0" % cpu), m.said
        # a slower clock puts a real second between processor 1's polls; the banks are
        # written right after one, so the read-back below comes before the next
        assert r.run([k.ctl_bin, "clock", "multiple", "25"]).stdout.strip().endswith("multiple 25")
        polls = m.said.count("mca 1 poll 0")
        assert m.hear("mca 1 poll 0", polls + 1), m.said
        # a valid bank on the second processor and one without the valid bit
        assert mce(r, k, 1, 0, hex(VALID)) == "ok"
        assert mce(r, k, 1, 1, "0x5") == "ok"
        assert mce(r, k, 1, 0) == "0x%016x" % VALID
        polls = m.said.count("mca 1 poll 0")
        assert m.hear("mca 1 poll 0", polls + 2), m.said
        assert mce(r, k, 1, 0) == "0x0000000000000000"
        assert mce(r, k, 1, 1) == "0x0000000000000005"
        said = m.stop()
        assert "mca stop 0" in said, said
        # polling stopped: 97 answers 1 and leaves the bank as it is
        assert mce(r, k, 0, 1, hex(VALID)) == "ok"
        got = k.word("/dev/hwtbl", 97, 0)
        assert got == {"result": "-1", "errno": "1", "value": "0"}, got
        assert mce(r, k, 0, 1) == "0x%016x" % VALID
        for bad in (["mce", 2, 0], ["mce", 0], ["mce", 0, 256]):
            assert r.run([k.ctl_bin] + [str(a) for a in bad]).returncode != 0, bad
        assert k.stop()[0] == 0


def test_set_up_refusals_and_the_note():
    with Root() as r:
        # the second processor without a valid APIC id is not set up
        k = Kernel(r, no_apic)
        m = Lender(k, "--mca-period", 30)
        assert m.hear("mca 0 setup 0"), m.said
        assert m.hear("mca 1 setup 1"), m.said
        assert m.hear("mca 0 poll 0"), m.said
        assert "mca 1 poll 0" not in m.said and "mca 1 poll 1" not in m.said, m.said
        m.stop()
        assert k.stop()[0] == 0
    for change in (other_vendor, no_processor_records):
        with Root() as r:
            # another vendor, or no processor records: no processor set up, none polled
            k = Kernel(r, change)
            m = Lender(k, "--mca-period", 30)
            for cpu in (0, 1):
                assert m.hear("mca %d setup 1" % cpu), (change.__name__, m.said)
            said = m.stop()
            assert not [t for t in said if " poll " in t], (change.__name__, said)
            assert k.stop()[0] == 0
    with Root() as r:
        # no threshold record: the note once, 96 answers 1; no banks: not set up
        k = Kernel(r)
        m = Lender(k, "--mca-period", 30)
        for cpu in (0, 1):
            assert m.hear("mca %d threshold 1 0" % cpu), m.said
            assert m.hear("mca %d setup 1" % cpu), m.said
        m.stop()
        assert [t for _, _, t in rows(k, "console")].count(NOTE) == 1
        assert k.stop()[0] == 0


if __name__ == "__main__":
    main([test_each_processor_polls_its_own_banks, test_set_up_refusals_and_the_note])
