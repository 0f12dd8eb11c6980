// Vendor signatures on licence documents: Ed25519 keys (OpenSSL's EVP API),
// the signature text "ed25519:<key id>:<base64url signature, no padding>"
// over the payload's canonical bytes (license::canonical_payload), and the
// set of public keys a server trusts.
//
// A key id is the first 16 hex digits of the SHA-256 of the public key's DER
// (SubjectPublicKeyInfo) form. Keys, key sets and checks are immutable values,
// safe to share between threads. The process's trusted set is installed once
// at start (install_trust) and read by every licence store opened afterwards.
#pragma once

#include "license_core/license.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace license_core::vendor_sig {

inline constexpr std::string_view SCHEME = "ed25519";

// A fresh key pair: PKCS#8 PEM private key, SubjectPublicKeyInfo PEM public key.
struct KeyPair {
    std::string private_pem;
    std::string public_pem;
    std::string key_id;
};
std::expected<KeyPair, std::string> generate_key_pair();

// An Ed25519 public key with the name and origin it is shown with.
class PublicKey {
public:
    // The error says why the PEM (or DER) text is not an Ed25519 public key.
    static std::expected<PublicKey, std::string> from_pem(std::string_view pem, std::string name, std::string origin);

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    // "compiled in", or the file it was read from.
    const std::string& origin() const { return origin_; }
    bool verify(std::string_view message, std::string_view signature) const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY
    std::string id_;
    std::string name_;
    std::string origin_;
};

// An Ed25519 private key, read to sign with.
class PrivateKey {
public:
    static std::expected<PrivateKey, std::string> from_pem(std::string_view pem);
    const std::string& id() const { return id_; }
    // The signature text of the payload.
    std::expected<std::string, std::string> sign(const license::LicensePayload& payload) const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY
    std::string id_;
};

// How a document's signature was judged.
struct Check {
    enum class State {
        Unchecked,  // nothing is trusted: the signature is opaque text
        Valid,
        Invalid,
    };
    State state = State::Unchecked;
    std::string key_id;  // Valid: the key that signed it
    std::string reason;  // Invalid: "not in the ed25519 form", "unknown key id <id>", "bad signature"

    // The document counts for seats: valid, or not checked at all.
    bool counts() const { return state != State::Invalid; }
    // "valid", "invalid", "unchecked".
    std::string_view name() const;
    bool operator==(const Check&) const = default;
};

// The verdict of the given keys, however the set came about.
Check check_with(const std::vector<PublicKey>& keys, const license::LicenseDocument& doc);

// The public keys a build or an installation trusts.
class Trust {
public:
    enum class Mode {
        None,       // nothing is checked
        Compiled,   // keys built into the program
        Directory,  // no keys built in; the keys found in a directory
    };
    Trust() = default;
    Trust(Mode mode, std::vector<PublicKey> keys, std::filesystem::path dir = {})
        : mode_(mode), keys_(std::move(keys)), dir_(std::move(dir)) {}

    Mode mode() const { return mode_; }
    const std::vector<PublicKey>& keys() const { return keys_; }
    // Mode::Directory: where the keys were read from.
    const std::filesystem::path& dir() const { return dir_; }
    // Unchecked when the mode is None.
    Check check(const license::LicenseDocument& doc) const;
    // "licence signatures: enforced (2 vendor keys)", "licence signatures:
    // keys from <dir>", "licence signatures: not checked".
    std::string describe() const;

private:
    Mode mode_ = Mode::None;
    std::vector<PublicKey> keys_;
    std::filesystem::path dir_;
};

// Every "*.pub" file of the directory (sorted by name), each named by its
// file name without ".pub"; a file that is not an Ed25519 public key is
// returned in `skipped` with its reason. A missing directory has no keys.
struct DirectoryKeys {
    std::vector<PublicKey> keys;
    std::vector<std::pair<std::filesystem::path, std::string>> skipped;
};
DirectoryKeys read_key_dir(const std::filesystem::path& dir);

// The process's trusted keys. Until install_trust: Mode::None.
std::shared_ptr<const Trust> installed_trust();
void install_trust(std::shared_ptr<const Trust> trust);

// Base64url without padding, both ways; decoding refuses padding, other
// alphabets and stray bits.
std::string base64url(std::string_view bytes);
std::expected<std::string, std::string> from_base64url(std::string_view text);

}  // namespace license_core::vendor_sig
