"""A small HTTP/1.1 server on loopback that misbehaves on purpose.

Each path picks a behaviour; every request is recorded (method, path, headers, body) so a test
can see exactly what a client sent. Run standalone (`python3 fault_server.py`) to try it by
hand, or start it from a test with FaultServer().start() and stop it with .stop().
"""

import gzip
import json
import socket
import socketserver
import struct
import sys
import threading
import time
from urllib.parse import unquote

# How long a stalling response waits at most; tests stop the server long before.
STALL_LIMIT_S = 60

PLAYLIST = (
    b"#EXTM3U\n"
    b'#EXTINF:-1 tvg-id="one" group-title="News",One\n'
    b"http://media.example.com/one.m3u8\n"
)


class _Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(10)
        self.rfile = self.request.makefile("rb")

    def finish(self):
        try:
            self.rfile.close()
        except OSError:
            pass

    def read_request(self):
        line = self.rfile.readline(65536)
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            return None
        method, target, _version = parts
        headers = []
        while True:
            h = self.rfile.readline(65536)
            if not h or h in (b"\r\n", b"\n"):
                break
            text = h.decode("latin-1").rstrip("\r\n")
            name, _, value = text.partition(":")
            headers.append([name, value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = self.rfile.read(length) if length else b""
        path, _, query = target.partition("?")
        return {"method": method, "target": target, "path": path, "query": query,
                "headers": headers, "body": body.decode("latin-1")}

    def send(self, data):
        self.request.sendall(data)

    def respond(self, status, body=b"", headers=(), reason="X"):
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        self.send(head.encode("latin-1") + body)

    def reset_mid_body(self):
        self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n"
                  b"\r\n" + PLAYLIST)
        time.sleep(0.05)
        # Linger 0: close() sends a reset instead of an orderly end.
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.request.close()

    def handle(self):
        req = self.read_request()
        if req is None:
            return
        self.server.record(req)
        path = req["path"]
        stop = self.server.stop_event
        if path == "/playlist.m3u":
            self.respond(200, PLAYLIST, [("Content-Type", "audio/x-mpegurl")])
        elif path == "/echo":
            body = json.dumps(req).encode()
            self.respond(200, body, [("Content-Type", "application/json")])
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.respond(code, b"status body", [("X-Status", str(code))])
        elif path == "/headers":
            # An interim response first, then headers with odd spacing and repeats.
            self.send(b"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                      b"HTTP/1.1 200 OK\r\n"
                      b"X-Spaced:    padded value   \r\n"
                      b"X-Empty:\r\n"
                      b"x-lower: case kept\r\n"
                      b"X-Twice: first\r\n"
                      b"X-Twice: second\r\n"
                      b"X-Fold: first\r\n   second part\r\n"
                      b"Content-Length: 5\r\nConnection: close\r\n\r\nhello")
        elif path.startswith("/encoding/"):
            # The playlist gzip-compressed, labelled with the coding named in the path.
            self.respond(200, gzip.compress(PLAYLIST),
                         [("Content-Encoding", unquote(path[len("/encoding/"):]))])
        elif path == "/redirect":
            self.respond(302, b"moved", [("Location", "/echo")])
        elif path == "/big":
            n = int(req["query"] or 1048576)
            self.respond(200, b"x" * n)
        elif path == "/chunked":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                      b"Trailer: X-Trailer\r\n\r\n"
                      b"8\r\n#EXTM3U\n\r\n"
                      b"5\r\nhello\r\n"
                      b"0\r\nX-Trailer: late\r\n\r\n")
        elif path == "/chunked-truncated":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                      b"\r\n8\r\n#EXTM3U\n\r\n100\r\npartial")
            # Ends the connection cleanly in the middle of the second chunk.
        elif path == "/stall":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n"
                      b"\r\n#EXTM3U\n")
            stop.wait(STALL_LIMIT_S)
        elif path == "/reset":
            self.reset_mid_body()
        elif path == "/reset-refusing-head":
            # A stream server that answers only GET, and breaks off in the middle of the body.
            if req["method"] == "HEAD":
                self.respond(405, headers=[("Allow", "GET")])
            else:
                self.reset_mid_body()
        else:
            self.respond(404, b"no such path")


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.requests = []

    def handle_error(self, request, client_address):
        # Clients that stop reading or give up early are part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, socket.timeout)):
            return
        super().handle_error(request, client_address)

    def record(self, req):
        with self.lock:
            self.requests.append(req)


class FaultServer:
    def __init__(self):
        self._server = None
        self._thread = None
        self._refuser = None

    def start(self):
        self._server = _Server()
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        # Bound but never listening: every connection to this port is refused at once.
        self._refuser = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._refuser.bind(("127.0.0.1", 0))
        return self

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def refused_port(self):
        return self._refuser.getsockname()[1]

    def url(self, path, auth=""):
        return "http://%s127.0.0.1:%d%s" % (auth, self.port, path)

    def requests(self):
        with self._server.lock:
            return list(self._server.requests)

    def clear(self):
        with self._server.lock:
            self._server.requests.clear()

    def stop(self):
        if self._server is None:
            return
        self._server.stop_event.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)
        self._refuser.close()
        self._server = None


if __name__ == "__main__":
    s = FaultServer().start()
    print("fault server on http://127.0.0.1:%d/ (refused: %d); Ctrl-C stops it"
          % (s.port, s.refused_port))
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        s.stop()
