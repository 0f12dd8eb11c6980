// OIDC discovery over libcurl: one blocking GET of the issuer's
// "/.well-known/openid-configuration", bounded in time and size.
//
// libcurl is loaded on first use, not at start: with the TLS and name
// libraries it pulls in, it would cost a seat server that never discovers
// anything some 3.5 MiB of resident memory.

#include "license_core/oauth_config.hpp"

#include "oauth_json.hpp"

#include "license_core/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace license_core::oauth_config {

namespace {

constexpr std::string_view WELL_KNOWN_SUFFIX = "/.well-known/openid-configuration";

// The libcurl functions discovery calls, resolved from the shared library.
struct CurlApi {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* handle) = nullptr;
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
    void (*easy_cleanup)(CURL* handle) = nullptr;
    const char* (*easy_strerror)(CURLcode code) = nullptr;
};

template <typename Fn>
bool resolve(void* library, const char* name, Fn& into) {
    into = reinterpret_cast<Fn>(::dlsym(library, name));
    return into != nullptr;
}

// Loads libcurl and runs curl_global_init, exactly once: curl_global_init is
// not thread-safe and must run before any other curl call, and discovery runs
// on worker threads. The library stays loaded for the life of the process.
std::expected<const CurlApi*, std::string> curl_api() {
    static std::once_flag once;
    static CurlApi api;
    static std::string failure;
    std::call_once(once, [] {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            failure = fmt::format("cannot load libcurl: {}", why != nullptr ? why : "unknown error");
            return;
        }
        if (!resolve(library, "curl_global_init", api.global_init) || !resolve(library, "curl_easy_init", api.easy_init) ||
            !resolve(library, "curl_easy_setopt", api.easy_setopt) ||
            !resolve(library, "curl_easy_perform", api.easy_perform) ||
            !resolve(library, "curl_easy_getinfo", api.easy_getinfo) ||
            !resolve(library, "curl_easy_cleanup", api.easy_cleanup) ||
            !resolve(library, "curl_easy_strerror", api.easy_strerror)) {
            failure = "cannot load libcurl: a function is missing";
            return;
        }
        if (const auto rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) failure = api.easy_strerror(rc);
    });
    if (!failure.empty()) return std::unexpected(failure);
    return &api;
}

struct EasyDeleter {
    const CurlApi* api = nullptr;
    void operator()(CURL* handle) const { api->easy_cleanup(handle); }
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

// Why a request did not produce a whole response: no response at all
// (Transport), or a status line and headers whose body could not be read
// to its end (Body: cut short, broken or over the size limit).
struct RequestFailure {
    enum class Kind { Transport, Body } kind;
    std::string description;
    long status = 0;  // of the response whose body failed
};

// Failures that come after the response head, while the body is read.
bool is_body_failure(CURLcode rc) {
    return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING ||
           rc == CURLE_WRITE_ERROR;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// Whether the request starts in plain http, from where a redirect may still go
// to either scheme. Any other URL is, or is refused before it becomes, https.
bool redirects_from_plain(std::string_view url) { return starts_with_ignoring_case(url, "http://"); }

std::expected<void, std::string> set_options(const CurlApi& curl, CURL* h, const std::string& url, const DiscoveryLimits& limits,
                                             BodySink& sink, char* error_buffer) {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl.easy_setopt(h, option, value);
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
    // Redirects may go from http to https but never back: a provider asked
    // over TLS must not be able to move the request into plain text.
    const bool plain = redirects_from_plain(url);
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(plain ? CURLPROTO_HTTP | CURLPROTO_HTTPS : CURLPROTO_HTTPS));
#endif
    if (!limits.ca_file.empty()) set(CURLOPT_CAINFO, limits.ca_file.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    // Statuses of 400 and above are failed requests, not responses.
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_USERAGENT, "license-server/" LICENSE_SERVER_VERSION);
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (rc != CURLE_OK) return std::unexpected(std::string(curl.easy_strerror(rc)));
    return {};
}

std::expected<Response, RequestFailure> http_get(const std::string& url, const DiscoveryLimits& limits) {
    auto transport = [](std::string description) {
        return std::unexpected(RequestFailure{RequestFailure::Kind::Transport, std::move(description)});
    };
    const auto loaded = curl_api();
    if (!loaded) return transport(loaded.error());
    const CurlApi& curl = **loaded;
    EasyHandle handle(curl.easy_init(), EasyDeleter{&curl});
    if (!handle) return transport("cannot create an HTTP client handle");

    BodySink sink;
    sink.limit = limits.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    if (auto set = set_options(curl, handle.get(), url, limits, sink, error_buffer); !set) return transport(set.error());

    const CURLcode rc = curl.easy_perform(handle.get());
    Response response;
    curl.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
    if (rc != CURLE_OK) {
        std::string description = error_buffer[0] != '\0' ? error_buffer : curl.easy_strerror(rc);
        if (rc == CURLE_WRITE_ERROR && sink.too_large) {
            description = fmt::format("response body exceeds the limit of {} bytes", limits.max_body_bytes);
        }
        long redirects = 0;
        const char* target = nullptr;
        curl.easy_getinfo(handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
        curl.easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &target);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0 && target != nullptr) {
            // curl's own text ("Protocol ... not supported") hides that a redirect was refused.
            description = fmt::format("redirect to {} refused: {}", target,
                                      redirects_from_plain(url) ? "only http and https are followed"
                                                                : "a request made over https stays on https");
        }
        if (response.status > 0 && is_body_failure(rc)) {
            return std::unexpected(RequestFailure{RequestFailure::Kind::Body, std::move(description), response.status});
        }
        return transport(std::move(description));
    }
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
        const auto& failure = response.error();
        if (failure.kind == RequestFailure::Kind::Transport) {
            return std::unexpected(fmt::format("HTTP request failed for {}: {}", url, failure.description));
        }
        // The status decides before the body does.
        if (failure.status != 200) {
            return std::unexpected(fmt::format("OIDC discovery failed ({}) for {}", failure.status, url));
        }
        return std::unexpected(fmt::format("Failed to read OIDC discovery response: {}", failure.description));
    }
    if (response->status != 200) {
        return std::unexpected(fmt::format("OIDC discovery failed ({}) for {}", response->status, url));
    }
    return detail::discovery_result(normalized, url, response->body);
}

namespace detail {

std::expected<OidcDiscoveryResult, std::string> discovery_result(std::string_view normalized_issuer,
                                                                 std::string_view url, std::string_view body) {
    if (!text::is_valid_utf8(body)) {
        return std::unexpected(std::string("Failed to read OIDC discovery response: body is not valid UTF-8"));
    }
    auto doc = parse_document(body);
    if (!doc) return std::unexpected(fmt::format("Failed to parse OIDC discovery JSON: {}", doc.error()));
    if (!usable(doc->authorization_endpoint)) {
        return std::unexpected(fmt::format("OIDC discovery document missing authorization_endpoint: {}", url));
    }
    if (!usable(doc->token_endpoint)) {
        return std::unexpected(fmt::format("OIDC discovery document missing token_endpoint: {}", url));
    }

    OidcDiscoveryResult result;
    result.issuer = doc->issuer ? detail::normalize_issuer(*doc->issuer) : std::string();
    if (result.issuer.empty()) result.issuer = std::string(normalized_issuer);
    result.authorization_endpoint = std::move(*doc->authorization_endpoint);
    result.token_endpoint = std::move(*doc->token_endpoint);
    return result;
}

}  // namespace detail

}  // namespace license_core::oauth_config
