// The identity of the client on a server-side TLS connection: its
// certificate's subject common name, and whether that names the administrator.
#include "license_core/text.hpp"
#include "license_core/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace license_core::tls {

std::optional<std::string> subject_common_name(const X509* cert) {
    if (cert == nullptr) return std::nullopt;
    const X509_NAME* name = X509_get_subject_name(cert);
    if (name == nullptr) return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    // A second CN makes the name ambiguous: which one counts would depend on
    // the reader, so none does.
    if (X509_NAME_get_index_by_NID(name, NID_commonName, index) >= 0) return std::nullopt;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (data == nullptr) return std::nullopt;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return std::nullopt;
    std::string common_name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // The ASN.1 length, not a terminator, ends the entry: "license-admin\0x"
    // is another name, and no C string can tell.
    if (common_name.find('\0') != std::string::npos || !text::is_valid_utf8(common_name)) return std::nullopt;
    return common_name;
}

PeerIdentity certificate_identity(const X509* cert) {
    PeerIdentity identity;
    auto subject = subject_common_name(cert);
    if (!subject) return identity;
    identity.admin = *subject == ADMIN_SUBJECT;
    identity.subject = std::move(*subject);
    return identity;
}

PeerIdentity peer_identity(const SSL* ssl) {
    if (ssl == nullptr) return {};
    // The handshake refuses clients without a verified certificate; this
    // holds the line should that setting ever change.
    if (SSL_get_verify_result(ssl) != X509_V_OK) return {};
    return certificate_identity(SSL_get0_peer_certificate(ssl));
}

}  // namespace license_core::tls
