// OIDC discovery over libcurl: one blocking GET of the issuer's
// "/.well-known/openid-configuration", bounded in time and size.

#include "license_core/oauth_config.hpp"

#include "oauth_json.hpp"

#include "license_core/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace license_core::oauth_config {

namespace {

constexpr std::string_view WELL_KNOWN_SUFFIX = "/.well-known/openid-configuration";

// curl_global_init is not thread-safe and must run before any other curl call;
// discovery runs on worker threads, so it happens exactly once here.
CURLcode ensure_curl_initialized() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct BodySink {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > sink->limit - sink->body.size()) {
        sink->too_large = true;
        return 0;  // Any short count makes curl abort with CURLE_WRITE_ERROR.
    }
    sink->body.append(data, n);
    return n;
}

struct Response {
    long status = 0;
    std::string body;
};

// Why a request did not produce a response at all.
struct RequestFailure {
    enum class Kind { Transport, BodyTooLarge } kind;
    std::string description;
};

std::expected<void, std::string> set_options(CURL* h, const std::string& url, const DiscoveryLimits& limits,
                                             BodySink& sink, char* error_buffer) {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    // Signals are no way to time out on a worker thread of a multi-threaded process.
    set(CURLOPT_NOSIGNAL, 1L);
    // An issuer typed without a scheme means the provider's HTTPS site.
    set(CURLOPT_DEFAULT_PROTOCOL, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, limits.max_redirects);
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    // Statuses of 400 and above are failed requests, not responses.
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_USERAGENT, "license-server/" LICENSE_SERVER_VERSION);
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return {};
}

std::expected<Response, RequestFailure> http_get(const std::string& url, const DiscoveryLimits& limits) {
    auto transport = [](std::string description) {
        return std::unexpected(RequestFailure{RequestFailure::Kind::Transport, std::move(description)});
    };
    if (const auto rc = ensure_curl_initialized(); rc != CURLE_OK) return transport(curl_easy_strerror(rc));
    EasyHandle handle(curl_easy_init());
    if (!handle) return transport("cannot create an HTTP client handle");

    BodySink sink;
    sink.limit = limits.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    if (auto set = set_options(handle.get(), url, limits, sink, error_buffer); !set) return transport(set.error());

    const CURLcode rc = curl_easy_perform(handle.get());
    if (rc == CURLE_WRITE_ERROR && sink.too_large) {
        return std::unexpected(RequestFailure{
            RequestFailure::Kind::BodyTooLarge,
            fmt::format("response body exceeds the limit of {} bytes", limits.max_body_bytes)});
    }
    if (rc != CURLE_OK) return transport(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));

    Response response;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

// Discovery documents carry dozens of members; only these three are kept.
const json_read::Shape& document_shape() {
    static const auto text = json_read::Shape::scalar();
    static const auto document = json_read::Shape::record(
        {{"issuer", &text}, {"authorization_endpoint", &text}, {"token_endpoint", &text}});
    return document;
}

std::expected<OidcDiscoveryDocument, std::string> parse_document(std::string_view body) {
    auto root = json_read::parse(body, document_shape());
    if (!root) return std::unexpected(std::move(root.error()));
    OidcDiscoveryDocument doc;
    auto fault = json_read::read_record(*root, "", "a discovery document object", doc,
                                        [](json_read::Fields& f, OidcDiscoveryDocument& d) {
                                            f.optional("issuer", d.issuer);
                                            f.optional("authorization_endpoint", d.authorization_endpoint);
                                            f.optional("token_endpoint", d.token_endpoint);
                                        });
    if (fault) return std::unexpected(std::move(*fault));
    return doc;
}

bool usable(const std::optional<std::string>& endpoint) { return endpoint && !text::is_blank(*endpoint); }

}  // namespace

std::expected<OidcDiscoveryResult, std::string> discover_oidc_from_well_known(std::string_view issuer,
                                                                              const DiscoveryLimits& limits) {
    const std::string normalized = detail::normalize_issuer(issuer);
    if (normalized.empty()) return std::unexpected(std::string("Issuer URL is required"));
    const std::string url = normalized + std::string(WELL_KNOWN_SUFFIX);

    auto response = http_get(url, limits);
    if (!response) {
        if (response.error().kind == RequestFailure::Kind::BodyTooLarge) {
            return std::unexpected(fmt::format("Failed to read OIDC discovery response: {}", response.error().description));
        }
        return std::unexpected(fmt::format("HTTP request failed for {}: {}", url, response.error().description));
    }
    if (response->status != 200) {
        return std::unexpected(fmt::format("OIDC discovery failed ({}) for {}", response->status, url));
    }
    if (!text::is_valid_utf8(response->body)) {
        return std::unexpected(std::string("Failed to read OIDC discovery response: body is not valid UTF-8"));
    }
    auto doc = parse_document(response->body);
    if (!doc) return std::unexpected(fmt::format("Failed to parse OIDC discovery JSON: {}", doc.error()));
    if (!usable(doc->authorization_endpoint)) {
        return std::unexpected(fmt::format("OIDC discovery document missing authorization_endpoint: {}", url));
    }
    if (!usable(doc->token_endpoint)) {
        return std::unexpected(fmt::format("OIDC discovery document missing token_endpoint: {}", url));
    }

    OidcDiscoveryResult result;
    result.issuer = doc->issuer ? detail::normalize_issuer(*doc->issuer) : std::string();
    if (result.issuer.empty()) result.issuer = normalized;
    result.authorization_endpoint = std::move(*doc->authorization_endpoint);
    result.token_endpoint = std::move(*doc->token_endpoint);
    return result;
}

}  // namespace license_core::oauth_config
