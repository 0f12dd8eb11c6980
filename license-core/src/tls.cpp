#include "license_core/tls.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/text.hpp"
#include "license_core/ticket_keys.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <asio/ssl/context.hpp>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace license_core::tls {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// "<what>: <OpenSSL's reason>" from the oldest queued error (the root cause),
// then clears the thread's error queue.
std::string openssl_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    const char* reason = ERR_reason_error_string(code);
    if (reason == nullptr) return fmt::format("{}: OpenSSL error {:#x}", what, code);
    return fmt::format("{}: {}", what, reason);
}

// ---- PEM -----------------------------------------------------------------

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict base64 (white space already removed): groups of four, '=' only as
// padding at the very end.
std::optional<Der> decode_base64(std::string_view b64) {
    if (b64.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < b64.size() && b64[b64.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < b64.size(); ++i) {
        if (!is_base64_char(b64[i])) return std::nullopt;
    }
    Der out(b64.size() / 4 * 3);
    if (b64.empty()) return out;
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The label of a "-----BEGIN <label>-----" or "-----END <label>-----" line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
    constexpr std::string_view dashes = "-----";
    if (!line.starts_with(dashes) || !line.ends_with(dashes)) return std::nullopt;
    line.remove_prefix(dashes.size());
    if (!line.starts_with(kind)) return std::nullopt;
    line.remove_prefix(kind.size());
    if (line.size() < dashes.size() || !line.starts_with(' ')) return std::nullopt;
    line.remove_prefix(1);
    line.remove_suffix(dashes.size());
    return line;
}

// Walks the PEM blocks of `pem` in order and hands each block's label and DER
// bytes to `visit`, which returns true to stop. Text outside blocks is ignored.
template <typename Visit>
std::expected<void, std::string> scan_pem(std::string_view pem, Visit visit) {
    // The label of the block being read; empty between blocks. (A plain view
    // and flag: g++ 12 warns falsely about an optional view here.)
    std::string_view label;
    bool in_block = false;
    std::size_t begin_line = 0;
    std::string body;
    std::size_t line_no = 0;
    while (!pem.empty()) {
        const auto nl = pem.find('\n');
        const std::string_view line = trim_ascii(pem.substr(0, nl));
        pem.remove_prefix(nl == std::string_view::npos ? pem.size() : nl + 1);
        ++line_no;

        if (!in_block) {
            if (auto l = boundary_label(line, "BEGIN")) {
                label = *l;
                in_block = true;
                begin_line = line_no;
                body.clear();
            }
            continue;
        }
        if (auto end = boundary_label(line, "END")) {
            if (*end != label) {
                return std::unexpected(fmt::format("malformed PEM: {} block at line {} ends with END {} at line {}",
                                                   label, begin_line, *end, line_no));
            }
            auto der = decode_base64(body);
            if (!der) {
                return std::unexpected(
                    fmt::format("malformed PEM: invalid base64 in {} block at line {}", label, begin_line));
            }
            if (visit(label, std::move(*der))) return {};
            in_block = false;
            continue;
        }
        if (line.starts_with("-----")) {
            return std::unexpected(fmt::format("malformed PEM: {} block at line {} has no END line", label, begin_line));
        }
        for (char c : line) {
            if (c != ' ' && c != '\t') body += c;
        }
    }
    if (in_block) {
        return std::unexpected(fmt::format("malformed PEM: {} block at line {} has no END line", label, begin_line));
    }
    return {};
}

// ---- building blocks of the settings ---------------------------------------

std::expected<X509Ptr, std::string> x509_from_der(const Der& der, std::string_view what) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected(openssl_error(what));
    if (p != der.data() + der.size()) {
        return std::unexpected(fmt::format("{}: trailing data after the certificate", what));
    }
    return cert;
}

