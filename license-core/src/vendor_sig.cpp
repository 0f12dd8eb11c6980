/*
 * Signs and verifies licence payloads with Ed25519 through OpenSSL, and holds the process-wide
 * Trust that documents can be checked against. A signature travels as text: scheme, key id and
 * base64url bytes joined by colons. PrivateKey::sign writes that form; check_with parses it, picks
 * the key by its id and verifies the bytes over the same canonical payload. Ids are derived from
 * the public half, so a private key and its public key agree on one. Keys are loaded from PEM
 * text, and the installed Trust is swapped and handed out under a mutex.
 */
#include "license_core/vendor_sig.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace license_core::vendor_sig {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SIGNATURE_LEN = 64;
// Counted in hex digits, not bytes: key_id_of prints the first 8 digest bytes as 16 digits, and
// parse_signature wants its second colon exactly there.
constexpr std::size_t KEY_ID_LEN = 16;

// The latest OpenSSL error's reason, or `fallback`.
std::string openssl_error(std::string_view fallback) {
    // ERR_get_error takes the oldest entry of this thread's queue. The rest is dropped, so a later
    // failure cannot report a stale reason.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(e);
    return reason ? std::string(reason) : std::string(fallback);
}

// The key is held as shared_ptr<void>, so the deleter has to be fixed here, where the type is
// still known. Copies of the pointer share one EVP_PKEY and the last one frees it.
std::shared_ptr<void> own(EVP_PKEY* key) {
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

EVP_PKEY* raw(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Never prompts for a pass phrase: an encrypted key fails to read.
int no_password(char*, int, int, void*) { return 0; }

// SHA-256 over the DER form of the public key, cut to 8 bytes. i2d_PUBKEY encodes only the public
// half, even when given a private key.
std::expected<std::string, std::string> key_id_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return std::unexpected(openssl_error("cannot encode the public key"));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    const int ok = EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &digest_len, EVP_sha256(), nullptr);
    // i2d_PUBKEY allocated this buffer because der was null. It is freed before the result is
    // tested, so a failed hash does not leak it.
    OPENSSL_free(der);
    if (ok != 1) return std::unexpected(openssl_error("cannot hash the public key"));
    std::string id;
    // Two digits per byte, zero-padded: byte 7 must give "07", or the id would fall short of 16
    // characters.
    for (std::size_t i = 0; i < KEY_ID_LEN / 2; ++i) id += fmt::format("{:02x}", digest[i]);
    return id;
}

std::expected<std::string, std::string> pem_of(EVP_PKEY* key, bool private_key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return std::unexpected(openssl_error("out of memory"));
    // PEM_write_bio_PrivateKey writes the PKCS#8 PEM form.
    const int ok = private_key ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                               : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) return std::unexpected(openssl_error("cannot write the key"));
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminator, so it is copied out by length
    // before the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// The three parts of "ed25519:<id>:<signature>", or nothing.
struct Parsed {
    std::string key_id;
    std::string signature;
};
std::optional<Parsed> parse_signature(std::string_view text) {
    const std::string prefix = std::string(SCHEME) + ":";
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    const auto colon = text.find(':');
    // Without a colon, find gives npos, which is not 16 either, so one test covers a missing,
    // short or long id.
    if (colon != KEY_ID_LEN) return std::nullopt;
    const auto id = text.substr(0, colon);
    // Uppercase digits are refused because ids are compared as plain strings, and key_id_of prints
    // lowercase.
    if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    // 64 bytes are 512 bits, hence 86 characters, the last carrying 2 bits. A further colon fails
    // here, as it is not in the alphabet.
    auto sig = from_base64url(text.substr(colon + 1));
    if (!sig || sig->size() != SIGNATURE_LEN) return std::nullopt;
    return Parsed{std::string(id), std::move(*sig)};
}

// A character's position is its 6-bit value: base64url indexes this string and from_base64url
// searches it, so the order is part of the format.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Guards the pointer behind installed(), not the Trust itself, which is const and is read without
// the lock.
std::mutex installed_mu;
std::shared_ptr<const Trust>& installed() {
    static std::shared_ptr<const Trust> trust = std::make_shared<const Trust>();
    return trust;
}

}  // namespace

// Writes no padding. "hi" is 0x68 0x69: the sextets 26 and 6 give "aG", and the 4 bits left over,
// 1001, are shifted to 100100, or 36, giving "k".
std::string base64url(std::string_view bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : bytes) {
        // Without the cast, a byte from 0x80 up would sign-extend where char is signed and
        // overwrite the bits still pending in acc.
        acc = (acc << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 0x3F];
    return out;
}

// Refuses lengths such as 1 or 5, whose last character would carry 6 bits, too few for a byte.
// "aGk" decodes to "hi", but "aGl" fails: its last sextet is 37, which leaves the bits 01 over.
std::expected<std::string, std::string> from_base64url(std::string_view text) {
    if (text.size() % 4 == 1) return std::unexpected(std::string("base64url: bad length"));
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto at = ALPHABET.find(c);
        if (at == std::string_view::npos) return std::unexpected(std::string("base64url: bad character"));
        acc = (acc << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits left over must be zero, so each byte string has one text.
    if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("base64url: stray bits"));
    return out;
}

