// Vendor signatures: keys, sign -> verify, what breaks a signature and what
// does not, the validity window, and the store counting only documents whose
// signature verifies (judged once per change of the file).
#include "import.hpp"
#include "license_core/license.hpp"
#include "license_core/log.hpp"
#include "license_core/store.hpp"
#include "license_core/vendor_sig.hpp"
#include "test_support.hpp"
#include "vendor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace vs = license_core::vendor_sig;
namespace license = license_core::license;
namespace log = license_core::log;
using license_core::store::LicenseStore;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

// One generated pair in three shapes: the PEM texts and key id, the half that signs and the half
// that verifies.
struct Keys {
    vs::KeyPair pair;
    vs::PrivateKey signer;
    vs::PublicKey pub;
};

// The pair is made on the first call and shared by the tests of this program, so signatures made
// in different helpers belong to the same key. It is random for each run, so no test may expect a
// fixed key id or signature.
const Keys& keys() {
    static const Keys k = [] {
        auto pair = vs::generate_key_pair().value();
        auto signer = vs::PrivateKey::from_pem(pair.private_pem).value();
        auto pub = vs::PublicKey::from_pem(pair.public_pem, "test", "compiled in").value();
        return Keys{pair, signer, pub};
    }();
    return k;
}

license::LicensePayload payload(std::string id = "ACME-2027", std::uint32_t seats = 5) {
    // The two window members are left unset. Tests below repeat these values in hand-written JSON
    // and index into both features, so a change here has to be made there as well.
    return {1, std::move(id), "zantu", "ACME Ltd", seats, {"export", "sso"}, "Zantu"};
}

// The signature is computed from the payload as it stands at this moment. Tests that need a
// tampered document change the payload afterwards and keep the old signature.
license::LicenseDocument signed_doc(license::LicensePayload p = payload()) {
    license::LicenseDocument doc{std::move(p), {}};
    doc.signature = keys().signer.sign(doc.payload).value();
    return doc;
}

// This judges against the test key alone and does not consult the installed trust, so tests using
// it need no ScopedTrust.
vs::Check check(const license::LicenseDocument& doc) { return vs::check_with({keys().pub}, doc); }

// Installs a trust for the test's lifetime; stores opened meanwhile use it.
class ScopedTrust {
public:
    // The earlier trust is saved in the initialiser list, before the body installs the new one.
    // The other way round, the destructor would put back the test's own trust.
    explicit ScopedTrust(std::shared_ptr<const vs::Trust> trust) : saved_(vs::installed_trust()) {
        vs::install_trust(std::move(trust));
    }
    // Running in the destructor, this also happens when an ASSERT leaves the test early, so the
    // trust does not leak into the next test.
    ~ScopedTrust() { vs::install_trust(saved_); }

private:
    // Shared ownership keeps the earlier trust alive while another one is installed.
    std::shared_ptr<const vs::Trust> saved_;
};

std::shared_ptr<const vs::Trust> compiled_trust() {
    return std::make_shared<const vs::Trust>(vs::Trust::Mode::Compiled, std::vector<vs::PublicKey>{keys().pub});
}

// ---- keys and signatures ----------------------------------------------------------

