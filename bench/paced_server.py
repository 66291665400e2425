#!/usr/bin/env python3
"""A static file server for the benchmarks that paces every TCP connection.

nginx's limit_rate lets each request send a second's worth at once before it
paces, so ranges smaller than that arrive unthrottled. Here each connection
holds a token bucket of BURST bytes that refills at the rate its path names and
lasts across the requests of a kept-alive connection.

    paced_server.py ROOT PORT PREFIX=BYTES_PER_SECOND...

A request for /PREFIX/NAME sends ROOT/NAME at that prefix's rate. GET and HEAD,
one byte range (bytes=A-B, A-, -N), HTTP/1.1 keep-alive. Listens on 127.0.0.1.
With PACED_DELAY set (seconds), every answer waits that long before its
first byte, as a server far away would. With PACED_LOG set, every GET appends "PATH RANGE BYTES" to that file when it
ends, BYTES being the body bytes the server was made to send (also when the
client went away early). With PACED_RESET_AFTER set (bytes), every answer stops after that many
body bytes and, 0.3 s later, its connection is reset. SIGTERM resets every open connection (their
bytes logged) and ends the server at once: run it again on the same port for a server restart.
"""
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BURST = 64 * 1024
CHUNK = 16 * 1024

root, port = sys.argv[1], int(sys.argv[2])
sent_log = os.environ.get("PACED_LOG")
delay = float(os.environ.get("PACED_DELAY", "0"))
reset_after = int(os.environ.get("PACED_RESET_AFTER", "0"))
serving = set()  # handlers with an answer under way
serving_lock = threading.Lock()


def log_sent(path, spec, sent):
    if sent_log:
        with open(sent_log, "a") as log:
            log.write(f"{path} {spec or '-'} {sent}\n")


def reset(connection):
    try:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def restart(*_):
    with serving_lock:
        for handler in list(serving):
            log_sent(handler.path, handler.spec, handler.sent)
            reset(handler.connection)
    os._exit(0)


signal.signal(signal.SIGTERM, restart)
rates = {}
for arg in sys.argv[3:]:
    prefix, _, rate = arg.partition("=")
    rates[prefix.strip("/")] = int(rate)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "paced"

    def setup(self):
        super().setup()
        self.tokens = BURST
        self.stamp = time.monotonic()

    def log_message(self, *args):
        pass

    def take(self, want, rate):
        """Waits until `want` bytes (at most BURST) may go; returns how many."""
        want = min(want, BURST)
        while True:
            now = time.monotonic()
            self.tokens = min(BURST, self.tokens + (now - self.stamp) * rate)
            self.stamp = now
            if self.tokens >= want:
                self.tokens -= want
                return want
            time.sleep((want - self.tokens) / rate)

    def resolve(self):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
        if len(parts) != 2 or parts[0] not in rates or "/" in parts[1] or parts[1] in ("", ".", ".."):
            return None, None
        return os.path.join(root, parts[1]), rates[parts[0]]

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        path, rate = self.resolve()
        if path is None or not os.path.isfile(path):
            self.send_error(404)
            return
        if delay > 0:
            time.sleep(delay)
        size = os.path.getsize(path)
        begin, end, status = 0, size, 200
        spec = self.headers.get("Range", "")
        if spec.startswith("bytes=") and "," not in spec:
            first, _, last = spec[6:].strip().partition("-")
            try:
                if first:
                    begin = int(first)
                    end = min(size, int(last) + 1) if last else size
                else:
                    begin = max(0, size - int(last))
            except ValueError:
                begin, end = 0, size
            if begin >= size or begin >= end:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - begin))
        if status == 206:
            self.send_header("Content-Range", f"bytes {begin}-{end - 1}/{size}")
        self.end_headers()
        if not body:
            return
        self.wfile.flush()
        offset = begin
        stop = min(end, begin + reset_after) if reset_after > 0 else end
        self.spec, self.sent = spec, 0
        with serving_lock:
            serving.add(self)
        try:
            with open(path, "rb") as f:
                while offset < stop:
                    n = self.take(min(CHUNK, stop - offset), rate)
                    sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, n)
                    if sent <= 0:
                        return
                    self.tokens += n - sent
                    offset += sent
                    self.sent = offset - begin
            if stop < end:
                time.sleep(0.3)
                reset(self.connection)
                self.close_connection = True
        finally:
            with serving_lock:
                serving.discard(self)
                log_sent(self.path, spec, offset - begin)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


Server(("127.0.0.1", port), Handler).serve_forever()
