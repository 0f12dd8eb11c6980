// The seat policy: the file's reader and its errors, address and pattern
// matching, and the decision over documents, live sessions and the asking
// identity (reservations, limits, allow and deny, scopes).
#include "seat/policy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

namespace policy = license_server::seat::policy;
using Outcome = policy::Decision::Outcome;

// A parse error is recorded as a failure with its text, and an empty policy is returned so that
// the caller can go on. Tests that index into rules or groups must therefore assert the size
// first.
policy::Policy parsed(std::string_view text) {
    auto p = policy::parse_policy(text, "policy.toml");
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : policy::Policy{};
}

// ---- the file --------------------------------------------------------------

constexpr std::string_view EXAMPLE = R"([groups]
design   = ["alice", "bob", "cad-ws-*"]
students = ["stud-*"]
lab      = ["net:10.20.0.0/16"]

[[rule]]
product = "zantu"
reserve = 5
for     = "group:design"

[[rule]]
product = "zantu"
max     = 2
for     = "group:students"

[[rule]]
product    = "zantu"
per_client = 1

[[rule]]
product = "orbit"
allow   = ["group:design"]

[[rule]]
license = "ACME-2027"
deny    = ["user:mallory", "net:2001:db8::/32"]
)";

TEST(PolicyFile, DescribesEachRuleInPlainWords) {
    const auto p = parsed(EXAMPLE);
    EXPECT_EQ(policy::describe(p),
              (std::vector<std::string>{
                  "rule 1 (line 6): zantu: 5 seats reserved for group design (alice, bob, cad-ws-*); others cannot "
                  "take them while unused",
                  "rule 2 (line 11): zantu: at most 2 seats at once, all together, for group students (stud-*)",
                  "rule 3 (line 16): zantu: at most 1 seat per client (certificate subject) for everyone",
                  "rule 4 (line 20): orbit: only group design (alice, bob, cad-ws-*) may check out",
                  "rule 5 (line 24): licence ACME-2027: user mallory and net 2001:db8::/32 may not check out",
              }));
}

TEST(PolicyFile, EmptyFileHasNoRules) { EXPECT_TRUE(parsed("# nothing yet\n").empty()); }

