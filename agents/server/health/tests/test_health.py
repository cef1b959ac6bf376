"""vokhealthd under a private root: its command line, the missing nodes and
the missing standard equipment agent, and, on the simulated machine behind
voksvrsmuxd and snmpd, its frame objects, the poll frequency SET and a
second copy."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import ctypes

import vnltest
from vnltest import Daemon, PackageManager, Root, SimMachine, Snmpd, read_registry_object, wait_for

E = "1.3.6.1.4.1.48391"
HE = E + ".6"
HEALTH = "/var/spool/varnel/server/registry/health"
SMUX_DIR = "/opt/varnel/server/etc/smux"

USAGE = ("USAGE vokhealthd: \n"
         "  -p arg : Poll frequency (in seconds)\n"
         "  -i     : Ignore SMUX Peer stop message\n"
         "  -s arg : Configure MIB item 'sets':\n"
         "             OK     - enable sets\n"
         "             NOT_OK - disable sets\n"
         "  -t arg : Configure traps:\n"
         "             OK     - enable traps\n"
         "             NOT_OK - disable traps\n")

NO_STDEQ = "ERROR: Failed to communicate with vokstdeqd. Is vokstdeqd running?\n"


class Health(Daemon):
    """vokhealthd started by the test, its standard error read live."""

    name = "vokhealthd"

    def __init__(self, root, args, env=None):
        binary = root.p("/opt/varnel/server/bin/vokhealthd")
        extra = {"env": env} if env else {}
        self.proc = root.spawn([binary] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               **extra)
        self.read_errors()


def read_object(path):
    """({name: value bytes}, total size) of a registry file."""
    o = read_registry_object(path)
    return {n: it.value[:it.max_size] for n, it in o["items"].items()}, o["total"]


def num(value):
    return struct.unpack("<l", value[:4])[0]


def text(value):
    return value.split(b"\0")[0].decode("latin-1")


def end_copies(root, name):
    out = root.run([root.p("/bin/ps"), "-e"]).stdout.splitlines()[1:]
    pids = [int(l.split()[0]) for l in out if l.split()[-1:] == [name]]
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 10
    while pids and time.time() < deadline:
        pids = [p for p in pids if os.path.exists("/proc/%d" % p)]
        time.sleep(0.1)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)


def test_command_line_and_what_the_start_needs():
    """Refused starts print their text; one refused by its options leaves a
    running copy's directory alone; the ROM node is required, the others
    only warned about; without vokstdeqd the start gives up."""
    with Root() as r:
        marker = r.p(HEALTH + "/keep")
        os.makedirs(os.path.dirname(marker))
        open(marker, "w").close()
        for args, want in (([], "vokhealthd: Insufficient parameters  (SMUX3001)\n" + USAGE),
                           (["-s", "maybe"], "vokhealthd: Bad set argument: maybe  (SMUX3005)\n"),
                           (["-t", "x"], "vokhealthd: Bad trap argument: x  (SMUX3005)\n"),
                           (["-p", "-1"], "vokhealthd: Invalid polling rate  (SMUX3002)\n"),
                           (["-q"], "vokhealthd: Unknown command line option: q  (SMUX3022)\n" + USAGE)):
            h = Health(r, args)
            h.wait_exit()
            assert h.stderr_text() == want, (args, h.stderr_text())
            assert os.path.exists(marker), args

        h = Health(r, ["-p", "30"])
        h.wait_exit()
        assert h.stderr_text() == "ERROR: Failed to open /dev/nvfw.\n", h.stderr_text()

        # Only the ROM node served: the six warnings, then the wait for vokstdeqd gives up.
        m = SimMachine(r, 100, daemon=False,
                       leave=("/dev/sysst", "/dev/memfault", "/dev/wdrec", "/dev/imlx", "/dev/hwtbl"))
        try:
            env = dict(r.env, VNL_TEST_HEALTH_SEGMENT_SLEEP_MS="0")
            h = Health(r, ["-p", "30"], env=env)
            h.wait_exit(60)
            err = h.stderr_text()
            assert err == "".join("WARNING: Cannot open /dev/%s.\n" % n for n in
                                  ("sysst", "memfault", "wdrec", "imlx", "hwtbl", "hotmem")) + \
                "##### get_driver_variables: ioctl dev_csm CSM_GET_CSM_STATUS failed. return code = -1, errno = 9\n" + \
                NO_STDEQ, err
        finally:
            for p in (m.daemon, m.kernel):
                if p and p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    p.wait(15)

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]


def play_stdeq(root):
    """The standard equipment agent's segment, ready: its id."""
    sid = _libc.shmget(ctypes.c_int(root.segment_key()), 179, 0o1000 | 0o600)   # IPC_CREAT
    assert sid >= 0, ctypes.get_errno()
    at = _libc.shmat(sid, None, 0)
    data = bytearray(179)
    data[165] = 1
    struct.pack_into("<ll", data, 166, -1, -1)
    ctypes.memmove(at, bytes(data), 179)
    _libc.shmdt(ctypes.c_void_p(at))
    return sid


