"""The simulated management controller against an independent BMC
simulator (Debian's ipmi_sim, serving the system interface over TCP with its
VM codec on loopback): the request bytes the driver sends, taken from the
"ipmi" journal of a bring-up by mplend, and the controller requests its
calls build, sent to both; completion code and data length must agree for
what the model serves. Exits 77 (skipped) when ipmi_sim is not installed.

Not compared:
- Get SDR asking 0xFF bytes, as the driver does: ipmi_sim answers 0xCA,
  the model serves the whole record, which the driver relies on.
- Set Watchdog and Chassis Control: ipmi_sim refuses them (0xCC) without a
  power control. Get Watchdog: ipmi_sim answers 6 bytes, without the
  present count; the model answers the 8 of the standard.
- The OEM network function 0x36: ipmi_sim answers 0xC1.
- Register behaviour (the KCS flow): ipmi_sim has no register interface.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from vnltest import Root, free_port, main, skip, wait_for as wait_until
from test_umx import Kernel

IPMI_SIM = shutil.which("ipmi_sim")

# One full sensor record (type 1, "SYS1"), held by both controllers.
_BODY = bytes([0x20, 0x00, 0x01, 0x07, 0x01, 0x7F, 0x68, 0x01, 0x01]) + bytes(33)
_BODY += bytes([0xC4]) + b"SYS1"
RECORD = bytes([0x01, 0x00, 0x51, 0x01, len(_BODY)]) + _BODY

# The controller requests the driver's calls build (NetFn, command, data).
REPOSITORY = [
    (0x0A, 0x20, b""),   # Get SDR Repository Info: 14 bytes
    (0x0A, 0x22, b""),   # Reserve SDR Repository: 2 bytes
]
# The receive message queue, empty on both: Get Message Flags (1 byte), Get
# Message (0x80) and Clear Message Flags.
MESSAGES = [(0x06, 0x31, b""), (0x06, 0x33, b""), (0x06, 0x30, b"\x01")]
# Get Sensor Reading of the record's sensor: reading, flags and two state bytes.
SENSOR_READING = (0x04, 0x2D, b"\x01")


def get_sdr_part(reservation):
    """Get SDR of part of the first record: its 5-byte header."""
    return (0x0A, 0x23, reservation + bytes([0x00, 0x00, 0x00, 0x05]))


class ReferenceBmc:
    """ipmi_sim on a free loopback port, spoken to with its VM codec."""

    def __init__(self, root):
        self.dir = root.p("/tmp/ipmi_sim")
        os.makedirs(self.dir + "/state", exist_ok=True)
        port = free_port()
        with open(self.dir + "/lan.conf", "w") as f:   # ipmi_sim wants a name beside the serial line
            f.write('name "vnlref"\nserial 15 127.0.0.1 %d codec VM\n' % port)
        with open(self.dir + "/cmds.emu", "w") as f:
            f.write("mc_setbmc 0x20\n"
                    "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\n"
                    "main_sdr_add 0x20 %s\n"
                    "sensor_add 0x20 0 1 0x01 0x01\n"
                    "sensor_set_value 0x20 0 1 0x40 0\n"
                    "mc_enable 0x20\n" % " ".join("0x%02x" % b for b in RECORD))
        self.proc = root.spawn([IPMI_SIM, "-c", self.dir + "/lan.conf", "-f", self.dir + "/cmds.emu",
                                "-s", self.dir + "/state", "-n"], stdin=subprocess.DEVNULL)
        self.sock = None
        deadline = time.time() + 10
        while self.sock is None and time.time() < deadline and self.proc.poll() is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                time.sleep(0.05)
        if not self.sock:
            self.stop()
            raise AssertionError("ipmi_sim did not serve port %d: %s" % (port, self.proc.stderr.read()))
        self.buf = bytearray()
        self.seq = 0
        self.sock.sendall(b"\xff\x01\xa1")   # the codec's version control message

    @staticmethod
    def escape(data):
        out = bytearray()
        for b in data:
            out += bytes([0xAA, b ^ 0x10]) if b in (0xA0, 0xA1, 0xAA) else bytes([b])
        return bytes(out)

    def frame(self):
        """The next message or control message: (ended by 0xA1, bytes)."""
        for _ in range(1000):
            ends = [i for i in (self.buf.find(0xA0), self.buf.find(0xA1)) if i >= 0]
            if ends:
                i = min(ends)
                control, raw = self.buf[i] == 0xA1, bytes(self.buf[:i])
                del self.buf[:i + 1]
                msg, it = bytearray(), iter(raw)
                for b in it:
                    msg.append(next(it) ^ 0x10 if b == 0xAA else b)
                return control, bytes(msg)
            chunk = self.sock.recv(4096)
            assert chunk, "ipmi_sim closed the connection"
            self.buf += chunk
        raise AssertionError("no frame from ipmi_sim")

    def exchange(self, netfn, cmd, data=b""):
        """(completion code, data) of one request."""
        self.seq = (self.seq + 1) & 0xFF
        msg = bytes([self.seq, netfn << 2, cmd]) + bytes(data)
        self.sock.sendall(self.escape(msg + bytes([-sum(msg) & 0xFF])) + b"\xa0")
        for _ in range(20):
            control, m = self.frame()
            if control:
                continue
            assert (-sum(m[:-1]) & 0xFF) == m[-1], m.hex()
            assert m[0] == self.seq and m[2] == cmd and m[1] >> 2 == netfn | 1, m.hex()
            return m[3], m[4:-1]
        raise AssertionError("no answer from ipmi_sim")

    def stop(self):
        if self.sock:
            self.sock.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def model_exchange(k, netfn, cmd, data=b""):
    out = k.root.run([k.ctl_bin, "umx", "raw", hex(netfn), hex(cmd)] + ([data.hex()] if data else []))
    assert out.returncode == 0, out
    words = out.stdout.split()   # "cc CC data HEX"
    assert words[0] == "cc" and words[2] == "data", out.stdout
    return int(words[1], 16), bytes.fromhex(words[3] if len(words) > 3 else "")


def variant(device_id=None):
    def change(p):
        p["controller"]["sdr"] = [RECORD.hex()]
        if device_id is not None:
            p["controller"]["device_id"] = device_id
    return change


def driver_requests(k):
    """The bring-up requests the driver sent, run by mplend, from the "ipmi" journal."""
    lender = k.root.spawn([k.ctl_bin.replace("simctl", "mplend")])
    try:
        wait_until(lambda: len([t for t in k.journal("ipmi") if t.startswith("request")]) >= 3, timeout=30,
                   what="the driver's bring-up")
    finally:
        lender.send_signal(signal.SIGTERM)
        lender.communicate(timeout=30)
    out = []
    for text in [t for t in k.journal("ipmi") if t.startswith("request")][:3]:
        words = text.split()
        out.append((int(words[1], 16), int(words[2], 16), bytes.fromhex("".join(words[3:]))))
    return out


def compare(k, ref, requests):
    """Mismatches of completion code or data length, one line each."""
    bad = []
    for netfn, cmd, data in requests:
        ours, theirs = model_exchange(k, netfn, cmd, data), ref.exchange(netfn, cmd, data)
        if ours[0] != theirs[0] or len(ours[1]) != len(theirs[1]):
            bad.append("%02x/%02x %s: model cc %02x len %d, reference cc %02x len %d" % (
                netfn, cmd, data.hex(), ours[0], len(ours[1]), theirs[0], len(theirs[1])))
    return bad


def sdr_requests(k, ref):
    """Get SDR of part of a record for each side, with its latest reservation."""
    mine = model_exchange(k, 0x0A, 0x22)[1]
    theirs = ref.exchange(0x0A, 0x22)[1]
    return get_sdr_part(mine), get_sdr_part(theirs)


def test_model_answers_as_the_reference():
    with Root() as r:
        k = Kernel(r, variant())
        ref = ReferenceBmc(r)
        try:
            sent = driver_requests(k)
            assert [(n, c) for n, c, _ in sent] == [(6, 0x01), (6, 0x2E), (6, 0x2F)], sent
            assert sent[1][2] == b"\x01"
            assert compare(k, ref, sent) == []
            assert compare(k, ref, REPOSITORY) == []
            assert compare(k, ref, [SENSOR_READING]) == []
            assert compare(k, ref, MESSAGES) == []
            assert model_exchange(k, 6, 0x33)[0] == 0x80
            assert model_exchange(k, 6, 0x31) == (0, b"\x00")
            assert len(model_exchange(k, *SENSOR_READING)[1]) == 4
            ours_sdr, their_sdr = sdr_requests(k, ref)
            # Get SDR of part of a record, each side with its reservation
            a, b = model_exchange(k, *ours_sdr), ref.exchange(*their_sdr)
            assert a[0] == b[0] == 0 and len(a[1]) == len(b[1]) == 7, (a, b)
            assert a[1][2:] == b[1][2:] == RECORD[:5]
            # the lengths the driver's calls rely on
            assert len(model_exchange(k, 6, 1)[1]) == 15
            assert len(model_exchange(k, 0x0A, 0x20)[1]) == 14
        finally:
            ref.stop()
            k.stop()


def test_reset_watchdog_before_any_set():
    with Root() as r:
        k = Kernel(r, variant())
        ref = ReferenceBmc(r)
        try:
            # neither side has a Set yet: Reset answers 0x80 with no data
            assert model_exchange(k, 6, 0x22) == ref.exchange(6, 0x22) == (0x80, b"")
            # Get Watchdog: the model's 8 bytes (use, action, pre-time-out,
            # flags, initial and present counts); ipmi_sim answers 6 there
            cc, data = model_exchange(k, 6, 0x25)
            assert cc == 0 and len(data) == 8, (cc, data)
        finally:
            ref.stop()
            k.stop()


def test_a_cut_device_id_is_caught():
    with Root() as r:
        k = Kernel(r, variant(device_id="2081011051210b000001300000000"[:28]))
        ref = ReferenceBmc(r)
        try:
            bad = compare(k, ref, [(6, 0x01, b"")])
            assert len(bad) == 1 and "model cc 00 len 14, reference cc 00 len 15" in bad[0], bad
        finally:
            ref.stop()
            k.stop()


if __name__ == "__main__":
    if not IPMI_SIM:
        skip("ipmi_sim is not installed")
    main([test_model_answers_as_the_reference, test_reset_watchdog_before_any_set, test_a_cut_device_id_is_caught])
