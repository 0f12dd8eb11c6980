// The seat policy: who may take seats of which product, how many, and which
// seats are kept for whom, as read from "policy.toml" in the data directory.
// Parsing compiles the file into a Policy; the decision is a set of plain
// functions over values (the product's documents, the live sessions with
// their holders, the policy and the requesting identity), so the same rules
// run under the in-memory store's lock, over a shared store's counts, and in
// the tests. A Policy is immutable once parsed and safe to read from any
// number of threads.
//
// The decision comes in three steps, so that a shared store can do the last
// one atomically with the insert:
//   plan()   what the policy asks of this identity on this product: the
//            documents it may use and the bounds that apply to it (no counts);
//   tally()  the counts those bounds are measured by, from the live sessions;
//   decide() the outcome: a document, not_permitted or no_seats with a reason.
// check() runs all three.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace license_server::seat::policy {

// The policy file's name in the data directory.
inline constexpr std::string_view POLICY_FILE = "policy.toml";

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// taken as the IPv4 address, so a dual-stack listener's peers match IPv4 nets.
struct Address {
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
    bool v4 = false;
    bool operator==(const Address&) const = default;
};

// "10.0.0.1", "::1", and the peer forms the server logs: "10.0.0.1:5000",
// "[::1]:5000", "[fe80::1%eth0]:5000" (the zone is dropped). Nothing for
// anything else.
std::optional<Address> parse_address(std::string_view text);

// A network: "10.20.0.0/16", "2001:db8::/32"; a bare address is the network
// of that one address. Bits beyond the prefix must be zero.
struct Cidr {
    Address base;
    unsigned prefix = 0;
    bool contains(const Address& address) const;
};
std::expected<Cidr, std::string> parse_cidr(std::string_view text);

// `*` stands for any run of characters, `?` for any one; all else matches
// itself, case included. Linear in the lengths for patterns without `*`,
// and at worst their product.
bool glob_match(std::string_view pattern, std::string_view text);

// Who asks, or who holds a seat: the client certificate's subject CN and the
// peer address (nothing when unknown: net: patterns then never match).
struct Identity {
    std::string_view subject;
    std::optional<Address> address;
};

// Whom a rule is about: "user:NAME" (a CN glob), "group:NAME", "net:CIDR",
// or everyone (a rule without `for`).
struct Selector {
    enum class Kind { Everyone, User, Group, Net };
    Kind kind = Kind::Everyone;
    std::string text;       // the user pattern or group name as written; the CIDR as written
    bool glob = false;      // User: the pattern has `*` or `?`
    std::uint32_t group = 0;  // Group: index into Policy::groups
    Cidr net;               // Net
};

// A named set of CN globs and networks. Exact names are hashed, so a group of
// a thousand names costs one lookup; only patterns with `*` or `?` are tried
// one by one.
struct Group {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::string name;
    std::vector<std::string> entries;  // as written, for descriptions
    std::unordered_set<std::string, Hash, std::equal_to<>> names;
    std::vector<std::string> globs;
    std::vector<Cidr> nets;
    bool contains(const Identity& who) const;
};

enum class Kind { Reserve, Max, PerClient, Allow, Deny };

struct Rule {
    std::uint32_t line = 0;  // of its [[rule]] header
    // Exactly one of the two: every document of the product, or the one document.
    std::string product;
    std::string license;
    Kind kind = Kind::Max;
    std::uint32_t number = 0;     // Reserve, Max, PerClient
    Selector who;                 // `for`; Everyone when absent (never for Allow and Deny)
    std::vector<Selector> list;   // Allow, Deny
};

struct Policy {
    std::vector<Group> groups;
    std::vector<Rule> rules;  // in file order; "rule N" in texts is rules[N - 1]
    // Rule indexes by the product or the licence they name.
    std::unordered_map<std::string, std::vector<std::uint32_t>, Group::Hash, std::equal_to<>> by_product;
    std::unordered_map<std::string, std::vector<std::uint32_t>, Group::Hash, std::equal_to<>> by_license;

    // Distinct for every policy parsed in this process (never 0), so that a
    // store can keep what it worked out for one policy until another comes;
    // 0 (a policy put together by hand) means "keep nothing".
    std::uint64_t generation = 0;

    bool empty() const { return rules.empty(); }
};

// Parses the text of a policy file; `name` is the file as errors show it.
// Errors are one line: "policy.toml:7: rule[2].reserve: expected a whole
// number ≥ 0" (rules counted from 1, in file order).
std::expected<Policy, std::string> parse_policy(std::string_view text, std::string_view name);
// Reads and parses the file; a missing file is an error naming it.
std::expected<Policy, std::string> load_policy(const std::filesystem::path& path);

