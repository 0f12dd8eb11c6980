/*
 * Reads a TOML policy of seat rules and decides whether an identity may take a seat, and on which
 * of a product's documents. Parsing resolves groups first, then checks each rule and files its
 * position under a product or a licence. A decision takes three steps: plan picks the rules that
 * concern the identity, tally counts the current sessions against rules and documents, and decide
 * combines both into a grant or a refusal with its reason. Rules and documents are passed between
 * the steps as indices, so all three need the same policy and the same document list in the same
 * order.
 */
#include "seat/policy.hpp"

#include "license_core/fsutil.hpp"
#include "seat/toml_error.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace license_server::seat::policy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NUMBER_ERROR = "expected a whole number \u2265 0";

bool has_wildcard(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

// Takes an address with no port, brackets or zone. 45 characters is the longest text form of an
// IPv6 address, so longer input is dropped before it is copied. The copy is needed because
// inet_pton wants a terminated string.
std::optional<Address> parse_bare(std::string_view text) {
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string s(text);
    Address a;
    if (s.find(':') == std::string::npos) {
        if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
        a.v4 = true;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), a.bytes.begin())) {
        std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
        std::fill(a.bytes.begin() + 4, a.bytes.end(), std::uint8_t{0});
        a.v4 = true;
    }
    return a;
}

// ---- parsing -------------------------------------------------------------

struct Failure {
    // Where and why parsing stopped. The file name is missing here on purpose of layering:
    // parse_policy puts it in front when it turns the failure into text.
    std::uint32_t line = 0;
    std::string path;  // "rule[2].reserve"
    std::string why;
};

using Parsed = std::expected<void, Failure>;

std::uint32_t line_of(const toml::node& node) { return static_cast<std::uint32_t>(node.source().begin.line); }
std::uint32_t line_of(const toml::key& key) { return static_cast<std::uint32_t>(key.source().begin.line); }

// toml++ keeps a table's keys sorted by name; errors and descriptions go by
// the file's order.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
    // The pointers lead into `table`, which must outlive the result and stay unchanged while it is
    // used.
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    out.reserve(table.size());
    for (auto&& [key, node] : table) out.emplace_back(&key, &node);
    // The column decides between keys on one line, as in an inline table `{ a = 1, b = 2 }`, where
    // the line numbers are equal.
    std::ranges::sort(out, [](const auto& a, const auto& b) {
        const auto& x = a.first->source().begin;
        const auto& y = b.first->source().begin;
        return std::pair(x.line, x.column) < std::pair(y.line, y.column);
    });
    return out;
}

Failure fail(std::uint32_t line, std::string path, std::string why) {
    return Failure{line, std::move(path), std::move(why)};
}

// "user:NAME", "group:NAME" or "net:CIDR".
std::expected<Selector, std::string> parse_selector(std::string_view text, const Policy& policy) {
    Selector s;
    // Only the first colon splits, so "net:fe80::/10" keeps the colons of its address. Text
    // without a colon leaves both parts empty and ends in the last branch, whose message quotes
    // the whole text.
    const auto colon = text.find(':');
    const auto prefix = colon == std::string_view::npos ? std::string_view{} : text.substr(0, colon);
    const auto rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (prefix == "user") {
        if (rest.empty()) return std::unexpected(std::string("empty user name in \"user:\""));
        s.kind = Selector::Kind::User;
        s.text = rest;
        s.glob = has_wildcard(rest);
    } else if (prefix == "group") {
        if (rest.empty()) return std::unexpected(std::string("empty group name in \"group:\""));
        // The name is looked up while parsing, so an unknown group is an error in the file and not
        // a rule that silently matches nobody. This needs policy.groups to be filled already.
        const auto it = std::ranges::find(policy.groups, rest, &Group::name);
        if (it == policy.groups.end()) return std::unexpected(fmt::format("unknown group \"{}\"", rest));
        s.kind = Selector::Kind::Group;
        s.text = rest;
        // From here on the group is known by its position in policy.groups; Membership and
        // who_text index with it unchecked, so groups must not be reordered or removed after
        // parsing.
        s.group = static_cast<std::uint32_t>(it - policy.groups.begin());
    } else if (prefix == "net") {
        auto net = parse_cidr(rest);
        if (!net) return std::unexpected(net.error());
        s.kind = Selector::Kind::Net;
        s.text = rest;
        s.net = *net;
    } else {
        return std::unexpected(fmt::format("expected \"user:NAME\", \"group:NAME\" or \"net:CIDR\", not \"{}\"", text));
    }
    return s;
}