TEST(PolicyFile, ErrorsNameTheFileTheLineAndTheKey) {
    struct Case {
        std::string_view text;
        // Only the start of the message: the case with the unclosed string is checked no further
        // than its line number.
        std::string_view error;
    };
    const Case cases[] = {
        {"[[rule]]\nproduct = \"zantu\"\nreserve = -1\nfor = \"user:a\"\n",
         "policy.toml:3: rule[1].reserve: expected a whole number \u2265 0"},
        {"[[rule]]\nproduct = \"z\"\nmax = 1.5\n", "policy.toml:3: rule[1].max: expected a whole number \u2265 0"},
        {"[[rule]]\nproduct = \"z\"\nmax = 4294967296\n", "policy.toml:3: rule[1].max: expected a whole number from 0 to 4294967295"},
        {"[[rule]]\nproduct = \"z\"\nmax = 1\n[[rule]]\nproduct = \"z\"\nmax = 1\nseats = 3\n",
         "policy.toml:7: rule[2].seats: unknown key (known keys: product, license, for, reserve, max, per_client, "
         "allow, deny)"},
        {"limits = 3\n", "policy.toml:1: limits: unknown key (known keys: groups, rule)"},
        {"[[rule]]\nproduct = \"z\"\nmax = 1\nfor = \"group:staff\"\n",
         "policy.toml:4: rule[1].for: unknown group \"staff\""},
        {"[[rule]]\nproduct = \"z\"\nmax = 1\nfor = \"team:staff\"\n",
         "policy.toml:4: rule[1].for: expected \"user:NAME\", \"group:NAME\" or \"net:CIDR\", not \"team:staff\""},
        {"[[rule]]\nproduct = \"z\"\nmax = 1\nfor = \"user:\"\n", "policy.toml:4: rule[1].for: empty user name"},
        {"[[rule]]\nproduct = \"z\"\nmax = 1\nfor = \"\"\n", "policy.toml:4: rule[1].for: must not be empty"},
        {"[groups]\nlab = [\"net:10.20.0.0/33\"]\n",
         "policy.toml:2: groups.lab[1]: invalid network \"10.20.0.0/33\": the prefix must be a number from 0 to 32"},
        {"[groups]\nlab = [\"a\", \"net:10.20.0.1/16\"]\n",
         "policy.toml:2: groups.lab[2]: invalid network \"10.20.0.1/16\": address bits set beyond the prefix"},
        {"[groups]\nlab = [\"net:lab.example\"]\n", "policy.toml:2: groups.lab[1]: invalid network \"lab.example\""},
        {"[groups]\nlab = [\"net:2001:db8::/129\"]\n", "policy.toml:2: groups.lab[1]: invalid network \"2001:db8::/129\": the prefix must be a number from 0 to 128"},
        {"[groups]\nlab = [\"\"]\n", "policy.toml:2: groups.lab[1]: empty name"},
        {"[groups]\na = [\"x\"]\nb = [\"group:a\"]\n", "policy.toml:3: groups.b[1]: groups do not hold other groups"},
        {"[groups]\nlab = \"alice\"\n", "policy.toml:2: groups.lab: expected a list"},
        {"groups = 3\n", "policy.toml:1: groups: expected a table of groups"},
        {"[[rule]]\nproduct = \"z\"\nreserve = 1\nmax = 2\nfor = \"user:a\"\n",
         "policy.toml:4: rule[1].max: a rule has one kind, and this one is reserve already"},
        {"[[rule]]\nproduct = \"z\"\nlicense = \"L\"\nmax = 2\n",
         "policy.toml:3: rule[1].license: a rule names either a product or a license, not both"},
        {"[[rule]]\nmax = 2\n", "policy.toml:1: rule[1]: expected product = \"NAME\" or license = \"ID\""},
        {"[[rule]]\nproduct = \"\"\nmax = 2\n", "policy.toml:2: rule[1].product: must not be empty"},
        {"[[rule]]\nproduct = \"z\"\n", "policy.toml:1: rule[1]: expected one of reserve, max, per_client, allow, deny"},
        {"[[rule]]\nproduct = \"z\"\nreserve = 2\n", "policy.toml:1: rule[1].for: a reservation needs for"},
        {"[[rule]]\nproduct = \"z\"\nallow = [\"user:a\"]\nfor = \"user:b\"\n",
         "policy.toml:4: rule[1].for: not used with allow"},
        {"[[rule]]\nproduct = \"z\"\ndeny = []\n", "policy.toml:3: rule[1].deny: expected at least one entry"},
        {"[[rule]]\nproduct = \"z\"\ndeny = [\"alice\"]\n",
         "policy.toml:3: rule[1].deny[1]: expected \"user:NAME\", \"group:NAME\" or \"net:CIDR\", not \"alice\""},
        {"[[rule]]\nproduct = \"z\"\ndeny = \"user:alice\"\n", "policy.toml:3: rule[1].deny: expected a list"},
        {"[rule]\nproduct = \"z\"\n", "policy.toml:1: rule: expected [[rule]] tables"},
        {"[[rule]]\nproduct = \"z\nmax = 1\n", "policy.toml:2: "},
    };
    for (const auto& c : cases) {
        const auto p = policy::parse_policy(c.text, "policy.toml");
        // Ends the test on a text that parses, since the lines below read error(), which only a
        // failed parse has.
        ASSERT_FALSE(p) << c.text;
        EXPECT_TRUE(p.error().starts_with(c.error)) << c.text << "\n  got: " << p.error();
        EXPECT_EQ(p.error().find('\n'), std::string::npos) << p.error();
    }
}

