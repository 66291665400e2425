#!/usr/bin/env python3
"""A small BitTorrent HTTP tracker for tests: loopback by default, compact replies.

Usage: bt_tracker.py PORT [INTERVAL [ADDRESS [MODES]]]
ADDRESS (default 127.0.0.1) is where it listens: a test's own namespace
address, for a peer that runs in a network namespace of its own.
MODES is "-" or a comma list of these: "paired" holds each announce up to PAIRING seconds for another peer's
announce of the same info hash and answers both at the same moment, so
that two peers hear of each other at once and dial each other at once.
Every announce is answered with the other peers of the same info hash; a
peer that still needs data hears only of the seeds, so that it never picks a
stale entry of an earlier run that shares 127.0.0.1 with the seed; with
"everyone" it hears of all peers (each on an address of its own).
GET /peers?info_hash=HEX lists the peers it knows as "ip:port" lines.
"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PEERS = {}  # info hash bytes -> {peer id bytes: (ip, port)}
LOCK = threading.Lock()
INTERVAL = 2
PAIRED = False
EVERYONE = False
PAIRING = 3
WAITING = {}  # info hash bytes -> (peer id, threading.Event) of an announce held for a partner


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(type(value))


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, encoding="latin-1", keep_blank_values=True)
        first = lambda name: query.get(name, [""])[0].encode("latin-1")
        if url.path == "/peers":
            wanted = bytes.fromhex(first("info_hash").decode())
            with LOCK:
                lines = ["%s:%d" % peer[:2] for peer in PEERS.get(wanted, {}).values()]
            self.reply("".join(line + "\n" for line in lines).encode())
            return
        if url.path != "/announce":
            self.reply(b"not found", 404)
            return
        info_hash, peer_id = first("info_hash"), first("peer_id")
        try:
            port = int(first("port"))
        except ValueError:
            self.reply(bencode({"failure reason": "bad port"}))
            return
        if len(info_hash) != 20:
            self.reply(bencode({"failure reason": "bad info_hash"}))
            return
        ip = self.client_address[0]
        seed = first("left") == b"0"
        stopped = first("event") == b"stopped"
        held = None
        with LOCK:
            swarm = PEERS.setdefault(info_hash, {})
            if stopped:
                swarm.pop(peer_id, None)
            else:
                swarm[peer_id] = (ip, port, seed)
            if PAIRED and not stopped:
                partner = WAITING.get(info_hash)
                if partner and partner[0] != peer_id:
                    del WAITING[info_hash]
                    partner[1].set()
                elif not partner:
                    held = threading.Event()
                    WAITING[info_hash] = (peer_id, held)
        if held:
            held.wait(PAIRING)
            with LOCK:
                if WAITING.get(info_hash, (None, None))[1] is held:
                    del WAITING[info_hash]
        with LOCK:
            # A client that dials its own address bans it, and every peer here
            # shares 127.0.0.1: an earlier run's entry on the same port is the
            # requester too.
            others = [p[:2] for pid, p in swarm.items()
                      if pid != peer_id and p[:2] != (ip, port) and (seed or p[2] or EVERYONE)]
        compact = b"".join(bytes(int(x) for x in p[0].split(".")) + p[1].to_bytes(2, "big") for p in others)
        self.reply(bencode({"interval": INTERVAL, "min interval": 1, "complete": 0, "incomplete": len(others),
                            "peers": compact}))


def main():
    global INTERVAL, PAIRED, EVERYONE
    port = int(sys.argv[1])
    if len(sys.argv) > 2:
        INTERVAL = int(sys.argv[2])
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    modes = sys.argv[4].split(",") if len(sys.argv) > 4 else []
    PAIRED = "paired" in modes
    EVERYONE = "everyone" in modes
    server = ThreadingHTTPServer((address, port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