// Sorts the entries of each group into networks, patterns and exact names, the three sets
// Group::contains tries. The first bad entry ends parsing with its own line and path.
Parsed parse_groups(const toml::node& node, std::uint32_t line, Policy& policy) {
    const auto* table = node.as_table();
    if (table == nullptr) return std::unexpected(fail(line, "groups", "expected a table of groups ([groups])"));
    for (const auto& [key_at, value_at] : in_file_order(*table)) {
        const auto& key = *key_at;
        const auto& value = *value_at;
        const std::string name(key.str());
        const std::string path = "groups." + name;
        if (name.empty()) return std::unexpected(fail(line_of(key), "groups", "empty group name"));
        const auto* array = value.as_array();
        if (array == nullptr) {
            return std::unexpected(fail(line_of(key), path, "expected a list of names and \"net:CIDR\" entries"));
        }
        Group g;
        g.name = name;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const auto& item = *array->get(i);
            // Positions in messages count from one: the third entry of group staff is
            // "groups.staff[3]".
            const auto item_path = fmt::format("{}[{}]", path, i + 1);
            const auto* text = item.as_string();
            if (text == nullptr) return std::unexpected(fail(line_of(item), item_path, "expected a string"));
            std::string_view entry = text->get();
            // Kept as written, before a prefix is cut off, because group_members shows these texts
            // to people.
            g.entries.emplace_back(entry);
            if (entry.starts_with("net:")) {
                auto net = parse_cidr(entry.substr(4));
                if (!net) return std::unexpected(fail(line_of(item), item_path, net.error()));
                g.nets.push_back(*net);
                continue;
            }
            if (entry.starts_with("group:")) {
                return std::unexpected(fail(line_of(item), item_path, "groups do not hold other groups"));
            }
            // The prefix is optional: "ann" and "user:ann" mean the same. It also gives a way to
            // write a name that itself starts with "net:" or "group:", since those two were tested
            // on the uncut text: "user:net:x" becomes the name "net:x".
            if (entry.starts_with("user:")) entry.remove_prefix(5);
            if (entry.empty()) return std::unexpected(fail(line_of(item), item_path, "empty name"));
            if (has_wildcard(entry)) {
                g.globs.emplace_back(entry);
            } else {
                g.names.emplace(entry);
            }
        }
        policy.groups.push_back(std::move(g));
    }
    return {};
}

// TOML integers are signed 64-bit, so both ends are checked before the cast; 4294967296 would
// otherwise wrap to 0. `into` is written only on success.
Parsed read_number(const toml::node& node, std::uint32_t line, const std::string& path, std::uint32_t& into) {
    const auto* value = node.as_integer();
    if (value == nullptr || value->get() < 0) return std::unexpected(fail(line, path, std::string(NUMBER_ERROR)));
    if (value->get() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            fail(line, path, fmt::format("expected a whole number from 0 to {}", std::numeric_limits<std::uint32_t>::max())));
    }
    into = static_cast<std::uint32_t>(value->get());
    return {};
}

// Empty strings are refused because parse_rule takes an empty product or license to mean that the
// key was not given.
Parsed read_name(const toml::node& node, std::uint32_t line, const std::string& path, std::string& into) {
    const auto* value = node.as_string();
    if (value == nullptr) return std::unexpected(fail(line, path, "expected a string"));
    if (value->get().empty()) return std::unexpected(fail(line, path, "must not be empty"));
    into = value->get();
    return {};
}

// The order must match the values of Kind: parse_rule casts a key's position in this array
// straight to the enum.
constexpr std::string_view KIND_KEYS[] = {"reserve", "max", "per_client", "allow", "deny"};
constexpr std::string_view RULE_KEYS = "product, license, for, reserve, max, per_client, allow, deny";

