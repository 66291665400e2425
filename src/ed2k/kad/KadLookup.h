#pragma once

// One iterative walk towards a Kad target: Kademlia requests to the closest
// nodes known, a few at a time, until the closest answers stop changing, then
// the purpose's own request ("final request") to the closest that answered.
// Pure state: no socket, no clock. Every operation returns the requests to
// send now; the node sends them and reports answers and time-outs back.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad/KadContact.h"

namespace quarn::ed2k {

class KadLookup {
public:
    struct Candidate {
        KadContact contact;
        bool asked = false;      // a Kademlia request went to it
        bool answered = false;   // it answered that request
        bool failed = false;     // it did not answer in time, or its final request timed out
        bool finalSent = false;  // it got the final request
        bool finalDone = false;  // its final request was answered or timed out
        // Search answer datagrams taken from it; answers come split.
        std::uint32_t finalAnswers = 0;
    };

    struct Request {
        enum Kind : std::uint32_t { Kademlia = 0, Final = 1 };
        std::uint32_t kind = Kademlia;
        KadContact contact;
    };

    // Whether a node that answered may get the final request before the
    // lookup converges; empty: no final requests at all.
    using Accept = std::function<bool(const KadContact&)>;

    // Most candidates kept at once; more would only be farther away.
    static constexpr std::size_t maxCandidates = 128;
    // Search answer datagrams taken from one node that got a final request.
    static constexpr std::uint32_t finalAnswerAllowance = 16;

    // `alpha` and `width` 0 mean 3 and 8; `contactsWanted`: how many contacts
    // each Kademlia request asks for, and so the most taken from an answer
    // (0: no limit). Throws "Bad ED2K Kad id length." for a bad target.
    KadLookup(std::string target, Accept accept, std::uint64_t maxFinal, std::uint64_t alpha = 3,
              std::uint64_t width = 8, std::size_t contactsWanted = 0);

    std::vector<Request> seed(const std::vector<KadContact>& contacts);
    std::vector<Request> onResponse(const KadContact& responder, const std::vector<KadContact>& contacts);
    std::vector<Request> onTimeout(const KadContact& contact);
    std::vector<Request> onStall();
    void onFinalAnswer(const KadContact& contact);
    void onFinalTimeout(const KadContact& contact);
    // Whether a search answer datagram from this address and UDP port may be
    // taken: only from a node that got our final request, has not timed out
    // and is within its allowance. Counts the datagram when it may.
    bool takeFinalAnswer(std::string_view address, std::uint16_t udpPort);

    const std::string& target() const { return target_; }
    const std::vector<Candidate>& candidates() const { return candidates_; }
    std::uint64_t maxFinal() const { return maxFinal_; }
    std::uint64_t inFlight() const { return inFlight_; }
    std::uint64_t extra() const { return extra_; }
    std::uint64_t asked() const { return asked_; }
    std::uint64_t answered() const { return answered_; }
    std::uint64_t finalSent() const { return finalSent_; }
    std::uint64_t finalOutstanding() const { return finalOutstanding_; }
    bool finalPhase() const { return finalPhase_; }
    bool done() const { return done_; }

private:
    Candidate* find(const KadContact& contact);
    void addCandidate(const KadContact& contact);
    void nextRequests(std::vector<Request>& out);
    void sendFinal(Candidate& candidate, bool forced, std::vector<Request>& out);
    void finalFinished();

    std::string target_;
    Accept accept_;
    std::uint64_t maxFinal_;
    std::uint64_t alpha_;
    std::uint64_t width_;
    std::size_t contactsWanted_;
    std::uint64_t inFlight_ = 0;
    std::uint64_t extra_ = 0;
    std::uint64_t asked_ = 0;
    std::uint64_t answered_ = 0;
    std::uint64_t finalSent_ = 0;
    std::uint64_t finalOutstanding_ = 0;
    bool finalPhase_ = false;
    bool done_ = false;
    std::vector<Candidate> candidates_;  // closest to the target first
};

}  // namespace quarn::ed2k
