#include "support/ScriptedPeer.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ed2k/Connection.h"
#include "ed2k/Wire.h"

namespace quarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarn::ed2k;

struct ScriptedPeer::State {
    State(asio::io_context& io) : acceptor(io) {}

    tcp::acceptor acceptor;
    std::string file;
    std::string hash;
    std::vector<std::string> partHashes;
    PeerScript script;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> received;
    std::size_t connections = 0;
    bool closedByOther = false;
    std::int64_t dataSent = 0;
    std::int64_t blocksSent = 0;
    std::shared_ptr<Connection> current;
    bool stopped = false;
};

namespace {

std::string packBlock(std::string_view bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

void sendBlock(ScriptedPeer::State& s, Connection& c, std::int64_t begin, std::int64_t end) {
    const std::string_view file(s.file);
    auto over = [&] { return s.script.closeAfter >= 0 && s.dataSent >= s.script.closeAfter; };
    if (s.script.packed) {
        const std::string packed = packBlock(file.substr(begin, end - begin));
        for (std::size_t at = 0; at < packed.size(); at += s.script.chunk) {
            const std::string piece = packed.substr(at, s.script.chunk);
            c.send(0xC5, 0x40,
                   s.hash + le32(static_cast<std::uint32_t>(begin)) +
                       le32(static_cast<std::uint32_t>(packed.size())) + piece);
            s.dataSent += static_cast<std::int64_t>(piece.size());
            if (over()) return c.close();
        }
        return;
    }
    for (std::int64_t at = begin; at < end; at += static_cast<std::int64_t>(s.script.chunk)) {
        const std::int64_t stop = std::min<std::int64_t>(end, at + static_cast<std::int64_t>(s.script.chunk));
        c.send(0xE3, 0x46,
               s.hash + le32(static_cast<std::uint32_t>(at)) + le32(static_cast<std::uint32_t>(stop)) +
                   std::string(file.substr(at, stop - at)));
        s.dataSent += stop - at;
        if (over()) return c.close();
    }
}

void answer(ScriptedPeer::State& s, Connection& c, const Packet& p) {
    const PeerScript& script = s.script;
    Capabilities caps;
    caps.udpVersion = script.udpVersion;
    caps.udpPort = script.udpPort;
    caps.multipacket = script.multipacket;
    caps.extMultipacket = script.multipacket;
    caps.sourceExchangeVersion = 4;
    caps.cryptSupported = caps.cryptRequested = false;
    const std::string status = fileStatusPayload(s.hash, script.parts);
    if (p.protocol == 0xE3) {
        switch (p.opcode) {
            case 0x01:
                c.send(0xE3, 0x4C,
                       helloPayload(script.userHash, script.clientId, s.acceptor.local_endpoint().port(),
                                    Endpoint{"0.0.0.0", 0, 0, {}}, "peer", caps, false));
                break;
            case 0x58:
                if (script.noFile) {
                    c.send(0xE3, 0x48, s.hash);
                    break;
                }
                if (script.statusFirst && !script.nameOnly) c.send(0xE3, 0x50, status);
                c.send(0xE3, 0x59, fileNameAnswerPayload(s.hash, "file.bin"));
                if (!script.statusFirst && !script.nameOnly) c.send(0xE3, 0x50, status);
                break;
            case 0x51:
                c.send(0xE3, 0x52, hashSetPayload(s.hash, s.partHashes));
                break;
            case 0x54:
                if (script.queueRank)
                    c.send(0xE3, 0x5C, le32(*script.queueRank));
                else
                    c.send(0xE3, 0x55, {});
                break;
            case 0x47: {
                std::string hash;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
                if (!parseRequestParts(p.payload, false, hash, ranges)) break;
                for (const auto& [begin, end] : ranges) {
                    if (begin >= end || end > s.file.size()) continue;
                    if (script.unasked) {
                        const std::int64_t from =
                            std::max<std::int64_t>(0, static_cast<std::int64_t>(begin) - 5000);
                        c.send(0xE3, 0x46,
                               s.hash + le32(static_cast<std::uint32_t>(from)) +
                                   le32(static_cast<std::uint32_t>(end)) + s.file.substr(from, end - from));
                    }
                    if (script.badRange)
                        c.send(0xE3, 0x46,
                               s.hash + le32(static_cast<std::uint32_t>(begin)) +
                                   le32(static_cast<std::uint32_t>(end)) + "short");
                    sendBlock(s, c, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
                    if (!c.isOpen()) return;
                    if (++s.blocksSent == script.outOfPartsAfter) {
                        c.send(0xE3, 0x57, {});
                        return;
                    }
                }
                break;
            }
            default:
                break;
        }
        return;
    }
    switch (p.opcode) {
        case 0x92:
        case 0xA4: {
            if (script.noFile) {
                c.send(0xE3, 0x48, s.hash);
                break;
            }
            std::string out = s.hash + '\x59' + le16(8) + "file.bin";
            if (!script.nameOnly) out += '\x50' + status.substr(16);
            c.send(0xC5, 0x93, out);
            break;
        }
        case 0x81:
        case 0x83:
            c.send(0xC5, 0x84, sourceAnswer2Payload(s.hash, 4, script.sources));
            break;
        default:
            break;
    }
}

asio::awaitable<void> serve(std::shared_ptr<ScriptedPeer::State> s, std::shared_ptr<Connection> c) {
    try {
        while (c->isOpen()) {
            Packet p = co_await c->readPacket();
            s->received.emplace_back(p.protocol, p.opcode);
            answer(*s, *c, p);
        }
    } catch (const std::exception&) {
        if (c->isOpen()) s->closedByOther = true;
    }
    c->close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ScriptedPeer::State> s) {
    while (!s->stopped) {
        tcp::socket socket = co_await s->acceptor.async_accept(asio::use_awaitable);
        ++s->connections;
        s->closedByOther = false;
        s->current = std::make_shared<Connection>(std::move(socket));
        asio::co_spawn(s->acceptor.get_executor(), serve(s, s->current), asio::detached);
    }
}

}  // namespace

ScriptedPeer::ScriptedPeer(asio::io_context& io, std::string file, std::string hash,
                           std::vector<std::string> partHashes, PeerScript script)
    : state_(std::make_shared<State>(io)) {
    state_->file = std::move(file);
    state_->hash = std::move(hash);
    state_->partHashes = std::move(partHashes);
    state_->script = std::move(script);
    state_->acceptor.open(tcp::v4());
    state_->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    state_->acceptor.listen();
    asio::co_spawn(io, acceptLoop(state_), asio::detached);
}

ScriptedPeer::~ScriptedPeer() {
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    if (state_->current) state_->current->close();
}

std::uint16_t ScriptedPeer::port() const {
    return state_->acceptor.local_endpoint().port();
}

PeerScript& ScriptedPeer::script() {
    return state_->script;
}

const std::vector<std::pair<std::uint8_t, std::uint8_t>>& ScriptedPeer::received() const {
    return state_->received;
}

bool ScriptedPeer::receivedAny(std::uint8_t protocol, std::uint8_t opcode) const {
    return std::find(state_->received.begin(), state_->received.end(), std::make_pair(protocol, opcode)) !=
           state_->received.end();
}

std::size_t ScriptedPeer::connections() const {
    return state_->connections;
}

bool ScriptedPeer::closedByOther() const {
    return state_->closedByOther;
}

std::int64_t ScriptedPeer::dataSent() const {
    return state_->dataSent;
}

void ScriptedPeer::send(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
    if (state_->current) state_->current->send(protocol, opcode, payload);
}

}  // namespace quarn::test