// Reads the keys in file order, then checks what depends on several of them at once. The policy is
// touched only at the end, so a rule that fails leaves neither an entry in rules nor an index to
// it.
Parsed parse_rule(const toml::table& table, std::size_t index, Policy& policy) {
    Rule rule;
    rule.line = line_of(table);
    const auto base = fmt::format("rule[{}]", index + 1);
    std::optional<std::string_view> kind_key;
    // `for` may stand before or after the key that sets the kind, so whether the two go together
    // can be judged only after the loop. The line is kept for that message.
    std::optional<std::uint32_t> for_line;
    for (const auto& [key_at, node_at] : in_file_order(table)) {
        const auto& key = *key_at;
        const auto& node = *node_at;
        const std::string_view name = key.str();
        const auto line = line_of(key);
        const auto path = fmt::format("{}.{}", base, name);
        if (name == "product" || name == "license") {
            // Whichever of the two keys comes second in the file gets the error. The test works on
            // emptiness, which read_name guarantees cannot come from a given value.
            if (!rule.product.empty() || !rule.license.empty()) {
                return std::unexpected(fail(line, path, "a rule names either a product or a license, not both"));
            }
            if (auto read = read_name(node, line, path, name == "product" ? rule.product : rule.license); !read) {
                return read;
            }
            continue;
        }
        if (name == "for") {
            std::string text;
            if (auto read = read_name(node, line, path, text); !read) return read;
            auto who = parse_selector(text, policy);
            if (!who) return std::unexpected(fail(line, path, who.error()));
            rule.who = std::move(*who);
            for_line = line;
            continue;
        }
        const auto* kind = std::ranges::find(KIND_KEYS, name);
        if (kind == std::end(KIND_KEYS)) {
            return std::unexpected(fail(line, path, fmt::format("unknown key (known keys: {})", RULE_KEYS)));
        }
        // Each kind has its own meaning for the one number or list a rule holds, so a product that
        // needs both a max and a reserve takes two rules.
        if (kind_key) {
            return std::unexpected(fail(line, path, fmt::format("a rule has one kind, and this one is {} already", *kind_key)));
        }
        kind_key = name;
        rule.kind = static_cast<Kind>(kind - std::begin(KIND_KEYS));
        if (rule.kind == Kind::Allow || rule.kind == Kind::Deny) {
            const auto* array = node.as_array();
            if (array == nullptr) {
                return std::unexpected(fail(line, path, "expected a list of \"user:NAME\", \"group:NAME\" or \"net:CIDR\""));
            }
            for (std::size_t i = 0; i < array->size(); ++i) {
                const auto& item = *array->get(i);
                const auto item_path = fmt::format("{}[{}]", path, i + 1);
                const auto* text = item.as_string();
                if (text == nullptr) return std::unexpected(fail(line_of(item), item_path, "expected a string"));
                auto who = parse_selector(text->get(), policy);
                if (!who) return std::unexpected(fail(line_of(item), item_path, who.error()));
                rule.list.push_back(std::move(*who));
            }
            // An empty allow list would shut out everybody, since plan closes a document whose
            // allow rules do not name the identity; an empty deny list would do nothing.
            if (rule.list.empty()) return std::unexpected(fail(line, path, "expected at least one entry"));
        } else if (auto read = read_number(node, line, path, rule.number); !read) {
            return read;
        }
    }
    if (rule.product.empty() && rule.license.empty()) {
        return std::unexpected(fail(rule.line, base, "expected product = \"NAME\" or license = \"ID\""));
    }
    if (!kind_key) {
        return std::unexpected(fail(rule.line, base, "expected one of reserve, max, per_client, allow, deny"));
    }
    if (for_line && (rule.kind == Kind::Allow || rule.kind == Kind::Deny)) {
        return std::unexpected(fail(*for_line, base + ".for",
                                    fmt::format("not used with {}: its list says whom it is about", *kind_key)));
    }
    // A reservation holds seats back from identities outside it. With everyone inside, plan would
    // never add it to the bounds and the rule would have no effect.
    if (rule.kind == Kind::Reserve && rule.who.kind == Selector::Kind::Everyone) {
        return std::unexpected(
            fail(rule.line, base + ".for", "a reservation needs for = \"group:NAME\", \"user:NAME\" or \"net:CIDR\""));
    }
    // The position the rule is about to get. It is read before the push, and the product or
    // license is used before the move empties it. Since positions are appended in rising order,
    // each index list stays in file order.
    const auto at = static_cast<std::uint32_t>(policy.rules.size());
    if (!rule.product.empty()) {
        policy.by_product[rule.product].push_back(at);
    } else {
        policy.by_license[rule.license].push_back(at);
    }
    policy.rules.push_back(std::move(rule));
    return {};
}

Parsed parse_rules(const toml::node& node, std::uint32_t line, Policy& policy) {
    const auto* array = node.as_array();
    // The check that every element is a table is what lets the loop use as_table() without a null
    // test.
    if (array == nullptr || !array->is_array_of_tables()) {
        return std::unexpected(fail(line, "rule", "expected [[rule]] tables"));
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (auto parsed = parse_rule(*array->get(i)->as_table(), i, policy); !parsed) return parsed;
    }
    return {};
}

// ---- matching ------------------------------------------------------------

// Group membership of one identity, each group looked up at most once.
// reset() starts over for another identity in O(1), so counting sessions
// does not pay for groups their rules never name.
class Membership {
public:
    // Stamps start at 0 and the generation at 1, so each group counts as not yet looked up. The
    // policy and the identity are borrowed and must outlive this object, or, for the identity,
    // last until the next reset().
    Membership(const Policy& policy, const Identity& who)
        : policy_(policy), who_(&who), stamp_(policy.groups.size(), 0), member_(policy.groups.size(), false) {}

    void reset(const Identity& who) {
        who_ = &who;
        // Raising the number makes every stored answer stale at once, without clearing the two
        // vectors.
        ++generation_;
    }

    bool matches(const Selector& s) {
        switch (s.kind) {
            case Selector::Kind::Everyone:
                return true;
            case Selector::Kind::User:
                return s.glob ? glob_match(s.text, who_->subject) : s.text == who_->subject;
            case Selector::Kind::Net:
                // An identity without an address is in no network, so a net selector neither
                // admits nor denies it.
                return who_->address && s.net.contains(*who_->address);
            case Selector::Kind::Group:
                // A stamp equal to the current generation means member_ already holds this
                // identity's answer. Otherwise the group is searched once and stamped, so ten
                // rules naming one group cost one search.
                if (stamp_[s.group] != generation_) {
                    stamp_[s.group] = generation_;
                    member_[s.group] = policy_.groups[s.group].contains(*who_);
                }
                return member_[s.group];
        }
        return false;
    }