TEST(PolicyFile, AGroupUsedBeforeItIsListedIsKnown) {
    // TOML keeps a table's place wherever it is written; the rules see every group.
    const auto p = parsed("[[rule]]\nproduct = \"z\"\nmax = 1\nfor = \"group:late\"\n\n[groups]\nlate = [\"x\"]\n");
    ASSERT_EQ(p.rules.size(), 1u);
    EXPECT_EQ(p.rules[0].who.kind, policy::Selector::Kind::Group);
}

// ---- matching --------------------------------------------------------------

TEST(PolicyMatch, Globs) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    // A pattern must cover the whole text, and case counts. A star may stand for nothing, so
    // "cad-ws-*" takes "cad-ws-"; a question mark needs exactly one character. In "aXbYbZc" the
    // second star of "a*b*c" has to run over a further b to reach the closing c.
    const Case cases[] = {
        {"cad-ws-*", "cad-ws-17", true}, {"cad-ws-*", "cad-ws-", true}, {"cad-ws-*", "cad-ws", false},
        {"stud-?", "stud-1", true},      {"stud-?", "stud-12", false}, {"*-ws-*", "cad-ws-ws-1", true},
        {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},   {"Alice", "alice", false},
        {"*", "", true},                 {"?", "", false},             {"a**", "a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(policy::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(PolicyMatch, NetworksOfBothFamilies) {
    struct Case {
        std::string_view net, peer;
        bool match;
    };
    const Case cases[] = {
        {"10.20.0.0/16", "10.20.3.4:5555", true},
        {"10.20.0.0/16", "10.21.0.1:5555", false},
        {"10.20.0.0/16", "[::ffff:10.20.3.4]:5555", true},  // a dual-stack listener's IPv4 peer
        {"10.20.0.0/16", "[::a14:304]:5555", false},        // IPv4-compatible is not IPv4-mapped
        {"10.16.0.0/12", "10.31.255.255", true},
        {"10.16.0.0/12", "10.32.0.0", false},
        {"0.0.0.0/0", "192.0.2.1:1", true},
        {"0.0.0.0/0", "[2001:db8::1]:1", false},
        {"2001:db8::/32", "[2001:db8:1::5]:443", true},
        {"2001:db8::/32", "[2001:db9::1]:443", false},
        {"2001:db8:0:8000::/49", "2001:db8:0:8001::1", true},
        {"2001:db8:0:8000::/49", "2001:db8:0:7fff::1", false},
        {"::1", "[::1]:9847", true},
        {"192.0.2.7", "192.0.2.7:1", true},
        {"192.0.2.7", "192.0.2.8:1", false},
        {"fe80::/10", "[fe80::1%eth0]:9847", true},
    };
    for (const auto& c : cases) {
        const auto net = policy::parse_cidr(c.net);
        ASSERT_TRUE(net) << c.net << ": " << net.error();
        const auto address = policy::parse_address(c.peer);
        ASSERT_TRUE(address) << c.peer;
        EXPECT_EQ(net->contains(*address), c.match) << c.net << " " << c.peer;
    }
    for (std::string_view bad : {"", "10.0.0", "10.0.0.1:", "10.0.0.1:x", "[::1", "[::1]x", "[::1]:", "::1:9847x", "host:1"}) {
        EXPECT_FALSE(policy::parse_address(bad)) << bad;
    }
}

TEST(PolicyMatch, AGroupOfAThousandNamesHashesItsExactNames) {
    std::string text = "[groups]\nbig = [\"net:10.9.0.0/16\", \"ws-*\"";
    for (int i = 0; i < 1000; ++i) text += fmt::format(", \"user{}\"", i);
    text += "]\n";
    const auto p = parsed(text);
    ASSERT_EQ(p.groups.size(), 1u);
    const auto& g = p.groups[0];
    EXPECT_EQ(g.names.size(), 1000u);
    EXPECT_EQ(g.globs.size(), 1u);
    EXPECT_TRUE(g.contains({"user999", std::nullopt}));
    EXPECT_TRUE(g.contains({"ws-3", std::nullopt}));
    EXPECT_TRUE(g.contains({"nobody", policy::parse_address("10.9.1.1:1")}));
    EXPECT_FALSE(g.contains({"user1000", policy::parse_address("10.8.1.1:1")}));
}

// ---- the decision ----------------------------------------------------------

struct Session {
    std::string_view license_id;
    std::string_view subject;
    std::string_view peer = "192.0.2.1:40000";
};

// One checkout by subject from peer, decided with the sessions already seated. The outcome settles
// which of granted and message is read; granted comes first, so a refusing row writes {} for it. A
// row spells out product only when it asks for something other than zantu.
struct Case {
    std::string_view name;
    std::string_view policy;
    std::vector<policy::Document> documents;
    std::vector<Session> sessions;
    std::string_view subject;
    std::string_view peer;
    Outcome outcome;
    std::string_view granted = {};  // Grant: the licence id
    std::string_view message = {};  // otherwise: the message's start
    std::string_view product = "zantu";
};

// Others get what is left once the unused part of the reservation is set aside. Of five seats,
// with carol and dave seated, 3 are free and 3 held back, so erin is refused. With alice, bob and
// carol seated, 2 are free and 1 is held back, so erin gets one.
constexpr std::string_view RESERVE = R"([groups]
design = ["alice", "bob", "cad-ws-*"]
[[rule]]
product = "zantu"
reserve = 3
for = "group:design"
)";

