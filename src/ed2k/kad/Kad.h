#pragma once

// The Kad2 node of the eD2k hub: routing table, pending requests, the store
// of sources published to it, the firewall state and the node's own
// addresses as peers see them. Event-loop thread only; it has no timer of
// its own: the hub hands it datagrams and calls `tick` every second.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Gid.h"
#include "core/Json.h"
#include "ed2k/Link.h"
#include "ed2k/Network.h"
#include "ed2k/kad/KadContact.h"
#include "ed2k/kad/KadLookup.h"
#include "ed2k/kad/KadSearchPackets.h"
#include "ed2k/kad/RoutingTable.h"

namespace quarn::ed2k {

class Client;
class Download;
struct SearchSession;

class Kad {
public:
    using Udp = boost::asio::ip::udp::endpoint;

    struct PendingRequest {
        Endpoint endpoint;
        KadContact contact;
        std::uint32_t label = 0;
        std::uint8_t replyOpcode = 0;
        std::string target;
        std::int64_t sentAt = 0;  // seconds
    };

    struct StoredSource {
        std::string id;
        std::vector<Tag> tags;
        std::uint32_t publisher = 0;   // first octet most significant
        std::int64_t publishedAt = 0;  // seconds
        // The publication proved its sender: its datagram carried the key we
        // gave that address, or the key that contact gave us.
        bool proven = false;
        std::uint64_t serial = 0;  // set by the store, new with each publication
    };

    // Bounded in entries and in bytes: an entry keeps the known source tags
    // only, each once, so no publication, nor a saved store however it came
    // to be, holds more than `maxEntryBytes`. Entries expire when their
    // publisher stops renewing them.
    // Addresses anybody can forge may take a share of it only: one address,
    // one /24 and all unproven publishers together each give way at their
    // share, oldest unproven entry first, and unproven entries make room for
    // proven ones. A proven entry gives way to its own publisher's proven
    // publications only: anybody can send in the name of its address or of
    // its neighbours'.
    class SourceStore {
    public:
        static constexpr std::size_t perTarget = 300;
        static constexpr std::size_t maxTotal = 20000;
        // Unproven publications of one address; a publisher that proves
        // itself keeps as many as a large share takes.
        static constexpr std::size_t perPublisher = maxTotal / 100;
        static constexpr std::size_t perProvenPublisher = maxTotal / 20;
        static constexpr std::size_t perNetwork = maxTotal / 20;
        static constexpr std::size_t maxUnproven = maxTotal - maxTotal / 4;
        static constexpr std::int64_t lifetime = 5 * 3600;
        // The eight known source tags, one of each, and the publisher's
        // address: a firewalled source with a buddy is published with all
        // eight.
        static constexpr std::size_t maxTags = 9;
        static constexpr std::size_t maxTagBytes = 32;
        static constexpr std::size_t maxEntryBytes = 1536;
        // 20,000 entries of the largest kind stay below it.
        static constexpr std::size_t maxBytes = 32 * 1024 * 1024;

        // Why the last `add` or `load` entry was not stored: the share that
        // is full and the address or /24 it is counted for (0: all of them).
        struct Refusal {
            const char* share = "";
            std::uint64_t key = 0;
        };

        // False when the store, the target's list, the publisher's or its
        // /24's share is full of what may not give way. One entry per
        // (target, publisher); an unproven publication leaves a proven entry
        // of that publisher as it is.
        bool add(std::string_view target, StoredSource source, std::int64_t now);
        const Refusal& lastRefusal() const { return refusal_; }
        std::vector<KadSearchEntry> get(std::string_view target, std::size_t start, std::size_t count) const;
        std::size_t count(std::string_view target) const;
        std::size_t countFrom(std::uint32_t publisher) const;
        // Entries from the /24 network of `address`.
        std::size_t countFromNetwork(std::uint32_t address) const;
        std::size_t unproven() const { return unproven_; }
        std::size_t total() const { return total_; }
        // What the entries take in memory, by the measure `maxBytes` bounds.
        std::size_t bytes() const { return bytes_; }
        static std::size_t footprint(const StoredSource& source);
        void expire(std::int64_t now);

        // Every entry in the order of publication, with the wall-clock time
        // (`wallNow`, Unix seconds, at steady second `now`) it expires at.
        std::string save(std::int64_t now, std::int64_t wallNow) const;
        // Takes back what `save` wrote, each entry with the time it has left;
        // expired and malformed entries are passed over. The number of those
        // taken that the store still holds when it is done.
        std::size_t load(std::string_view saved, std::int64_t now, std::int64_t wallNow);

