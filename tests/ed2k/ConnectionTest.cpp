#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "ed2k/Connection.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/Wire.h"
#include "support/Mutations.h"
#include "support/RunLoop.h"
#include "support/SocketPair.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Builds a raw frame: one protocol byte, a little-endian 32-bit length, one opcode byte, then the
// payload, so the header is 6 bytes. The length is taken as given, so tests can announce sizes
// that don't match the payload.
std::string frame(std::uint8_t protocol, std::uint32_t length, std::uint8_t opcode,
                  const std::string& payload) {
    return std::string(1, static_cast<char>(protocol)) + le32(length) +
           std::string(1, static_cast<char>(opcode)) + payload;
}

// Fills in the length the reader expects, which is the payload plus the opcode byte: "ten bytes!"
// gives length 11 and a 16-byte frame.
std::string frame(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
    return frame(protocol, static_cast<std::uint32_t>(payload.size() + 1), opcode, payload);
}

// Compresses the whole buffer as one zlib stream for packed (0xD4) frames. compressBound sizes the
// buffer, compress2 lowers size to the bytes written, and the resize trims the slack. Empty input
// still yields a complete stream, which the "packed to nothing" case relies on.
std::string deflated(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              data.size(), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// Each chunk is its own async_write, so chunks can reach the reader as separate reads.
awaitable<void> writeChunks(tcp::socket& socket, std::vector<std::string> chunks) {
    for (const auto& chunk : chunks) co_await asio::async_write(socket, asio::buffer(chunk), use_awaitable);
}

// Writes each chunk, pausing after it.
awaitable<void> drip(tcp::socket& socket, std::vector<std::string> chunks, std::chrono::milliseconds pause) {
    asio::steady_timer timer(socket.get_executor());
    for (const auto& chunk : chunks) {
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // A failed write, such as the reader having closed, ends the drip quietly through
        // redirect_error, so the spawned writer finishes without an error.
        timer.expires_after(pause);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

// Reads exactly n bytes or fails; the tests take the failure as the sign that the other end
// closed.
awaitable<std::string> readRaw(tcp::socket& socket, std::size_t n) {
    std::string data(n, '\0');
    co_await asio::async_read(socket, asio::buffer(data), use_awaitable);
    co_return data;
}

// A frame error's message; socket errors by their portable names.
std::string errorText(const std::exception_ptr& error) {
    // No error maps to "", so tests can compare errorText directly with an expected empty string.
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const ProtocolError& e) {
        return e.what();
    } catch (const boost::system::system_error& e) {
        // The two socket errors the tests expect get fixed names, because what() text varies by
        // platform. Other socket errors keep their message behind "socket: ", and any other
        // exception is marked "other: ".
        if (e.code() == asio::error::eof) return "socket: end of stream";
        if (e.code() == asio::error::operation_aborted) return "socket: aborted";
        return std::string("socket: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

class ConnectionTest : public ::testing::Test {
protected:
    // Each test gets one connected pair on its own io; tests that loop over cases make extra pairs
    // with test::socketPair.
    ConnectionTest() {
        auto [out, in] = test::socketPair(io);
        outgoing = std::move(out);
        incoming = std::move(in);
    }

    template <typename T>
    void finish(const std::shared_ptr<test::Outcome<T>>& outcome) {
        // Fails the test instead of hanging when runLoopUntil gives up before the outcome is done.
        ASSERT_TRUE(test::runLoopUntil(io, [&] { return outcome->done(); }));
    }

    // Reads `count` packets; then the error text of one more read when
    // `error` is set.
    std::vector<Packet> readAll(const std::shared_ptr<Connection>& connection, std::size_t count,
                                std::string* error = nullptr) {
        std::vector<Packet> packets;
        // The read past count is made only when an error is wanted: count 0 with error set does a
        // single read whose failure fills error.
        for (std::size_t k = 0; k < count + (error ? 1 : 0); ++k) {
            auto read = test::spawn(io, connection->readPacket());
            finish(read);
            // Stops at the first failed read, so the result may hold fewer than count packets;
            // callers check its size.
            if (read->error) {
                if (error) *error = errorText(read->error);
                break;
            }
            packets.push_back(*read->value);
        }
        return packets;
    }

    asio::io_context io;
    tcp::socket outgoing{io};
    tcp::socket incoming{io};
};

// One packet as readPacket should return it; for packed frames the payload is the inflated one.
struct Expected {
    std::uint8_t protocol;
    std::uint8_t opcode;
    std::string payload;
};

TEST_F(ConnectionTest, FramingCases) {
    // A payload of 0x800000 bytes (8 MiB) gives the length field 0x800001, which is accepted. The
    // "too large" case announces 0x800002 and is rejected from the header alone.
    const std::string big(0x800000, 'x');
    // 2 MiB is the largest inflated size accepted: deflated(limit) passes, and one byte more gives
    // "Bad packed packet".
    const std::string limit(2 * 1024 * 1024, 'a');
    const std::string packed = deflated("hello world");
    std::vector<std::string> bytewise;
    // Sixteen one-byte chunks, so header and payload arrive a byte at a time.
    for (char c : frame(0xE3, 0x4C, "ten bytes!")) bytewise.emplace_back(1, c);
    // Packets are cut from reads of tens of kilobytes: data packets that
    // straddle one read and the next, and a packet larger than a read after
    // a small one that arrived with its first bytes.
    std::string dataRun;
    std::vector<Expected> dataPackets;
    // Each frame is 10264 + 6 = 10270 bytes, 92430 for all nine. Cutting at 50000 splits the fifth
    // frame, which spans bytes 41080 to 51349.
    for (int k = 0; k < 9; ++k) {
        const std::string data(10264, static_cast<char>('a' + k));
        dataRun += frame(0xE3, 0x46, data);
        dataPackets.push_back({0xE3, 0x46, data});
    }
    const std::string large(100000, 'L');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<Expected> packets;
        // The errorText of the read after the expected packets; empty means no extra read is made.
        std::string error;
    } cases[] = {
        {"empty payload", {frame(0xE3, 0x01, "")}, {{0xE3, 0x01, ""}}, ""},
        {"many in one read",
         {frame(0xE3, 0x01, "a") + frame(0xC5, 0x02, "bb") + frame(0xE3, 0x03, "ccc")},
         {{0xE3, 0x01, "a"}, {0xC5, 0x02, "bb"}, {0xE3, 0x03, "ccc"}},
         ""},
        {"split reads", bytewise, {{0xE3, 0x4C, "ten bytes!"}}, ""},
        {"largest length", {frame(0xE3, 0x46, big)}, {{0xE3, 0x46, big}}, ""},
        {"data packets across reads", {dataRun.substr(0, 50000), dataRun.substr(50000)}, dataPackets, ""},
        {"large after small in one read",
         {frame(0xE3, 0x01, "a") + frame(0xE3, 0x46, large) + frame(0xE3, 0x02, "b")},
         {{0xE3, 0x01, "a"}, {0xE3, 0x46, large}, {0xE3, 0x02, "b"}},
         ""},
        {"zero length", {frame(0xE3, 0, 0x01, "")}, {}, "Bad packet header"},
        {"protocol of a UDP packet", {frame(0xE4, 0x01, "")}, {}, "Bad packet header"},
        {"too large", {frame(0xE3, 0x800002, 0x46, "")}, {}, "Packet too large"},
        {"packed", {frame(0xD4, 0x40, packed)}, {{0xC5, 0x40, "hello world"}}, ""},
        {"packed to the limit", {frame(0xD4, 0x40, deflated(limit))}, {{0xC5, 0x40, limit}}, ""},
        {"packed past the limit", {frame(0xD4, 0x40, deflated(limit + "a"))}, {}, "Bad packed packet"},
        {"packed with trailing bytes", {frame(0xD4, 0x40, packed + "x")}, {}, "Bad packed packet"},
        {"packed to nothing", {frame(0xD4, 0x40, deflated(""))}, {}, "Bad packed packet"},
        {"packed and cut short",
         {frame(0xD4, 0x40, packed.substr(0, packed.size() - 4))},
         {},
         "Bad packed packet"},
        {"packed garbage", {frame(0xD4, 0x40, "not a zlib stream")}, {}, "Bad packed packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair per case, so a stream that failed leaves nothing behind for the next case.
        auto [out, in] = test::socketPair(io);
        auto connection = std::make_shared<Connection>(std::move(in));
        auto writer = test::spawn(io, writeChunks(out, c.chunks));
        std::string error;
        // Asking for exactly the expected packets keeps a good case from waiting on a read that
        // never completes.
        auto packets = readAll(connection, c.packets.size(), c.error.empty() ? nullptr : &error);
        ASSERT_EQ(packets.size(), c.packets.size());
        for (std::size_t k = 0; k < packets.size(); ++k) {
            EXPECT_EQ(packets[k].protocol, c.packets[k].protocol);
            EXPECT_EQ(packets[k].opcode, c.packets[k].opcode);
            EXPECT_EQ(packets[k].payload.size(), c.packets[k].payload.size());
            EXPECT_TRUE(packets[k].payload == c.packets[k].payload);
        }
        EXPECT_EQ(error, c.error);
        // Closing first lets the writer finish even when the reader stopped early on an error and
        // left bytes unread.
        connection->close();
        finish(writer);
    }
}

TEST_F(ConnectionTest, DamagedStreamsEndInAFrameErrorOrTheEndOfStream) {
    const std::string valid = frame(0xD4, 0x40, deflated("packed payload")) + frame(0xE3, 0x01, "plain");
    // Each mutation of a two-frame stream, one packed and one plain, must end in a frame error or
    // a clean end of stream. Any other socket error, or an exception that is not a frame error,
    // fails the test.
    for (const auto& damaged : test::mutationsOf(valid)) {
        auto [out, in] = test::socketPair(io);
        auto connection = std::make_shared<Connection>(std::move(in));
        asio::write(out, asio::buffer(damaged));
        // Shutting the send side gives the reader end of stream after the damaged bytes, so a
        // truncated frame ends in eof instead of waiting.
        out.shutdown(tcp::socket::shutdown_send);
        std::string error;
        // Three packets plus one read for the error is more than the two frames can yield, so the
        // loop ends on an error unless a mutation happens to produce four packets.
        readAll(connection, 3, &error);
        // Passes when the text is not a socket error at all, or is exactly the end of stream.
        ASSERT_TRUE(error.rfind("socket: ", 0) != 0 || error == "socket: end of stream") << error;
        ASSERT_NE(error.rfind("other: ", 0), 0u) << error;
    }
}

TEST_F(ConnectionTest, LengthFieldAloneReservesNoLargeBuffer) {
#if defined(__SANITIZE_ADDRESS__)
    // mallinfo2 reads glibc's heap statistics, and the address sanitizer replaces that heap with
    // its own allocator.
    GTEST_SKIP() << "the allocator statistics are the sanitizer's";
#else
    auto connection = std::make_shared<Connection>(std::move(incoming));
    // uordblks plus hblkhd counts the bytes malloc has handed out from its arenas plus those in
    // separate mmapped blocks. The difference below is therefore what the connection took while
    // its read waits.
    auto before = mallinfo2();
    auto read = test::spawn(io, connection->readPacket());
    auto writer =
        test::spawn(io, writeChunks(outgoing, {frame(0xE3, 0x800001, 0x46, std::string(100, 'x'))}));
    // 106 = 6 header bytes + 100 payload bytes, so every sent byte has arrived and the frame
    // announcing 0x800001 is still incomplete.
    ASSERT_TRUE(test::runLoopUntil(io, [&] { return connection->bytesReceived() == 106; }));
    auto during = mallinfo2();
    EXPECT_FALSE(read->done());
    auto held = (during.uordblks + during.hblkhd) - (before.uordblks + before.hblkhd);
    // The rule checked is that memory follows the bytes that arrived, not the announced length;
    // the 1 MiB bound leaves room for ordinary read buffers.
    EXPECT_LT(held, 1024u * 1024u) << "bytes held for a packet that announced 8 MiB and sent 100";
    // close ends the pending read, so finish returns.
    connection->close();
    finish(read);
#endif
}

TEST_F(ConnectionTest, IdleConnectionIsClosed) {
    auto connection = std::make_shared<Connection>(std::move(incoming));
    // A timeout of 1 with nothing sent: the read must fail and the connection must close itself.
    connection->setTimeout(1);
    auto read = test::spawn(io, connection->readPacket());
    finish(read);
    EXPECT_TRUE(read->error);
    EXPECT_FALSE(connection->isOpen());
    // A one-byte read on the far side fails only if the connection really shut its socket, not
    // just marked itself closed.
    auto peer = test::spawn(io, readRaw(outgoing, 1));
    finish(peer);
    EXPECT_TRUE(peer->error) << "the other side sees the connection end";
}

// A peer that keeps the idle time-out going with a byte now and then still
// meets the time a packet may take, and the deadline of a stranger; whole
// packets in time pass.
TEST_F(ConnectionTest, DrippedBytesDoNotHoldTheConnection) {
    struct Case {
        const char* name;
        std::int64_t packetTimeout;
        std::int64_t deadlineMs;  // from now; 0: none
        bool wholePackets;        // else one packet a byte at a time
        bool staysOpen;
    };
    // The dripped packet announces 101 (100 payload bytes), but only 30 bytes arrive, 250 ms
    // apart, so only the per-packet limit of 1 can end it. The 12 whole packets, 250 ms apart,
    // take about 3 s and so overrun the 1000 ms deadline. With a packet limit of 1 and no
    // deadline, they all pass.
    const Case cases[] = {
        {"a packet dripped byte by byte", 1, 0, false, false},
        {"whole packets past a deadline", 0, 1000, true, false},
        {"whole packets, each in time", 1, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, in] = test::socketPair(io);
        auto connection = std::make_shared<Connection>(std::move(in));
        // The idle timeout is set well above the drip gaps, so any close comes from the packet
        // limit or the deadline.
        connection->setTimeout(30);
        connection->setPacketTimeout(c.packetTimeout);
        if (c.deadlineMs != 0) {
            // setDeadline takes an absolute steady_clock time as nanoseconds since that clock's
            // epoch, so now plus deadlineMs is converted to that count.
            const auto now =
                std::chrono::steady_clock::now().time_since_epoch() + std::chrono::milliseconds(c.deadlineMs);
            connection->setDeadline(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        }
        std::vector<std::string> chunks;
        std::size_t expected = 12;
        if (c.wholePackets) {
            for (std::size_t i = 0; i < expected; ++i) chunks.push_back(frame(0xE3, 0x01, "x"));
        } else {
            chunks.push_back(frame(0xE3, 101, 0x46, ""));
            for (int i = 0; i < 30; ++i) chunks.push_back("b");
            expected = 1;
        }
        auto writer = test::spawn(io, drip(out, chunks, std::chrono::milliseconds(250)));
        std::string error;
        // Cases that must close ask for 100 reads more than can come, so readAll stops only on the
        // closing error, which must then be set.
        const auto packets =
            readAll(connection, c.staysOpen ? expected : expected + 100, c.staysOpen ? nullptr : &error);
        if (c.staysOpen) {
            EXPECT_EQ(packets.size(), expected);
            EXPECT_TRUE(connection->isOpen());
        } else {
            EXPECT_LT(packets.size(), expected);
            EXPECT_FALSE(error.empty());
            EXPECT_FALSE(connection->isOpen());
        }
        // close makes the drip's next write fail, so the writer finishes promptly.
        connection->close();
        finish(writer);
    }
}

TEST_F(ConnectionTest, OwnerLettingGoClosesAtOnceDespiteTheWatchdog) {
    auto connection = std::make_shared<Connection>(std::move(incoming));
    // The hour-long timeout keeps a timer pending. weak.expired() right after reset shows that
    // this pending work holds no owning reference.
    connection->setTimeout(3600);
    auto writer = test::spawn(io, writeChunks(outgoing, {frame(0xE3, 0x01, "x")}));
    ASSERT_EQ(readAll(connection, 1).size(), 1u);
    std::weak_ptr<Connection> weak = connection;
    connection.reset();
    EXPECT_TRUE(weak.expired());
    // The read from the far side fails once destruction has closed the socket.
    auto peer = test::spawn(io, readRaw(outgoing, 1));
    finish(peer);
    EXPECT_TRUE(peer->error);
    finish(writer);
}

TEST_F(ConnectionTest, ClosedConnectionDropsSendsAndReleasesWaiters) {
    auto connection = std::make_shared<Connection>(std::move(incoming));
    // Nobody reads the other end, so the queue backs up.
    const std::string block(64 * 1024, 'z');
    // 512 × 64 KiB = 32 MiB queued, far more than the socket buffers take while nothing reads the
    // far end.
    for (int k = 0; k < 512; ++k) connection->send(0xE3, 0x46, block);
    // With 32 MiB queued and no reader, a wait for the buffer to come down to 64 KiB cannot
    // complete on its own.
    auto waiter = test::spawn(io, connection->waitUntilBuffered(65536));
    // Polling lets the queued writes fill the socket buffers, so the waiter is checked against a
    // queue that is really stuck.
    for (int k = 0; k < 50; ++k) io.poll();
    EXPECT_FALSE(waiter->done());
    connection->close();
    finish(waiter);
    // close fails pending waiters with operation_aborted, which errorText names "socket: aborted".
    EXPECT_EQ(errorText(waiter->error), "socket: aborted");

    // A send after close must go nowhere, so bytesSent stays where it was.
    auto sent = connection->bytesSent();
    connection->send(0xE3, 0x01, "late");
    io.poll();
    EXPECT_EQ(connection->bytesSent(), sent);
    // A bound of 1 GiB is above the 32 MiB queued, yet a wait on a closed connection still fails
    // instead of succeeding.
    auto again = test::spawn(io, connection->waitUntilBuffered(1 << 30));
    finish(again);
    EXPECT_TRUE(again->error);
}

TEST_F(ConnectionTest, WaiterReturnsOnceThePeerDrainsTheQueue) {
    auto connection = std::make_shared<Connection>(std::move(incoming));
    const std::string block(64 * 1024, 'z');
    const int count = 512;
    for (int k = 0; k < count; ++k) connection->send(0xE3, 0x46, block);
    auto waiter = test::spawn(io, connection->waitUntilBuffered(65536));
    for (int k = 0; k < 50; ++k) io.poll();
    EXPECT_FALSE(waiter->done());
    // 512 frames of 65536 + 6 bytes make 33,557,504 bytes, the whole queue; reading it all is what
    // lets the buffer drain.
    auto reader = test::spawn(io, readRaw(outgoing, count * (block.size() + 6)));
    finish(waiter);
    EXPECT_FALSE(waiter->error);
    finish(reader);
    ASSERT_FALSE(reader->error);
    // The first header holds the protocol byte, the length 65537 (block plus opcode) and the
    // opcode 0x46.
    EXPECT_EQ(reader->value->substr(0, 6),
              frame(0xE3, 0x46, "").substr(0, 1) + le32(block.size() + 1) + "\x46");
}

// Everything the other end receives until the stream ends (end of stream or a
// reset both count as the end).
awaitable<std::string> readToEnd(tcp::socket& socket) {
    std::string data;
    std::array<char, 65536> chunk;
    for (;;) {
        boost::system::error_code ec;
        std::size_t got =
            co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        // Appending before the check keeps any bytes the last call returned together with its
        // error.
        data.append(chunk.data(), got);
        // Any error, eof or reset, ends the read with what has arrived.
        if (ec) co_return data;
    }
}

// What was queued before `close` still reaches the peer, in full and in
// order, and then the stream ends; the owner sees the connection closed at
// once, and nothing sent after the close goes out.
TEST_F(ConnectionTest, CloseSendsWhatWasQueuedBeforeIt) {
    struct Case {
        const char* name;
        std::size_t backlog;    // bytes of part data queued before the last message
        std::size_t peerSends;  // bytes the peer sends us that we never read
        bool peerReadsLater;    // the peer starts reading only after the close
    } cases[] = {
        {"a cancel queued just before the close", 0, 0, false},
        {"a backlog far beyond the socket buffers, read after the close", 4 << 20, 0, true},
        {"the peer keeps sending while we close", 64 << 10, 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, in] = test::socketPair(io);
        tcp::socket peer = std::move(out);
        auto connection = std::make_shared<Connection>(std::move(in));
        std::shared_ptr<test::Outcome<void>> flood;
        // In the flooding case the peer writes 1 MiB that nobody reads, and polling lets it pile
        // up on our receive side before the close.
        if (c.peerSends) {
            flood = test::spawn(io, writeChunks(peer, {std::string(c.peerSends, 'p')}));
            for (int k = 0; k < 20; ++k) io.poll();
        }
        // A read left pending across the close, to check that the owner's read fails.
        auto ownerRead = test::spawn(io, connection->readPacket());
        std::string expected;
        const std::string block(64 * 1024, 'z');
        // A 4 MiB backlog is 64 blocks, so expected holds 64 × 65542 + 6 = 4,194,694 bytes,
        // including the final empty 0x56 frame.
        for (std::size_t sent = 0; sent < c.backlog; sent += block.size()) {
            connection->send(0xE3, 0x46, block);
            expected += frame(0xE3, 0x46, block);
        }
        // The last message queued before close; its empty payload gives a 6-byte frame with length
        // 1.
        connection->send(0xE3, 0x56, "");
        expected += frame(0xE3, 0x56, "");
        std::shared_ptr<test::Outcome<std::string>> received;
        // Cases that read while closing start the reader before close. The other case starts it
        // afterwards, so the queue must outlive the close.
        if (!c.peerReadsLater) received = test::spawn(io, readToEnd(peer));
        connection->close();
        EXPECT_FALSE(connection->isOpen());
        // Sent after close; it must not appear at the peer, since the received bytes are compared
        // with expected.
        connection->send(0xE3, 0x01, "after the close");
        if (!received) received = test::spawn(io, readToEnd(peer));
        finish(ownerRead);
        EXPECT_TRUE(ownerRead->error) << "the owner's read ends with the close";
        finish(received);
        // Comparing the size first gives a readable failure, and the byte comparison avoids
        // printing megabytes.
        EXPECT_EQ(received->value->size(), expected.size());
        EXPECT_TRUE(*received->value == expected);
        if (flood) finish(flood);
    }
}

TEST(HandshakeSlotsTest, CapsConnectionsInHandshake) {
    // With a capacity of 2, two acquires succeed and the third returns an empty slot.
    HandshakeSlots slots(2);
    auto a = slots.tryAcquire();
    auto b = slots.tryAcquire();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(slots.tryAcquire());
    {
        // Moving a slot transfers it: the source turns empty, and the count stays 2 until the
        // moved-to slot is destroyed at the end of the block.
        auto moved = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(slots.inUse(), 2u);
    }
    EXPECT_EQ(slots.inUse(), 1u);
    auto c = slots.tryAcquire();
    EXPECT_TRUE(c);
    // Releasing twice frees the slot only once, so the count stays 1, held by c.
    b.release();
    b.release();
    EXPECT_EQ(slots.inUse(), 1u);
}

const std::string peerHash(16, '\x4b');

TEST_F(ConnectionTest, ObfuscatedHandshakeBothWaysThenPacketsInOrder) {
    auto client = std::make_shared<Connection>(std::move(outgoing));
    auto server = std::make_shared<Connection>(std::move(incoming));
    // Both roles run at once on one io, at the two ends of the same socket pair.
    auto outgoingDone = test::spawn(io, client->clientHandshake(peerHash));
    auto incomingDone = test::spawn(io, server->incomingHandshake(peerHash));
    finish(outgoingDone);
    finish(incomingDone);
    ASSERT_EQ(errorText(outgoingDone->error), "");
    ASSERT_EQ(errorText(incomingDone->error), "");
    EXPECT_TRUE(client->obfuscated());
    EXPECT_TRUE(server->obfuscated());

    client->send(0xE3, 0x01, "first");
    client->send(0xC5, 0x02, "second");
    server->send(0xE3, 0x4C, "answer");
    // Polling lets the first sends start going out before "third" is queued, so order is checked
    // across separate writes.
    for (int k = 0; k < 3; ++k) io.poll();
    client->send(0xE3, 0x03, "third");
    auto atServer = readAll(server, 3);
    auto atClient = readAll(client, 1);
    ASSERT_EQ(atServer.size(), 3u);
    EXPECT_EQ(atServer[0].payload, "first");
    EXPECT_EQ(atServer[1].protocol, 0xC5);
    EXPECT_EQ(atServer[1].payload, "second");
    EXPECT_EQ(atServer[2].payload, "third");
    ASSERT_EQ(atClient.size(), 1u);
    EXPECT_EQ(atClient[0].opcode, 0x4C);
    EXPECT_EQ(atClient[0].payload, "answer");
}

TEST_F(ConnectionTest, IncomingHandshakeWithAnotherUserHashFails) {
    auto client = std::make_shared<Connection>(std::move(outgoing));
    auto server = std::make_shared<Connection>(std::move(incoming));
    // The client derives its keys from another hash, so the server cannot read the sync magic and
    // rejects the handshake.
    auto outgoingDone = test::spawn(io, client->clientHandshake(std::string(16, '\x01')));
    auto incomingDone = test::spawn(io, server->incomingHandshake(peerHash));
    finish(incomingDone);
    EXPECT_EQ(errorText(incomingDone->error), "Incoming obfuscation handshake failed");
    // The client is still waiting for an answer; closing the server side ends that wait with an
    // error.
    server->close();
    finish(outgoingDone);
    EXPECT_TRUE(outgoingDone->error);
}

TEST_F(ConnectionTest, IncomingPlainFirstByteSkipsTheHandshake) {
    struct Case {
        std::uint8_t protocol;
        std::string error;
    } cases[] = {{0xE3, ""}, {0xC5, ""}, {0xD4, "Bad packed packet"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.protocol));
        auto [out, in] = test::socketPair(io);
        auto server = std::make_shared<Connection>(std::move(in));
        auto writer = test::spawn(io, writeChunks(out, {frame(c.protocol, 0x01, "hello")}));
        // The handshake sees a plain first byte, leaves the stream unencrypted and keeps that byte
        // for readPacket.
        auto handshake = test::spawn(io, server->incomingHandshake(peerHash));
        finish(handshake);
        ASSERT_FALSE(handshake->error);
        EXPECT_FALSE(server->obfuscated());
        std::string error;
        // Good cases read the one packet; the 0xD4 case reads none and takes the error of the
        // first read.
        auto packets = readAll(server, c.error.empty() ? 1 : 0, c.error.empty() ? nullptr : &error);
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0].protocol, c.protocol);
            EXPECT_EQ(packets[0].payload, "hello");
        }
        finish(writer);
    }
}

// An obfuscating peer opens with any byte that starts no plain stream; the
// Kad markers are such bytes.
TEST_F(ConnectionTest, IncomingObfuscatedHandshakeMayOpenWithAKadMarker) {
    for (const std::uint8_t marker : {0xE4, 0xE5, 0x00}) {
        SCOPED_TRACE(int(marker));
        auto [out, in] = test::socketPair(io);
        auto server = std::make_shared<Connection>(std::move(in));
        // The 4-byte random key follows the marker in clear. With peerHash and requesterMagic, it
        // seeds the client-to-server RC4 stream.
        const std::string key = randomBytes(4);
        Rc4 send(deriveClientKey(peerHash, requesterMagic, loadLe32(key)));
        // Both sides drop the same number of keystream bytes before using it.
        send.discard(keystreamDiscard);
        // The encrypted part is the sync magic, two zero bytes and a zero padding length, the same
        // 7-byte layout answerPeerHandshake reads, followed by a plain frame.
        std::string encrypted = le32(obfuscationSyncMagic) + std::string(3, '\0') + frame(0xE3, 0x01, "hello");
        send.process(encrypted);
        auto writer =
            test::spawn(io, writeChunks(out, {std::string(1, static_cast<char>(marker)) + key + encrypted}));
        auto handshake = test::spawn(io, server->incomingHandshake(peerHash));
        finish(handshake);
        ASSERT_EQ(errorText(handshake->error), "");
        EXPECT_TRUE(server->obfuscated());
        auto packets = readAll(server, 1);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].payload, "hello");
        finish(writer);
    }
}

