"""A device node of the test's own, on the node protocol of
platform/devio/devio_wire.h: a Unix stream socket at the node's path under
the root, one thread per caller. Each ioctl goes to the test's function
`handler(call, cmd, arg)`, which may copy the caller's memory in
(call.copyin) and its answer out (call.copyout) and returns the error number
(0 for success) or (error, return value). Start simkernel with
--leave-node PATH for a path the driver would otherwise serve.

SysstScript and HwtblScript play the driver's system status and data table
nodes from answers a test changes between polls."""
import os
import socket
import struct
import threading

OPEN, IOCTL, READ, WRITE, INTR = 1, 2, 3, 4, 5
COPYIN, COPYOUT, RESULT = 16, 17, 18
DATA, ACK = 32, 33
HEADER = struct.Struct("<5I")
ENODEV, ENOTTY, EFAULT, EIO = 19, 25, 14, 5


class Hangup(Exception):
    pass


class Call:
    """One caller's connection while its ioctl runs."""

    def __init__(self, sock):
        self.sock = sock

    def _recv(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise Hangup()
            data += part
        return data

    def recv_msg(self):
        op, a, b, c, length = HEADER.unpack(self._recv(HEADER.size))
        return op, a, b, c, self._recv(length) if length else b""

    def send_msg(self, op, a=0, b=0, c=0, payload=b""):
        self.sock.sendall(HEADER.pack(op, a, b, c, len(payload)) + payload)

    def _reply(self, want):
        # A signal reaching the caller meanwhile (INTR) does not end a copy.
        while True:
            op, a, b, c, payload = self.recv_msg()
            if op == INTR:
                continue
            if op != want:
                raise Hangup()
            return a, payload

    def copyin(self, address, length):
        """The caller's bytes, or None on a bad address."""
        self.send_msg(COPYIN, address, length)
        err, payload = self._reply(DATA)
        return None if err or len(payload) != length else payload

    def copyout(self, address, data):
        """0, or the caller's error number (EFAULT)."""
        data = bytes(data)
        self.send_msg(COPYOUT, address, len(data), 0, data)
        err, _ = self._reply(ACK)
        return err


class ScriptedNode:
    """Serves `path` (a real path under the root) until close()."""

    def __init__(self, path, handler, open_error=0):
        self.path = path
        self.handler = handler
        self.open_error = open_error
        self.lock = threading.Condition()
        self.calls = []          # every ioctl command, in arrival order
        self.opens = 0
        if os.path.lexists(path):
            os.unlink(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o666)
        self.listener.listen(16)
        self.conns = []
        self.closing = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closing:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        call = Call(sock)
        try:
            op, a, _, _, _ = call.recv_msg()
            if op != OPEN:
                return
            with self.lock:
                self.opens += 1
            call.send_msg(RESULT, self.open_error, 0)
            if self.open_error:
                return
            while True:
                op, a, b, c, _ = call.recv_msg()
                if op == INTR:
                    continue
                if op in (READ, WRITE):
                    call.send_msg(RESULT, ENODEV, 0)
                    continue
                if op != IOCTL:
                    return
                try:
                    answer = self.handler(call, a, b)
                except Hangup:
                    raise
                except Exception:
                    answer = EIO
                err, value = answer if isinstance(answer, tuple) else (answer, 0)
                with self.lock:
                    self.calls.append(a)
                    self.lock.notify_all()
                call.send_msg(RESULT, err, value & 0xFFFFFFFF)
        except (Hangup, OSError):
            pass
        finally:
            sock.close()

    def count(self, cmd):
        with self.lock:
            return self.calls.count(cmd)

    def wait_count(self, cmd, n, timeout=20.0):
        """Blocks until `cmd` came n times; the count, or an AssertionError."""
        with self.lock:
            if not self.lock.wait_for(lambda: self.calls.count(cmd) >= n, timeout):
                raise AssertionError("%s: ioctl 0x%x came %d times, not %d" % (self.path, cmd,
                                                                              self.calls.count(cmd), n))
            return self.calls.count(cmd)

    def close(self):
        self.closing = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for s in self.conns:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.thread.join(5)
        if os.path.lexists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


class SysstScript:
    """The system status node: each command copies its bytes out to the
    argument's address, or fails with 1 when the test gave it none."""

    def __init__(self, answers=None):
        self.answers = dict(answers or {})
        self.lock = threading.Lock()

    def set(self, cmd, data):
        with self.lock:
            if data is None:
                self.answers.pop(cmd, None)
            else:
                self.answers[cmd] = bytes(data)

    def __call__(self, call, cmd, arg):
        with self.lock:
            data = self.answers.get(cmd)
        if data is None:
            return 1
        return call.copyout(arg, data)


DT_IOCTL_CMD = 0x45
DT_IOCTL = struct.Struct("<IHBBBBHI")   # size, type, index, index2, CRU function, subfunction, reserved, pData


class HwtblScript:
    """The data table node: a DT_IOCTL answers the bytes set for its (type,
    index), cut or zero-filled to the size asked; one with none fails with 1."""

    def __init__(self):
        self.answers = {}
        self.lock = threading.Lock()

    def set(self, dt_type, index, data):
        with self.lock:
            if data is None:
                self.answers.pop((dt_type, index), None)
            else:
                self.answers[(dt_type, index)] = bytes(data)

    def __call__(self, call, cmd, arg):
        if cmd != DT_IOCTL_CMD:
            return ENOTTY
        raw = call.copyin(arg, DT_IOCTL.size)
        if raw is None:
            return EFAULT
        size, dt_type, index, _, _, _, _, data_at = DT_IOCTL.unpack(raw)
        with self.lock:
            data = self.answers.get((dt_type, index))
        if data is None:
            return 1
        return call.copyout(data_at, data[:size].ljust(size, b"\0"))


KCB_SENDPKT, KCB_GETPKT, KCB_RESET, KCB_CANCELREQ = 0x5A00, 0x5A01, 0x5A02, 0x5A03
KCB_GETSMIF, KCB_SETSMIF = 0x5A04, 0x5A05


class RcardScript:
    """The remote board node: GETSMIF answers the control word, 0 and the
    interface word (`smif`: 0x10000 class 0, 0x20000 class 1); SENDPKT
    answers what `answers` holds for the request's command (bytes from 8 on;
    the head is made: the answer's length, command | 0x8000), else a bare
    12-byte answer. `errors[ioctl]` lists error numbers the next calls of
    that ioctl fail with; `leave` (bytes) goes to the answer buffer of the
    next failing SENDPKT. `log` keeps (ioctl, request bytes) in order; an
    answer packet (command with bit 15) is taken whole by its length word.
    GETPKT waits (one reader; a second gets 2) for a packet given to
    passthru() or a CANCELREQ, which ends the wait with 5."""

    def __init__(self, smif=0x10000, control=0x4):
        self.smif, self.control = smif, control
        self.answers = {}
        self.errors = {}
        self.leave = None
        self.log = []
        self.lock = threading.Lock()
        self.reader = threading.Condition()
        self.waiting = False
        self.packets = []
        self.cancels = 0

    def passthru(self, packet):
        with self.reader:
            self.packets.append(bytes(packet))
            self.reader.notify_all()

    def _get_packet(self, call, ans_addr, ans_len):
        with self.reader:
            if self.waiting:
                return 2
            self.waiting = True
            cancels = self.cancels
            try:
                for _ in range(600):   # a bounded wait: ten minutes at most
                    if self.reader.wait_for(lambda: self.packets or self.cancels != cancels, 1.0):
                        break
                if self.cancels != cancels or not self.packets:
                    return 5
                packet = self.packets.pop(0)
            finally:
                self.waiting = False
        return call.copyout(ans_addr, packet[:ans_len & 0xFFFF])

    def requests(self, command=None):
        with self.lock:
            return [req for cmd, req in self.log
                    if cmd == KCB_SENDPKT and (command is None or struct.unpack_from("<H", req, 4)[0] == command)]

    def ioctls(self):
        with self.lock:
            return [cmd for cmd, _ in self.log]

    def __call__(self, call, cmd, arg):
        head = call.copyin(arg, 16) if arg else None
        req_addr, req_len, ans_addr, ans_len = struct.unpack("<4I", head) if head else (0, 0, 0, 0)
        req = call.copyin(req_addr, req_len & 0xFFFF) if req_addr and req_len & 0xFFFF else b""
        if cmd == KCB_SENDPKT and req and len(req) >= 6 and struct.unpack_from("<H", req, 4)[0] & 0x8000:
            # An answer to a board request goes by its own length word and waits for nothing.
            whole = call.copyin(req_addr, struct.unpack_from("<H", req, 0)[0])
            with self.lock:
                self.log.append((cmd, whole or req))
                errs = self.errors.get(cmd)
                err = errs.pop(0) if errs else 0
            return err
        with self.lock:
            self.log.append((cmd, req or b""))
            errs = self.errors.get(cmd)
            err = errs.pop(0) if errs else 0
            leave, self.leave = (self.leave, None) if err and cmd == KCB_SENDPKT else (None, self.leave)
        if err:
            if leave is not None and ans_addr:
                call.copyout(ans_addr, leave[:ans_len & 0xFFFF])
            return err
        if cmd == KCB_GETSMIF:
            return call.copyout(ans_addr, struct.pack("<3I", self.control, 0, self.smif))
        if cmd == KCB_GETPKT:
            return self._get_packet(call, ans_addr, ans_len)
        if cmd == KCB_CANCELREQ:
            with self.reader:
                self.cancels += 1
                self.reader.notify_all()
        if cmd == KCB_SENDPKT and req and len(req) >= 6:
            command = struct.unpack_from("<H", req, 4)[0]
            with self.lock:
                body = self.answers.get(command, bytes(4))
            answer = struct.pack("<HHHH", 8 + len(body), struct.unpack_from("<H", req, 2)[0],
                                 command | 0x8000, 0) + bytes(body)
            return call.copyout(ans_addr, answer[:ans_len & 0xFFFF])
        return 0