// max adds up the seats of the whole group, per_client those of one subject. With stud-1 and
// stud-2 seated, stud-3 is refused though it holds nothing itself. per_client has no for, so it
// binds everyone: carol is refused a second seat even from another address.
constexpr std::string_view LIMITS = R"([groups]
students = ["stud-*"]
[[rule]]
product = "zantu"
max = 2
for = "group:students"
[[rule]]
product = "zantu"
per_client = 1
)";

constexpr std::string_view ALLOW_DENY = R"([groups]
design = ["alice", "bob", "cad-ws-*"]
[[rule]]
product = "zantu"
allow = ["group:design", "net:10.20.0.0/16"]
[[rule]]
product = "zantu"
deny = ["user:bob", "net:10.20.9.0/24", "net:2001:db8::/32"]
)";

// A licence's rule closes that document alone. carol is denied A and placed on B; once B's one
// permitted seat is taken, dave goes to A and carol has nowhere left. That refusal is NoSeats,
// since B is closed only by its count; with A as the only document it is NotPermitted.
constexpr std::string_view BY_LICENCE = R"([[rule]]
license = "A"
deny = ["user:carol"]
[[rule]]
license = "B"
max = 1
)";

// Any of these rules would turn carol away if it leaked into zantu. The deny needs both networks
// to cover every address, as an IPv4 network does not match an IPv6 peer. For orbit itself the
// deny and the max of 0 both apply, and the outcome is NotPermitted: a ban is reported ahead of a
// shortage.
constexpr std::string_view OTHER_PRODUCT = R"([[rule]]
product = "orbit"
deny = ["net:0.0.0.0/0", "net:::/0"]
[[rule]]
product = "orbit"
max = 0
[[rule]]
license = "ORBIT-1"
reserve = 9
for = "user:nobody"
)";

// Must stay above CASES: both are built in the order they are defined, and CASES copies this list.
const std::vector<policy::Document> ONE_OF_FIVE = {{"A", 5}};

