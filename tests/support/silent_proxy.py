"""A TCP forwarder on loopback in front of a PostgreSQL server, which a test
can tell to go silent: while held it neither accepts nor moves a byte, yet
closes nothing, so to its clients it looks like a server that stopped
answering (a stopped process, a network that drops everything). Released, it
forwards what waited meanwhile and carries on.

    proxy = SilentProxy(url)      # proxy.url reaches the server through it
    proxy.hold(); ...; proxy.release()
    proxy.cut()                   # every connection through it closed at once
    proxy.close()

Held, then cut, a client never learns what the server answered meanwhile:
to it, the session ended before the answer came, whatever the server did.
"""
import os
import selectors
import socket
import threading
from urllib.parse import urlsplit, urlunsplit


class SilentProxy:
    def __init__(self, url):
        parts = urlsplit(url)
        self._upstream = (parts.hostname, parts.port)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        port = self._listener.getsockname()[1]
        self.url = urlunsplit(parts._replace(netloc=parts.netloc.rsplit(":", 1)[0] + f":{port}"))
        self._wake_read, self._wake_write = os.pipe()
        self._state = threading.Lock()
        # Held by the loop while it moves bytes: once hold() has had it, no
        # transfer is under way and none starts until release().
        self._forwarding = threading.Lock()
        self._held = False
        self._stopping = False
        self._cut = None  # an Event the loop sets once it closed every connection
        self._pairs = {}  # socket -> its peer, both directions; the loop's alone
        self._thread = threading.Thread(target=self._loop, name="silent-proxy", daemon=True)
        self._thread.start()

    def hold(self):
        with self._state:
            self._held = True
        self._wake()
        with self._forwarding:
            pass

    def release(self):
        with self._state:
            self._held = False
        self._wake()

    def cut(self):
        """Closes every connection through it, both ends, dropping whatever
        waited to be forwarded; new ones are accepted as before."""
        done = threading.Event()
        with self._state:
            self._cut = done
        self._wake()
        done.wait()

    def close(self):
        with self._state:
            self._stopping = True
        self._wake()
        self._thread.join()
        for sock in list(self._pairs):
            sock.close()
        self._listener.close()
        os.close(self._wake_read)
        os.close(self._wake_write)

    def _wake(self):
        os.write(self._wake_write, b"\0")

    def _loop(self):
        while True:
            with self._state:
                if self._stopping:
                    return
                held = self._held
                cut, self._cut = self._cut, None
            if cut:
                for sock in list(self._pairs):
                    sock.close()
                self._pairs.clear()
                cut.set()
            # Held, only the wake-up pipe is watched: connections wait in the
            # listen backlog and bytes in the kernel's buffers.
            with selectors.DefaultSelector() as selector:
                selector.register(self._wake_read, selectors.EVENT_READ)
                if not held:
                    selector.register(self._listener, selectors.EVENT_READ)
                    for sock in self._pairs:
                        selector.register(sock, selectors.EVENT_READ)
                ready = [key.fileobj for key, _ in selector.select()]
            if self._wake_read in ready:
                os.read(self._wake_read, 64)
            with self._forwarding:
                with self._state:
                    if self._held or self._stopping or held:
                        continue
                for sock in ready:
                    if sock is self._listener:
                        self._accept()
                    elif sock in self._pairs:
                        self._pass(sock)

    def _accept(self):
        client, _ = self._listener.accept()
        try:
            server = socket.create_connection(self._upstream)
        except OSError:
            client.close()
            return
        self._pairs[client] = server
        self._pairs[server] = client

    def _pass(self, sock):
        peer = self._pairs[sock]
        try:
            data = sock.recv(65536)
            if data:
                peer.sendall(data)
                return
        except OSError:
            pass
        for end in (sock, peer):
            self._pairs.pop(end, None)
            end.close()