    private:
        struct Ref {
            std::string target;
            std::uint32_t publisher = 0;
            std::uint64_t serial = 0;
        };
        bool insert(std::string_view target, StoredSource source);
        bool refuse(const char* share, std::uint64_t key);
        // The entry `ref` names, when it is still the same publication.
        bool holds(const Ref& ref) const;
        void remove(const std::string& target, std::uint32_t publisher);
        // Removes the oldest entry still named in `order`; false when none is.
        bool evictOldest(std::deque<Ref>& order);
        // Removes `publisher`'s oldest entry of that kind; false when it has none.
        bool evictFromPublisher(std::uint32_t publisher, bool proven);
        void remember(const std::string& target, const StoredSource& source);
        void compact(std::deque<Ref>& order, std::size_t live);

        std::map<std::string, std::vector<StoredSource>, std::less<>> targets_;
        // Per publisher, its targets from the least recently published on.
        std::map<std::uint32_t, std::deque<std::string>> byPublisher_;
        std::map<std::uint32_t, std::size_t> provenFrom_;
        // Unproven publications in order, per /24 and in all; entries
        // renewed or removed since stay behind until passed over.
        std::map<std::uint32_t, std::deque<Ref>> networkUnprovenOrder_;
        std::map<std::uint32_t, std::size_t> networkCount_;
        std::deque<Ref> unprovenOrder_;
        std::size_t unproven_ = 0;
        std::size_t total_ = 0;
        std::size_t bytes_ = 0;
        std::uint64_t nextSerial_ = 1;
        Refusal refusal_;
    };

    enum class Purpose : std::uint32_t { Source = 0, Keyword = 1, Publish = 2, Refresh = 3 };
    using Lookup = KadLookup;

    struct LookupEntry {
        Purpose purpose = Purpose::Source;
        Lookup lookup;
        std::string fileHash;  // Source and Publish
        std::uint64_t fileSize = 0;
        std::set<Gid> searches;  // Keyword: every search this lookup serves
        std::int64_t started = 0;
        std::int64_t lastActivity = 0;
        std::uint64_t results = 0;  // entries taken from search answers
        // "address:port" of the nodes whose final request went out obfuscated.
        std::set<std::string> obfuscatedFinals;
    };

    static constexpr std::size_t maxDatagram = 1200;
    // Lookups running at once in all; the tick's own lookups leave room for
    // user searches.
    static constexpr std::size_t maxLookups = 8;
    static constexpr std::size_t scheduledLookups = 5;
    // Entries taken from the answers of one source lookup; a keyword lookup
    // takes as many as a search keeps.
    static constexpr std::uint64_t maxSourceResults = 300;
    static constexpr std::uint64_t maxKeywordResults = 2000;
    // New sources one answer datagram may bring to a download.
    static constexpr std::size_t maxSourcesPerAnswer = 50;
    static constexpr std::size_t maxContactsWanted = 11;
    static constexpr std::size_t maxObservedAddresses = 8;
    // Endpoints greeted within the last 300 s, each greeted once in that time.
    static constexpr std::size_t maxHelloRecords = 2048;

    explicit Kad(Network& network);
    Kad(const Kad&) = delete;
    Kad& operator=(const Kad&) = delete;

    void importNodes(const std::string& path);
    void saveState();
    void appendStatus(Json& object) const;

    // An obfuscated datagram: true when it was Kad, whatever it held.
    bool receive(const Udp& sender, const std::string& datagram);
    // A datagram whose first byte is 0xE4 or 0xE5.
    void handlePacket(const Udp& sender, const std::string& datagram);

    void tick(std::int64_t now);
    // `address`: IPv4 with the first octet most significant, the one form the
    // firewall check keeps. True when it confirmed the current check.
    bool confirmTcpPortOpen(std::uint32_t address);
    // A peer asked in the current check acknowledged it over a session we
    // opened, which shows nothing of our port. True when that peer is to be
    // asked once more, shortly, so the session is to be closed: the peer
    // must then open a connection to our port to acknowledge.
    bool askFirewallCheckAgain(std::uint32_t address);

    // False when it did not start: a lookup for the target runs, all lookup
    // slots are taken, or no contact is known to start from.
    bool startLookup(Purpose purpose, const std::string& target, std::uint64_t fileSize,
                     const std::string& fileHash, Gid search);
    // True when a keyword lookup runs for the search (started now or already
    // running for another search of the same word); false when the query has
    // no Kad keyword or no lookup could start yet.
    bool searchKeyword(Gid gid, const SearchSession& search);
    void cancelKeywordLookups(Gid gid);
    const std::map<std::string, LookupEntry>& lookups() const { return lookups_; }

