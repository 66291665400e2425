#!/usr/bin/python3
"""A libtorrent seeder in a process of its own, for tests: on 127.0.0.1 only,
with the DHT, local discovery, UPnP and NAT-PMP off, over TCP only. It
announces its torrents to a tracker every few seconds and dials the peers the
tracker lists, as a seeder in a swarm does.

Usage: bt_seeder.py DIR TRACKER PORT [--one-per-address] [--peer-log] [--address=IP]
                    [--leech] [--peer=IP:PORT]... [--upload-limit=BYTES] [--download-limit=BYTES]
                    TORRENT:SAVE_DIR...
It listens on 127.0.0.1:PORT (0: any) and writes DIR/port once it does.
--address listens and dials on IP instead (a test's network namespace);
TRACKER "-" announces nowhere; --leech downloads into SAVE_DIR rather than
seeds; --peer dials that peer, as a magnet's "x.pe" names it; --upload-limit
and --download-limit hold its transfers with all peers, near or not. Once the file DIR/dial
appears, it dials each "ip:port" line of it. Each
peer connection of its torrents that is made or ends adds a line to DIR/events:
  "accept - PEER" when a dial to us is accepted, before its handshake names
                   a torrent (a later line of the same PEER does),
  "open HASH PEER" when we dial (before the connect is done) or a dial to us
                   passed the handshake,
  "fail HASH PEER REASON" when our dial did not connect,
  "close HASH PEER REASON" when a connection ends ("-" for a dial to us that
                   ended before it joined its torrent),
  "finished HASH" once all of a torrent's data is here,
with the 40-digit info hash and the peer's "ip:port". --peer-log writes
libtorrent's own log of each connection to DIR/peer.log as well. Ends on
SIGTERM or SIGKILL.
"""
import os
import signal
import sys

import libtorrent as lt


def main():
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    directory, tracker, port = args[0], args[1], int(args[2])
    valued = lambda name: [f.split("=", 1)[1] for f in flags if f.startswith(name + "=")]
    address = (valued("--address") or ["127.0.0.1"])[0]

    mask = (lt.alert.category_t.connect_notification | lt.alert.category_t.peer_notification
            | lt.alert.category_t.error_notification | lt.alert.category_t.status_notification)
    if "--peer-log" in flags:
        mask |= lt.alert.category_t.peer_log_notification
    session = lt.session({
        "listen_interfaces": "%s:%d" % (address, port),
        "outgoing_interfaces": address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "dht_bootstrap_nodes": "",
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": "--one-per-address" not in flags,
        # Announces as often as the tracker asks.
        "min_announce_interval": 1,
        "alert_mask": mask,
        "alert_queue_size": 100000,
        "upload_rate_limit": int((valued("--upload-limit") or ["0"])[0]),
        "download_rate_limit": int((valued("--download-limit") or ["0"])[0]),
    })
    if valued("--upload-limit") or valued("--download-limit"):
        # Peers on a private network are "local" and escape the limit.
        everyone = lt.ip_filter()
        everyone.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        session.set_peer_class_filter(everyone)
    for item in args[3:]:
        path, save = item.split(":", 1)
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(path)
        params.save_path = save
        if "--leech" not in flags:
            params.flags |= lt.torrent_flags.seed_mode
        params.flags &= ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
        if tracker != "-":
            params.trackers = [tracker]
        handle = session.add_torrent(params)
        for peer in valued("--peer"):
            ip, peer_port = peer.rsplit(":", 1)
            handle.connect_peer((ip, int(peer_port)))

    events = open(os.path.join(directory, "events"), "a", buffering=1)
    log = open(os.path.join(directory, "peer.log"), "a", buffering=1) if "--peer-log" in flags else None
    with open(os.path.join(directory, "port.new"), "w") as f:
        f.write("%d\n" % session.listen_port())
    os.rename(os.path.join(directory, "port.new"), os.path.join(directory, "port"))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    dial = os.path.join(directory, "dial")
    while True:
        session.wait_for_alert(1000)
        if os.path.exists(dial):
            with open(dial) as f:
                peers = [line.strip().rsplit(":", 1) for line in f if line.strip()]
            os.rename(dial, dial + ".done")
            for handle in session.get_torrents():
                for ip, peer_port in peers:
                    handle.connect_peer((ip, int(peer_port)))
        for alert in session.pop_alerts():
            if isinstance(alert, lt.alerts_dropped_alert):
                events.write("dropped - - -\n")
            if log and isinstance(alert, lt.peer_log_alert):
                log.write("%s\n" % alert.message())
            if isinstance(alert, lt.torrent_finished_alert):
                events.write("finished %s - -\n" % alert.handle.info_hashes().v1)
            if isinstance(alert, lt.incoming_connection_alert):
                events.write("accept - %s:%d\n" % tuple(alert.endpoint))
            if not isinstance(alert, (lt.peer_connect_alert, lt.peer_disconnected_alert)):
                continue
            # A dial to us closed before it joined its torrent has none.
            info_hash = str(alert.handle.info_hashes().v1) if alert.handle.is_valid() else "-"
            peer = "%s:%d" % tuple(alert.endpoint)
            if isinstance(alert, lt.peer_connect_alert):
                events.write("open %s %s\n" % (info_hash, peer))
            else:
                kind = "fail" if alert.op == lt.operation_t.connect else "close"
                reason = alert.error.message().replace(" ", "_") or "-"
                events.write("%s %s %s %s\n" % (kind, info_hash, peer, reason))


if __name__ == "__main__":
    main()
