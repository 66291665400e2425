#include "bt/AddressBound.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_handle.hpp>
#include <vector>

namespace quarn::bt {
namespace {

bool gone(const lt::peer_connection_handle& peer) {
    return !peer.native_handle() || peer.is_disconnecting();
}

class TorrentAddressBound final : public lt::torrent_plugin {
public:
    TorrentAddressBound(int perAddress, lt::io_context& io) : perAddress_(perAddress), io_(io) {}

    // Every connection of the torrent comes here once, outgoing ones before
    // their connect is sent and incoming ones once their handshake named the
    // torrent; one beyond the bound is closed before it is used. Closing it
    // here would pull it out of the torrent before libtorrent adds it, so the
    // close waits for the handler to return.
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& peer) override {
        std::erase_if(peers_, gone);
        const lt::address address = peer.remote().address();
        const auto same = std::count_if(peers_.begin(), peers_.end(), [&](const lt::peer_connection_handle& p) {
            return p.remote().address() == address;
        });
        if (same < perAddress_) {
            peers_.push_back(peer);
        } else {
            boost::asio::post(io_, [peer] {
                lt::peer_connection_handle cut = peer;
                if (!gone(cut)) cut.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
            });
        }
        return nullptr;
    }

    // Closed connections free their places even while no new one comes.
    void tick() override { std::erase_if(peers_, gone); }

private:
    int perAddress_;
    lt::io_context& io_;
    // The connections of the torrent within the bound, open or connecting.
    std::vector<lt::peer_connection_handle> peers_;
};

class AddressBound final : public lt::plugin {
public:
    explicit AddressBound(int perAddress) : perAddress_(perAddress) {}

    void added(const lt::session_handle& session) override {
        lt::session_handle handle = session;
        io_ = &handle.get_context();
    }

    std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
        return std::make_shared<TorrentAddressBound>(perAddress_, *io_);
    }

private:
    int perAddress_;
    lt::io_context* io_ = nullptr;
};

}  // namespace

std::shared_ptr<lt::plugin> makeAddressBound(int perAddress) {
    return std::make_shared<AddressBound>(std::max(1, perAddress));
}

}  // namespace quarn::bt