// The payload of the next frame on an obfuscated stream.
awaitable<std::string> readEncryptedPayload(tcp::socket& socket, Rc4& receive) {
    // The 6 header bytes, once decrypted, hold the length at offset 1. Minus the opcode byte, that
    // is the payload size: "after the handshake" (19 bytes) has length 20.
    std::string header = co_await readRaw(socket, 6);
    receive.process(header);
    std::string payload = co_await readRaw(socket, loadLe32(std::string_view(header).substr(1)) - 1);
    receive.process(payload);
    co_return payload;
}

// The answering side of an outgoing peer handshake, written out by hand so
// that it can answer wrongly.
awaitable<void> answerPeerHandshake(tcp::socket& socket, std::uint32_t magic, std::uint8_t method,
                                    std::string padding, std::string* firstPayload) {
    // The client opens with one byte and the 4-byte key, both in clear.
    std::string head = co_await readRaw(socket, 5);
    std::uint32_t key = loadLe32(std::string_view(head).substr(1));
    // Each direction has its own keystream: requesterMagic for what the client sends, serverMagic
    // for what it receives.
    Rc4 receive(deriveClientKey(peerHash, requesterMagic, key));
    Rc4 send(deriveClientKey(peerHash, serverMagic, key));
    receive.discard(keystreamDiscard);
    send.discard(keystreamDiscard);
    // The request is the sync magic, two zero bytes and a padding-length byte, followed by that
    // much padding.
    std::string request = co_await readRaw(socket, 7);
    receive.process(request);
    if (loadLe32(request) != obfuscationSyncMagic || request[4] != 0 || request[5] != 0)
        throw std::runtime_error("bad request");
    std::string theirPadding = co_await readRaw(socket, static_cast<unsigned char>(request[6]));
    receive.process(theirPadding);
    // The reply is magic, method byte, padding length and padding. Magic and method come from the
    // caller, so tests can send wrong ones.
    std::string reply = le32(magic) + std::string(1, static_cast<char>(method)) +
                        std::string(1, static_cast<char>(padding.size())) + padding;
    send.process(reply);
    co_await asio::async_write(socket, asio::buffer(reply), use_awaitable);
    // Failing cases stop here, since the client sends nothing after a failed handshake.
    if (!firstPayload) co_return;
    *firstPayload = co_await readEncryptedPayload(socket, receive);
}

