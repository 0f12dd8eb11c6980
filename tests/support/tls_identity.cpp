/*
 * Makes certificates and keys in memory with OpenSSL and can write them out as PEM files. Each
 * certificate takes the same path: generate a key, build the unsigned certificate, add extensions,
 * sign, convert to PEM. TestCa does this once for itself and keeps the result in a shared State,
 * whose key then signs every leaf from issue. make_tls_identity draws three leaves from one new
 * CA, and write_tls_identity stores them.
 */
#include "tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace test_support {

namespace {

// These deleters let unique_ptr release OpenSSL objects, including when fail throws halfway
// through.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest entry in OpenSSL's error queue and clears the rest, so a later failure does
// not show a stale reason. It never returns, so callers go on without an else branch.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    throw std::runtime_error("tls_identity: " + what + (code != 0 ? std::string(": ") + buf : std::string()));
}

PkeyPtr generate_key(KeyType type) {
    // EVP_PKEY_Q_keygen takes the RSA size as a variadic size_t; a plain 2048 would be passed as
    // an int, which is the wrong type there.
    EVP_PKEY* key = type == KeyType::EcP256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    if (key == nullptr) fail("key generation");
    return PkeyPtr(key);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies both certificates because some values are computed: "hash" from
// the subject's key, "keyid" from the issuer's key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("extension " + value);
    const int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not the call worked, and before
    // fail can throw.
    X509_EXTENSION_free(ext);
    if (ok != 1) fail("add extension " + value);
}

// An unsigned certificate for `key`'s public half, named as issued by
// `issuer`, or by itself when `issuer` is null.
X509Ptr build_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, bool expired) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);

    BIGNUM* serial = BN_new();
    // A random serial tells the certificates of one CA apart without a counter; 63 bits keep it
    // within eight bytes as a positive number.
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);

    if (expired) {
        // Offsets are seconds from now. The validity ran from two days ago to one day ago, so the
        // period itself is well formed and only its end has passed.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2L * 24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -1L * 24 * 3600);
    } else {
        // Starting an hour back tolerates a clock that is slightly behind.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    }

    // This pointer refers to the name inside the certificate, so the entry added below changes the
    // certificate directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // The issuer name is copied, so for a self-signed certificate the common name must already be
    // in place.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (X509_set_pubkey(cert.get(), key) != 1) fail("set public key");
    return cert;
}

void sign(X509* cert, EVP_PKEY* issuer_key) {
    // X509_sign returns the signature's size, and 0 on failure. The signature covers the
    // extensions, so they must all be added before this.
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fail("sign certificate");
}

std::string cert_to_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("write certificate");
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating zero, so the text is copied by
    // length before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pkcs8_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // This writer produces the PKCS#8 form; the null cipher leaves the key unencrypted.
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("write key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void write_with_mode(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    {
        // The inner scope closes the file, and so flushes it, before its mode is set. chmod gives
        // the exact mode whatever the umask, and also when the file already existed.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f) throw std::runtime_error("tls_identity: cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("tls_identity: cannot chmod " + path.string());
}

}  // namespace

// Held through a pointer to const, so copies of a TestCa share one key and the header needs no
// OpenSSL types. The PEM text is kept so that cert_pem can return a reference, valid while some
// copy lives.
struct TestCa::State {
    PkeyPtr key;
    X509Ptr cert;
    std::string pem;
};

TestCa::TestCa(const std::string& common_name, KeyType key_type) {
    auto state = std::make_shared<State>();
    state->key = generate_key(key_type);
    state->cert = build_cert(common_name, state->key.get(), nullptr, false);
    X509* cert = state->cert.get();
    // The CA is both subject and issuer here. Its subject key identifier must exist before issue
    // is called, since each leaf's authority key identifier is taken from it.
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    sign(cert, state->key.get());
    state->pem = cert_to_pem(cert);
    state_ = std::move(state);
}