TEST(VendorKeys, PairReadsBackWithOneKeyId) {
    const auto& k = keys();
    // The PKCS#8 header, built from two parts so the tree holds no key header.
    EXPECT_THAT(k.pair.private_pem, HasSubstr(std::string("-----BEGIN ") + "PRIVATE KEY-----"));
    EXPECT_THAT(k.pair.public_pem, HasSubstr("-----BEGIN PUBLIC KEY-----"));
    // Sixteen lowercase hex digits. The signature form tested below depends on this length, as an
    // id with one digit less is refused.
    EXPECT_EQ(k.pair.key_id.size(), 16u);
    EXPECT_EQ(k.pair.key_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Both halves must yield the same id, because the signer writes it into the signature and the
    // verifier uses it to find the public key.
    EXPECT_EQ(k.signer.id(), k.pair.key_id);
    EXPECT_EQ(k.pub.id(), k.pair.key_id);
    // A second pair is another key.
    EXPECT_NE(vs::generate_key_pair().value().key_id, k.pair.key_id);
    // Not keys: the wrong half, another algorithm's key, nothing.
    EXPECT_FALSE(vs::PublicKey::from_pem(k.pair.private_pem, "x", "y"));
    EXPECT_FALSE(vs::PrivateKey::from_pem(k.pair.public_pem));
    EXPECT_FALSE(vs::PublicKey::from_pem("", "x", "y"));
}

TEST(VendorSignature, SignThenVerify) {
    const auto doc = signed_doc();
    // The form is the algorithm, the key id and the signature bytes, separated by colons. The last
    // part is base64url without padding, so the 64 bytes of an Ed25519 signature take 86
    // characters.
    EXPECT_TRUE(doc.signature.starts_with("ed25519:" + keys().pair.key_id + ":")) << doc.signature;
    EXPECT_EQ(doc.signature.find('='), std::string::npos);
    const auto verdict = check(doc);
    EXPECT_EQ(verdict.state, vs::Check::State::Valid) << verdict.reason;
    EXPECT_EQ(verdict.key_id, keys().pair.key_id);
    EXPECT_EQ(verdict.name(), "valid");

    // The window members are signed like the rest.
    auto p = payload();
    p.not_before = "2027-01-01T00:00:00Z";
    p.not_after = "2027-12-31T23:59:59Z";
    EXPECT_EQ(check(signed_doc(p)).state, vs::Check::State::Valid);
}

TEST(VendorSignature, AnyChangedMemberBreaksIt) {
    // Both window members are set before signing, so that the changes below can alter them and
    // also remove them.
    auto windowed = payload();
    windowed.not_before = "2027-01-01T00:00:00Z";
    windowed.not_after = "2027-12-31T23:59:59Z";
    const auto doc = signed_doc(windowed);
    using Change = std::function<void(license::LicensePayload&)>;
    // XOR with 1 flips a single bit, for instance "A" to "@" in the licence id, which keeps the
    // length and leaves the rest alone. Position 3 of a time is the last digit of its year, so
    // 2027 becomes 2026 or 2028 and the text is still a proper time.
    const std::vector<std::pair<std::string, Change>> changes = {
        {"version", [](auto& p) { p.version = 2; }},
        {"license_id", [](auto& p) { p.license_id[0] ^= 1; }},
        {"product_id", [](auto& p) { p.product_id[0] ^= 1; }},
        {"customer_id", [](auto& p) { p.customer_id.back() ^= 1; }},
        {"max_seats raised", [](auto& p) { p.max_seats = 10000; }},
        {"max_seats by one", [](auto& p) { p.max_seats += 1; }},
        {"features byte", [](auto& p) { p.features[1][0] ^= 1; }},
        {"features order", [](auto& p) { std::swap(p.features[0], p.features[1]); }},
        {"features added", [](auto& p) { p.features.push_back("more"); }},
        {"features removed", [](auto& p) { p.features.clear(); }},
        {"issuer", [](auto& p) { p.issuer[0] ^= 1; }},
        {"not_before", [](auto& p) { p.not_before->at(3) = '6'; }},
        {"not_before removed", [](auto& p) { p.not_before.reset(); }},
        {"not_after", [](auto& p) { p.not_after->at(3) = '8'; }},
        {"not_after removed", [](auto& p) { p.not_after.reset(); }},
    };
    for (const auto& [name, change] : changes) {
        // A fresh copy for each change, so that one change cannot hide whether the next is
        // noticed.
        auto changed = doc;
        change(changed.payload);
        const auto verdict = check(changed);
        EXPECT_EQ(verdict.state, vs::Check::State::Invalid) << name;
        // The exact reason matters: the signature had the right form and its key was found, so the
        // changed content itself caused the refusal.
        EXPECT_EQ(verdict.reason, "bad signature") << name;
    }
    // A window added to a document signed without one.
    auto extended = signed_doc();
    // An absent member is covered as well, otherwise a window could be added or taken away without
    // the signature noticing.
    extended.payload.not_after = "2099-12-31T23:59:59Z";
    EXPECT_EQ(check(extended).reason, "bad signature");
}

TEST(VendorSignature, LayoutOrderAndUnknownMembersDoNotMatter) {
    const auto doc = signed_doc();
    // Members reordered, other indentation, escapes where the writer uses
    // none, an unknown member, features absent in a signed empty list.
    const auto text = R"({ "signature" : ")" + doc.signature + R"(",
      "payload": {"issuer":"Zantu","max_seats":5,
          "features":["export","\u0073so"], "note": {"a": [1, 2]},
                  "customer_id":"ACME Ltd","product_id":"zantu","license_id":"ACME\u002d2027","version":1}})";
    const auto read = license::from_json(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(check(*read).state, vs::Check::State::Valid);
    // As import stores it.
    const auto rewritten = license::from_json(license::to_json_pretty(*read).value());
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(check(*rewritten).state, vs::Check::State::Valid);

    auto p = payload();
    // Signed with an empty list, then read from a document that has no features member. Both must
    // give the same signed content, or leaving out an empty list would break the signature.
    p.features.clear();
    const auto no_features = signed_doc(p);
    const auto without = license::from_json(R"({"payload":{"version":1,"license_id":"ACME-2027","product_id":"zantu",
        "customer_id":"ACME Ltd","max_seats":5,"issuer":"Zantu"},"signature":")" + no_features.signature + "\"}");
    ASSERT_TRUE(without);
    EXPECT_EQ(check(*without).state, vs::Check::State::Valid);
}

