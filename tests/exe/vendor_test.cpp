// The vendor's workflow through the built executables: keygen, sign, verify
// with the plain build; a build that trusts the test key (made when the build
// was configured) granting seats only on documents signed by it, warning
// about the others, and refusing to import them; in-house keys from the data
// directory with the plain build.
#include "process.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::read_file;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Both paths come from the build. This executable has the public half of TEST_KEY compiled in, so
// documents signed with TEST_KEY are the ones it accepts.
const fs::path SIGNED_EXE = LICENSE_SERVER_VENDOR_TEST_EXE;
const fs::path TEST_KEY = LICENSE_SERVER_VENDOR_TEST_KEY;

// Doubled braces come out as single ones. The id and product are inserted without escaping, so
// they must not contain quotes or backslashes. The tests search signed documents for "max_seats":
// followed by one space and the number.
std::string payload_json(std::string_view id, std::string_view product, std::uint32_t seats) {
    return fmt::format(R"({{"version": 1, "license_id": "{}", "product_id": "{}", "customer_id": "ACME Ltd",
        "max_seats": {}, "features": ["sso"], "issuer": "Zantu"}})",
                       id, product, seats);
}

mode_t mode_of(const fs::path& path) {
    // lstat does not follow a link, so a link in place of the file would show its own mode. The
    // mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A port on 127.0.0.1 nothing listens on just now.
unsigned free_port() {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes on return, which frees the
    // port for the server that is started next.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Keys, payloads and signed documents are made in work(), apart from data(), which the executables
// use as their data directory. A document therefore counts only once a test imports it or copies
// it over.
class VendorWorkflow : public ::testing::Test {
protected:
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"LICENSE_SERVER_DATA_DIR", data().string()},
                {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                {"NO_COLOR", "1"},
                {"SPDLOG_LEVEL", std::nullopt}};
    }
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path work() const { return tmp_.path() / "work"; }

    // plain and with_key pass the same environment, so where their results differ on the same
    // data, the compiled-in key is the cause.
    RunResult plain(const std::vector<std::string>& args) const { return test_support::run_exe(args, env()); }
    RunResult with_key(const std::vector<std::string>& args) const {
        return test_support::run_program(SIGNED_EXE, args, env());
    }

    // Signs the payload with the key and returns the document's path.
    fs::path sign(const fs::path& key, std::string_view id, std::string_view product, std::uint32_t seats) {
        // Both files are named after the id, so signing the same id again overwrites the earlier
        // payload and document.
        const auto payload = work() / (std::string(id) + ".json");
        write_file(payload, payload_json(id, product, seats));
        const auto doc = work() / (std::string(id) + ".lic");
        // The plain build signs even for TEST_KEY, since signing takes its key from --key and not
        // from the compiled-in ones.
        const auto r = plain({"vendor", "sign", "--key", key.string(), payload.string(), "-o", doc.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return doc;
    }

    void SetUp() override {
        fs::create_directories(work());
        fs::create_directories(data());
    }

    TempDir tmp_;
};

TEST_F(VendorWorkflow, KeygenSignVerifyNeedNoDataDirectory) {
    // A data directory that cannot exist: nothing here may need one.
    write_file(tmp_.path() / "file", "");
    auto no_data = env();
    // A path below a regular file cannot be created by any user, root included, which a mere lack
    // of permissions would not ensure.
    no_data["LICENSE_SERVER_DATA_DIR"] = (tmp_.path() / "file" / "data").string();
    auto run = [&](const std::vector<std::string>& args) { return test_support::run_exe(args, no_data); };

    const auto made = run({"vendor", "keygen", "--out", work().string(), "--name", "acme-2027"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::smatch id;
    // The match refers into made.out, so that string has to stay alive and unchanged for as long
    // as id[1] is used below.
    ASSERT_TRUE(std::regex_search(made.out, id, std::regex("key id ([0-9a-f]{16})\n"))) << made.out;
    const auto key = work() / "acme-2027.key";
    EXPECT_EQ(mode_of(key), 0600u);
    // The PKCS#8 header, built from two parts so the tree holds no key header.
    EXPECT_THAT(read_file(key), HasSubstr(std::string("-----BEGIN ") + "PRIVATE KEY-----"));
    EXPECT_THAT(read_file(work() / "acme-2027.pub"), HasSubstr("-----BEGIN PUBLIC KEY-----"));

    // Never replaced, never through a link, never a name that leaves the directory.
    const auto before = read_file(key);
    const auto again = run({"vendor", "keygen", "--out", work().string(), "--name", "acme-2027"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("File exists"));
    EXPECT_EQ(read_file(key), before);
    // The link points at nothing. An open that followed it would create elsewhere.key, so the
    // checks below look for that file, and also for a public key left behind by the failed run.
    fs::create_symlink(tmp_.path() / "elsewhere.key", work() / "linked.key");
    EXPECT_EQ(run({"vendor", "keygen", "--out", work().string(), "--name", "linked"}).status, 1);
    EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.key"));
    EXPECT_FALSE(fs::exists(work() / "linked.pub"));
    EXPECT_THAT(run({"vendor", "keygen", "--out", work().string(), "--name", "../up"}).err,
                HasSubstr("invalid key name"));

    const auto payload = work() / "p.json";
    write_file(payload, payload_json("ACME-1", "zantu", 5));
    // Without -o the document goes to standard output, which has to be pure JSON to be parsed
    // here.
    const auto signed_out = run({"vendor", "sign", "--key", key.string(), payload.string()});
    ASSERT_EQ(signed_out.status, 0) << signed_out.err;
    const auto doc = nlohmann::json::parse(signed_out.out);
    // A signature reads "ed25519:", the key id that keygen printed, a colon and then the signature
    // itself.
    EXPECT_THAT(doc["signature"].get<std::string>(), testing::StartsWith("ed25519:" + id[1].str() + ":"));
    write_file(work() / "good.lic", signed_out.out);
    auto tampered = signed_out.out;
    // The searched text is 14 characters long and so is its replacement, so only the digit
    // changes, from 5 to 9, while the signature stays the one made for 5.
    tampered.replace(tampered.find("\"max_seats\": 5"), 14, "\"max_seats\": 9");
    write_file(work() / "raised.lic", tampered);

    const auto pub = (work() / "acme-2027.pub").string();
    const auto good = run({"vendor", "verify", "--pub", pub, (work() / "good.lic").string()});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, (work() / "good.lic").string() + ": valid (key " + id[1].str() + ")\n");
    const auto both = run({"vendor", "verify", "--pub", pub, (work() / "good.lic").string(),
                           (work() / "raised.lic").string()});
    // One bad document is enough for status 1, even though the other one is valid. The verdicts go
    // to standard output, not to the error stream.
    EXPECT_EQ(both.status, 1);
    EXPECT_THAT(both.out, HasSubstr((work() / "raised.lic").string() + ": invalid: bad signature\n"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "file" / "data"));

    // A payload import would refuse is not signed.
    write_file(payload, payload_json("ACME-0", "zantu", 0));
    const auto zero = run({"vendor", "sign", "--key", key.string(), payload.string()});
    EXPECT_EQ(zero.status, 1);
    EXPECT_THAT(zero.err, HasSubstr("max_seats must be greater than 0"));
}

TEST_F(VendorWorkflow, BuildWithTheTestKeyCountsOnlyItsSignatures) {
    const auto keys = with_key({"vendor", "keys"});
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_THAT(keys.out, testing::StartsWith("licence signatures: enforced (1 vendor key)\n"));
    // MatchesRegex has to match the whole output, so this also requires the key's line to be the
    // last one.
    EXPECT_THAT(keys.out, testing::MatchesRegex(".*\n[0-9a-f]{16}  test-vendor  compiled in\n"));
    EXPECT_EQ(plain({"vendor", "keys"}).out, "licence signatures: not checked\n");

    // An unknown vendor's key, and documents signed wrongly in three ways.
    ASSERT_EQ(plain({"vendor", "keygen", "--out", work().string(), "--name", "other"}).status, 0);
    const auto good = sign(TEST_KEY, "ACME-ZANTU", "zantu", 2);
    const auto raised = work() / "CAD-RAISED.lic";
    auto text = read_file(sign(TEST_KEY, "CAD-RAISED", "cad", 2));
    // Signed for 2 seats and raised afterwards, so the key id is known but the signature no longer
    // fits the payload. The 14 characters replaced are the name, the colon, the space and the
    // digit.
    text.replace(text.find("\"max_seats\": 2"), 14, "\"max_seats\": 10000");
    write_file(raised, text);
    // Correctly signed, but with a key that the build does not know.
    const auto unknown = sign(work() / "other.key", "CAD-UNKNOWN", "cad", 2);
    const auto garbage = work() / "CAD-GARBAGE.lic";
    text = read_file(sign(TEST_KEY, "CAD-GARBAGE", "cad", 2));
    // The opening quote and "ed25519:" take 9 characters, the key id 16 and the colon 1, so the
    // signature starts at offset 26. Offset 27 overwrites ten characters inside it and leaves the
    // key id readable, so the document fails for its form and not for an unknown key.
    text.replace(text.find("\"ed25519:") + 27, 10, "!!garbage!");
    write_file(garbage, text);

    // This import has to come first: it leaves the licenses directory in place, which the copies
    // made by hand below need, as copy_file creates no directories.
    const auto imported = with_key({"import", good.string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    for (const auto& [doc, reason] : {std::pair{raised, "bad signature"}, std::pair{unknown, "unknown key id"},
                                      std::pair{garbage, "not in the ed25519 form"}}) {
        const auto refused = with_key({"import", doc.string()});
        EXPECT_EQ(refused.status, 1) << doc;
        EXPECT_THAT(refused.err, HasSubstr(doc.string() + ": licence signature not valid: " + reason));
        // A refused import must leave nothing behind in the licenses directory.
        EXPECT_FALSE(fs::exists(data() / "licenses" / doc.filename())) << doc;
    }
    // Copied in by hand instead: listed as invalid, never counted.
    for (const auto& doc : {raised, unknown, garbage}) fs::copy_file(doc, data() / "licenses" / doc.filename());

    const auto listed = with_key({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The rows are ordered by license id: ACME-ZANTU, CAD-GARBAGE, CAD-RAISED, CAD-UNKNOWN. The
    // JSON indexes below rely on the same order. The ID column is 13 wide, from the 11 characters
    // of CAD-UNKNOWN plus two spaces.
    EXPECT_THAT(listed.out, testing::StartsWith("ID           PRODUCT  CUSTOMER  SEATS  SIGNATURE  FILE\n"
                                                "ACME-ZANTU   zantu    ACME Ltd  2      valid      ACME-ZANTU.lic\n"
                                                "CAD-GARBAGE  cad      ACME Ltd  2      invalid    CAD-GARBAGE.lic\n"));
    const auto json = nlohmann::json::parse(with_key({"list", "--json"}).out);
    ASSERT_EQ(json.size(), 4u);
    EXPECT_EQ(json[0]["signature"], "valid");
    EXPECT_EQ(json[1]["signature"], "invalid");
    EXPECT_EQ(json[1]["signature_error"], "not in the ed25519 form");
    EXPECT_EQ(json[2]["signature_error"], "bad signature");
    EXPECT_THAT(json[3]["signature_error"].get<std::string>(), HasSubstr("unknown key id"));

    auto identity = test_support::make_tls_identity();
    // The server and the check command share this data directory, so both find their TLS files
    // here.
    test_support::write_tls_identity(data() / "tls", identity);
    const auto addr = fmt::format("127.0.0.1:{}", free_port());
    ChildProcess server(SIGNED_EXE, {"server", "--bind", addr}, env());
    ASSERT_TRUE(server.wait_for_line("seat server listening"));
    const auto check = [&](std::string_view product) {
        return with_key({"check", "--product", std::string(product), "--server", addr});
    };
    const auto zantu = check("zantu");
    EXPECT_EQ(zantu.status, 0) << zantu.out << zantu.err;
    // Three documents name the product cad, but none has a valid signature, so no seat may be
    // granted.
    const auto cad = check("cad");
    EXPECT_EQ(cad.status, 1) << cad.out;
    EXPECT_THAT(cad.out + cad.err, HasSubstr("no valid license for this product"));
    // The log is complete only after the server has ended, so its lines are checked after wait().
    server.send_signal(SIGINT);
    const auto ran = server.wait();
    EXPECT_THAT(ran.out, HasSubstr("INFO license_server::seat: licence signatures: enforced vendor_keys=1"));
    for (const auto* id : {"CAD-RAISED", "CAD-UNKNOWN", "CAD-GARBAGE"}) {
        EXPECT_THAT(ran.out, HasSubstr(fmt::format("WARN license_core::store: licence signature not valid license_id={}",
                                                   id)));
    }
    // The three refused ids all start with CAD, so this one search covers them.
    EXPECT_THAT(ran.out, Not(HasSubstr("imported license license_id=CAD")));
    EXPECT_THAT(ran.out, HasSubstr("imported license license_id=ACME-ZANTU"));
}

TEST_F(VendorWorkflow, InHouseKeysFromTheDataDirectory) {
    ASSERT_EQ(plain({"vendor", "keygen", "--out", work().string(), "--name", "house"}).status, 0);
    // Signed before the vendor-keys directory exists, since signing needs only the private key in
    // work().
    const auto good = sign(work() / "house.key", "HOUSE-1", "zantu", 3);
    write_file(work() / "unsigned.lic", R"({"payload": {"version": 1, "license_id": "HOUSE-2", "product_id": "zantu",
        "customer_id": "c", "max_seats": 3, "issuer": "i"}, "signature": "opaque"})");
    // Without the directory, anything goes (nothing is checked).
    EXPECT_EQ(plain({"import", (work() / "unsigned.lic").string()}).status, 0);
    // The import stored the document under its license id, not under the name unsigned.lic. It is
    // removed so that the later refusal starts without an earlier copy.
    fs::remove(data() / "licenses" / "HOUSE-2.lic");

    // With this directory in place the plain build checks signatures against the public keys in
    // it. The private key stays in work().
    fs::create_directories(data() / "vendor-keys");
    fs::copy_file(work() / "house.pub", data() / "vendor-keys" / "house.pub");
    EXPECT_THAT(plain({"vendor", "keys"}).out,
                testing::StartsWith("licence signatures: keys from " + (data() / "vendor-keys").string() + "\n"));
    EXPECT_EQ(plain({"import", good.string()}).status, 0);
    // The same document that was accepted above is now refused, because "opaque" is not an ed25519
    // signature.
    const auto refused = plain({"import", (work() / "unsigned.lic").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("licence signature not valid: not in the ed25519 form"));
    // The build with compiled keys ignores the directory's keys.
    EXPECT_THAT(with_key({"list"}).out, HasSubstr("HOUSE-1  zantu    ACME Ltd  3      invalid"));
}

}  // namespace