    const RoutingTable& table() const { return table_; }
    const std::string& ownId() const { return ownId_; }
    std::uint32_t udpKey() const { return udpKey_; }
    bool firewalled() const { return firewalled_; }
    const std::set<std::string>& observedAddresses() const { return observedAddresses_; }
    const SourceStore& sources() const { return sources_; }
    bool bootstrapping() const;
    std::size_t helloRecordCount() const { return helloAt_.size(); }

private:
    struct Intake {
        std::uint32_t receiverKey = 0;  // the key to answer with; 0: in the clear
        std::uint32_t senderKey = 0;    // the key the sender handed us; 0 in the clear
        bool plain = false;
        bool addressVerified = false;  // carried our verify key for its address
        // Carried the key that the verified contact at its address and port
        // handed us: an address alone anybody can put on a datagram.
        bool contactKeyed = false;
        bool proven() const { return addressVerified || contactKeyed; }
    };

    void handle(const Udp& sender, const std::string& datagram, Intake intake);
    void dispatch(const Udp& sender, std::uint8_t opcode, std::string_view payload, const Intake& intake);
    using Share = Network::SendShare;
    void sendTo(const KadContact& contact, std::uint8_t opcode, std::string_view payload,
                Share share = Share::Own);
    void reply(const Udp& to, std::uint32_t receiverKey, std::uint8_t opcode, std::string_view payload,
               Share share);
    void sendRequest(const KadContact& contact, std::uint8_t opcode, std::string_view payload,
                     std::uint8_t replyOpcode, std::uint32_t label, std::string target = {},
                     Share share = Share::Own);
    KadContact contactAt(const Udp& sender) const;
    bool isVerifiedContact(const Udp& sender) const;
    // Whether a verified contact at the sender's address and port handed us `key`.
    bool isVerifiedKey(const Udp& sender, std::uint32_t key) const;
    std::optional<KadContact> verifiedContactAt(const Udp& sender) const;
    // Whether an answer may take our request to its sender's endpoint and
    // change the contact there: one at a verified contact's endpoint proves
    // that contact, or, where it handed us no key, names its id (`id` empty:
    // the answer names none).
    bool answerSpeaksFor(const Udp& sender, const Intake& intake, std::string_view id) const;
    // The key an answer to our request brings for its sender's entry: a
    // plain answer drops the one on record, unless a verified contact holds it.
    std::uint32_t answerKey(const Udp& sender, const Intake& intake);
    bool takePending(const Udp& sender, std::uint8_t replyOpcode, std::string_view target, bool anyTarget,
                     PendingRequest* out = nullptr);
    bool hasPending(const KadContact& contact, std::uint8_t replyOpcode) const;
    void learn(const KadContact& contact, const Udp& via);
    bool isOwnEndpoint(const KadContact& contact) const;
    bool mayAnswerStranger(std::uint32_t address);
    // Counts a request without a key against its sender's budget: a
    // verified contact's address and port, else its address and its /24.
    // False while the sender is over it; a node we know is then greeted.
    bool withinRequestBudget(const Udp& sender, std::int64_t now);
    void expireRequestBudgets(std::int64_t now);
    // Whether a hello may go to "address:port" now; records it when it may.
    bool mayGreet(const std::string& key, std::int64_t now, bool stranger);
    bool mayCheckFirewallFor(std::uint32_t address);
    bool checkFirewallFor(const Udp& sender, std::uint16_t tcpPort);
    bool deferFirewallCheck(const Udp& sender, std::uint16_t tcpPort, KadContact known);
    void runDeferredFirewallCheck(const Udp& sender);
    void observeAddress(std::uint32_t reporter, const std::string& address);
    bool publishAccepted(std::string_view target, const Udp& sender) const;
    // Tells why the store refused a publication, once per share it counts in
    // and per few minutes.
    void tellRefusal(const std::string& address, std::int64_t now);