TEST(VendorSignature, WhatIsNotASignatureByATrustedKey) {
    const auto good = signed_doc();
    const auto id = keys().pair.key_id;
    // The base64url part after the last colon, so that the cases can combine a genuine signature
    // with other prefixes.
    const auto sig = good.signature.substr(good.signature.rfind(':') + 1);
    const auto other = vs::generate_key_pair().value();
    // A proper signature over the same payload, made by a key that is not trusted here.
    auto by_other = good;
    by_other.signature = vs::PrivateKey::from_pem(other.private_pem).value().sign(good.payload).value();

    // The reasons show three stages: the form, then the key id, then the signature itself.
    // Eighty-six times "A" decodes to 64 zero bytes, so it has the right form and length and fails
    // only at the last stage. The genuine signature under an id of zeros stops at the second.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"opaque text", "not in the ed25519 form"},
        {"", "not in the ed25519 form"},
        {"ED25519:" + id + ":" + sig, "not in the ed25519 form"},
        {"ed25519:" + id + sig, "not in the ed25519 form"},
        {"ed25519:" + id.substr(1) + ":" + sig, "not in the ed25519 form"},
        {"ed25519:" + id + ":" + sig + "==", "not in the ed25519 form"},
        {"ed25519:" + id + ":" + sig.substr(4), "not in the ed25519 form"},
        {"ed25519:" + id + ":" + sig + " ", "not in the ed25519 form"},
        {"ed25519:" + id + ":" + std::string(86, 'A'), "bad signature"},
        {"ed25519:0000000000000000:" + sig, "unknown key id 0000000000000000"},
        {by_other.signature, "unknown key id " + other.key_id},
    };
    for (const auto& [signature, reason] : cases) {
        auto doc = good;
        doc.signature = signature;
        const auto verdict = check(doc);
        EXPECT_EQ(verdict.state, vs::Check::State::Invalid) << signature;
        EXPECT_EQ(verdict.reason, reason) << signature;
    }
    // Nothing trusted: the signature is opaque text, and the document counts.
    const auto unchecked = vs::Trust().check(by_other);
    // With no trusted keys even a signature by an unknown key is not judged. The state is
    // Unchecked and not Valid, yet counts() is true, so callers have to ask for the one they mean.
    EXPECT_EQ(unchecked.state, vs::Check::State::Unchecked);
    EXPECT_TRUE(unchecked.counts());
    EXPECT_EQ(unchecked.name(), "unchecked");
}