    bool any(const std::vector<Selector>& list) {
        return std::ranges::any_of(list, [&](const Selector& s) { return matches(s); });
    }

private:
    const Policy& policy_;
    // A pointer and not a reference, so that reset() can aim it at another identity.
    const Identity* who_;
    std::uint64_t generation_ = 1;
    // Per group, the generation in which member_ was last worked out.
    std::vector<std::uint64_t> stamp_;
    std::vector<bool> member_;
};

// Calls f(rule index, document index or ALL_DOCUMENTS) for each rule of the
// product and of the documents' licences.
template <typename F>
void for_each_rule(const Policy& policy, std::string_view product, std::span<const Document> documents, F&& f) {
    // Product rules come first, then licence rules document by document. decide reports the first
    // bound it finds of each sort, so this order shows in its messages.
    if (const auto it = policy.by_product.find(product); it != policy.by_product.end()) {
        for (const auto r : it->second) f(r, ALL_DOCUMENTS);
    }
    // Skips one lookup per document when the policy has no licence rules.
    if (policy.by_license.empty()) return;
    for (std::size_t d = 0; d < documents.size(); ++d) {
        if (const auto it = policy.by_license.find(documents[d].license_id); it != policy.by_license.end()) {
            for (const auto r : it->second) f(r, static_cast<std::uint32_t>(d));
        }
    }
}

// ---- texts ---------------------------------------------------------------

std::string scope_text(const Rule& rule) {
    return rule.product.empty() ? "licence " + rule.license : "product " + rule.product;
}

std::string selector_text(const Selector& s) {
    switch (s.kind) {
        case Selector::Kind::Everyone:
            return "everyone";
        case Selector::Kind::User:
            return "user " + s.text;
        case Selector::Kind::Group:
            return "group " + s.text;
        case Selector::Kind::Net:
            return "net " + s.text;
    }
    return {};
}

std::string client_text(std::string_view subject) {
    return subject.empty() ? std::string("this client") : fmt::format("client {}", subject);
}

std::string plural(std::uint32_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Says why a bound closes the way, from the count tally found. With 5 seats reserved and 2 of them
// in use, the reservation text ends in "3 of them unused". The std::min keeps that subtraction
// from wrapping when more than the reserved number are in use.
std::string bound_message(const Rule& rule, std::uint32_t count, std::string_view subject) {
    switch (rule.kind) {
        case Kind::Max:
            if (rule.who.kind == Selector::Kind::Everyone) {
                return fmt::format("{} of {} seats of {} in use, the most the policy allows at once", count,
                                   rule.number, scope_text(rule));
            }
            return fmt::format("{} of {} seats of {} in use on {}", count, rule.number, selector_text(rule.who),
                               scope_text(rule));
        case Kind::PerClient:
            return fmt::format("{} of {} seats per client in use by {} on {}", count, rule.number,
                               subject.empty() ? std::string_view("this client") : subject, scope_text(rule));
        case Kind::Reserve:
            return fmt::format("{} of {} reserved for {}, {} of them unused", plural(rule.number, "seat", "seats"),
                               scope_text(rule), selector_text(rule.who), rule.number - std::min(count, rule.number));
        // plan puts no allow or deny rule among the bounds; decide words those refusals itself.
        case Kind::Allow:
        case Kind::Deny:
            break;
    }
    return {};
}

// Shows the first six entries as they stand in the file: a group of eight ends in " and 2 more".
std::string group_members(const Group& g) {
    constexpr std::size_t SHOWN = 6;
    std::string out;
    for (std::size_t i = 0; i < g.entries.size() && i < SHOWN; ++i) out += (i ? ", " : "") + g.entries[i];
    if (g.entries.size() > SHOWN) out += fmt::format(" and {} more", g.entries.size() - SHOWN);
    if (g.entries.empty()) out = "nobody";
    return out;
}

// The long form for describe, with a group's members spelled out. Refusal messages use
// selector_text, which gives the group's name alone.
std::string who_text(const Selector& s, const Policy& policy) {
    if (s.kind == Selector::Kind::Group) {
        return fmt::format("group {} ({})", s.text, group_members(policy.groups[s.group]));
    }
    return selector_text(s);
}

std::string list_text(const std::vector<Selector>& list, const Policy& policy) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Joins as in a sentence: "a", "a and b", "a, b and c".
        out += i == 0 ? "" : i + 1 == list.size() ? " and " : ", ";
        out += who_text(list[i], policy);
    }
    return out;
}

}  // namespace

// ---- addresses and patterns ----------------------------------------------