std::expected<X509StorePtr, std::string> trust_store(const std::vector<Der>& ca_certs) {
    ERR_clear_error();
    X509StorePtr store(X509_STORE_new());
    if (!store) return std::unexpected(openssl_error("cannot create trust store"));
    for (const auto& der : ca_certs) {
        auto cert = x509_from_der(der, "invalid CA certificate");
        if (!cert) return std::unexpected(std::move(cert.error()));
        if (X509_STORE_add_cert(store.get(), cert->get()) != 1) {
            return std::unexpected(openssl_error("trust store rejected a CA certificate"));
        }
    }
    return store;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> new_context(asio::ssl::context::method method) {
    std::shared_ptr<asio::ssl::context> ctx;
    try {
        ctx = std::make_shared<asio::ssl::context>(method);
    } catch (const std::exception& e) {
        return std::unexpected(openssl_error(fmt::format("cannot create TLS context ({})", e.what())));
    }
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        return std::unexpected(openssl_error("cannot limit TLS versions"));
    }
    if (SSL_CTX_set_cipher_list(native, std::string(TLS12_CIPHERS).c_str()) != 1) {
        return std::unexpected(openssl_error("cannot limit TLS 1.2 cipher suites"));
    }
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

// Installs the certificate chain (leaf first) and its PKCS#8 key, and checks
// that they belong together.
std::expected<void, std::string> use_chain_and_key(SSL_CTX* ctx, const std::vector<Der>& chain, const Der& key_der) {
    ERR_clear_error();
    auto leaf = x509_from_der(chain.front(), "invalid certificate");
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1) return std::unexpected(openssl_error("unusable certificate"));
    for (std::size_t i = 1; i < chain.size(); ++i) {
        auto cert = x509_from_der(chain[i], "invalid certificate in chain");
        if (!cert) return std::unexpected(std::move(cert.error()));
        if (SSL_CTX_add1_chain_cert(ctx, cert->get()) != 1) {
            return std::unexpected(openssl_error("unusable certificate in chain"));
        }
    }

    const unsigned char* p = key_der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())));
    if (!p8) return std::unexpected(openssl_error("invalid private key"));
    PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (!key) return std::unexpected(openssl_error("unsupported private key"));
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return std::unexpected(openssl_error("cannot use the private key with the certificate"));
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(openssl_error("private key does not match the certificate"));
    }
    return {};
}

// Hands the store to the context, which owns it from then on.
void install_store(SSL_CTX* ctx, X509StorePtr store) { SSL_CTX_set_cert_store(ctx, store.release()); }

bool is_valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// ---- session resumption ----------------------------------------------------

// OpenSSL's callbacks find our objects in ex-data slots of the SSL_CTX or SSL
// they are called for; each object is freed with its holder.
template <typename T>
void free_slot(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
    delete static_cast<T*>(ptr);
}

// The ticket keys of a server context, held by shared pointer so that the
// contexts a reload builds can go on with the same keys.
using SharedTicketKeys = std::shared_ptr<TicketKeys>;

int ticket_keys_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot<SharedTicketKeys>);
    return slot;
}

SharedTicketKeys* ticket_keys_holder(const SSL_CTX* ctx) {
    return static_cast<SharedTicketKeys*>(SSL_CTX_get_ex_data(ctx, ticket_keys_slot()));
}

TicketKeys* ticket_keys_of(const SSL* ssl) {
    const auto* holder = ticket_keys_holder(SSL_get_SSL_CTX(ssl));
    return holder == nullptr ? nullptr : holder->get();
}

// ClientSessions of a client context.
int client_sessions_slot();
// The resume key (std::string) of a client connection.
int resume_key_slot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot<std::string>);
    return slot;
}

// Encrypts new tickets with the current key (enc 1) and finds the key of a
// ticket a client offers (enc 0). Return values as OpenSSL defines them: 1
// go on, 2 go on and renew the ticket, 0 no ticket / unknown key (a full
// handshake follows), -1 failure.
int ticket_key_callback(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int enc) {
    auto* keys = ticket_keys_of(ssl);
    if (keys == nullptr) return -1;
    auto use_mac_key = [mac](const TicketKey& key) {
        char digest[] = "SHA256";
        std::array<OSSL_PARAM, 3> params{
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac_key.data()),
                                              key.hmac_key.size()),
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        return EVP_MAC_CTX_set_params(mac, params.data()) == 1;
    };
    const EVP_CIPHER* aes = EVP_aes_256_cbc();
    if (enc == 1) {
        const auto key = keys->current();
        if (!key) return 0;
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) != 1) return -1;
        if (EVP_EncryptInit_ex(cipher, aes, nullptr, key->aes_key.data(), iv) != 1 || !use_mac_key(*key)) return -1;
        std::memcpy(key_name, key->name.data(), key->name.size());
        return 1;
    }
    const auto found = keys->find(std::span<const unsigned char>(key_name, 16));
    if (!found) return 0;
    if (!use_mac_key(found->key) || EVP_DecryptInit_ex(cipher, aes, nullptr, found->key.aes_key.data(), iv) != 1) {
        return -1;
    }
    return found->renew ? 2 : 1;
}