def test_waits_for_the_segment_and_starts_without_voksvr():
    """Started before the segment is ready, the agent waits and starts; with
    voksvr not installed no OsCommonModule object is written."""
    with Root() as r:
        pkglist = r.p("/opt/varnel/pkginfo.list")
        with open(pkglist) as f:
            lines = f.read().splitlines(True)
        with open(pkglist, "w") as f:
            f.write("".join(l for l in lines if not l.startswith("voksvr ")))
        m = SimMachine(r, 100)
        sid = None
        try:
            env = dict(r.env, VNL_TEST_HEALTH_SEGMENT_SLEEP_MS="200")
            h = Health(r, ["-p", "30"], env=env)
            time.sleep(1)
            assert not os.path.exists(r.p(HEALTH + "/health_rev"))
            sid = play_stdeq(r)
            wait_for(lambda: os.path.exists(r.p(HEALTH + "/health_rev")), 20, what="the started agent")
            wait_for(lambda: os.path.exists(r.p(HEALTH + "/ftps")), 20, what="the first poll")
            assert not os.path.exists(r.p(HEALTH + "/OsCommonModule.0"))
            assert not os.path.exists(r.p(HEALTH + "/OsCommonModule.1"))
            assert "Failed to communicate" not in h.stderr_text(), h.stderr_text()
        finally:
            end_copies(r, "vokhealthd")
            if sid is not None:
                _libc.shmctl(sid, 0, None)   # IPC_RMID
            for p in (m.daemon, m.kernel):
                if p and p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    p.wait(15)


def test_frame_objects_through_snmpd():
    with Root() as r:
        m = SimMachine(r, 100)
        snmpd = Snmpd(r, include=[r.p("/etc/netmgt/snmpd.smux.conf")])
        env = dict(r.env, VARNEL_SMUX_ADDR=snmpd.smux_addr, VARNEL_SNMP_ADDR=snmpd.agent,
                   VNL_MANAGER_STOP_WAIT_MS="200", PATH="/nonexistent")
        mgr = PackageManager(r, "server", env)
        try:
            try:
                wait_for(lambda: re.search(r"Connect agent: +vokhealthd", mgr.text()), 60,
                         what="the health agent's connect")
            except AssertionError:
                raise AssertionError(mgr.text())
            rev, total = read_object(r.p(HEALTH + "/health_rev"))
            assert total == 420 and num(rev["vnlHeMibRevMajor"]) == 1 and num(rev["vnlHeMibRevMinor"]) == 21
            module, _ = read_object(r.p(HEALTH + "/OsCommonModule.0"))
            assert text(module["vnlHeOsCommonModuleName"]) == "Health Agent for UnixWare 7"
            assert text(module["vnlHeOsCommonModuleVersion"]) == "7.80"
            module, _ = read_object(r.p(HEALTH + "/OsCommonModule.1"))
            assert text(module["vnlHeOsCommonModuleName"]) == "Health Driver for UnixWare 7"
            assert text(module["vnlHeOsCommonModulePurpose"]) == "To provide Agent the server Health data."

            got = wait_for(lambda: (lambda out: out.count("INTEGER") == 4 and out)(
                snmpd.tool("snmpget", HE + ".1.1.0", HE + ".1.2.0", HE + ".1.3.0", HE + ".2.1.1.1.0").stdout),
                20, what="the health scalars")
            lines = got.split("\n")
            assert lines[:2] == [".%s.1.1.0 = INTEGER: 1" % HE, ".%s.1.2.0 = INTEGER: 21" % HE], got
            assert lines[3] == ".%s.2.1.1.1.0 = INTEGER: 30" % HE, got
            got = snmpd.tool("snmpget", HE + ".2.1.1.2.1.2.0").stdout
            assert 'STRING: "Health Agent for UnixWare 7"' in got, got

            # The poll frequency: 0 refused, 60 taken and stored.
            refused = snmpd.tool("snmpset", HE + ".2.1.1.1.0", "i", "0", community="private")
            assert refused.returncode != 0 or "Error" in refused.stdout + refused.stderr, refused
            ok = snmpd.tool("snmpset", HE + ".2.1.1.1.0", "i", "60", community="private")
            assert ok.returncode == 0, ok
            wait_for(lambda: num(read_object(r.p(HEALTH + "/OsCommon"))[0]["vnlHeOsCommonPollFreq"]) == 60, 10,
                     what="the stored poll frequency")

            # A second copy ends at once with status 0, the running copy's files kept.
            second = Health(r, ["-p", "30"])
            assert second.wait_exit() == 0
            assert os.path.exists(r.p(HEALTH + "/health_rev"))
            # The cooling and power objects exist on the default machine.
            for name in ("thermal", "ftps", "health"):
                assert os.path.exists(r.p(HEALTH + "/" + name)), name
        finally:
            mgr.proc.send_signal(signal.SIGTERM)
            try:
                mgr.proc.wait(20)
            except subprocess.TimeoutExpired:
                mgr.proc.kill()
            end_copies(r, "vokhealthd")
            end_copies(r, "vokstdeqd")
            for p in (m.daemon, m.kernel):
                if p and p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    p.wait(15)


if __name__ == "__main__":
    vnltest.main([test_command_line_and_what_the_start_needs, test_waits_for_the_segment_and_starts_without_voksvr,
                  test_frame_objects_through_snmpd])