std::optional<Address> parse_address(std::string_view text) {
    // Checks the shape of a port, one to five digits, and not its value, because the port is
    // dropped and only the address is returned.
    const auto is_port = [](std::string_view digits) {
        return !digits.empty() && digits.size() <= 5 &&
               std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto rest = text.substr(close + 1);
        // After the bracket there may be nothing or a port: "[::1]" and "[::1]:443" pass, "[::1]x"
        // does not.
        if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return std::nullopt;
        // A link-local peer carries its zone ("fe80::1%eth0"); networks know none.
        auto inside = text.substr(1, close - 1);
        return parse_bare(inside.substr(0, inside.find('%')));
    }
    // One colon: an IPv4 address and its port; more: an IPv6 address.
    if (const auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == text.npos) {
        if (!is_port(text.substr(colon + 1))) return std::nullopt;
        auto a = parse_bare(text.substr(0, colon));
        if (a && !a->v4) return std::nullopt;
        return a;
    }
    return parse_bare(text);
}

std::expected<Cidr, std::string> parse_cidr(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid network \"{}\": {}", text, why));
    };
    const auto slash = text.find('/');
    auto address = parse_bare(text.substr(0, slash));
    if (!address) return bad("expected an IPv4 or IPv6 address, then /PREFIX");
    // Follows the family parse_bare settled on, so an IPv4-mapped address has its prefix counted
    // out of 32, not 128.
    const unsigned bits = address->v4 ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        // At most three digits keeps the sum below 1000, so it cannot overflow before it is
        // compared with `bits`.
        if (digits.empty() || digits.size() > 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            return bad(fmt::format("the prefix must be a number from 0 to {}", bits));
        }
        prefix = 0;
        for (const char c : digits) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        if (prefix > bits) return bad(fmt::format("the prefix must be a number from 0 to {}", bits));
    }
    Cidr net{*address, prefix};
    for (unsigned bit = prefix; bit < bits; ++bit) {
        if (address->bytes[bit / 8] & (0x80u >> (bit % 8))) return bad("address bits set beyond the prefix");
    }
    return net;
}

bool Cidr::contains(const Address& address) const {
    if (address.v4 != base.v4) return false;
    const unsigned whole = prefix / 8;
    if (std::memcmp(address.bytes.data(), base.bytes.data(), whole) != 0) return false;
    const unsigned rest = prefix % 8;
    // Besides saving work, this keeps the index below in range: a /128 has 16 whole bytes, and
    // there is no byte 16 to look at.
    if (rest == 0) return true;
    // The cast drops the bits shifted out of the byte: 0xff << 4 is 0xff0, of which 0xf0 stays.
    const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
    return (address.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy with one backtrack point: the latest `*` takes one more character
    // each time the rest fails.
    std::size_t p = 0, t = 0;
    // `star` is the place of the latest `*`, npos until one is met, and `resume` is where the text
    // after its share begins. For "a*c" on "abcc", the star first takes nothing, then "b", then
    // "bc", and the last "c" completes the match.
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so whatever pattern remains besides trailing stars has nothing to
    // match: "ab?" fails on "ab".
    return p == pattern.size();
}

// One hit is enough, by name, pattern or network. The exact names go first because one lookup may
// spare the two scans.
bool Group::contains(const Identity& who) const {
    if (names.contains(who.subject)) return true;
    for (const auto& g : globs) {
        if (glob_match(g, who.subject)) return true;
    }
    if (who.address) {
        for (const auto& net : nets) {
            if (net.contains(*who.address)) return true;
        }
    }
    return false;
}

// ---- the file ------------------------------------------------------------

std::expected<Policy, std::string> parse_policy(std::string_view text, std::string_view name) {
    toml::table table;
    try {
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        // Parser messages go through one_line, so they fit the same single-line "file:line:
        // reason" form as the errors below.
        return std::unexpected(fmt::format("{}:{}: {}", name, e.source().begin.line, one_line(e.description())));
    }
    Policy policy;
    // Shared by the whole process and atomic, so policies parsed at the same time on different
    // threads still get different numbers. The first is 1, and a parse that fails below uses one
    // up too.
    static std::atomic<std::uint64_t> generations{0};
    policy.generation = ++generations;
    // Gives lines such as "policy.toml:12: rule[2].reserve: must not be empty", with the name the
    // caller passed in.
    const auto report = [&](const Failure& f) {
        return std::unexpected(fmt::format("{}:{}: {}: {}", name, f.line, f.path, f.why));
    };
    // Groups first: rules name them wherever they stand in the file.
    const auto keys = in_file_order(table);
    for (const auto& [key, node] : keys) {
        if (key->str() == "groups") {
            if (auto parsed = parse_groups(*node, line_of(*key), policy); !parsed) return report(parsed.error());
        }
    }
    // Second pass, with all groups known. Unknown keys are found here, so a mistake inside
    // [groups] is reported ahead of an unknown key standing above it.
    for (const auto& [key, node] : keys) {
        if (key->str() == "groups") continue;
        if (key->str() == "rule") {
            if (auto parsed = parse_rules(*node, line_of(*key), policy); !parsed) return report(parsed.error());
            continue;
        }
        return report(fail(line_of(*key), std::string(key->str()), "unknown key (known keys: groups, rule)"));
    }
    return policy;
}

std::expected<Policy, std::string> load_policy(const fs::path& path) {
    struct stat st{};
    // Singles out a missing file, or a path that runs through something that is not a directory,
    // for a short message. Other stat failures fall through, and the read below reports them in
    // its own words.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return std::unexpected(fmt::format("{}: no such file", path.string()));
    }
    auto text = license_core::fsutil::read_file_utf8(path);
    if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
    return parse_policy(*text, path.string());
}