const std::string& TestCa::cert_pem() const { return state_->pem; }

CertAndKey TestCa::issue(const LeafOptions& options) const {
    PkeyPtr key = generate_key(options.key_type);
    X509Ptr cert = build_cert(options.common_name, key.get(), state_->cert.get(), options.expired);
    X509* issuer = state_->cert.get();
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    // keyEncipherment matters only for RSA key exchange, where the peer encrypts to this key; an
    // EC key just signs.
    add_extension(cert.get(), issuer, NID_key_usage,
                  options.key_type == KeyType::Rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                       : "critical,digitalSignature");
    add_extension(cert.get(), issuer, NID_ext_key_usage, options.server ? "serverAuth" : "clientAuth");
    add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) add_extension(cert.get(), issuer, NID_subject_alt_name, san);
    sign(cert.get(), state_->key.get());
    return CertAndKey{cert_to_pem(cert.get()), pkcs8_pem(key.get())};
}

// key_type is not set here or in issue_client, so the leaf gets an EC key even from an RSA CA.
CertAndKey TestCa::issue_server(const std::vector<std::string>& dns_names, bool expired) const {
    return issue(LeafOptions{
        .common_name = dns_names.empty() ? std::string("server") : dns_names.front(),
        .dns_names = dns_names,
        .ip_addresses = {},
        .server = true,
        .expired = expired,
    });
}

CertAndKey TestCa::issue_client(const std::string& common_name, bool expired) const {
    return issue(LeafOptions{
        .common_name = common_name,
        .dns_names = {},
        .ip_addresses = {},
        .server = false,
        .expired = expired,
    });
}

TlsIdentity make_tls_identity(const IdentityOptions& options) {
    TestCa ca("license-server test CA", options.key_type);
    auto server = ca.issue(LeafOptions{
        .common_name = options.server_dns_names.empty() ? std::string("server") : options.server_dns_names.front(),
        .dns_names = options.server_dns_names,
        .ip_addresses = {},
        .server = true,
        .expired = options.server_expired,
        .key_type = options.key_type,
    });
    auto client = ca.issue(LeafOptions{
        .common_name = "license-client",
        .dns_names = {},
        .ip_addresses = {},
        .server = false,
        .expired = options.client_expired,
        .key_type = options.key_type,
    });
    // The admin differs from the client in its common name and is never expired, whatever the
    // options say.
    auto admin = ca.issue(LeafOptions{
        .common_name = "license-admin",
        .dns_names = {},
        .ip_addresses = {},
        .server = false,
        .expired = false,
        .key_type = options.key_type,
    });
    return TlsIdentity{ca.cert_pem(),
                       std::move(server.cert_pem),
                       std::move(server.key_pem),
                       std::move(client.cert_pem),
                       std::move(client.key_pem),
                       std::move(admin.cert_pem),
                       std::move(admin.key_pem)};
}

void write_tls_identity(const std::filesystem::path& dir, const TlsIdentity& identity) {
    std::filesystem::create_directories(dir);
    write_with_mode(dir / "ca.pem", identity.ca_pem, 0644);
    write_with_mode(dir / "server.pem", identity.server_pem, 0644);
    write_with_mode(dir / "server.key", identity.server_key, 0600);
    write_with_mode(dir / "client.pem", identity.client_pem, 0644);
    write_with_mode(dir / "client.key", identity.client_key, 0600);
    // Admin files already in the directory are left alone when the identity has none.
    if (!identity.admin_pem.empty()) {
        write_with_mode(dir / "admin.pem", identity.admin_pem, 0644);
        write_with_mode(dir / "admin.key", identity.admin_key, 0600);
    }
}

std::string traditional_rsa_key_pem() {
    PkeyPtr key = generate_key(KeyType::Rsa2048);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The plain private key writer would give PKCS#8, so the traditional one is called by name.
    if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("write traditional key");
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace test_support
