"""The configuration file of the server instances and their extension files,
written by kivohost instances in a network namespace of their own: the
layouts, records of vanished or conflicting instances, sharing between
instances and processes, a lock held by another process, a damaged file,
and uninstalling with and without the data directory."""
import fcntl
import glob
import os
import struct
import subprocess
import threading
import time

import vnltest
from vnltest import wait_for
from test_kivohost import Host

WBEM = "/var/spool/varnel/wbem"
DIGITS = "0123456789ABCDEFGHJKLMNPQRSTVWXYZ"
HEADER, RECORD, REFERENCE = 144, 348, 2036


def base32(value):
    return "".join(DIGITS[(value >> (5 * i)) & 31] for i in range(5, -1, -1))


def text(data, at, size):
    return data[at:at + size].split(b"\0", 1)[0].decode()


def records(data):
    """(name, id, port) of every record after the header."""
    out = []
    for at in range(HEADER, len(data) - RECORD + 1, RECORD):
        size, = struct.unpack_from("<I", data, at)
        assert size == RECORD, (at, size)
        cid, port = struct.unpack_from("<II", data, at + 264)
        out.append((text(data, at + 4, 260), cid, port))
    return out


def references(data):
    """Names of the references of an extension file, read the way the
    library writes them."""
    names, at = [], 0
    while at + REFERENCE <= len(data):
        size, = struct.unpack_from("<I", data, at)
        assert size == REFERENCE, (at, size)
        names.append(text(data, at + 4, 260))
        counts = [struct.unpack_from("<II", data, at + off) for off in (1048, 1056, 1064)]
        at += REFERENCE

        def strings(n):
            nonlocal at
            for _ in range(n):
                at = data.index(b"\0", at) + 1

        def messages(count, pointer):
            nonlocal at
            at += 12 * count
            if pointer:
                for i in range(count):
                    msize, = struct.unpack_from("<I", data, at - 12 * count + 12 * i)
                    strings(2)
                    if msize == 0:
                        break

        messages(*counts[0])
        for count, pointer in counts[1:]:
            base = at
            at += 24 * count
            if pointer:
                for i in range(count):
                    esize, _, mcount, mpointer = struct.unpack_from("<IIII", data, base + 24 * i)
                    strings(1)
                    messages(mcount, mpointer)
                    if esize == 0:
                        break
    assert at == len(data), (at, len(data))
    return names


def read(r, name):
    with open(r.p(WBEM + "/" + name), "rb") as f:
        return f.read()


def run_instances(r, args, names):
    h = Host(r, args)
    for n in names:
        h.started(n)
    return h


def stopped(h):
    code, _ = h.stop()
    assert code == 0, h.text()


def test_layout_of_a_fresh_root():
    with vnltest.Root() as r:
        h = run_instances(r, ["-n", "KivoCheck"], ["KivoCheck"])
        stopped(h)
        data = read(r, "VNLKIVD.CFG")
        assert len(data) == HEADER + RECORD, len(data)
        assert struct.unpack_from("<I", data, 0)[0] == HEADER
        assert text(data, 148, 260) == "KivoCheck"
        cid, port, _, marker = struct.unpack_from("<IIII", data, 408)
        assert (port, marker) == (2301, 0x76001758), (port, hex(marker))
        assert struct.unpack_from("<IIII", data, 424) == (3, 92, 0, 1)
        assert struct.unpack_from("<II", data, 484) == (0, 0)
        ex = read(r, "EX%s.CFG" % base32(cid))
        assert struct.unpack_from("<I", ex, 0)[0] == REFERENCE
        assert text(ex, 4, 260) == "/"
        assert text(ex, 1352, 60) == "/Proxy/127_0_0_1/2301"
        assert text(ex, 2028, 8) == "2301"
        assert struct.unpack_from("<I", ex, 1092)[0] == 0x835c0000
        assert text(ex, 1096, 256) == "Varnel HTTP Server 3.92.0"
        assert references(ex) == ["/"]

        # A restart keeps the id; a second name adds a record; with the
        # sample the extension file holds it too.
        h = run_instances(r, ["-n", "KivoCheck", "-n", "Second", "-x"], ["KivoCheck", "Second"])
        assert "KIVORegisterIsapiExtension KivoCheck /sample = 0" in h.text(), h.text()
        stopped(h)
        data = read(r, "VNLKIVD.CFG")
        assert len(data) == HEADER + 2 * RECORD, len(data)
        recs = dict((n, (i, p)) for n, i, p in records(data))
        assert recs["KivoCheck"] == (cid, 2301), recs
        assert recs["Second"][0] != cid and recs["Second"][1] == 49400, recs
        assert references(read(r, "EX%s.CFG" % base32(cid))) == ["/", "/sample"]


def fake_record(name, cid, port):
    rec = bytearray(RECORD)
    struct.pack_into("<I", rec, 0, RECORD)
    rec[4:4 + len(name)] = name.encode()
    struct.pack_into("<IIII", rec, 264, cid, port, 0, 0x76001758)
    return bytes(rec)


def test_vanished_and_conflicting_records():
    with vnltest.Root() as r:
        stopped(run_instances(r, ["-n", "A"], ["A"]))
        data = read(r, "VNLKIVD.CFG")
        open(r.p(WBEM + "/EX%s.CFG" % base32(0x77)), "wb").close()
        data += fake_record("Ghost", 0x66, 49410) + fake_record("Other", 0x77, 2301)
        with open(r.p(WBEM + "/VNLKIVD.CFG"), "wb") as f:
            f.write(data)
        h = run_instances(r, ["-n", "A"], ["A"])
        recs = records(read(r, "VNLKIVD.CFG"))
        names = [n for n, _, _ in recs]
        assert "Ghost" not in names and names.count("A") == 1, recs
        assert ("Other", 0x77, 0) in recs, recs
        stopped(h)