// In the first row the documents have 1, 2 and 3 seats left, so C is granted. A product's
// reservation is counted over its documents together: A and B offer 4 seats, carol holds one, and
// the 3 left are all held back for design.
const Case CASES[] = {
    {"no policy: the most free seats, earliest among equals", "", {{"A", 2}, {"B", 3}, {"C", 3}},
     {{"A", "x"}, {"B", "y"}}, "carol", "192.0.2.9:1", Outcome::Grant, "C"},
    {"no policy: all in use", "", {{"A", 1}}, {{"A", "x"}}, "carol", "192.0.2.9:1", Outcome::NoSeats, {},
     "all seats in use"},
    {"unused reservation is not free for others", RESERVE, ONE_OF_FIVE, {{"A", "carol"}, {"A", "dave"}}, "erin",
     "192.0.2.9:1", Outcome::NoSeats, {}, "3 seats of product zantu reserved for group design, 3 of them unused"},
    {"a member takes a reserved seat", RESERVE, ONE_OF_FIVE, {{"A", "carol"}, {"A", "dave"}}, "cad-ws-17",
     "192.0.2.9:1", Outcome::Grant, "A"},
    {"a partly used reservation leaves the rest to others", RESERVE, ONE_OF_FIVE,
     {{"A", "alice"}, {"A", "bob"}, {"A", "carol"}}, "erin", "192.0.2.9:1", Outcome::Grant, "A"},
    {"... until the rest is gone", RESERVE, ONE_OF_FIVE, {{"A", "alice"}, {"A", "bob"}, {"A", "carol"}, {"A", "dave"}},
     "erin", "192.0.2.9:1", Outcome::NoSeats, {}, "3 seats of product zantu reserved for group design, 1 of them"},
    {"a used reservation holds nothing back", RESERVE, ONE_OF_FIVE,
     {{"A", "alice"}, {"A", "bob"}, {"A", "cad-ws-1"}, {"A", "carol"}}, "erin", "192.0.2.9:1", Outcome::Grant, "A"},
    {"reserved seats may lie on any document", RESERVE, {{"A", 2}, {"B", 2}}, {{"A", "carol"}}, "erin",
     "192.0.2.9:1", Outcome::NoSeats, {}, "3 seats of product zantu reserved"},
    {"max: the group's seats are all held", LIMITS, ONE_OF_FIVE, {{"A", "stud-1"}, {"A", "stud-2"}}, "stud-3",
     "192.0.2.9:1", Outcome::NoSeats, {}, "2 of 2 seats of group students in use on product zantu"},
    {"max: others are not held to it", LIMITS, ONE_OF_FIVE, {{"A", "stud-1"}, {"A", "stud-2"}}, "carol",
     "192.0.2.9:1", Outcome::Grant, "A"},
    {"max: a seat of the group under the limit", LIMITS, ONE_OF_FIVE, {{"A", "stud-1"}}, "stud-3", "192.0.2.9:1",
     Outcome::Grant, "A"},
    {"per_client: a subject's second seat", LIMITS, ONE_OF_FIVE, {{"A", "carol", "192.0.2.5:1"}}, "carol",
     "198.51.100.1:1", Outcome::NoSeats, {}, "1 of 1 seats per client in use by carol on product zantu"},
    {"per_client: counts by subject, not address", LIMITS, ONE_OF_FIVE, {{"A", "carol", "192.0.2.9:1"}}, "dave",
     "192.0.2.9:1", Outcome::Grant, "A"},
    {"allow: a group member", ALLOW_DENY, ONE_OF_FIVE, {}, "alice", "192.0.2.9:1", Outcome::Grant, "A"},
    {"allow: by glob", ALLOW_DENY, ONE_OF_FIVE, {}, "cad-ws-3", "192.0.2.9:1", Outcome::Grant, "A"},
    {"allow: by network", ALLOW_DENY, ONE_OF_FIVE, {}, "carol", "10.20.1.1:1", Outcome::Grant, "A"},
    {"allow: nobody on the list", ALLOW_DENY, ONE_OF_FIVE, {}, "carol", "10.21.1.1:1", Outcome::NotPermitted, {},
     "client carol is not on the allow list of product zantu"},
    {"deny wins over allow (user)", ALLOW_DENY, ONE_OF_FIVE, {}, "bob", "10.20.1.1:1", Outcome::NotPermitted, {},
     "client bob is denied product zantu"},
    {"deny wins over allow (IPv4 network)", ALLOW_DENY, ONE_OF_FIVE, {}, "alice", "10.20.9.4:1",
     Outcome::NotPermitted, {}, "client alice is denied"},
    {"deny by IPv6 network", ALLOW_DENY, ONE_OF_FIVE, {}, "alice", "[2001:db8:5::1]:1", Outcome::NotPermitted, {},
     "client alice is denied"},
    {"IPv6 outside the denied network", ALLOW_DENY, ONE_OF_FIVE, {}, "alice", "[2001:db9::1]:1", Outcome::Grant,
     "A"},
    {"a licence's rule: denied on A, placed on B", BY_LICENCE, {{"A", 5}, {"B", 2}}, {}, "carol", "192.0.2.9:1",
     Outcome::Grant, "B"},
    {"a licence's rule: B's limit leaves A", BY_LICENCE, {{"A", 5}, {"B", 9}}, {{"B", "x"}}, "dave", "192.0.2.9:1",
     Outcome::Grant, "A"},
    {"a licence's rule: nothing left", BY_LICENCE, {{"A", 5}, {"B", 9}}, {{"B", "x"}}, "carol", "192.0.2.9:1",
     Outcome::NoSeats, {}, "1 of 1 seats of licence B in use, the most the policy allows at once"},
    {"a licence's rule: denied on the only document", BY_LICENCE, {{"A", 5}}, {}, "carol", "192.0.2.9:1",
     Outcome::NotPermitted, {}, "client carol is denied licence A"},
    {"another product's rules leave this one untouched", OTHER_PRODUCT, {{"ZANTU-1", 1}}, {}, "carol", "192.0.2.9:1",
     Outcome::Grant, "ZANTU-1"},
    {"... and apply to their own", OTHER_PRODUCT, {{"ORBIT-1", 10}}, {}, "carol", "192.0.2.9:1",
     Outcome::NotPermitted, {}, "client carol is denied product orbit", "orbit"},
};

