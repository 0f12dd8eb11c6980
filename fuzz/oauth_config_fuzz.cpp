// "oauth.json" reading (oauth_config::parse_oauth_config) and normalisation.
// Properties: what parses writes in the file's form and in the compact form,
// and both read back to an equal configuration; normalising a normalised list
// changes nothing; a normalised list keeps its invariants (required texts
// non-empty and trimmed, issuers without a trailing '/', ids unique, optional
// texts and scopes non-empty and trimmed).
#include "fuzz_support.hpp"

#include "license_core/oauth_config.hpp"
#include "license_core/protocol.hpp"
#include "license_core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace oauth_config = license_core::oauth_config;
namespace protocol = license_core::protocol;
namespace text = license_core::text;

namespace {

// Uses whatever the configuration reader accepts as the reference value for the rest of the run.
// Input that does not parse ends the run early, as there is nothing to compare. Both written forms
// are read back and compared with that value. Its provider list then goes through the normaliser
// twice: check_normalised inspects the first result, and the second only has to equal it.
bool trimmed_non_empty(const std::string& s) { return !s.empty() && text::trim(s) == s; }

void check_normalised(const oauth_config::OAuthConfigFile& config) {
    std::set<std::string> ids;
    for (const auto& p : config.providers) {
        fuzz::check(trimmed_non_empty(p.id), "normalised id is non-empty and trimmed", [&] { return p.id; });
        fuzz::check(trimmed_non_empty(p.issuer), "normalised issuer is non-empty and trimmed", [&] { return p.issuer; });
        // Has to follow the non-empty check, because back() on an empty string is undefined.
        fuzz::check(p.issuer.back() != '/', "normalised issuer does not end in '/'", [&] { return p.issuer; });
        fuzz::check(trimmed_non_empty(p.client_id), "normalised clientId is non-empty and trimmed", [&] { return p.client_id; });
        // insert() reports false for an id already in the set. The comparison is exact, so "a" and
        // "A" count as two ids.
        fuzz::check(ids.insert(p.id).second, "normalised ids are unique", [&] { return p.id; });
        for (const auto* o : {&p.client_secret, &p.authorization_endpoint, &p.token_endpoint, &p.audience,
                              &p.resource, &p.name}) {
            // Each o points to an optional, so *o tests presence and **o is the text: an absent
            // value passes, while "" and " x" fail.
            fuzz::check(!*o || trimmed_non_empty(**o), "optional texts are absent or non-empty and trimmed");
        }
        if (p.scopes) {
            fuzz::check(!p.scopes->empty(), "scopes are absent or non-empty");
            for (const auto& s : *p.scopes) fuzz::check(trimmed_non_empty(s), "every scope is non-empty and trimmed", [&] { return s; });
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = oauth_config::parse_oauth_config(fuzz::as_text(data, size));
    if (!config) return 0;

    const std::string file_text = oauth_config::to_json_file_text(*config);
    auto from_file = oauth_config::parse_oauth_config(file_text);
    fuzz::check(from_file.has_value(), "the file form reads", [&] { return from_file ? std::string() : from_file.error(); });
    // Dereferences from_file, so it has to stay after the has_value check.
    fuzz::check(*from_file == *config, "parse(to_json_file_text(c)) == c", [&] { return protocol::debug(*config); });

    auto from_compact = oauth_config::parse_oauth_config(oauth_config::to_json_compact(*config));
    fuzz::check(from_compact.has_value() && *from_compact == *config, "parse(to_json_compact(c)) == c");

    // The round trips above use the list as parsed; only from here on is it normalised.
    const auto once = oauth_config::normalize_oauth_config(config->providers);
    check_normalised(once);
    const auto twice = oauth_config::normalize_oauth_config(once.providers);
    fuzz::check(twice == once, "normalising twice is normalising once", [&] { return protocol::debug(once) + " / " + protocol::debug(twice); });
    return 0;
}