TEST(Base64Url, RoundTripAndRefusals) {
    std::string bytes;
    // Lengths 0 to 69 pass through each remainder modulo 3, which decides how many characters the
    // last group has. The bytes start at 250 and step by 37 modulo 256, so high and low values
    // both occur.
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(vs::from_base64url(vs::base64url(bytes)).value(), bytes) << n;
        bytes += static_cast<char>(n * 37 + 250);
    }
    // The bits of FB FF fall into the groups 62, 63 and 60, which are "-", "_" and "8". The first
    // two are where this alphabet differs from ordinary base64.
    EXPECT_EQ(vs::base64url("\xfb\xff"), "-_8");
    // A single character holds only 6 bits, too few for a byte. "AR" leaves unused bits that are
    // not zero; accepting it would let "AQ" and "AR" both stand for the byte 01.
    for (const std::string_view bad : {"A", "AB=", "AB+/", "AR", "A B="}) EXPECT_FALSE(vs::from_base64url(bad)) << bad;
}

// ---- validity window ------------------------------------------------------------------

TEST(LicenceWindow, UtcTimes) {
    // The second before the epoch is -1, a proper result, so failure needs an empty optional and
    // not a special number. Refused are days that do not exist, hour 24, second 60, a lowercase z,
    // offsets even of zero, and fractions.
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2027-12-31T23:59:59Z", 1830297599},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"2023-02-29T12:00:00Z", std::nullopt},
        {"2027-04-31T00:00:00Z", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-12-31T24:00:00Z", std::nullopt},
        {"2027-12-31T23:59:60Z", std::nullopt},
        {"2027-12-31T23:59:59z", std::nullopt},
        {"2027-12-31 23:59:59Z", std::nullopt},
        {"2027-12-31T23:59:59+00:00", std::nullopt},
        {"2027-12-31T23:59:59.5Z", std::nullopt},
        {"2027-12-31", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(license::parse_utc_time(text), seconds) << text;
        // This asks whether a value is present, not whether it is nonzero, so the times 0 and -1
        // are formatted back too.
        if (seconds) {
            EXPECT_EQ(license::format_utc_time(*seconds), text);
        }
    }
}

TEST(LicenceWindow, EdgesAreInside) {
    auto p = payload();
    p.not_before = "2027-01-01T00:00:00Z";
    p.not_after = "2027-12-31T23:59:59Z";
    const auto from = *license::parse_utc_time(*p.not_before);
    const auto to = *license::parse_utc_time(*p.not_after);
    // Both bounds belong to the window, to the second: at 23:59:59 on the last day the licence is
    // still valid, one second later it has expired.
    EXPECT_EQ(license::window_at(p, from - 1), license::Window::NotYetValid);
    EXPECT_EQ(license::window_at(p, from), license::Window::Valid);
    EXPECT_EQ(license::window_at(p, to - 1), license::Window::Valid);
    EXPECT_EQ(license::window_at(p, to), license::Window::Valid);
    EXPECT_EQ(license::window_at(p, to + 1), license::Window::Expired);
    EXPECT_EQ(license::window_at(payload(), to + 1), license::Window::Valid);  // no window: never ends
}

TEST(LicenceWindow, ReadWrittenAndChecked) {
    auto p = payload();
    p.not_after = "2027-12-31T23:59:59Z";
    // "sig" is not a signature in any checked form. Reading and writing do not judge it, so this
    // test needs no key.
    const license::LicenseDocument doc{p, "sig"};
    const auto text = license::to_json_pretty(doc).value();
    // An unset not_before is left out altogether and not written as null: not_after follows
    // directly after the issuer and closes the payload.
    EXPECT_THAT(text, HasSubstr("\"issuer\": \"Zantu\",\n    \"not_after\": \"2027-12-31T23:59:59Z\"\n  },"));
    EXPECT_EQ(license::from_json(text).value(), doc);

    const auto bad = license::from_json(R"({"payload":{"version":1,"license_id":"a","product_id":"p",
        "customer_id":"c","max_seats":1,"issuer":"i","not_after":"31/12/2027"},"signature":"s"})");
    // A malformed time is refused while reading, with the member and the value named, so a typing
    // error cannot pass as a licence without an end.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid license format: invalid value for `payload.not_after`: \"31/12/2027\" "
                                     "is not a UTC time such as \"2027-12-31T23:59:59Z\"");
    const auto wrong_type = license::from_json(R"({"payload":{"version":1,"license_id":"a","product_id":"p",
        "customer_id":"c","max_seats":1,"issuer":"i","not_before":20270101},"signature":"s"})");
    ASSERT_FALSE(wrong_type);
    EXPECT_THAT(wrong_type.error().display(), HasSubstr("`payload.not_before`"));

    auto reversed = doc;
    reversed.payload.not_before = "2028-01-01T00:00:00Z";
    // Each time is well formed by itself, so only a comparison of the two can find this.
    // validate_for_store makes it and refuses the document.
    EXPECT_EQ(license::validate_for_store(reversed).error().display(), "not_before is after not_after");
}