TEST(PolicyDecision, Table) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto p = parsed(c.policy);
        std::vector<policy::Holder> holders;
        for (const auto& s : c.sessions) holders.push_back({s.license_id, {s.subject, policy::parse_address(s.peer)}});
        const policy::Identity who{c.subject, policy::parse_address(c.peer)};
        const auto d = policy::check(p, c.product, c.documents, holders, who);
        EXPECT_EQ(d.outcome, c.outcome) << d.message;
        if (c.outcome == Outcome::Grant) {
            // Guards the indexed reads below; a failure here ends the whole test, so later rows do
            // not run.
            ASSERT_LT(d.document, c.documents.size());
            EXPECT_EQ(c.documents[d.document].license_id, c.granted);
            EXPECT_GT(d.free[d.document], 0u);
        } else {
            EXPECT_TRUE(d.message.starts_with(c.message)) << d.message;
            // A refusal offers no seat on any document, even where seats stand empty but are held
            // back by a rule.
            for (const auto f : d.free) EXPECT_EQ(f, 0u);
        }
    }
}

TEST(PolicyDecision, SeatsFreeToAnIdentityPerDocument) {
    // Two documents of 3 seats, 3 reserved for design and none used: an
    // outsider may take 3 of the 6 seats, on either document.
    const auto p = parsed(RESERVE);
    const std::vector<policy::Document> docs = {{"A", 3}, {"B", 3}};
    const auto outsider = policy::check(p, "zantu", docs, {}, {"erin", std::nullopt});
    // Each figure is the smaller of the document's own free seats and what the reservation leaves
    // of the product: min(3, 6 - 3) = 3. They must not be added up, as both draw on the same 3
    // seats.
    EXPECT_EQ(outsider.free, (std::vector<std::uint32_t>{3, 3}));
    const std::vector<policy::Holder> held = {{"A", {"erin", std::nullopt}}, {"A", {"frank", std::nullopt}}};
    const auto later = policy::check(p, "zantu", docs, held, {"erin", std::nullopt});
    EXPECT_EQ(later.outcome, Outcome::Grant);
    // The choice goes by the documents' own free seats, 1 on A and 3 on B. By the figures in free
    // the two would tie: 4 seats are left and 3 held back, so 1 caps them both.
    EXPECT_EQ(later.document, 1u) << "B has more free seats";
    EXPECT_EQ(later.free, (std::vector<std::uint32_t>{1, 1}));
}

