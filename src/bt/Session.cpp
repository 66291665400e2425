/*
 * Runs the process's one libtorrent session on the engine's event loop. The constructor restores
 * the saved DHT state, applies settings, the peer classes and the blocklist, then starts alert
 * notification and a 500 ms tick. libtorrent's notify callback posts one drain onto the loop, and
 * handleAlert hands each alert to the owning BtTask: through pending_ while an add is in flight,
 * keyed by the task's pointer, then through handles_ once attached. Other alerts update the
 * session-wide figures that status reports. shutdown saves the DHT state and destroys the session
 * once; afterwards addTorrent fails and the calls that check session_ do nothing.
 */
#include "bt/Session.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>

#include "bt/AddressBound.h"
#include "bt/Blocklist.h"
#include "bt/BtTask.h"
#include "bt/DiskIo.h"
#include "bt/LtCompat.h"
#include "bt/Settings.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/Gid.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/SessionFile.h"
#include "core/TaskFactory.h"
#include "http/StateStore.h"

namespace quarn::bt {

namespace {

// Clients of one address (a NAT, one host on several ports) a torrent connects to at most.
constexpr int kConnectionsPerAddress = 8;

// Maps each status key to a libtorrent metric name; the constructor resolves the names to indices
// once. peerSockets and establishedPeers read the same counter.
constexpr std::pair<const char*, const char*> kStatistics[] = {
    {"dhtNodes", "dht.dht_nodes"},
    {"dhtReplacementNodes", "dht.dht_node_cache"},
    {"dhtActiveRequests", "dht.dht_allocated_observers"},
    {"dhtDownloaded", "dht.dht_bytes_in"},
    {"dhtUploaded", "dht.dht_bytes_out"},
    {"peerSockets", "peer.num_peers_connected"},
    {"establishedPeers", "peer.num_peers_connected"},
    {"halfOpenPeers", "peer.num_peers_half_open"},
    {"tcpPeers", "peer.num_tcp_peers"},
    {"utpPeers", "peer.num_utp_peers"},
    {"connectionAttempts", "peer.connection_attempts"},
    {"connectionTimeouts", "peer.connect_timeouts"},
    {"queuedTrackerAnnounces", "tracker.num_queued_tracker_announces"},
    {"payloadDownloaded", "net.recv_payload_bytes"},
    {"payloadUploaded", "net.sent_payload_bytes"},
    {"trackerDownloaded", "net.recv_tracker_bytes"},
    {"trackerUploaded", "net.sent_tracker_bytes"},
    {"ipOverheadDownloaded", "net.recv_ip_overhead_bytes"},
    {"ipOverheadUploaded", "net.sent_ip_overhead_bytes"},
    {"diskBlocksInUse", "disk.disk_blocks_in_use"},
    {"queuedDiskJobs", "disk.queued_disk_jobs"},
};

// IPv6 goes in brackets so an appended port stays unambiguous, e.g. "[::1]:6881".
std::string addressKey(const lt::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

std::string endpointText(const lt::tcp::endpoint& endpoint) {
    return addressKey(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

// Options whose change means new session settings.
bool touchesSettings(const std::string& name) {
    static const char* const kNames[] = {"enable-dht",
                                         "listen-port",
                                         "disable-ipv6",
                                         "enable-peer-exchange",
                                         "max-overall-upload-limit",
                                         "max-overall-download-limit"};
    // Every "bt-" option counts, bt-peer-blocklist included, so a blocklist change also reapplies
    // the settings.
    if (name.rfind("bt-", 0) == 0) return true;
    for (const char* known : kNames)
        if (name == known) return true;
    return false;
}

}  // namespace

Session::Session(Engine& engine) : engine_(engine), timer_(engine.io()) {
    lt::session_params params;
    // A missing or undecodable state file leaves default params. read_session_params replaces the
    // whole params, so the settings must be assigned after it.
    if (auto saved = readWholeFile(dhtStatePath())) {
        lt::error_code ec;
        int errorPos = 0;
        // The depth limit 100 and token limit 2000000 bound the decode of the state file.
        lt::bdecode_node node = lt::bdecode(*saved, ec, &errorPos, 100, 2000000);
        if (!ec) params = lt::read_session_params(node, lt::session::save_dht_state);
    }
    params.settings = makeSettings(*engine_.options());
    // Every file of a torrent is opened by the rules of every other download.
    params.disk_io_constructor = makeDiskIo;
    // With allow_multiple_connections_per_ip on, this plugin is what caps the connections per
    // address.
    params.extensions.push_back(makeAddressBound(kConnectionsPerAddress));
    session_ = std::make_unique<lt::session>(std::move(params));
    applyPeerClasses(*session_);

    auto& loop = engine_.io();
    // posted_ coalesces notifications: the first one sets it and posts a drain, and later ones
    // post nothing until drain clears it. Both shared pointers are captured by copy, so they
    // outlive the Session. The weak alive_ is checked on the loop before `this` is used.
    session_->set_alert_notify([posted = posted_, weak = std::weak_ptr<bool>(alive_), &loop, this] {
        if (posted->exchange(true)) return;
        boost::asio::post(loop, [weak, this] {
            if (weak.expired()) return;
            drain();
        });
    });

    // Sized to every session metric, so the indices found here can index it before the first stats
    // alert; each counter reads 0 until then.
    auto metrics = lt::session_stats_metrics();
    counters_.assign(metrics.size(), 0);
    for (const auto& [key, name] : kStatistics) metrics_.emplace_back(key, lt::find_metric_idx(name));

    loadBlocklist();
    tick();
}

// shutdown runs first, while the session still exists. Resetting alive_ then expires the weak
// pointers held by pending timer callbacks and posted drains.
Session::~Session() {
    shutdown();
    *alive_ = false;
    alive_.reset();
}

std::string Session::dhtStatePath() const {
    return joinPath(engine_.stateStore().directory("bittorrent"), "session");
}

// The task's raw pointer travels as userdata and comes back in add_torrent_alert to find its
// pending_ entry. The weak pointer lets the task end before libtorrent answers. fail ends the call
// when the session is gone.
void Session::addTorrent(const std::shared_ptr<BtTask>& task, lt::add_torrent_params params) {
    // A task that restarts itself while the engine finishes must not reach
    // a session that is gone.
    if (!session_) fail(ErrorCode::Failed, "The BitTorrent session has shut down");
    params.userdata = lt::client_data_t(task.get());
    pending_[task.get()] = task;
    session_->async_add_torrent(std::move(params));
}

void Session::removeTorrent(const lt::torrent_handle& handle) {
    if (session_) session_->remove_torrent(handle);
}

// Asks for torrent updates every tick, and for session stats on every tenth tick (the first
// included, since ticks_ starts at 0), i.e. every 5 s.
void Session::tick() {
    if (!session_) return;
    session_->post_torrent_updates(lt::torrent_handle::query_accurate_download_counters |
                                   lt::torrent_handle::query_pieces);
    if (ticks_++ % 10 == 0) session_->post_session_stats();
    armTimer();
}

void Session::armTimer() {
    timer_.expires_after(std::chrono::milliseconds(500));
    // A cancelled wait, an expired Session or a stopped one does not rearm, so the chain ends at
    // shutdown.
    timer_.async_wait([this, weak = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
        if (ec || weak.expired() || stopped_) return;
        tick();
    });
}

void Session::drain() {
    // The flag is cleared before popping, so an alert queued during this drain posts a fresh drain
    // rather than being left unread.
    posted_->store(false);
    if (!session_) return;
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (const lt::alert* alert : alerts) {
        try {
            handleAlert(*alert);
        } catch (const std::exception& e) {
            log::error("BitTorrent alert {} failed: {}", alert->what(), e.what());
        }
        // A task may have ended the session from inside its handler.
        if (!session_) return;
    }
}

std::shared_ptr<BtTask> Session::taskOf(const lt::torrent_handle& handle) const {
    auto it = handles_.find(handle);
    // Null both for an unknown handle and for a task that has gone.
    return it == handles_.end() ? nullptr : it->second.lock();
}

// Order matters: the add, removal and peer alerts are torrent alerts, so they must be matched
// before the generic torrent_alert branch. Those alerts never reach task->handleAlert.
void Session::handleAlert(const lt::alert& alert) {
    if (alert.category() & lt::alert_category::error) log::debug("BitTorrent: {}", alert.message());

    if (const auto* added = lt::alert_cast<lt::add_torrent_alert>(&alert)) {
        const BtTask* key = added->params.userdata.get<BtTask>();
        std::shared_ptr<BtTask> task;
        // The entry is erased whether or not the task is still alive, so each add answer consumes
        // it once.
        if (auto it = pending_.find(key); it != pending_.end()) {
            task = it->second.lock();
            pending_.erase(it);
        }
        if (added->error) {
            if (task) task->addFailed(added->error);
        } else if (task) {
            // Registered before attach, so alerts for this handle reach the task from then on.
            handles_[added->handle] = task;
            task->attach(added->handle);
        } else {
            // The task went away before libtorrent answered.
            session_->remove_torrent(added->handle);
        }
    } else if (const auto* update = lt::alert_cast<lt::state_update_alert>(&alert)) {
        for (const auto& st : update->status)
            if (auto task = taskOf(st.handle)) task->applyStatus(st);
    } else if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(&alert)) {
        // The task is looked up before the entry is erased; torrentRemoved runs after the handle
        // is already unknown.
        auto task = taskOf(removed->handle);
        handles_.erase(removed->handle);
        if (task) task->torrentRemoved();
    } else if (const auto* connected = lt::alert_cast<lt::peer_connect_alert>(&alert)) {
        if (auto task = taskOf(connected->handle))
            log::debug("{}: BitTorrent peer {}: {}", formatGid(task->gid), endpointText(connected->endpoint),
                       connected->direction == lt::peer_connect_alert::direction_t::in ? "connected to us"
                                                                                       : "dialling");
    } else if (const auto* closed = lt::alert_cast<lt::peer_disconnected_alert>(&alert)) {
        // Which end closed shows in the reason: the peer's close reads as an
        // end of file or a reset, ours by its cause.
        if (auto task = taskOf(closed->handle))
            log::debug("{}: BitTorrent peer {}: connection closed: {} (in {})", formatGid(task->gid),
                       endpointText(closed->endpoint), closed->error.message(),
                       lt::operation_name(closed->op));
    } else if (const auto* about = dynamic_cast<const lt::torrent_alert*>(&alert)) {
        if (auto task = taskOf(about->handle)) task->handleAlert(alert);
    } else if (const auto* stats = lt::alert_cast<lt::session_stats_alert>(&alert)) {
        auto values = stats->counters();
        // The counters are replaced wholesale; status reads them through the indices in metrics_.
        counters_.assign(values.begin(), values.end());
    } else if (const auto* listening = lt::alert_cast<lt::listen_succeeded_alert>(&alert)) {
        // Keyed by address text, so listening again on an address overwrites its port. A
        // listen-port change clears the map so stale ports do not linger.
        listenEndpoints_[addressKey(listening->address)] = listening->port;
        log::info("BitTorrent: {}", alert.message());
    } else if (const auto* failed = lt::alert_cast<lt::listen_failed_alert>(&alert)) {
        log::warn("BitTorrent: cannot listen on {}: {}", failed->address.to_string(),
                  failed->error.message());
    } else if (const auto* mapped = lt::alert_cast<lt::portmap_alert>(&alert)) {
        // Any mapping that is not TCP is taken as UDP.
        if (mapped->map_protocol == lt::portmap_protocol::tcp)
            mappedTcpPort_ = mapped->external_port;
        else
            mappedUdpPort_ = mapped->external_port;
        // A successful mapping clears the error from an earlier failure.
        portMappingError_.clear();
    } else if (const auto* mapError = lt::alert_cast<lt::portmap_error_alert>(&alert)) {
        portMappingError_ = mapError->error.message();
        log::info("BitTorrent: port mapping failed: {}", portMappingError_);
    } else if (const auto* external = lt::alert_cast<lt::external_ip_alert>(&alert)) {
        externalIp_ = external->external_address.to_string();
    } else if (lt::alert_cast<lt::performance_alert>(&alert)) {
        log::info("BitTorrent: {}", alert.message());
    } else if (const auto* dropped = lt::alert_cast<lt::alerts_dropped_alert>(&alert)) {
        // Summed over the run, across all alert types that were dropped.
        droppedAlerts_ += dropped->dropped_alerts.count();
    }
}

// Flags are gathered over the whole batch, so the settings and the blocklist are each reapplied
// once however many names changed. A settings Error is logged, and the session keeps its previous
// settings.
void Session::optionsChanged(const std::vector<std::string>& names) {
    if (!session_) return;
    bool settings = false;
    bool blocklist = false;
    bool listen = false;
    for (const auto& name : names) {
        settings = settings || touchesSettings(name);
        blocklist = blocklist || name == "bt-peer-blocklist";
        listen = listen || name == "listen-port";
    }
    if (settings) {
        try {
            session_->apply_settings(makeSettings(*engine_.options()));
        } catch (const Error& e) {
            log::error("BitTorrent settings not applied: {}", e.what());
        }
    }
    if (blocklist) loadBlocklist();
    if (listen) listenEndpoints_.clear();
}

void Session::loadBlocklist() {
    if (!session_) return;
    std::string path = engine_.options()->get("bt-peer-blocklist");
    // An empty path clears the filter. An unreadable file keeps the previous filter and rule
    // count.
    if (path.empty()) {
        session_->set_ip_filter(lt::ip_filter());
        blocklistRules_ = 0;
        return;
    }
    auto text = readWholeFile(path);
    if (!text) {
        log::warn("Cannot read the peer blocklist {}", quarn::displayPath(path));
        return;
    }
    Blocklist list = parseBlocklist(*text);
    blocklistRules_ = list.rules;
    log::info("Peer blocklist {}: {} rules, {} lines skipped", quarn::displayPath(path), list.rules,
              list.skipped);
    session_->set_ip_filter(std::move(list.filter));
}

Json Session::status() const {
    auto number = [](auto value) { return std::to_string(value); };
    int listenPort = 0;
    for (const auto& [address, port] : listenEndpoints_) {
        if (port != 0) {
            listenPort = port;
            break;
        }
    }
    Json out = Json::object();
    out["listenPort"] = number(listenPort);
    auto external = engine_.options()->getInt("bt-external-port");
    // announcesOtherPort is false, so this always reports the listen port.
    out["announcePort"] = number(external >= 1 && compat::announcesOtherPort ? external : listenPort);
    Json endpoints = Json::array();
    for (const auto& [address, port] : listenEndpoints_) endpoints.push_back(address + ":" + number(port));
    out["listenEndpoints"] = std::move(endpoints);
    out["externalIp"] = externalIp_;
    out["mappedTcpPort"] = number(mappedTcpPort_);
    out["mappedUdpPort"] = number(mappedUdpPort_);
    if (!portMappingError_.empty()) out["portMappingError"] = portMappingError_;
    std::string dhtNodes;
    for (const auto& [key, index] : metrics_) {
        std::int64_t value = 0;
        // find_metric_idx gives -1 for an unknown name; that key then reports 0.
        if (index >= 0 && static_cast<std::size_t>(index) < counters_.size())
            value = counters_[static_cast<std::size_t>(index)];
        out[key] = number(value);
        if (std::string_view(key) == "dhtNodes") dhtNodes = number(value);
    }
    out["handshakingPeers"] = "0";
    out["droppedAlerts"] = number(droppedAlerts_);
    // False whenever the DHT node counter is 0, including before the first stats alert.
    out["dhtStateHealthy"] = dhtNodes != "0" ? "true" : "false";
    out["blocklistRules"] = number(blocklistRules_);
    return out;
}

void Session::saveDhtState() {
    // With DHT off, nothing is saved, and a file from an earlier run stays as it was.
    if (!engine_.options()->getBool("enable-dht")) return;
    auto state = session_->session_state(lt::session::save_dht_state);
    auto buffer = lt::write_session_params_buf(state, lt::session::save_dht_state);
    std::string path = dhtStatePath();
    if (!writeFileAtomic(path, std::string_view(buffer.data(), buffer.size())))
        log::warn("Cannot save the DHT state to {}", quarn::displayPath(path));
}

// Order matters: the timer is cancelled and the notify callback swapped for a no-op before the
// session is destroyed. The DHT state is saved while the session still exists. Clearing both maps
// means no task hears of an add or removal afterwards.
void Session::shutdown() {
    if (stopped_ || !session_) return;
    stopped_ = true;
    timer_.cancel();
    // libtorrent may still call the notification while it winds down.
    session_->set_alert_notify([] {});
    saveDhtState();
    session_.reset();
    pending_.clear();
    handles_.clear();
}

}  // namespace quarn::bt