// One line per rule in file order. The numbers count from one, as in parse errors, so "rule 2"
// here is "rule[2]" there.
std::vector<std::string> describe(const Policy& policy) {
    std::vector<std::string> lines;
    lines.reserve(policy.rules.size());
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const Rule& r = policy.rules[i];
        const std::string scope = r.product.empty() ? "licence " + r.license : r.product;
        const std::string who = who_text(r.who, policy);
        std::string meaning;
        switch (r.kind) {
            case Kind::Reserve:
                meaning = fmt::format("{} reserved for {}; others cannot take them while unused",
                                      plural(r.number, "seat", "seats"), who);
                break;
            case Kind::Max:
                meaning = fmt::format("at most {} at once, all together, for {}", plural(r.number, "seat", "seats"), who);
                break;
            case Kind::PerClient:
                meaning = fmt::format("at most {} per client (certificate subject) for {}",
                                      plural(r.number, "seat", "seats"), who);
                break;
            case Kind::Allow:
                meaning = fmt::format("only {} may check out", list_text(r.list, policy));
                break;
            case Kind::Deny:
                meaning = fmt::format("{} may not check out", list_text(r.list, policy));
                break;
        }
        lines.push_back(fmt::format("rule {} (line {}): {}: {}", i + 1, r.line, scope, meaning));
    }
    return lines;
}

// ---- the decision --------------------------------------------------------

Plan plan(const Policy& policy, std::string_view product, std::span<const Document> documents, const Identity& who) {
    Plan out;
    const std::size_t n = documents.size();
    // Without rules each document is permitted and there are no bounds, so decide looks at free
    // seats alone.
    out.permitted.assign(n, true);
    if (policy.empty()) return out;

    Membership member(policy, who);
    // Per document: the first deny rule that names the identity, the first
    // allow rule that covers it, and whether any allow rule names the identity.
    constexpr std::uint32_t NONE = ALL_DOCUMENTS;
    // Both keep the lowest rule index through std::min, which relies on NONE being larger than any
    // rule index.
    std::vector<std::uint32_t> denied(n, NONE), allow_rule(n, NONE);
    std::vector<bool> allowed(n, false);
    // Spreads a product-wide rule over all documents; a licence rule reaches its one document.
    const auto each_document = [&](std::uint32_t document, auto&& f) {
        if (document == ALL_DOCUMENTS) {
            for (std::size_t d = 0; d < n; ++d) f(d);
        } else {
            f(document);
        }
    };
    for_each_rule(policy, product, documents, [&](std::uint32_t r, std::uint32_t document) {
        const Rule& rule = policy.rules[r];
        switch (rule.kind) {
            case Kind::Deny:
                if (member.any(rule.list)) {
                    each_document(document, [&](std::size_t d) { denied[d] = std::min(denied[d], r); });
                }
                break;
            case Kind::Allow: {
                // Allow rules add up: being on one list is enough. If the product allows group a
                // and a licence allows group b, members of either may use that licence.
                const bool in = member.any(rule.list);
                each_document(document, [&](std::size_t d) {
                    allow_rule[d] = std::min(allow_rule[d], r);
                    allowed[d] = allowed[d] || in;
                });
                break;
            }
            case Kind::Reserve:
                // The same rule works in two directions: a session of someone inside uses up the
                // reservation, while someone outside is limited by whatever part of it is unused.
                if (member.matches(rule.who)) {
                    out.counts_for.push_back({r, document, rule.kind, rule.number});
                } else {
                    out.bounds.push_back({r, document, rule.kind, rule.number});
                }
                break;
            case Kind::Max:
                // Those the rule names both count towards the maximum and are stopped by it; for
                // others it does not exist.
                if (member.matches(rule.who)) {
                    out.counts_for.push_back({r, document, rule.kind, rule.number});
                    out.bounds.push_back({r, document, rule.kind, rule.number});
                }
                break;
            case Kind::PerClient:
                // Left out of counts_for because its count belongs to one subject, not to all whom
                // the rule names.
                if (member.matches(rule.who)) out.bounds.push_back({r, document, rule.kind, rule.number});
                break;
        }
    });
    for (std::size_t d = 0; d < n; ++d) {
        // A document with no allow rule is open to all who are not denied; the first allow rule
        // turns it into a closed list.
        const bool shut_by_allow = allow_rule[d] != NONE && !allowed[d];
        if (denied[d] == NONE && !shut_by_allow) continue;
        // refused_by keeps the rule of the first refused document only. decide reads it when no
        // document is left, so one refused document among several yields no message.
        out.permitted[d] = false;
        // Deny wins over allow.
        if (!out.refused_by) out.refused_by = denied[d] != NONE ? denied[d] : allow_rule[d];
    }
    return out;
}