    void sendLookupRequests(LookupEntry& entry, const std::vector<Lookup::Request>& requests);
    void handleSearchResults(LookupEntry& entry, const Udp& sender,
                             const std::vector<KadSearchEntry>& entries);
    // Offers the download the sources the entries name; how many it took.
    // `via`: who named them (eD2k form), 0 for publishers in our own store.
    std::size_t offerSources(Download& task, std::uint32_t via, const std::vector<KadSearchEntry>& entries);
    void offerStoredSources(const std::string& fileHash, const std::string& target);
    void expireLookups(std::int64_t now);
    void scheduleLookups(std::int64_t now);
    void expireRequests(std::int64_t nowSeconds);
    void bootstrap(std::int64_t nowSeconds);
    void checkFirewall(std::int64_t now);
    void reportProgress(std::int64_t nowSeconds);
    void reportFirewall();
    // Nodes the silence is about, each address and port once.
    std::size_t silentEndpoints() const;
    std::int64_t nowSeconds() const;

    Network& network_;
    RoutingTable table_;
    std::string ownId_;
    std::uint32_t udpKey_ = 0;
    std::vector<PendingRequest> pending_;
    SourceStore sources_;
    std::map<std::string, LookupEntry> lookups_;            // by target
    std::map<std::string, std::int64_t> lastSourceLookup_;  // file hash -> ns
    // File hash -> source lookups in a row that brought no answer.
    std::map<std::string, std::uint32_t> unansweredSourceLookups_;
    std::map<std::string, std::int64_t> lastPublish_;  // file hash -> ns
    std::uint64_t bootstrapCounter_ = 0;
    bool firewalled_ = true;
    std::int64_t firewallCheckStarted_ = 0;
    // When the first contact that answered us was there for a check (ns).
    std::int64_t fewFirewallPeersSince_ = 0;
    std::int64_t tcpConfirmedAt_ = 0;
    std::map<std::uint32_t, KadContact> firewallCheckPeers_;
    // Peers of the current check asked again: address -> when (ns), 0 once sent.
    std::map<std::uint32_t, std::int64_t> firewallAskedAgain_;
    std::set<std::string> observedAddresses_;
    // Ids of the contacts restored from the saved state: they answered the
    // run that saved them and are saved again until they fail.
    std::set<std::string> carriedOver_;
    std::int64_t lastSave_ = 0;

    // Pacing and answer budgets, all in seconds.
    std::int64_t lastBootstrap_ = 0;
    std::map<std::string, std::int64_t> routerAskedAt_;  // "address:port"
    // Routers whose last bootstrap request went obfuscated and unanswered: "address:port".
    std::set<std::string> plainBootstrap_;
    std::map<std::string, std::int64_t> helloAt_;  // "address:port"
    std::map<std::uint32_t, std::int64_t> strangerAnsweredAt_;
    struct RequestBudget {
        std::int64_t windowStart = 0;
        std::uint32_t requests = 0;
        std::int64_t ignoredUntil = 0;
    };
    // Per sender address and per /24, of requests that did not prove their address.
    std::unordered_map<std::uint32_t, RequestBudget> addressBudgets_;
    std::unordered_map<std::uint32_t, RequestBudget> networkBudgets_;
    // Per verified contact's address and port, of its requests without a key.
    std::unordered_map<std::uint64_t, RequestBudget> contactBudgets_;
    // Told at debug level once a tick.
    std::uint64_t ignoredRequests_ = 0;
    std::uint64_t sendersOverBudget_ = 0;
    std::int64_t budgetSecond_ = 0;
    std::uint32_t strangerAnswersThisSecond_ = 0;
    std::map<std::uint32_t, std::int64_t> firewallCheckedFor_;
    std::set<std::string> refusalsTold_;
    std::int64_t refusalsToldSince_ = 0;
    struct FirewallCheck {
        std::weak_ptr<Client> client;
        std::int64_t startedAt = 0;  // seconds
    };
    std::vector<FirewallCheck> firewallChecksRunning_;
    // "address:port" -> (TCP port asked for, seconds): checks awaiting a hello answer.
    std::map<std::string, std::pair<std::uint16_t, std::int64_t>> deferredFirewallChecks_;
    // Reported own address -> reporters' /16 networks.
    std::map<std::string, std::set<std::uint32_t>> addressReports_;

    // What the console hears of Kad, once a run.
    std::int64_t askingSince_ = 0;  // seconds: the first tick with a node to ask
    bool answered_ = false;         // a node answered a request of ours
    bool contactsReported_ = false;
    bool nodeListRead_ = false;  // a node list was read in this run
    bool silenceReported_ = false;
    // "address:port" of every node asked before the first answer came.
    std::set<std::string> triedBeforeAnswer_;
    bool firewallReported_ = false;
};

}  // namespace quarn::ed2k
