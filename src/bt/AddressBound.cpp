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

class TorrentAddressBound final : public lt::torrent_plugin,
                                  public std::enable_shared_from_this<TorrentAddressBound> {
public:
    TorrentAddressBound(int perAddress, lt::io_context& io) : perAddress_(perAddress), io_(io) {}

    // Every connection of the torrent comes here once: outgoing ones before
    // their connect is sent, incoming ones once their handshake named the
    // torrent. An incoming one beyond the bound is closed at once; closing it
    // here would pull it out of the torrent before libtorrent adds it, so the
    // close waits for the handler to return. An outgoing one is judged when
    // its connect succeeds.
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& peer) override {
        if (peer.is_outgoing()) return std::make_shared<Dialled>(weak_from_this(), peer);
        if (!admit(peer)) {
            boost::asio::post(io_, [peer] {
                lt::peer_connection_handle cut = peer;
                if (!gone(cut)) cut.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
            });
        }
        return nullptr;
    }

    // Closed connections free their places even while no new one comes.
    void tick() override { std::erase_if(open_, gone); }

private:
    // An outgoing connection, judged once it is connected and before our
    // handshake is written: libtorrent calls this ahead of its own start
    // and writes nothing on a connection closed here.
    class Dialled final : public lt::peer_plugin {
    public:
        Dialled(std::weak_ptr<TorrentAddressBound> bound, lt::peer_connection_handle peer)
            : bound_(std::move(bound)), peer_(std::move(peer)) {}

        void on_connected() override {
            auto bound = bound_.lock();
            if (bound && !bound->admit(peer_))
                peer_.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
        }

    private:
        std::weak_ptr<TorrentAddressBound> bound_;
        lt::peer_connection_handle peer_;
    };

    bool admit(const lt::peer_connection_handle& peer) {
        std::erase_if(open_, gone);
        const lt::address address = peer.remote().address();
        const auto same = std::count_if(open_.begin(), open_.end(), [&](const lt::peer_connection_handle& p) {
            return p.remote().address() == address;
        });
        if (same >= perAddress_) return false;
        open_.push_back(peer);
        return true;
    }

    int perAddress_;
    lt::io_context& io_;
    // The connected connections of the torrent within the bound.
    std::vector<lt::peer_connection_handle> open_;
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
