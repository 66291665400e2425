/*
 * Runs one iterative Kademlia lookup toward a 16-byte target. Candidates stay sorted by XOR
 * distance to the target, capped at maxCandidates. Each call returns the requests the caller has
 * to send. The caller reports each answer, time-out or stall back through onResponse, onTimeout or
 * onStall, and each final answer or final time-out through onFinalAnswer or onFinalTimeout. Once
 * the closest `width` usable candidates have all answered, final requests go to the answered ones,
 * and the lookup is done when none of those remain outstanding.
 */
#include "ed2k/kad/KadLookup.h"

#include <algorithm>

#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {

namespace {

// A candidate whose answer we still wait for must stay: its answer or time-out
// has to find it to free its slot.
bool waiting(const KadLookup::Candidate& c) {
    // Asked and still pending, or sent a final request that has not yet finished.
    return (c.asked && !c.answered && !c.failed) || (c.finalSent && !c.finalDone);
}

}  // namespace

KadLookup::KadLookup(std::string target, Accept accept, std::uint64_t maxFinal, std::uint64_t alpha,
                     std::uint64_t width, std::size_t contactsWanted)
    : target_(std::move(target)),
      accept_(std::move(accept)),
      maxFinal_(maxFinal),
      alpha_(alpha == 0 ? 3 : alpha),
      width_(width == 0 ? 8 : width),
      contactsWanted_(contactsWanted) {
    // Throws here, so every distance taken against the target reads 16 bytes.
    checkKadId(target_);
}

KadLookup::Candidate* KadLookup::find(const KadContact& contact) {
    for (auto& candidate : candidates_)
        if (sameKadNode(candidate.contact, contact)) return &candidate;
    return nullptr;
}

