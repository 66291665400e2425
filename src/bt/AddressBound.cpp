#include "bt/AddressBound.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_handle.hpp>
#include <optional>
#include <vector>

namespace quarn::bt {
namespace {

// Seconds a dial whose pair was settled waits before it names our listen
// port: long enough for the peer to have taken in the close of the other
// connection, which it would otherwise keep and close this one for. Peers
// pass others on once a minute, so the wait costs nothing there.
constexpr int kSettleTicks = 3;

// The extended message that carries an extension handshake.
constexpr char kExtended = 20;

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
        forget();
        auto connection = std::make_shared<Connection>(weak_from_this(), peer);
        if (!peer.is_outgoing() && !admit(peer)) {
            boost::asio::post(io_, [peer] {
                lt::peer_connection_handle cut = peer;
                if (!gone(cut)) cut.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
            });
        }
        connections_.push_back(connection);
        return connection;
    }

    // Closed connections free their places even while no new one comes; a
    // dial that left our port out names it once its pair is settled.
    void tick() override {
        forget();
        std::erase_if(open_, gone);
        for (const auto& weak : connections_)
            if (auto dial = weak.lock(); dial && dial->withheld()) {
                if (ambiguous(*dial)) {
                    dial->settle = kSettleTicks;
                } else if (--dial->settle <= 0) {
                    dial->namePort();
                }
            }
    }

private:
    class Connection final : public lt::peer_plugin {
    public:
        Connection(std::weak_ptr<TorrentAddressBound> bound, lt::peer_connection_handle peer)
            : peer(std::move(peer)), bound_(std::move(bound)) {}

        // An outgoing connection is judged once it is connected and before
        // our handshake is written: libtorrent calls this ahead of its own
        // start and writes nothing on a connection closed here.
        void on_connected() override {
            auto bound = bound_.lock();
            if (bound && !bound->admit(peer)) {
                peer.disconnect(lt::errors::too_many_connections, lt::operation_t::bittorrent);
                return;
            }
            connected = true;
        }

        // libtorrent names our listen port ("p") on the connections it dials,
        // so that the peer can pass us on and dial us again. A peer that
        // allows several connections per address and is dialling us
        // meanwhile closes, on reading it, the connection it accepted from
        // us, whatever we keep. So where a connection from the peer's address
        // has come in and not yet named its own port, the two may be one
        // pair: the port is left out until the pair is settled. So it is
        // where the pair was settled for this dial before it wrote its
        // handshake: the peer may not yet have seen the close of its own.
        void add_handshake(lt::entry& handshake) override {
            if (!peer.is_outgoing() || handshake.type() != lt::entry::dictionary_t) return;
            auto bound = bound_.lock();
            if (!bound || handshake.dict().count("p") == 0) return;
            if (!paired && !bound->ambiguous(*this)) {
                named = true;
                return;
            }
            held = handshake;
            handshake.dict().erase("p");
            settle = kSettleTicks;
            peer.peer_log(lt::peer_log_alert::info, "LISTEN PORT", "%s", "withheld until the pair is settled");
        }

        // A peer that dialled us names its listen port. When we have dialled
        // that port too, the two connections join the same two peers; this
        // runs before libtorrent's own check, which would close this one.
        bool on_extension_handshake(const lt::bdecode_node& handshake) override {
            if (peer.is_outgoing() || handshake.type() != lt::bdecode_node::dict_t) return true;
            const std::int64_t port = handshake.dict_find_int_value("p", 0);
            auto bound = bound_.lock();
            if (!bound) return true;
            if (port > 0 && port < 65536) {
                listenPort = static_cast<unsigned short>(port);
                bound->dialledBoth(*this);
            } else {
                portless = true;
                bound->portlessSibling(*this);
            }
            return true;
        }

        bool withheld() const { return held.has_value() && !gone(peer); }

        // Sends the extension handshake again, as first written, with our
        // port: a peer takes each one in whole, so nothing of it may lack.
        void namePort() {
            std::vector<char> body{kExtended, 0};
            lt::bencode(std::back_inserter(body), *held);
            held.reset();
            named = true;
            const auto length = static_cast<std::uint32_t>(body.size());
            std::vector<char> message{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                      static_cast<char>(length >> 8), static_cast<char>(length)};
            message.insert(message.end(), body.begin(), body.end());
            peer.peer_log(lt::peer_log_alert::outgoing_message, "EXTENSION_HANDSHAKE", "%s", "naming our listen port");
            peer.send_buffer(message.data(), static_cast<int>(message.size()));
        }