// A session's full handshake time, carried inside its tickets: stamped when
// the first ticket of a full handshake is made and copied by OpenSSL into the
// tickets of the connections that resume it.
using HandshakeTime = std::int64_t;

int stamp_ticket(SSL* ssl, void* /*arg*/) {
    SSL_SESSION* session = SSL_get0_session(ssl);
    auto* keys = ticket_keys_of(ssl);
    if (session == nullptr || keys == nullptr) return 0;
    void* data = nullptr;
    std::size_t len = 0;
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &len) == 1 && len == sizeof(HandshakeTime)) return 1;
    const HandshakeTime now = keys->now();
    return SSL_SESSION_set1_ticket_appdata(session, &now, sizeof now);
}

// Resumes a decrypted ticket only while its full handshake is less than
// TICKET_LIFETIME_SECS old and the client certificate it carries has not
// expired; otherwise the client makes a full handshake, and its certificate
// is verified again.
SSL_TICKET_RETURN check_ticket(SSL* ssl, SSL_SESSION* session, const unsigned char* /*keyname*/,
                               std::size_t /*keyname_len*/, SSL_TICKET_STATUS status, void* /*arg*/) {
    switch (status) {
        case SSL_TICKET_SUCCESS:
        case SSL_TICKET_SUCCESS_RENEW: break;
        case SSL_TICKET_EMPTY:
        case SSL_TICKET_NO_DECRYPT: return SSL_TICKET_RETURN_IGNORE_RENEW;
        default: return SSL_TICKET_RETURN_ABORT;
    }
    auto* keys = ticket_keys_of(ssl);
    void* data = nullptr;
    std::size_t len = 0;
    if (keys == nullptr || session == nullptr || SSL_SESSION_get0_ticket_appdata(session, &data, &len) != 1 ||
        len != sizeof(HandshakeTime)) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    HandshakeTime verified_at = 0;
    std::memcpy(&verified_at, data, sizeof verified_at);
    const auto now = keys->now();
    if (now < verified_at || now - verified_at >= TICKET_LIFETIME_SECS) return SSL_TICKET_RETURN_IGNORE_RENEW;
    X509* peer = SSL_SESSION_get0_peer(session);
    if (peer == nullptr || X509_cmp_current_time(X509_get0_notAfter(peer)) <= 0) return SSL_TICKET_RETURN_IGNORE_RENEW;
    return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
}

// The newest session of each server a client context has talked to, keyed by
// "host:port". Bounded: a client talks to a handful of servers.
class ClientSessions {
public:
    static constexpr std::size_t MAX_SERVERS = 64;

    ClientSessions() = default;
    ClientSessions(const ClientSessions&) = delete;
    ClientSessions& operator=(const ClientSessions&) = delete;
    ~ClientSessions() {
        for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
    }

    // A copy of the session kept for `key` for the caller to free, or null.
    // Copies in and out: OpenSSL marks the session of a connection that ends
    // without a close notification as not resumable, which must touch
    // neither the kept session nor the other connections using it.
    SSL_SESSION* get(const std::string& key) {
        std::lock_guard lock(mu_);
        const auto it = sessions_.find(key);
        return it == sessions_.end() ? nullptr : SSL_SESSION_dup(it->second);
    }

