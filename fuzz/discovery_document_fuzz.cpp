// The body of an OIDC discovery reply (what discover_oidc_from_well_known does
// with a 200 reply's body), without the HTTP. The first input byte picks the
// issuer the request was made for; the rest is the body.
// Properties: success means both endpoints are the document's non-blank texts
// and the issuer is normalised and non-empty; a failure is one of the
// documented texts.
#include "fuzz_support.hpp"

#include "oauth_json.hpp"

#include "license_core/text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oauth_config = license_core::oauth_config;
namespace text = license_core::text;

namespace {

constexpr std::array<std::string_view, 4> ISSUERS = {"https://id.example.com", "https://id.example.com/realms/a",
                                                     "http://127.0.0.1:8080", "https://ü.example/x y"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string issuer(ISSUERS[in.byte() % ISSUERS.size()]);
    const std::string url = issuer + "/.well-known/openid-configuration";
    const auto body_bytes = in.rest();
    const std::string_view body(reinterpret_cast<const char*>(body_bytes.data()), body_bytes.size());

    auto result = oauth_config::detail::discovery_result(issuer, url, body);
    if (!result) {
        const std::string& e = result.error();
        fuzz::check(starts_with(e, "Failed to read OIDC discovery response: ") ||
                        starts_with(e, "Failed to parse OIDC discovery JSON: ") ||
                        e == "OIDC discovery document missing authorization_endpoint: " + url ||
                        e == "OIDC discovery document missing token_endpoint: " + url,
                    "a discovery failure is a documented text", [&] { return e; });
        return 0;
    }
    fuzz::check(text::is_valid_utf8(body), "only UTF-8 bodies are accepted");
    fuzz::check(!text::is_blank(result->authorization_endpoint), "authorization_endpoint is not blank");
    fuzz::check(!text::is_blank(result->token_endpoint), "token_endpoint is not blank");
    fuzz::check(!result->issuer.empty(), "the issuer is not empty");
    fuzz::check(oauth_config::detail::normalize_issuer(result->issuer) == result->issuer, "the issuer is normalised", [&] { return result->issuer; });
    // The endpoints are the document's texts, unchanged: a body naming them
    // alone (re-encoded by the reader's own rules) gives them back.
    const std::string minimal = R"({"authorization_endpoint":)" +
                                nlohmann::json(result->authorization_endpoint).dump() + R"(,"token_endpoint":)" +
                                nlohmann::json(result->token_endpoint).dump() + "}";
    auto again = oauth_config::detail::discovery_result(issuer, url, minimal);
    fuzz::check(again.has_value() && again->authorization_endpoint == result->authorization_endpoint &&
                    again->token_endpoint == result->token_endpoint,
                "the endpoints read back from a minimal document");
    return 0;
}