TEST_F(ConnectionTest, OutgoingPeerHandshakeAnswers) {
    struct Case {
        const char* name;
        std::uint32_t magic;
        std::uint8_t method;
        std::string padding;
        std::string error;
    } cases[] = {
        {"no padding", obfuscationSyncMagic, 0, "", ""},
        {"padding", obfuscationSyncMagic, 0, std::string(200, 'p'), ""},
        {"other method", obfuscationSyncMagic, 1, "", "Obfuscation handshake failed"},
        {"wrong magic", 0x11223344, 0, "", "Obfuscation handshake failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, in] = test::socketPair(io);
        auto client = std::make_shared<Connection>(std::move(out));
        std::string received;
        auto peer = test::spawn(
            io, answerPeerHandshake(in, c.magic, c.method, c.padding, c.error.empty() ? &received : nullptr));
        auto handshake = test::spawn(io, client->clientHandshake(peerHash));
        finish(handshake);
        EXPECT_EQ(errorText(handshake->error), c.error);
        if (c.error.empty()) {
            client->send(0xE3, 0x01, "after the handshake");
            finish(peer);
            EXPECT_EQ(received, "after the handshake");
        }
        // close ends the peer coroutine if it is still waiting.
        client->close();
        finish(peer);
    }
}

// The server side of the key exchange, as an eD2k server runs it.
awaitable<void> answerServerHandshake(tcp::socket& socket, std::uint32_t magic, std::string* firstPayload) {
    // 97 bytes: one opening byte, then a 96-byte public value. A padding-length byte and that much
    // padding follow.
    std::string head = co_await readRaw(socket, 97);
    std::string clientPublic = head.substr(1);
    std::string paddingLength = co_await readRaw(socket, 1);
    co_await readRaw(socket, static_cast<unsigned char>(paddingLength[0]));
    std::string exponent = randomBytes(16);
    // The shared secret is the client's public value raised to our exponent; both directions' keys
    // derive from it, one with each magic.
    std::string secret = dhPower(clientPublic, exponent);
    Rc4 send(deriveServerKey(secret, serverMagic));
    Rc4 receive(deriveServerKey(secret, requesterMagic));
    send.discard(keystreamDiscard);
    receive.discard(keystreamDiscard);
    // Our public value is the base 2 raised to the same exponent. It goes out in clear, ahead of
    // the encrypted block.
    std::string reply = dhPower("\x02", exponent);
    // The encrypted block starts with the caller's magic, so a wrong one can be tested; the rest
    // is the same whatever the client offered.
    std::string block = le32(magic) + "\x07\x09\x03pad";
    send.process(block);
    reply += block;
    co_await asio::async_write(socket, asio::buffer(reply), use_awaitable);
    if (!firstPayload) co_return;
    // The client's answer is the sync magic, one zero byte and a padding length, then that much
    // padding.
    std::string answer = co_await readRaw(socket, 6);
    receive.process(answer);
    if (loadLe32(answer) != obfuscationSyncMagic || answer[4] != 0) throw std::runtime_error("bad answer");
    std::string theirPadding = co_await readRaw(socket, static_cast<unsigned char>(answer[5]));
    receive.process(theirPadding);
    *firstPayload = co_await readEncryptedPayload(socket, receive);
}

TEST_F(ConnectionTest, ServerHandshake) {
    struct Case {
        const char* name;
        std::uint32_t magic;
        std::string error;
    } cases[] = {
        {"any methods accepted", obfuscationSyncMagic, ""},
        {"wrong magic", 0x01020304, "Server obfuscation handshake failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, in] = test::socketPair(io);
        auto client = std::make_shared<Connection>(std::move(out));
        std::string received;
        auto server =
            test::spawn(io, answerServerHandshake(in, c.magic, c.error.empty() ? &received : nullptr));
        // Unlike clientHandshake, this takes no hash, since its keys come from the exchanged
        // secret.
        auto handshake = test::spawn(io, client->serverHandshake());
        finish(handshake);
        EXPECT_EQ(errorText(handshake->error), c.error);
        if (c.error.empty()) {
            client->send(0xE3, 0x01, "login");
            finish(server);
            EXPECT_EQ(errorText(server->error), "");
            EXPECT_EQ(received, "login");
        }
        client->close();
        finish(server);
    }
}

}  // namespace
}  // namespace quarn::ed2k