    // Keeps a copy of `session` for `key`, replacing the one kept before.
    void put(const std::string& key, const SSL_SESSION* original) {
        SSL_SESSION* session = SSL_SESSION_dup(original);
        if (session == nullptr) return;
        SSL_SESSION* replaced = nullptr;
        {
            std::lock_guard lock(mu_);
            auto [it, inserted] = sessions_.try_emplace(key, session);
            if (!inserted) {
                replaced = it->second;
                it->second = session;
            } else if (sessions_.size() > MAX_SERVERS) {
                auto victim = sessions_.begin();
                if (victim == it) ++victim;
                replaced = victim->second;
                sessions_.erase(victim);
            }
        }
        if (replaced != nullptr) SSL_SESSION_free(replaced);
    }

    void forget(const std::string& key) {
        SSL_SESSION* dropped = nullptr;
        {
            std::lock_guard lock(mu_);
            const auto it = sessions_.find(key);
            if (it == sessions_.end()) return;
            dropped = it->second;
            sessions_.erase(it);
        }
        SSL_SESSION_free(dropped);
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, SSL_SESSION*> sessions_;  // guarded by mu_; one reference each
};

int client_sessions_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot<ClientSessions>);
    return slot;
}

ClientSessions* client_sessions_of(SSL* ssl) {
    return static_cast<ClientSessions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), client_sessions_slot()));
}

// Called for every session a server issues on a client connection: in TLS
// 1.3 once per ticket, after the handshake, as the client reads; in TLS 1.2
// at the end of the handshake. 0: the reference stays OpenSSL's.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* sessions = client_sessions_of(ssl);
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, resume_key_slot()));
    if (sessions != nullptr && key != nullptr && SSL_SESSION_is_resumable(session) == 1) sessions->put(*key, session);
    return 0;
}

// The files of the installation's identity, in the order given. A missing
// file's error names the script (with `script_options`) that makes it.
std::expected<std::vector<std::string>, TlsError> read_identity(const std::filesystem::path& dir,
                                                                std::initializer_list<std::string_view> names,
                                                                std::string_view script_options = "") {
    std::vector<std::string> texts;
    for (auto name : names) {
        const auto path = dir / name;
        auto content = fsutil::read_file(path);
        if (!content) {
            return std::unexpected(TlsError::tls(
                fmt::format("cannot read TLS identity file {}: {}; create an identity with "
                            "`scripts/make-tls-identity.sh {}{}`",
                            text::to_display(path.string()), content.error(), script_options,
                            text::to_display(dir.string()))));
        }
        texts.push_back(std::move(*content));
    }
    return texts;
}

// SHA-256 over the certificates, each one's length first so that no two
// lists give the same input; hexadecimal.
std::string fingerprint(const std::vector<Der>& certs) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned len = 0;
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
    for (const auto& der : certs) {
        const auto size = static_cast<std::uint64_t>(der.size());
        ok = ok && EVP_DigestUpdate(md.get(), &size, sizeof size) == 1 &&
             EVP_DigestUpdate(md.get(), der.data(), der.size()) == 1;
    }
    if (!ok || EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1) return {};
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace

std::string TlsError::display() const { return (kind_ == Kind::Io ? "io: " : "tls: ") + message_; }

std::string TlsError::debug() const {
    return fmt::format("{} {{ message: {:?} }}", kind_ == Kind::Io ? "Io" : "Tls", message_);
}

void install_crypto_provider() { OPENSSL_init_ssl(0, nullptr); }