// Counts sessions per document and per rule. A session on a licence outside `documents` still
// counts for product-wide rules, but for no document and no licence rule.
Usage tally(const Policy& policy, std::string_view product, std::span<const Document> documents,
            std::span<const Holder> sessions, std::string_view subject) {
    Usage usage;
    usage.documents.assign(documents.size(), 0);
    // The keys are views into `documents`, so the map must not outlive it.
    std::unordered_map<std::string_view, std::uint32_t> index;
    index.reserve(documents.size());
    for (std::size_t d = 0; d < documents.size(); ++d) index.emplace(documents[d].license_id, static_cast<std::uint32_t>(d));

    struct Counting {
        std::uint32_t rule;
        std::uint32_t document;
    };
    std::vector<Counting> counting;
    for_each_rule(policy, product, documents, [&](std::uint32_t r, std::uint32_t document) {
        if (policy.rules[r].kind != Kind::Allow && policy.rules[r].kind != Kind::Deny) counting.push_back({r, document});
    });
    // Stays empty when no rule needs a count; decide reads a missing entry as 0. Otherwise it has
    // a place for every rule of the policy, so rule indices work unchanged.
    if (!counting.empty()) usage.rules.assign(policy.rules.size(), 0);

    // Stands in until the first reset(); nothing is matched against it.
    const Identity nobody;
    Membership member(policy, nobody);
    for (const Holder& h : sessions) {
        const auto at = index.find(h.license_id);
        const std::uint32_t document = at == index.end() ? ALL_DOCUMENTS : at->second;
        if (document != ALL_DOCUMENTS) ++usage.documents[document];
        // With no rule to count, a session costs one lookup and no group search.
        if (counting.empty()) continue;
        member.reset(h.who);
        for (const auto& c : counting) {
            if (c.document != ALL_DOCUMENTS && c.document != document) continue;
            const Rule& rule = policy.rules[c.rule];
            // For per_client the subject is compared, not rule.who: plan has already settled that
            // the rule applies to the asking client. So with a rule for one network, the client's
            // sessions from other addresses count as well.
            const bool counts =
                rule.kind == Kind::PerClient ? h.who.subject == subject : member.matches(rule.who);
            if (counts) ++usage.rules[c.rule];
        }
    }
    return usage;
}

