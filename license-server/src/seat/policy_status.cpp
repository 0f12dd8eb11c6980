/*
 * Turns a policy and a snapshot of live sessions into one status row per counting rule, with its
 * current use. Sessions are first grouped by product. Reserve and Max counts then come from the
 * decision's tally(); PerClient needs its own pass, because tally() measures it for a single
 * subject. Both passes fill one array indexed like the policy's rules, from which the last loop
 * builds the rows in file order.
 */
#include "seat/policy_status.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

namespace license_server::seat {

namespace {

namespace protocol = license_core::protocol;
using policy::Kind;
using policy::Selector;

// Allow and Deny give an empty key; policy_status() filters them out with counted() before asking.
std::string_view kind_key(Kind kind) {
    switch (kind) {
        case Kind::Reserve:
            return "reserve";
        case Kind::Max:
            return "max";
        case Kind::PerClient:
            return "per_client";
        case Kind::Allow:
        case Kind::Deny:
            break;
    }
    return {};
}

// Rebuilds the selector from its text as written, so a network reads as it does in the file; a
// rule for everyone gives an empty string.
std::string for_text(const Selector& s) {
    switch (s.kind) {
        case Selector::Kind::Everyone:
            return {};
        case Selector::Kind::User:
            return "user:" + s.text;
        case Selector::Kind::Group:
            return "group:" + s.text;
        case Selector::Kind::Net:
            return "net:" + s.text;
    }
    return {};
}

bool counted(Kind kind) { return kind == Kind::Reserve || kind == Kind::Max || kind == Kind::PerClient; }

}  // namespace

std::vector<protocol::PolicyStatus> policy_status(const policy::Policy& policy,
                                                  const std::vector<license_core::license::LicenseDocument>& documents,
                                                  const session::Snapshot& snapshot) {
    std::vector<std::uint32_t> in_use(policy.rules.size(), 0);

    // The live sessions by product, with their holders; the addresses are
    // parsed once and outlive the holders that point at them.
    std::map<std::string_view, std::vector<policy::Holder>> holders;
    // The keys and holders are views into the snapshot's strings, and the candidates below into
    // `documents`, so both must stay unchanged until the rows are built.
    for (const auto& pool : snapshot.pools) {
        auto& list = holders[pool.product_id];
        for (const auto& s : pool.sessions) {
            list.push_back({pool.license_id, {s.subject, policy::parse_address(s.peer)}});
        }
    }
    std::map<std::string_view, std::vector<policy::Document>> by_product;
    for (const auto& doc : documents) {
        by_product[doc.payload.product_id].push_back({doc.payload.license_id, doc.payload.max_seats});
    }

    // Reserve and max, counted by the decision's own tally.
    for (const auto& [product, list] : holders) {
        const auto docs = by_product.find(product);
        // A product with sessions but no listed document still gets a tally, over no candidates,
        // so its product-wide rules count those sessions.
        const std::span<const policy::Document> candidates =
            docs == by_product.end() ? std::span<const policy::Document>() : docs->second;
        // The subject matters only for PerClient counts, which the loop below drops, so none is
        // given.
        const auto usage = policy::tally(policy, product, candidates, list, {});
        for (std::size_t r = 0; r < usage.rules.size(); ++r) {
            const auto kind = policy.rules[r].kind;
            // Added rather than assigned: each tally fills in only its own product's rules, and an
            // assignment would let a later product overwrite an earlier count with zero.
            if (kind == Kind::Reserve || kind == Kind::Max) in_use[r] += usage.rules[r];
        }
    }

    // Per client: the most one subject holds in the rule's scope.
    for (std::size_t r = 0; r < policy.rules.size(); ++r) {
        const auto& rule = policy.rules[r];
        if (rule.kind != Kind::PerClient) continue;
        std::unordered_map<std::string_view, std::uint32_t> per_subject;
        for (const auto& [product, list] : holders) {
            // A rule names either a product or a licence, so the field left empty lets its test
            // pass and the other one sets the scope.
            if (!rule.product.empty() && rule.product != product) continue;
            for (const auto& h : list) {
                if (rule.license.empty() || rule.license == h.license_id) ++per_subject[h.who.subject];
            }
        }
        // The maximum, not the sum, since the limit holds for each subject: with alice on 3 seats
        // and bob on 1, in_use is 3.
        for (const auto& [subject, n] : per_subject) in_use[r] = std::max(in_use[r], n);
    }

    std::vector<protocol::PolicyStatus> out;
    for (std::size_t r = 0; r < policy.rules.size(); ++r) {
        const auto& rule = policy.rules[r];
        if (!counted(rule.kind)) continue;
        // Rule numbers count from 1 as in the parse errors, so index 0 is reported as rule 1;
        // skipped Allow and Deny rules leave gaps in the numbering.
        out.push_back(protocol::PolicyStatus{
            .rule = static_cast<std::uint32_t>(r + 1),
            .product = rule.product,
            .license = rule.license,
            .kind = std::string(kind_key(rule.kind)),
            .number = rule.number,
            .for_whom = for_text(rule.who),
            .in_use = in_use[r],
        });
    }
    return out;
}

}  // namespace license_server::seat