// A decision made in three steps: plan takes the identity but no sessions, tally turns sessions
// into counts, and decide compares the two. The joined text has four rules, indexed from 0: the
// reservation, the max, per_client and orbit's max.
TEST(PolicyDecision, PlanAndUsageAreNumbersAStoreCanEnforce) {
    const auto p = parsed(std::string(RESERVE) + R"([[rule]]
product = "zantu"
max = 2
for = "user:stud-*"
[[rule]]
product = "zantu"
per_client = 1
[[rule]]
product = "orbit"
max = 0
)");
    const std::vector<policy::Document> docs = {{"A", 5}};
    const std::vector<policy::Holder> held = {{"A", {"alice", std::nullopt}},
                                              {"A", {"stud-1", std::nullopt}},
                                              {"A", {"stud-1", std::nullopt}},
                                              {"OLD", {"stud-2", std::nullopt}}};  // a document out of its window

    const auto plan = policy::plan(p, "zantu", docs, {"stud-1", std::nullopt});
    ASSERT_EQ(plan.bounds.size(), 3u);
    EXPECT_EQ(plan.bounds[0].rule, 0u);  // design's reservation, kept back from a student
    EXPECT_EQ(plan.bounds[0].kind, policy::Kind::Reserve);
    EXPECT_EQ(plan.bounds[1].rule, 1u);
    EXPECT_EQ(plan.bounds[1].number, 2u);
    EXPECT_EQ(plan.bounds[2].kind, policy::Kind::PerClient);
    // A product's rule counts over all its documents, so the bound carries this marker instead of
    // one document's position.
    EXPECT_EQ(plan.bounds[2].document, policy::ALL_DOCUMENTS);
    // per_client binds stud-1 as well but is not listed here; the max is, because stud-1 matches
    // its for.
    ASSERT_EQ(plan.counts_for.size(), 1u);
    EXPECT_EQ(plan.counts_for[0].rule, 1u);

    const auto usage = policy::tally(p, "zantu", docs, held, "stud-1");
    // OLD is not among docs, so its seat is missing here, though the rule counts below include it.
    EXPECT_EQ(usage.documents, (std::vector<std::uint32_t>{3}));
    // By rule index: alice holds 1 reserved seat; the max counts stud-1 twice and stud-2 on OLD,
    // making 3; per_client counts stud-1's own 2. Orbit's rule keeps its place with 0, so
    // positions still match the policy's rules.
    EXPECT_EQ(usage.rules, (std::vector<std::uint32_t>{1, 3, 2, 0}));

    const auto d = policy::decide(p, "zantu", docs, plan, usage, "stud-1");
    EXPECT_EQ(d.outcome, Outcome::NoSeats);
    // All three bounds refuse: 2 seats are free but 2 reserved ones are unused, per_client stands
    // at 2 of 1, and the max at 3 of 2. The message is the max's.
    EXPECT_EQ(d.message, "3 of 2 seats of user stud-* in use on product zantu");

    // Nothing applies to an identity the rules do not name, but the reservation.
    const auto other = policy::plan(p, "zantu", docs, {"alice", std::nullopt});
    // alice belongs to design, so the reservation does not bind it. It moves to counts_for
    // instead, because a seat alice takes uses up part of it.
    ASSERT_EQ(other.bounds.size(), 1u);
    EXPECT_EQ(other.bounds[0].kind, policy::Kind::PerClient);
    ASSERT_EQ(other.counts_for.size(), 1u);
    EXPECT_EQ(other.counts_for[0].kind, policy::Kind::Reserve);
}

}  // namespace