        lt::peer_connection_handle peer;
        // Outgoing: the connect succeeded and the bound took it in.
        bool connected = false;
        // Outgoing: our listen port was named to the peer.
        bool named = false;
        // Outgoing: a connection from the peer was closed for this one.
        bool paired = false;
        // Outgoing: the extension handshake written without our port.
        std::optional<lt::entry> held;
        int settle = 0;
        // Incoming: the listen port the peer named, or that it named none.
        unsigned short listenPort = 0;
        bool portless = false;

    private:
        std::weak_ptr<TorrentAddressBound> bound_;
    };

    void forget() {
        std::erase_if(connections_, [](const std::weak_ptr<Connection>& weak) {
            auto c = weak.lock();
            return !c || gone(c->peer);
        });
    }

    template <class Match>
    std::vector<std::shared_ptr<Connection>> find(Match match) const {
        std::vector<std::shared_ptr<Connection>> found;
        for (const auto& weak : connections_)
            if (auto c = weak.lock(); c && !gone(c->peer) && match(*c)) found.push_back(c);
        return found;
    }

    // A connection from the address `dial` went to that has not yet named a
    // port other than the one dialled: it may be the peer's own dial to us.
    // One whose extension handshake named none was judged on arrival.
    bool ambiguous(const Connection& dial) const {
        const auto& to = dial.peer.remote();
        return !find([&](const Connection& c) {
                    return !c.peer.is_outgoing() && !c.portless && c.peer.remote().address() == to.address() &&
                           (c.listenPort == 0 || c.listenPort == to.port());
                }).empty();
    }

    // Closes our dial at once: libtorrent's own check of the incoming one
    // follows and finds it gone.
    static void closeDial(Connection& dial) {
        dial.held.reset();
        dial.peer.disconnect(lt::errors::duplicate_peer_id, lt::operation_t::bittorrent);
    }

    // Closes an incoming connection once libtorrent is done reading its
    // extension handshake.
    void closeIncoming(const Connection& incoming) {
        boost::asio::post(io_, [peer = incoming.peer] {
            lt::peer_connection_handle cut = peer;
            if (!gone(cut)) cut.disconnect(lt::errors::duplicate_peer_id, lt::operation_t::bittorrent);
        });
    }

    // `incoming` came from a peer listening on the port it named, which we
    // may have dialled too. A dial not yet connected never stands against a
    // working connection: the peer has not seen it. One that named our port
    // goes: the peer keeps the connection it dialled once it learns our port
    // (where it allows one connection per address it never gets here: it
    // settled the pair when our dial reached it). Otherwise libtorrent's
    // rule for one connection per address settles it, as the peer does.
    void dialledBoth(const Connection& incoming) {
        const lt::tcp::endpoint theirs(incoming.peer.remote().address(), incoming.listenPort);
        const auto dials = find([&](const Connection& c) { return c.peer.is_outgoing() && c.peer.remote() == theirs; });
        if (dials.empty()) return;
        Connection& dial = *dials.front();
        // Keeping our dial, libtorrent closes `incoming` right after, as it
        // does for a second connection to a listen endpoint it is connected to.
        if (!dial.connected || dial.peer.is_connecting() || dial.named ||
            keepsTheirDial(incoming.peer.local_endpoint(), theirs))
            closeDial(dial);
        else
            dial.paired = true;
    }

    // A connection came in from a peer that names no listen port: one that
    // leaves it out as our dials do, when it had a dial of ours coming in
    // while it dialled us. Against our single dial to that address with the
    // port left out, the two are one pair, settled by the same rule.
    void portlessSibling(const Connection& incoming) {
        const auto address = incoming.peer.remote().address();
        const auto dials = find([&](const Connection& c) {
            return c.peer.is_outgoing() && c.connected && c.held && c.peer.remote().address() == address;
        });
        if (dials.size() != 1) return;
        Connection& dial = *dials.front();
        if (keepsTheirDial(incoming.peer.local_endpoint(), dial.peer.remote()))
            closeDial(dial);
        else {
            dial.paired = true;
            closeIncoming(incoming);
        }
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
    // Every connection of the torrent, connecting or connected.
    std::vector<std::weak_ptr<Connection>> connections_;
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