// ---- the store and import with trusted keys ----------------------------------------------

class SignedStore : public ::testing::Test {
protected:
    // The fixture does not create this directory. Tests that place files in it before opening a
    // store create it first.
    fs::path dir() const { return tmp_.path() / "licenses"; }
    // Writes straight into the store's directory and so passes by the import and its checks, as a
    // file copied in by hand would.
    void put(const std::string& name, const license::LicenseDocument& doc) {
        write_file(dir() / name, license::to_json_pretty(doc).value());
    }

    TempDir tmp_;
};

TEST_F(SignedStore, CountsOnlyVerifiedDocumentsAndWarnsOncePerChange) {
    // Installed before the store is opened, since a store uses the trust in place at that time.
    ScopedTrust trust(compiled_trust());
    fs::create_directories(dir());
    put("good.lic", signed_doc(payload("A-good")));
    // Signed for 5 seats and raised afterwards, so the form and key are right and only the content
    // does not match.
    auto raised = signed_doc(payload("B-raised"));
    raised.payload.max_seats = 10000;
    put("raised.lic", raised);
    auto garbage = signed_doc(payload("C-garbage"));
    garbage.signature = "ed25519:" + keys().pair.key_id + ":garbage";
    put("garbage.lic", garbage);

    // Capturing has to begin before the store first reads the files, because each bad file is
    // warned about only at that point.
    log::Capture capture;
    auto store = LicenseStore::open(dir(), tmp_.path() / "license.lic").value();
    auto snapshot = store.snapshot().value();
    // documents() holds only what counts, while listed() holds all three with their verdicts, so a
    // refused file can still be shown with its reason.
    ASSERT_EQ(snapshot->documents().size(), 1u);
    EXPECT_EQ(snapshot->documents()[0].payload.license_id, "A-good");
    EXPECT_EQ(snapshot->documents_for_product("zantu").size(), 1u);
    ASSERT_EQ(snapshot->listed().size(), 3u);
    // The expected order follows the licence ids, A, B, C. By file name garbage.lic would come
    // first.
    EXPECT_EQ(snapshot->listed()[1].signature.reason, "bad signature");
    EXPECT_EQ(snapshot->listed()[2].signature.reason, "not in the ed25519 form");

    auto warnings = capture.find("licence signature not valid");
    ASSERT_EQ(warnings.size(), 2u);
    std::map<std::string, std::string> fields;
    for (const auto& f : warnings[0].fields) fields[f.name] = f.value;
    // A map's count is 0 or 1 for each name, so the sum is 3 only when all three fields are
    // present.
    EXPECT_EQ(fields.count("license_id") + fields.count("file") + fields.count("reason"), 3u);

    // Nothing changed: no file is read, checked or warned about again.
    (void)store.snapshot().value();
    (void)store.list_documents().value();
    EXPECT_EQ(capture.find("licence signature not valid").size(), 2u);
    // The tampered file is replaced by the signed one: it counts.
    put("raised.lic", signed_doc(payload("B-raised")));
    EXPECT_EQ(store.documents_for_product("zantu").value().size(), 2u);
    // The valid replacement is judged again but gives no warning, so the total stays at the first
    // two.
    EXPECT_EQ(capture.find("licence signature not valid").size(), 2u);
}