def test_instances_share_the_file():
    with vnltest.Root() as r:
        one = run_instances(r, ["-n", "A", "-n", "B"], ["A", "B"])
        two = run_instances(r, ["-n", "C"], ["C"])
        recs = records(read(r, "VNLKIVD.CFG"))
        assert sorted(n for n, _, _ in recs) == ["A", "B", "C"], recs
        assert len(set(i for _, i, _ in recs)) == 3, recs
        for _, cid, _ in recs:
            assert os.path.exists(r.p(WBEM + "/EX%s.CFG" % base32(cid))), recs
        stopped(two)
        stopped(one)


def test_a_held_lock_and_a_damaged_file():
    with vnltest.Root() as r:
        stopped(run_instances(r, ["-n", "A"], ["A"]))
        path = r.p(WBEM + "/VNLKIVD.CFG")
        before = read(r, "VNLKIVD.CFG")
        f = open(path, "r+b")
        fcntl.lockf(f, fcntl.LOCK_EX)
        try:
            h = Host(r, ["-n", "B"])
            time.sleep(6)
            assert read(r, "VNLKIVD.CFG") == before
        finally:
            fcntl.lockf(f, fcntl.LOCK_UN)
            f.close()
        h.started("B", timeout=20)
        stopped(h)

    with vnltest.Root() as r:
        os.makedirs(r.p(WBEM))
        with open(r.p(WBEM + "/VNLKIVD.CFG"), "wb") as f:
            f.write(os.urandom(1000))
        h = run_instances(r, ["-n", "A"], ["A"])
        stopped(h)
        data = read(r, "VNLKIVD.CFG")
        assert len(data) == HEADER + RECORD and struct.unpack_from("<I", data, 0)[0] == HEADER, len(data)
        assert [n for n, _, _ in records(data)] == ["A"]


def test_a_restart_under_a_held_lock_keeps_one_extension_file():
    # The start that finds the file held reserves an id of its own; once the
    # pass takes the recorded one, the reserved file goes.
    with vnltest.Root() as r:
        stopped(run_instances(r, ["-n", "A"], ["A"]))
        ex_files = lambda: sorted(os.path.basename(p) for p in glob.glob(r.p(WBEM + "/EX*.CFG")))
        before = ex_files()
        assert len(before) == 1, before
        f = open(r.p(WBEM + "/VNLKIVD.CFG"), "r+b")
        fcntl.lockf(f, fcntl.LOCK_EX)
        try:
            h = Host(r, ["-n", "A"])
            wait_for(lambda: len(ex_files()) == 2, timeout=20)
        finally:
            fcntl.lockf(f, fcntl.LOCK_UN)
            f.close()
        h.started("A", timeout=20)
        stopped(h)
        assert ex_files() == before, ex_files()
        assert [base32(i) for _, i, _ in records(read(r, "VNLKIVD.CFG"))] == [before[0][2:8]]


def test_uninstall_another_instance():
    with vnltest.Root() as r:
        stopped(run_instances(r, ["-n", "B", "-x"], ["B"]))
        stopped(run_instances(r, ["-n", "C"], ["C"]))
        ids = dict((n, i) for n, i, _ in records(read(r, "VNLKIVD.CFG")))
        user = r.p(WBEM + "/cache/USER0001")
        for d in ("sample", "PORT2301sample", "other"):
            os.makedirs(os.path.join(user, d))
            with open(os.path.join(user, d, "page.htm"), "w") as f:
                f.write("x")
        h = run_instances(r, ["-n", "A", "-f", "20", "-u", "B"], ["A"])
        # The uninstall line follows the start-up line once the removal is done.
        wait_for(lambda: "KIVOUninstall A B" in h.text(), timeout=15, what="the uninstall line")
        assert "KIVOUninstall A B = 0" in h.text(), h.text()
        recs = records(read(r, "VNLKIVD.CFG"))
        assert [n for n, _, _ in recs] == ["C"], recs
        assert not os.path.exists(r.p(WBEM + "/EX%s.CFG" % base32(ids["B"])))
        assert os.path.exists(r.p(WBEM + "/EX%s.CFG" % base32(ids["C"])))
        assert sorted(os.listdir(user)) == ["other"], os.listdir(user)
        stopped(h)


def test_uninstall_itself_with_its_data():
    with vnltest.Root() as r:
        outside = r.p("/outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("x")
        h = run_instances(r, ["-n", "A", "-u", "-:1"], ["A"])
        os.symlink(outside, r.p(WBEM + "/cache/link"))
        stopped(h)
        assert not os.path.exists(r.p(WBEM)), os.listdir(r.p(WBEM))
        assert os.listdir(outside) == ["keep.txt"]

    with vnltest.Root() as r:
        stopped(run_instances(r, ["-n", "B"], ["B"]))
        h = run_instances(r, ["-n", "A", "-u", "-:1"], ["A"])
        stopped(h)
        assert [n for n, _, _ in records(read(r, "VNLKIVD.CFG"))] == ["B"]


if __name__ == "__main__":
    if vnltest.private_network():
        vnltest.main([
            test_layout_of_a_fresh_root,
            test_vanished_and_conflicting_records,
            test_instances_share_the_file,
            test_a_held_lock_and_a_damaged_file,
            test_a_restart_under_a_held_lock_keeps_one_extension_file,
            test_uninstall_another_instance,
            test_uninstall_itself_with_its_data,
        ])
