// PEM certificate and key parsing, and TLS settings built from fuzzed PEM.
//
// The first byte picks what the rest of the input is:
//   0: PEM text for parse_certs and parse_private_key. A success has at least
//      one certificate, no more certificates than BEGIN CERTIFICATE lines and
//      no more DER bytes than the text can hold; what was read, written back
//      as PEM, reads back the same; and the key reader, which stops at the
//      first key, never reports a malformed block the certificate reader,
//      which reads everything, does not.
//   1: text put in front of a real PKCS#8 key. When the text alone is
//      well-formed and holds no key, the key behind it is found and is usable
//      with its certificate.
//   2: the CA text of the server settings (with a real chain and key): they
//      build only when every certificate block is one whole certificate.
//   3: the certificate chain of the server settings (with a real key and CA):
//      they build only when the first certificate belongs to the key.
// The real identity is made once per process and never written anywhere.
#include "license_core/tls.hpp"
#include "tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace tls = license_core::tls;

const test_support::TlsIdentity* g_identity = nullptr;
tls::Der g_key_der;

[[noreturn]] void fail(std::string_view what, std::string_view input, std::string_view detail = {}) {
    std::fprintf(stderr, "property failed: %.*s\n%.*s\ninput (%zu bytes):\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data(), input.size(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

void check(bool ok, std::string_view what, std::string_view input, std::string_view detail = {}) {
    if (!ok) fail(what, input, detail);
}

bool malformed(const std::string& error) { return error.starts_with("malformed PEM: "); }

std::size_t count_of(std::string_view text, std::string_view word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

std::string to_pem(std::string_view label, const tls::Der& der) {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END " + std::string(label) + "-----\n";
    return pem;
}

void check_parsers(std::string_view text) {
    const auto certs = tls::parse_certs(text);
    const auto key = tls::parse_private_key(text);

    if (certs) {
        check(!certs->empty(), "a successful parse without certificates", text);
        check(certs->size() <= count_of(text, "-----BEGIN CERTIFICATE-----"), "more certificates than blocks", text);
        std::size_t bytes = 0;
        std::string again;
        for (const auto& der : *certs) {
            bytes += der.size();
            again += to_pem("CERTIFICATE", der);
        }
        check(bytes / 3 * 4 <= text.size(), "more DER bytes than the text holds", text);
        const auto reread = tls::parse_certs(again);
        check(reread && *reread == *certs, "certificates written back as PEM read differently", text);
    } else {
        check(certs.error() == "no certificates in PEM" || malformed(certs.error()), "unexpected certificate error",
              text, certs.error());
    }

    if (key) {
        check(key->size() / 3 * 4 <= text.size(), "more key bytes than the text holds", text);
        const auto reread = tls::parse_private_key(to_pem("PRIVATE KEY", *key));
        check(reread && *reread == *key, "a key written back as PEM reads differently", text);
    } else if (malformed(key.error())) {
        check(!certs && certs.error() == key.error(), "the key reader saw a malformed block the certificate reader did not",
              text, key.error());
    } else {
        check(key.error() == "no private key in PEM", "unexpected key error", text, key.error());
        // Without a key the key reader read everything, as the certificate reader did.
        check(certs || !malformed(certs.error()), "the certificate reader saw a malformed block the key reader did not",
              text, certs.error());
    }
}

void check_key_behind(std::string_view prefix) {
    const std::string text = std::string(prefix) + g_identity->server_key;
    const auto key = tls::parse_private_key(text);
    const auto prefix_certs = tls::parse_certs(prefix);
    const auto prefix_key = tls::parse_private_key(prefix);
    const bool clean_prefix = (prefix.empty() || prefix.back() == '\n') && (prefix_certs || !malformed(prefix_certs.error())) &&
                              !prefix_key && prefix_key.error() == "no private key in PEM";
    if (clean_prefix) {
        check(key && *key == g_key_der, "the key behind well-formed text was not found", prefix);
    }
    if (key && *key == g_key_der) {
        auto settings = tls::ServerTlsConfig::from_pem(g_identity->server_pem, text, g_identity->ca_pem);
        check(settings.has_value(), "settings with the real key do not build", prefix,
              settings ? "" : settings.error().display());
        SSL_CTX* ctx = settings->context().native_handle();
        check(SSL_CTX_get0_privatekey(ctx) != nullptr && SSL_CTX_check_private_key(ctx) == 1,
              "the settings hold no usable key", prefix);
    }
}

bool whole_certificate(const tls::Der& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool whole = cert != nullptr && p == der.data() + der.size();
    X509_free(cert);
    return whole;
}

void check_ca(std::string_view ca) {
    const auto settings = tls::ServerTlsConfig::from_pem(g_identity->server_pem, g_identity->server_key, ca);
    if (!settings) {
        check(settings.error().display().starts_with("tls: "), "error without its kind", ca, settings.error().display());
        return;
    }
    const auto certs = tls::parse_certs(ca);
    check(certs.has_value(), "settings built from a CA text that does not parse", ca);
    for (const auto& der : *certs) {
        check(whole_certificate(der), "settings built from a CA block that is not one whole certificate", ca);
    }
}

void check_chain(std::string_view chain) {
    const auto settings = tls::ServerTlsConfig::from_pem(chain, g_identity->server_key, g_identity->ca_pem);
    if (!settings) {
        check(settings.error().display().starts_with("tls: "), "error without its kind", chain,
              settings.error().display());
        return;
    }
    const auto certs = tls::parse_certs(chain);
    check(certs.has_value() && whole_certificate(certs->front()), "settings built from a chain that does not parse",
          chain);
    SSL_CTX* ctx = settings->context().native_handle();
    check(SSL_CTX_get0_certificate(ctx) != nullptr && SSL_CTX_check_private_key(ctx) == 1,
          "settings built with a certificate that does not belong to the key", chain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tls::install_crypto_provider();
    static const auto identity = test_support::make_tls_identity();
    g_identity = &identity;
    auto key = tls::parse_private_key(identity.server_key);
    if (!key) {
        std::fprintf(stderr, "the made identity has no key: %s\n", key.error().c_str());
        std::abort();
    }
    g_key_der = std::move(*key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A copy of exactly the input's length, so that any read past its end is
    // an address-sanitizer finding.
    const std::unique_ptr<char[]> copy(new char[size - 1]);
    std::copy(data + 1, data + size, copy.get());
    const std::string_view text(copy.get(), size - 1);
    switch (data[0] % 4) {
        case 0: check_parsers(text); break;
        case 1: check_key_behind(text); break;
        case 2: check_ca(text); break;
        case 3: check_chain(text); break;
    }
    return 0;
}