TEST_F(SignedStore, ImportRefusesAndStoresNothing) {
    ScopedTrust trust(compiled_trust());
    auto store = LicenseStore::open(dir(), tmp_.path() / "license.lic").value();
    auto raised = signed_doc();
    raised.payload.max_seats = 10000;
    // The source lies beside the store's directory, not in it, so the check below sees only what
    // the import itself wrote.
    write_file(tmp_.path() / "raised.lic", license::to_json_pretty(raised).value());
    const auto refused = license_server::import::import_license_file(tmp_.path() / "raised.lic", store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "licence signature not valid: bad signature");
    // Empty means that not even a partial or temporary file stays behind after a refusal.
    EXPECT_TRUE(fs::is_empty(dir()));

    write_file(tmp_.path() / "good.lic", license::to_json_pretty(signed_doc()).value());
    // The same store takes a valid document right after the refusal.
    EXPECT_TRUE(license_server::import::import_license_file(tmp_.path() / "good.lic", store));
    EXPECT_EQ(store.list_documents().value().size(), 1u);
}

TEST_F(SignedStore, WithoutKeysEverySignatureIsOpaque) {
    ScopedTrust trust(std::make_shared<const vs::Trust>());
    fs::create_directories(dir());
    // With keys installed this text would be refused as not in the ed25519 form; without them the
    // document counts.
    put("a.lic", license::LicenseDocument{payload("A"), "opaque"});
    auto store = LicenseStore::open(dir(), tmp_.path() / "license.lic").value();
    const auto snapshot = store.snapshot().value();
    ASSERT_EQ(snapshot->documents().size(), 1u);
    EXPECT_EQ(snapshot->listed()[0].signature.state, vs::Check::State::Unchecked);
}

// ---- where the trusted keys come from ------------------------------------------------------

TEST(VendorTrust, DataDirectoryKeysOnlyWithoutCompiledOnes) {
    // This test program is built without vendor keys.
    TempDir data;
    // There is no vendor-keys directory yet, which means no checking and is not an error.
    EXPECT_EQ(license_server::vendor::trust_for(data.path())->mode(), vs::Trust::Mode::None);
    EXPECT_EQ(license_server::vendor::trust_for(data.path())->describe(), "licence signatures: not checked");

    fs::create_directories(data / "vendor-keys");
    write_file(data / "vendor-keys" / "acme-2027.pub", keys().pair.public_pem);
    // A .pub file that holds no key is skipped with a warning and the good key beside it still
    // loads. The .txt file is passed over silently, which is why exactly one warning is expected
    // below.
    write_file(data / "vendor-keys" / "broken.pub", "not a key");
    write_file(data / "vendor-keys" / "notes.txt", "ignored");
    log::Capture capture;
    const auto trust = license_server::vendor::trust_for(data.path());
    EXPECT_EQ(trust->mode(), vs::Trust::Mode::Directory);
    ASSERT_EQ(trust->keys().size(), 1u);
    // The key's name is its file name without the extension.
    EXPECT_EQ(trust->keys()[0].name(), "acme-2027");
    EXPECT_EQ(trust->keys()[0].id(), keys().pair.key_id);
    EXPECT_EQ(trust->describe(), "licence signatures: keys from " + (data / "vendor-keys").string());
    EXPECT_EQ(capture.find("vendor key skipped").size(), 1u);
    // The trust is asked directly here and never installed, so this test has nothing to restore.
    EXPECT_EQ(trust->check(signed_doc()).state, vs::Check::State::Valid);

    // The number in the text is the number of keys handed in; the same key given twice counts as
    // two.
    EXPECT_EQ(vs::Trust(vs::Trust::Mode::Compiled, {keys().pub, keys().pub}).describe(),
              "licence signatures: enforced (2 vendor keys)");
}

}  // namespace
