#include "bt/AddressBound.h"

#include <algorithm>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <map>
#include <vector>

namespace quarn::bt {
namespace {

class TorrentAddressBound final : public lt::torrent_plugin {
public:
    explicit TorrentAddressBound(int perAddress) : perAddress_(perAddress) {}

    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& peer) override {
        peers_.push_back(peer);
        return nullptr;
    }

    void tick() override {
        std::erase_if(peers_, [](const lt::peer_connection_handle& peer) {
            return !peer.native_handle() || peer.is_disconnecting();
        });
        std::map<lt::address, int> counts;
        for (lt::peer_connection_handle& peer : peers_)
            if (++counts[peer.remote().address()] > perAddress_)
                peer.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
    }

private:
    int perAddress_;
    // In the order they came: the oldest of an address are kept.
    std::vector<lt::peer_connection_handle> peers_;
};

class AddressBound final : public lt::plugin {
public:
    explicit AddressBound(int perAddress) : perAddress_(perAddress) {}

    std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
        return std::make_shared<TorrentAddressBound>(perAddress_);
    }

private:
    int perAddress_;
};

}  // namespace

std::shared_ptr<lt::plugin> makeAddressBound(int perAddress) {
    return std::make_shared<AddressBound>(std::max(1, perAddress));
}

}  // namespace quarn::bt
