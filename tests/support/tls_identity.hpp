// TLS identities made at run time for tests: a throw-away CA that issues
// server and client certificates (valid or expired), as PEM text with PKCS#8
// keys, and the five identity files the programs read. Nothing here is ever
// written into the source tree. Failures throw std::runtime_error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

enum class KeyType {
    EcP256,   // fast to make; the default
    Rsa2048,  // the shape of a real installation
};

struct CertAndKey {
    std::string cert_pem;  // one CERTIFICATE block
    std::string key_pem;   // one PRIVATE KEY (PKCS#8) block
};

struct LeafOptions {
    std::string common_name;
    std::vector<std::string> dns_names;     // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;  // subjectAltName IP entries
    bool server = true;                     // serverAuth, else clientAuth
    bool expired = false;                   // validity ended yesterday
    KeyType key_type = KeyType::EcP256;
};

// A self-signed CA. Copies share the same CA.
class TestCa {
public:
    explicit TestCa(const std::string& common_name = "license-server test CA", KeyType key_type = KeyType::EcP256);

    [[nodiscard]] const std::string& cert_pem() const;
    [[nodiscard]] CertAndKey issue(const LeafOptions& options) const;
    [[nodiscard]] CertAndKey issue_server(const std::vector<std::string>& dns_names = {"license-server"},
                                          bool expired = false) const;
    [[nodiscard]] CertAndKey issue_client(const std::string& common_name = "license-client",
                                          bool expired = false) const;

private:
    struct State;
    std::shared_ptr<const State> state_;
};

// The five items of an installation's identity, and the administrator's pair
// (a client certificate with CN "license-admin"; empty when not made).
struct TlsIdentity {
    std::string ca_pem;
    std::string server_pem;
    std::string server_key;
    std::string client_pem;
    std::string client_key;
    std::string admin_pem;
    std::string admin_key;
};

struct IdentityOptions {
    std::vector<std::string> server_dns_names = {"license-server"};
    bool server_expired = false;
    bool client_expired = false;
    KeyType key_type = KeyType::EcP256;
};

// A fresh CA with one server, one client and one admin certificate. Two calls
// give two unrelated CAs.
TlsIdentity make_tls_identity(const IdentityOptions& options = {});

// Writes ca.pem, server.pem, server.key, client.pem and client.key into `dir`
// (created when missing), and admin.pem and admin.key when the identity has
// them; keys with mode 0600.
void write_tls_identity(const std::filesystem::path& dir, const TlsIdentity& identity);

// A fresh RSA key in the traditional "RSA PRIVATE KEY" form (not PKCS#8).
std::string traditional_rsa_key_pem();

}  // namespace test_support