void KadLookup::addCandidate(const KadContact& contact) {
    // Contacts without a full id or an endpoint are dropped without a word.
    if (contact.id.size() != 16 || contact.address.empty() || contact.udpPort == 0) return;
    if (Candidate* known = find(contact)) {
        // A repeat only fills fields still zero; it never overwrites what is known.
        if (known->contact.tcpPort == 0) known->contact.tcpPort = contact.tcpPort;
        if (known->contact.version == 0) known->contact.version = contact.version;
        if (known->contact.udpKey == 0) known->contact.udpKey = contact.udpKey;
        return;
    }
    // The first candidate not closer than the newcomer, so sorted order holds after the insert.
    auto at = std::lower_bound(
        candidates_.begin(), candidates_.end(), contact.id,
        [&](const Candidate& c, const std::string& id) { return kadCloser(target_, c.contact.id, id); });
    auto index = static_cast<std::size_t>(at - candidates_.begin());
    if (candidates_.size() >= maxCandidates) {
        // Room comes from the farthest candidate that waits for nothing; when
        // every farther one waits, the newcomer is the one left out.
        std::size_t victim = candidates_.size();
        // Only candidates at or after the insert index are farther, so closer ones are never
        // evicted.
        for (std::size_t i = candidates_.size(); i-- > index;) {
            if (!waiting(candidates_[i])) {
                victim = i;
                break;
            }
        }
        if (victim == candidates_.size()) return;
        candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    Candidate candidate;
    candidate.contact = contact;
    candidates_.insert(candidates_.begin() + static_cast<std::ptrdiff_t>(index), std::move(candidate));
}

void KadLookup::sendFinal(Candidate& candidate, bool forced, std::vector<Request>& out) {
    // One final per candidate, at most maxFinal in all, and none at all without an accept
    // function.
    if (candidate.finalSent || finalSent_ >= maxFinal_ || !accept_) return;
    if (!forced && !accept_(candidate.contact)) return;
    candidate.finalSent = true;
    ++finalSent_;
    ++finalOutstanding_;
    out.push_back({Request::Final, candidate.contact});
}

void KadLookup::nextRequests(std::vector<Request>& out) {
    if (done_ || finalPhase_) return;
    std::size_t counted = 0;
    bool converged = true;
    for (auto& candidate : candidates_) {
        if (counted >= width_) break;
        // Failed candidates are skipped without being counted, so the next closest takes their
        // place in the window.
        if (candidate.failed) continue;
        ++counted;
        if (candidate.answered) continue;
        converged = false;
        // onStall raises extra_, letting more than alpha requests be in flight.
        if (!candidate.asked && inFlight_ < alpha_ + extra_) {
            candidate.asked = true;
            ++asked_;
            ++inFlight_;
            out.push_back({Request::Kademlia, candidate.contact});
        }
    }
    // With no candidates at all the lookup counts as converged, sends no finals and is done at
    // once.
    if (!converged) return;
    finalPhase_ = true;
    std::size_t finals = 0;
    for (auto& candidate : candidates_) {
        if (finals >= width_) break;
        if (!candidate.answered) continue;
        ++finals;
        // Forced, so accept is not asked; candidates that got their final early are skipped inside
        // sendFinal.
        sendFinal(candidate, true, out);
    }
    if (finalOutstanding_ == 0) done_ = true;
}

std::vector<KadLookup::Request> KadLookup::seed(const std::vector<KadContact>& contacts) {
    for (const auto& contact : contacts) addCandidate(contact);
    std::vector<Request> out;
    nextRequests(out);
    return out;
}

std::vector<KadLookup::Request> KadLookup::onResponse(const KadContact& responder,
                                                      const std::vector<KadContact>& contacts) {
    std::vector<Request> out;
    if (done_) return out;
    // A repeat answer, or one from a candidate never asked, changes no state but still adds its
    // contacts.
    if (Candidate* candidate = find(responder); candidate && candidate->asked && !candidate->answered) {
        // A late answer after its time-out already gave its slot back.
        if (!candidate->failed && inFlight_ > 0) --inFlight_;
        candidate->answered = true;
        candidate->failed = false;
        ++answered_;
        sendFinal(*candidate, false, out);
    }
    // An answer may list far more contacts than we asked for; the rest would
    // only crowd out the ones we wanted.
    const std::size_t taken =
        contactsWanted_ == 0 ? contacts.size() : std::min(contacts.size(), contactsWanted_);
    for (std::size_t i = 0; i < taken; ++i) addCandidate(contacts[i]);
    nextRequests(out);
    return out;
}

std::vector<KadLookup::Request> KadLookup::onTimeout(const KadContact& contact) {
    // An answered candidate keeps its answer; a second time-out frees no second slot.
    if (Candidate* candidate = find(contact); candidate && !candidate->failed && !candidate->answered) {
        candidate->failed = true;
        if (inFlight_ > 0) --inFlight_;
    }
    std::vector<Request> out;
    nextRequests(out);
    return out;
}

std::vector<KadLookup::Request> KadLookup::onStall() {
    // Capped at 2 × alpha: with alpha 3, at most 9 requests are ever in flight.
    if (extra_ < 2 * alpha_) ++extra_;
    std::vector<Request> out;
    nextRequests(out);
    return out;
}

void KadLookup::finalFinished() {
    if (finalOutstanding_ > 0) --finalOutstanding_;
    // Finals sent early by onResponse do not finish the lookup before the final phase begins.
    if (finalOutstanding_ == 0 && finalPhase_) done_ = true;
}

void KadLookup::onFinalAnswer(const KadContact& contact) {
    if (Candidate* candidate = find(contact)) candidate->finalDone = true;
    finalFinished();
}

void KadLookup::onFinalTimeout(const KadContact& contact) {
    if (Candidate* candidate = find(contact)) {
        candidate->failed = true;
        candidate->finalDone = true;
    }
    finalFinished();
}

bool KadLookup::takeFinalAnswer(std::string_view address, std::uint16_t udpPort) {
    for (auto& candidate : candidates_) {
        // The first candidate at the endpoint decides; past finalAnswerAllowance further answers
        // from it are refused.
        if (candidate.contact.address != address || candidate.contact.udpPort != udpPort) continue;
        if (!candidate.finalSent || candidate.failed || candidate.finalAnswers >= finalAnswerAllowance)
            return false;
        ++candidate.finalAnswers;
        return true;
    }
    return false;
}

}  // namespace quarn::ed2k