std::expected<KeyPair, std::string> generate_key_pair() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) return std::unexpected(openssl_error("cannot make an Ed25519 key"));
    // Owned before the steps that can fail, so each early return below frees the key.
    auto owned = own(key);
    auto priv = pem_of(key, true);
    if (!priv) return std::unexpected(priv.error());
    auto pub = pem_of(key, false);
    if (!pub) return std::unexpected(pub.error());
    auto id = key_id_of(key);
    if (!id) return std::unexpected(id.error());
    return KeyPair{std::move(*priv), std::move(*pub), std::move(*id)};
}

std::expected<PublicKey, std::string> PublicKey::from_pem(std::string_view pem, std::string name, std::string origin) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::unexpected(openssl_error("out of memory"));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr);
    if (key == nullptr) {
        ERR_clear_error();
        return std::unexpected(std::string("not a PEM public key"));
    }
    PublicKey out;
    out.key_ = own(key);
    // PEM reads other key types just as well. They are refused here, after out.key_ has taken
    // ownership, so the rejected key is freed.
    if (EVP_PKEY_is_a(key, "ED25519") != 1) return std::unexpected(std::string("not an Ed25519 public key"));
    auto id = key_id_of(key);
    if (!id) return std::unexpected(id.error());
    out.id_ = std::move(*id);
    out.name_ = std::move(name);
    out.origin_ = std::move(origin);
    return out;
}

// Ed25519 takes the message itself, so no digest is named and a single one-shot call does the
// work. False means a wrong signature or a failure inside OpenSSL alike.
bool PublicKey::verify(std::string_view message, std::string_view signature) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, raw(key_)) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

std::expected<PrivateKey, std::string> PrivateKey::from_pem(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::unexpected(openssl_error("out of memory"));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
    if (key == nullptr) {
        ERR_clear_error();
        return std::unexpected(std::string("not an unencrypted PEM private key"));
    }
    PrivateKey out;
    out.key_ = own(key);
    if (EVP_PKEY_is_a(key, "ED25519") != 1) return std::unexpected(std::string("not an Ed25519 private key"));
    auto id = key_id_of(key);
    if (!id) return std::unexpected(id.error());
    out.id_ = std::move(*id);
    return out;
}

// Signs the canonical payload, which check_with rebuilds from the document. A change to that
// encoding makes signatures already issued fail.
std::expected<std::string, std::string> PrivateKey::sign(const license::LicensePayload& payload) const {
    auto message = license::canonical_payload(payload);
    if (!message) return std::unexpected(message.error().display());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, SIGNATURE_LEN> sig{};
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, raw(key_)) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message->data()),
                       message->size()) != 1) {
        return std::unexpected(openssl_error("cannot sign"));
    }
    return fmt::format("{}:{}:{}", SCHEME, id_,
                       base64url(std::string_view(reinterpret_cast<const char*>(sig.data()), len)));
}

std::string_view Check::name() const {
    switch (state) {
        case State::Valid: return "valid";
        case State::Invalid: return "invalid";
        case State::Unchecked: break;
    }
    return "unchecked";
}

// The id in the text only selects a key; the verification decides. With no keys, a well-formed
// signature ends as an unknown key id.
Check check_with(const std::vector<PublicKey>& keys, const license::LicenseDocument& doc) {
    const auto parsed = parse_signature(doc.signature);
    if (!parsed) return Check{Check::State::Invalid, {}, "not in the ed25519 form"};
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id() == parsed->key_id; });
    if (key == keys.end()) return Check{Check::State::Invalid, {}, "unknown key id " + parsed->key_id};
    const auto message = license::canonical_payload(doc.payload);
    // A payload without a canonical form leaves nothing to verify and is reported as a bad
    // signature too.
    if (!message || !key->verify(*message, parsed->signature)) {
        return Check{Check::State::Invalid, {}, "bad signature"};
    }
    return Check{Check::State::Valid, key->id(), {}};
}

Check Trust::check(const license::LicenseDocument& doc) const {
    if (mode_ == Mode::None) return Check{};
    return check_with(keys_, doc);
}

std::string Trust::describe() const {
    switch (mode_) {
        case Mode::Compiled:
            return fmt::format("licence signatures: enforced ({} vendor key{})", keys_.size(), keys_.size() == 1 ? "" : "s");
        case Mode::Directory: return fmt::format("licence signatures: keys from {}", text::to_display(dir_.string()));
        case Mode::None: break;
    }
    return "licence signatures: not checked";
}

// Loads what it can: a file that cannot be read or parsed goes to skipped with its reason, and the
// rest are still tried.
DirectoryKeys read_key_dir(const fs::path& dir) {
    DirectoryKeys out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".pub") files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting fixes the order of the keys, and with it which one
    // check_with finds first if two share an id.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        auto pem = fsutil::read_file(path);
        if (!pem) {
            out.skipped.emplace_back(path, pem.error());
            continue;
        }
        auto key = PublicKey::from_pem(*pem, path.stem().string(), text::to_display(path.string()));
        if (!key) {
            out.skipped.emplace_back(path, key.error());
            continue;
        }
        out.keys.push_back(std::move(*key));
    }
    return out;
}

// Returns a copy of the pointer, so a caller's Trust stays alive and unchanged when another is
// installed meanwhile.
std::shared_ptr<const Trust> installed_trust() {
    std::lock_guard lock(installed_mu);
    return installed();
}

void install_trust(std::shared_ptr<const Trust> trust) {
    std::lock_guard lock(installed_mu);
    // Null is replaced by a default Trust, so installed_trust never returns null.
    installed() = trust ? std::move(trust) : std::make_shared<const Trust>();
}

}  // namespace license_core::vendor_sig
