#include "bt/AddressBound.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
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

// Of two connections between the same two peers, the one dialled from the
// lower listen port stays: libtorrent's rule where it allows one connection
// per address, so that both ends close the same one. `ours` and `theirs`
// are the listen endpoints; equal ports (two addresses) go by address.
bool keepsTheirDial(const lt::tcp::endpoint& ours, const lt::tcp::endpoint& theirs) {
    if (theirs.port() != ours.port()) return theirs.port() < ours.port();
    return theirs.address() < ours.address();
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
        if (peer.is_outgoing()) {
            std::erase_if(dialled_, gone);
            dialled_.push_back(peer);
        } else if (!admit(peer)) {
            boost::asio::post(io_, [peer] {
                lt::peer_connection_handle cut = peer;
                if (!gone(cut)) cut.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
            });
        }
        return std::make_shared<Connection>(weak_from_this(), peer);
    }

    // Closed connections free their places even while no new one comes.
    void tick() override {
        std::erase_if(open_, gone);
        std::erase_if(dialled_, gone);
    }

private:
    class Connection final : public lt::peer_plugin {
    public:
        Connection(std::weak_ptr<TorrentAddressBound> bound, lt::peer_connection_handle peer)
            : bound_(std::move(bound)), peer_(std::move(peer)) {}

        // An outgoing connection is judged once it is connected and before
        // our handshake is written: libtorrent calls this ahead of its own
        // start and writes nothing on a connection closed here.
        void on_connected() override {
            auto bound = bound_.lock();
            if (bound && !bound->admit(peer_))
                peer_.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
        }

        // libtorrent names our listen port ("p") on the connections it dials.
        // A peer that allows several connections per address and has dialled
        // us meanwhile closes, on reading it, the connection it accepted from
        // us, whatever we keep: with both ends doing so, neither connection
        // lived. Unnamed, the peer closes neither and the choice is ours.
        void add_handshake(lt::entry& handshake) override {
            if (handshake.type() == lt::entry::dictionary_t) handshake.dict().erase("p");
        }

        // A peer that dialled us names its listen port. When we have dialled
        // that port too, the two connections join the same two peers; this
        // runs before libtorrent's own check, which would close this one.
        bool on_extension_handshake(const lt::bdecode_node& handshake) override {
            if (peer_.is_outgoing() || handshake.type() != lt::bdecode_node::dict_t) return true;
            const std::int64_t port = handshake.dict_find_int_value("p", 0);
            auto bound = bound_.lock();
            if (bound && port > 0 && port < 65536)
                bound->dialledBoth(peer_, static_cast<unsigned short>(port));
            return true;
        }

    private:
        std::weak_ptr<TorrentAddressBound> bound_;
        lt::peer_connection_handle peer_;
    };

    // `incoming` came from a peer listening on `port` of its address.
    // Keeping our own dial, libtorrent closes `incoming` right after, as it
    // does for a second connection to a listen endpoint it is connected to;
    // keeping theirs, our dial is closed here first.
    void dialledBoth(const lt::peer_connection_handle& incoming, unsigned short port) {
        std::erase_if(dialled_, gone);
        const lt::tcp::endpoint theirs(incoming.remote().address(), port);
        auto ours = std::find_if(dialled_.begin(), dialled_.end(),
                                 [&](const lt::peer_connection_handle& p) { return p.remote() == theirs; });
        if (ours == dialled_.end() || !keepsTheirDial(incoming.local_endpoint(), theirs)) return;
        lt::peer_connection_handle duplicate = *ours;
        dialled_.erase(ours);
        duplicate.disconnect(lt::errors::duplicate_peer_id, lt::operation_t::bittorrent);
    }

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
    // The connections we dialled, connecting or connected.
    std::vector<lt::peer_connection_handle> dialled_;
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