std::expected<std::vector<Der>, std::string> parse_certs(std::string_view pem) {
    std::vector<Der> certs;
    auto scanned = scan_pem(pem, [&](std::string_view label, Der der) {
        if (label == "CERTIFICATE") certs.push_back(std::move(der));
        return false;
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (certs.empty()) return std::unexpected(std::string("no certificates in PEM"));
    return certs;
}

std::expected<Der, std::string> parse_private_key(std::string_view pem) {
    std::optional<Der> key;
    auto scanned = scan_pem(pem, [&](std::string_view label, Der der) {
        if (label != "PRIVATE KEY") return false;
        key = std::move(der);
        return true;
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (!key) return std::unexpected(std::string("no private key in PEM"));
    return std::move(*key);
}

std::expected<ServerTlsConfig, TlsError> ServerTlsConfig::from_pem(std::string_view cert_chain,
                                                                   std::string_view private_key,
                                                                   std::string_view client_ca,
                                                                   ServerTlsOptions options) {
    auto fail = [](std::string text) { return std::unexpected(TlsError::tls(std::move(text))); };
    auto chain = parse_certs(cert_chain);
    if (!chain) return fail(std::move(chain.error()));
    auto key = parse_private_key(private_key);
    if (!key) return fail(std::move(key.error()));
    auto ca = parse_certs(client_ca);
    if (!ca) return fail(std::move(ca.error()));
    auto store = trust_store(*ca);
    if (!store) return fail(std::move(store.error()));

    auto ctx = new_context(asio::ssl::context::tls_server);
    if (!ctx) return fail(std::move(ctx.error()));
    SSL_CTX* native = (*ctx)->native_handle();

    // Client verifier: every client must present a chain leading to the CA.
    for (const auto& der : *ca) {
        auto cert = x509_from_der(der, "invalid CA certificate");
        if (!cert) return fail(std::move(cert.error()));
        if (SSL_CTX_add_client_CA(native, cert->get()) != 1) {
            return fail(openssl_error("cannot build the client certificate verifier"));
        }
    }
    install_store(native, std::move(*store));
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Idle connections (waiting for their request) give their record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // Resumption is by stateless tickets only: no session cache, so the
    // server's memory does not grow with its clients. A resumed session keeps
    // the client certificate verified at its full handshake; the context id
    // ties sessions to these settings (OpenSSL refuses to resume without one
    // when client certificates are verified).
    static constexpr std::string_view session_context = "license-server";
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(session_context.data()),
                                       static_cast<unsigned>(session_context.size())) != 1) {
        return fail(openssl_error("cannot set the session id context"));
    }
    if (options.resumption) {
        auto keys = TicketKeys::create(options.clock);
        if (!keys) return fail(std::move(keys.error()));
        auto holder = std::make_unique<SharedTicketKeys>(std::move(*keys));
        if (SSL_CTX_set_ex_data(native, ticket_keys_slot(), holder.get()) != 1) {
            return fail(openssl_error("cannot keep the session ticket keys"));
        }
        holder.release();  // freed with the context
        SSL_CTX_set_tlsext_ticket_key_evp_cb(native, ticket_key_callback);
        if (SSL_CTX_set_session_ticket_cb(native, stamp_ticket, check_ticket, nullptr) != 1) {
            return fail(openssl_error("cannot set the session ticket callbacks"));
        }
        SSL_CTX_set_timeout(native, TICKET_LIFETIME_SECS);
        // The client keeps only the newest ticket; one per handshake will do.
        SSL_CTX_set_num_tickets(native, 1);
    } else {
        SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(native, 0);
    }

    if (auto r = use_chain_and_key(native, *chain, *key); !r) return fail(std::move(r.error()));
    return ServerTlsConfig(std::move(*ctx), fingerprint(*chain), fingerprint(*ca));
}

bool ServerTlsConfig::share_ticket_keys(const ServerTlsConfig& previous) {
    auto* mine = ticket_keys_holder(context_->native_handle());
    const auto* theirs = ticket_keys_holder(previous.context_->native_handle());
    if (mine == nullptr || theirs == nullptr) return false;
    *mine = *theirs;
    return true;
}

std::string ServerTlsConfig::not_after() const {
    const X509* cert = SSL_CTX_get0_certificate(context_->native_handle());
    std::tm tm{};
    if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::expected<ServerTlsConfig, TlsError> ServerTlsConfig::embedded(ServerTlsOptions options) {
    return from_dir(config::tls_identity_dir(), options);
}

std::expected<ServerTlsConfig, TlsError> ServerTlsConfig::from_dir(const std::filesystem::path& dir,
                                                                   ServerTlsOptions options) {
    auto files = read_identity(dir, {SERVER_CERT_FILE, SERVER_KEY_FILE, CA_FILE});
    if (!files) return std::unexpected(std::move(files.error()));
    return from_pem((*files)[0], (*files)[1], (*files)[2], options);
}

std::expected<ClientTlsConfig, TlsError> ClientTlsConfig::from_pem(std::string_view ca,
                                                                   std::string_view client_cert_chain,
                                                                   std::string_view client_key) {
    auto fail = [](std::string text) { return std::unexpected(TlsError::tls(std::move(text))); };
    auto ca_certs = parse_certs(ca);
    if (!ca_certs) return fail(std::move(ca_certs.error()));
    auto chain = parse_certs(client_cert_chain);
    if (!chain) return fail(std::move(chain.error()));
    auto key = parse_private_key(client_key);
    if (!key) return fail(std::move(key.error()));
    auto store = trust_store(*ca_certs);
    if (!store) return fail(std::move(store.error()));

    auto ctx = new_context(asio::ssl::context::tls_client);
    if (!ctx) return fail(std::move(ctx.error()));
    SSL_CTX* native = (*ctx)->native_handle();
    install_store(native, std::move(*store));
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // The expected name is part of the settings, so no connection made from
    // them can skip the check; prepare_client_ssl repeats it per connection.
    // Only subjectAltName DNS entries count, never the subject's common name.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, SERVER_NAME.data(), SERVER_NAME.size()) != 1) {
        return fail(openssl_error("cannot set the expected server name"));
    }
    // Sessions the servers issue are kept here, not in OpenSSL's own cache,
    // one per server; prepare_client_ssl offers them.
    auto sessions = std::make_unique<ClientSessions>();
    if (SSL_CTX_set_ex_data(native, client_sessions_slot(), sessions.get()) != 1) {
        return fail(openssl_error("cannot keep a session cache"));
    }
    sessions.release();  // freed with the context
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keep_new_session);

    if (auto r = use_chain_and_key(native, *chain, *key); !r) return fail(std::move(r.error()));
    return ClientTlsConfig(std::move(*ctx));
}

std::expected<ClientTlsConfig, TlsError> ClientTlsConfig::embedded() {
    auto files = read_identity(config::tls_identity_dir(), {CA_FILE, CLIENT_CERT_FILE, CLIENT_KEY_FILE});
    if (!files) return std::unexpected(std::move(files.error()));
    return from_pem((*files)[0], (*files)[1], (*files)[2]);
}

std::expected<ClientTlsConfig, TlsError> ClientTlsConfig::admin() {
    auto files = read_identity(config::tls_identity_dir(), {CA_FILE, ADMIN_CERT_FILE, ADMIN_KEY_FILE}, "--admin-only ");
    if (!files) return std::unexpected(std::move(files.error()));
    return from_pem((*files)[0], (*files)[1], (*files)[2]);
}

std::expected<std::string, TlsError> ClientTlsConfig::embedded_server_name() {
    if (!is_valid_dns_name(SERVER_NAME)) {
        return std::unexpected(TlsError::tls(fmt::format("invalid server name {}", SERVER_NAME)));
    }
    return std::string(SERVER_NAME);
}

std::expected<void, TlsError> prepare_client_ssl(SSL* ssl, std::string_view server_name, std::string_view resume_key) {
    const std::string name(server_name);
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return std::unexpected(TlsError::tls(openssl_error("cannot set the server name indication")));
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, name.c_str()) != 1) {
        return std::unexpected(TlsError::tls(openssl_error("cannot set the expected server name")));
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (resume_key.empty()) return {};
    auto* sessions = client_sessions_of(ssl);
    if (sessions == nullptr) return {};  // a context made elsewhere: no resumption
    auto key = std::make_unique<std::string>(resume_key);
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, resume_key_slot()));
    if (SSL_set_ex_data(ssl, resume_key_slot(), key.get()) != 1) {
        SSL_set_ex_data(ssl, resume_key_slot(), nullptr);
        return std::unexpected(TlsError::tls(openssl_error("cannot keep the resume key")));
    }
    const std::string& kept = *key.release();  // freed with the connection
    if (SSL_SESSION* session = sessions->get(kept)) {
        // A session this connection cannot offer (another protocol version)
        // is refused here and a full handshake follows.
        (void)SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
    }
    return {};
}

void forget_client_session(SSL* ssl) {
    auto* sessions = client_sessions_of(ssl);
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, resume_key_slot()));
    if (sessions != nullptr && key != nullptr) sessions->forget(*key);
}

}  // namespace license_core::tls