// What each rule means, one line per rule, in file order:
// "zantu: 5 seats reserved for group design (alice, bob, cad-ws-*)".
std::vector<std::string> describe(const Policy& policy);

// ---- the decision --------------------------------------------------------

// A document of the product that checkout may place the seat on, in the
// order the server offers them (the order the session store is given).
struct Document {
    std::string_view license_id;
    std::uint32_t max_seats = 0;
};

// A live session of the product and who holds it. `license_id` may name a
// document that is not among the candidates (one out of its validity
// window): it still counts for product-wide rules.
struct Holder {
    std::string_view license_id;
    Identity who;
};

// Where a bound applies: every document passed in, or one of them.
inline constexpr std::uint32_t ALL_DOCUMENTS = std::numeric_limits<std::uint32_t>::max();

// One bound the policy puts on the requesting identity, measured by the count
// of its rule: a Max or PerClient rule refuses once count ≥ number; a Reserve
// rule of a group the identity is not in keeps (number − count) seats back
// while that is positive.
struct Bound {
    std::uint32_t rule = 0;      // index into Policy::rules
    std::uint32_t document = 0;  // index into the documents, or ALL_DOCUMENTS
    Kind kind = Kind::Max;
    std::uint32_t number = 0;
};

// What the policy asks of one identity on one product, before any count.
// A document is shut to the identity by a deny rule that names it, or by
// allow rules covering the document none of which names it (several allow
// rules admit the union of their lists); deny wins over allow.
// Plain numbers and indexes, so a shared store's script can take them.
struct Plan {
    // Per document: false when allow/deny shuts the identity out of it.
    std::vector<bool> permitted;
    // The allow or deny rule that shut it out of the first refused document
    // (for the message); none when all are permitted.
    std::optional<std::uint32_t> refused_by;
    std::vector<Bound> bounds;
    // The Reserve and Max rules a new session of this identity counts for
    // (with their document, or ALL_DOCUMENTS): what a store that keeps
    // counts by rule adds to on a grant.
    std::vector<Bound> counts_for;
};

// The counts the bounds are measured by: live sessions per document, and per
// rule (indexed like Policy::rules; only this product's rules are filled in):
// for Reserve and Max the sessions in the rule's scope whose holder its `for`
// matches, for PerClient the sessions in its scope held by the requesting
// subject.
struct Usage {
    std::vector<std::uint32_t> documents;
    std::vector<std::uint32_t> rules;
};

// The NoSeats message when no reservation or limit is the reason.
inline constexpr std::string_view ALL_SEATS_IN_USE = "all seats in use";

struct Decision {
    enum class Outcome { Grant, NotPermitted, NoSeats };
    Outcome outcome = Outcome::NoSeats;
    std::size_t document = 0;  // Grant: index into the documents
    std::string message;       // NotPermitted, NoSeats: why, for the client
    // Per document: the seats this identity may take on it now.
    std::vector<std::uint32_t> free;
};

// O(rules of the product and its documents' licences), plus one hash lookup
// per group a rule names (and its glob patterns and networks).
Plan plan(const Policy& policy, std::string_view product, std::span<const Document> documents, const Identity& who);

// O(sessions × rules of the product that count sessions). `subject` is the
// requesting identity's, for PerClient rules.
Usage tally(const Policy& policy, std::string_view product, std::span<const Document> documents,
            std::span<const Holder> sessions, std::string_view subject);

// O(documents + bounds). A document is granted when it is permitted, no
// bound covering it is reached, and the seats left after the grant still
// cover every reservation kept back from this identity. Among those, the
// one with the most seats free to this identity, the earliest among equals:
// the session store's own choice when there is no policy. `subject` is the
// requesting identity's, for the messages.
Decision decide(const Policy& policy, std::string_view product, std::span<const Document> documents,
                const Plan& plan, const Usage& usage, std::string_view subject);

// The Reserve and Max rules a session held by `who` on the document
// `license_id` of `product` counts for: those of the product and of the
// document whose `for` matches it. A store that keeps this per session
// (until the policy's generation changes) measures Reserve and Max bounds
// without matching holders again: a bound's count is the live sessions in
// its scope that list its rule. O(rules of the product and the document).
std::vector<std::uint32_t> counted_by(const Policy& policy, std::string_view product, std::string_view license_id,
                                      const Identity& who);

// The three in one.
Decision check(const Policy& policy, std::string_view product, std::span<const Document> documents,
               std::span<const Holder> sessions, const Identity& who);

}  // namespace license_server::seat::policy