// Works from the plan and the counts alone and changes nothing. A grant names a document but books
// no seat; that is left to the caller, as is keeping the counts current until then.
Decision decide(const Policy& policy, std::string_view product, std::span<const Document> documents,
                const Plan& plan, const Usage& usage, std::string_view subject) {
    const std::size_t n = documents.size();
    Decision out;
    out.free.assign(n, 0);
    const auto count_of = [&](std::uint32_t rule) -> std::uint32_t {
        return rule < usage.rules.size() ? usage.rules[rule] : 0;
    };

    // With no documents none_of is true as well; the test of n keeps that case out, and it ends as
    // a lack of seats.
    if (n > 0 && std::ranges::none_of(plan.permitted, [](bool p) { return p; })) {
        out.outcome = Decision::Outcome::NotPermitted;
        const Rule* rule = plan.refused_by ? &policy.rules[*plan.refused_by] : nullptr;
        // Names the licence when a licence rule refused, and the product otherwise.
        const std::string scope = rule && !rule->license.empty() ? "licence " + rule->license
                                                                 : fmt::format("product {}", product);
        out.message = rule && rule->kind == Kind::Allow
                          ? fmt::format("{} is not on the allow list of {}", client_text(subject), scope)
                          : fmt::format("{} is denied {}", client_text(subject), scope);
        return out;
    }

    // Seats free on each document, less those its own reservations keep back
    // from this identity; and what product-wide reservations keep back.
    std::vector<std::uint32_t> open(n), blocked(n, ALL_DOCUMENTS), kept_on(n, ALL_DOCUMENTS);
    // 64 bits wide because several reservations add up here, and each may be as large as 32 bits
    // allow.
    std::vector<std::uint64_t> held(n, 0);
    std::uint64_t held_everywhere = 0;
    std::optional<std::uint32_t> kept_everywhere;  // the first product-wide reservation keeping seats back
    std::optional<std::uint32_t> blocked_everywhere;
    for (std::size_t d = 0; d < n; ++d) {
        const std::uint32_t in_use = d < usage.documents.size() ? usage.documents[d] : 0;
        // More sessions than max_seats gives 0 open seats where a plain subtraction would wrap to
        // a huge number.
        open[d] = documents[d].max_seats > in_use ? documents[d].max_seats - in_use : 0;
    }
    for (const Bound& b : plan.bounds) {
        const std::uint32_t count = count_of(b.rule);
        if (b.kind == Kind::Reserve) {
            // A reservation that is fully used holds nothing more back. With 5 reserved and 2 in
            // use, 3 seats are kept.
            if (count >= b.number) continue;
            const std::uint32_t kept = b.number - count;
            if (b.document == ALL_DOCUMENTS) {
                held_everywhere += kept;
                if (!kept_everywhere) kept_everywhere = b.rule;
            } else {
                held[b.document] += kept;
                if (kept_on[b.document] == ALL_DOCUMENTS) kept_on[b.document] = b.rule;
            }
        } else if (count >= b.number) {
            // A max or per_client limit is reached, and one is enough to close its scope; the
            // first is remembered for the message. A limit of 0 is reached from the start.
            if (b.document == ALL_DOCUMENTS) {
                if (!blocked_everywhere) blocked_everywhere = b.rule;
            } else if (blocked[b.document] == ALL_DOCUMENTS) {
                blocked[b.document] = b.rule;
            }
        }
    }

    // Seats nobody else has a claim on, over every document (a reservation
    // may be met on a document this identity may not use).
    std::uint64_t unclaimed = 0;
    std::vector<std::uint32_t> mine(n, 0);
    for (std::size_t d = 0; d < n; ++d) {
        // With 10 seats open and 4 held back on the document, 6 are left; if more are held than
        // open, none are.
        const std::uint64_t left = open[d] > held[d] ? open[d] - held[d] : 0;
        unclaimed += left;
        if (plan.permitted[d] && blocked[d] == ALL_DOCUMENTS && !blocked_everywhere) {
            mine[d] = static_cast<std::uint32_t>(left);
        }
    }
    // Product-wide reservations may be met on any document, so they are taken from the total. With
    // 3 and 2 seats unclaimed and 4 held, 1 is spare, and each document then offers at most that
    // 1. The figures in `free` therefore overlap and must not be added up.
    const std::uint64_t spare = unclaimed > held_everywhere ? unclaimed - held_everywhere : 0;
    std::optional<std::size_t> best;
    for (std::size_t d = 0; d < n; ++d) {
        out.free[d] = static_cast<std::uint32_t>(std::min<std::uint64_t>(mine[d], spare));
        // Compares `mine` because `free` is often capped to the same spare number on several
        // documents. The document with most room wins, and the earlier one on a tie.
        if (out.free[d] > 0 && (!best || mine[d] > mine[*best])) best = d;
    }
    if (best) {
        out.outcome = Decision::Outcome::Grant;
        out.document = *best;
        return out;
    }

    out.outcome = Decision::Outcome::NoSeats;
    const auto because = [&](std::uint32_t rule) {
        out.message = bound_message(policy.rules[rule], count_of(rule), subject);
        return out;
    };
    // The reasons go from wide to narrow: a reached product-wide limit closes all documents, so no
    // single document could explain the refusal better.
    if (blocked_everywhere) return because(*blocked_everywhere);
    // The document most open to this identity says why it is closed.
    std::optional<std::size_t> first;
    for (std::size_t d = 0; d < n; ++d) {
        // Picks by `open`, the seats before reservations, since `mine` may be 0 everywhere by now.
        if (plan.permitted[d] && open[d] > 0 && (!first || open[d] > open[*first])) first = d;
    }
    if (!first) {
        out.message = ALL_SEATS_IN_USE;
        return out;
    }
    if (blocked[*first] != ALL_DOCUMENTS) return because(blocked[*first]);
    // The document's own reservation is to blame only if it left nothing. If seats remained here,
    // the product-wide reservations took them, and the next line names the first of those.
    if (kept_on[*first] != ALL_DOCUMENTS && mine[*first] == 0) return because(kept_on[*first]);
    if (kept_everywhere) return because(*kept_everywhere);
    out.message = ALL_SEATS_IN_USE;
    return out;
}

// The rules whose count in tally goes up by one for a session of `who` on this licence. It must
// pick the same rules as tally; per_client is left out, since that is counted by subject.
std::vector<std::uint32_t> counted_by(const Policy& policy, std::string_view product, std::string_view license_id,
                                      const Identity& who) {
    std::vector<std::uint32_t> out;
    Membership member(policy, who);
    const auto add = [&](const std::vector<std::uint32_t>& rules) {
        for (const auto r : rules) {
            const Rule& rule = policy.rules[r];
            if ((rule.kind == Kind::Reserve || rule.kind == Kind::Max) && member.matches(rule.who)) out.push_back(r);
        }
    };
    if (const auto it = policy.by_product.find(product); it != policy.by_product.end()) add(it->second);
    if (const auto it = policy.by_license.find(license_id); it != policy.by_license.end()) add(it->second);
    return out;
}

// Runs the whole decision at once, matching the rules and counting all sessions anew on each call.
// The subject given to tally and decide must be that of `who`, or per_client limits would be
// measured on someone else.
Decision check(const Policy& policy, std::string_view product, std::span<const Document> documents,
               std::span<const Holder> sessions, const Identity& who) {
    const Plan p = plan(policy, product, documents, who);
    const Usage u = tally(policy, product, documents, sessions, who.subject);
    return decide(policy, product, documents, p, u, who.subject);
}

}  // namespace license_server::seat::policy
