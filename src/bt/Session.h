#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Json.h"

namespace quarn {

class Engine;

namespace bt {

class BtTask;

// The one libtorrent session of the process. libtorrent's alerts are drained
// on the event-loop thread and handed to the task that owns each torrent;
// everything here but the alert notification runs on that thread.
class Session {
public:
    // Throws Error BadInput when the options make no valid settings.
    explicit Session(Engine& engine);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts libtorrent's asynchronous add; the task hears back through
    // attach or addFailed.
    void addTorrent(const std::shared_ptr<BtTask>& task, lt::add_torrent_params params);
    // Takes the torrent out of the session; the downloaded data stays.
    void removeTorrent(const lt::torrent_handle& handle);
    void optionsChanged(const std::vector<std::string>& names);
    void loadBlocklist();
    // The object of "quarn.getBtSessionStatus".
    Json status() const;
    // Saves the DHT state and ends libtorrent; runs once.
    void shutdown();

    // The file that keeps the DHT state between runs.
    std::string dhtStatePath() const;

private:
    void tick();
    void armTimer();
    void drain();
    void handleAlert(const lt::alert& alert);
    std::shared_ptr<BtTask> taskOf(const lt::torrent_handle& handle) const;
    void saveDhtState();

    Engine& engine_;
    std::unique_ptr<lt::session> session_;
    boost::asio::steady_timer timer_;
    std::uint32_t ticks_ = 0;
    std::map<const BtTask*, std::weak_ptr<BtTask>> pending_;
    std::map<lt::torrent_handle, std::weak_ptr<BtTask>> handles_;
    std::map<std::string, int> listenEndpoints_;
    int mappedTcpPort_ = 0;
    int mappedUdpPort_ = 0;
    std::string portMappingError_;
    std::string externalIp_;
    std::vector<std::int64_t> counters_;
    std::vector<std::pair<const char*, int>> metrics_;
    std::uint64_t droppedAlerts_ = 0;
    std::uint64_t blocklistRules_ = 0;
    // Shared with the notify callback, which may still run on a libtorrent
    // thread while the session object goes away.
    std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool stopped_ = false;
};

}  // namespace bt
}  // namespace quarn
