"""A display as far away as across a continent: a proxy that listens as X display :N (or as a
Wayland socket) and forwards each client's bytes to a real server and back, each way after
`delay` seconds, as ssh -X over a long link does. Its bandwidth is the machine's: only the
latency is added. stall() makes it stop forwarding, as a link or a server that stops
answering does; the bytes sent meanwhile are held, never delivered."""

import array
import collections
import os
import socket
import threading
import time

X11_SOCKETS = "/tmp/.X11-unix"
_MAX_FDS = 28  # libwayland's limit for one message, more than X passes


class _Direction:
    """One way of one connection: what was read, handed on `delay` seconds later."""

    def __init__(self, proxy, source, sink):
        self.proxy, self.source, self.sink = proxy, source, sink
        self.queue = collections.deque()
        self.ready = threading.Condition()
        self.closed = False
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        # The descriptors a client passes (Wayland's buffers, X's shared memory) go with
        # the bytes they came with.
        room = socket.CMSG_SPACE(_MAX_FDS * array.array("i").itemsize)
        while True:
            try:
                data, ancillary, _, _ = self.source.recvmsg(65536, room)
            except OSError:
                data, ancillary = b"", []
            fds = array.array("i")
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
            with self.ready:
                if data:
                    self.queue.append((time.monotonic() + self.proxy.delay, data, list(fds)))
                else:
                    self.closed = True
                self.ready.notify()
            if not data:
                return

    def write(self):
        while True:
            with self.ready:
                while not self.queue and not self.closed:
                    self.ready.wait()
                if not self.queue:
                    break
                due, data, fds = self.queue[0]
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if self.proxy.stalled.is_set():
                self.proxy.stopped.wait()  # held for good: nothing more passes this way
                break
            with self.ready:
                self.queue.popleft()
            try:
                sent = self.sink.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))]
                                         if fds else [])
                if sent < len(data):
                    self.sink.sendall(data[sent:])
            except OSError:
                break
            finally:
                for fd in fds:
                    os.close(fd)
        try:
            self.sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class DelayingProxy:
    """Listens on `listen` (a Unix socket address: a path, or "\\0name" in the abstract
    namespace, or several for one name) and forwards every connection to `target`, a
    Unix socket path, `delay` seconds each way."""

    def __init__(self, listen, target, delay):
        self.target, self.delay = target, delay
        self.stalled, self.stopped = threading.Event(), threading.Event()
        self.connections = 0
        self.sockets = []
        self.stall_at = None  # (connection number, seconds after it came): see stall_from
        self.listeners = []
        for address in listen:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.bind(address)
            except OSError:
                sock.close()
                self.close()
                raise
            sock.listen(64)
            self.listeners.append(sock)
            threading.Thread(target=self.accept, args=(sock,), daemon=True).start()
        self.paths = [a for a in listen if not a.startswith("\0")]

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                server.connect(self.target)
            except OSError:
                client.close()
                continue
            self.connections += 1
            self.sockets += [client, server]
            if self.stall_at and self.connections == self.stall_at[0]:
                if self.stall_at[1] <= 0:
                    self.stall()
                else:
                    threading.Timer(self.stall_at[1], self.stall).start()
            _Direction(self, client, server)
            _Direction(self, server, client)

    def stall(self):
        """From now on nothing more is forwarded either way."""
        self.stalled.set()

    def stall_from(self, connection, after=0.0):
        """stall() `after` seconds after the `connection`th connection came (1: the first),
        before that one's first byte passes when `after` is 0."""
        self.stall_at = (connection, after)

    def close(self):
        self.stopped.set()
        for sock in self.listeners + self.sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        for path in getattr(self, "paths", []):
            try:
                os.unlink(path)
            except OSError:
                pass


def x_display(real_display, delay):
    """A DelayingProxy in front of the X server of `real_display` (":N"), listening as a display
    number of its own; returns (proxy, ":M")."""
    target = os.path.join(X11_SOCKETS, "X" + real_display.lstrip(":").split(".")[0])
    for number in range(600, 1000):
        path = os.path.join(X11_SOCKETS, f"X{number}")
        if os.path.exists(path) or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        try:
            # Both names libxcb tries: the abstract socket first, then the file.
            return DelayingProxy(["\0" + path, path], target, delay), f":{number}"
        except OSError:
            continue
    raise OSError("no free X display number for the proxy")


def wayland_display(runtime, real_socket, delay):
    """A DelayingProxy in front of the compositor socket `real_socket` (a name in `runtime`),
    listening as a socket of its own there; returns (proxy, its name)."""
    name = "wayland-slow"
    return DelayingProxy([os.path.join(runtime, name)], os.path.join(runtime, real_socket), delay), name
