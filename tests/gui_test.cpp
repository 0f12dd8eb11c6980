// The GUI's flows without a display: start-up, the licences tab's import,
// removal and summary, the OAuth form's load, save, reload and discovery, the
// logo scaling, and whole frames drawn by ImGui without a window.
#ifdef LICENSE_SERVER_HAS_GUI

#include "gui/app.hpp"
#include "gui/fonts.hpp"
#include "gui/image.hpp"
#include "gui/logo.hpp"
#include "gui/view.hpp"
#include "license_core/protocol.hpp"
#include "license_core/oauth_config.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace gui = license_server::gui;
namespace oc = license_core::oauth_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::EnvGuard;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

// Doubled braces are fmt's escape for a literal brace, so the result is one JSON object. The id
// and product go in without JSON escaping, so callers must pass text free of quotes and
// backslashes. The signature is plain filler text.
std::string licence_json(const std::string& id, const std::string& product, unsigned seats) {
    return fmt::format(R"({{
  "payload": {{
    "version": 1,
    "license_id": "{}",
    "product_id": "{}",
    "customer_id": "acme",
    "max_seats": {},
    "features": [],
    "issuer": "zantu"
  }},
  "signature": "sig"
}})",
                       id, product, seats);
}

// Splits the status line at its line feeds.
std::vector<std::string> lines(const std::string& text) {
    // Text without a line feed gives one entry, the empty text gives one empty entry, and a
    // closing line feed adds an empty last entry: "a\n" becomes "a" and "".
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        // On the last piece nl is npos, so nl - start is a huge count; substr cuts it down to what
        // is left of the text.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

// A file dialog that returns a scripted answer and remembers what it was asked.
class FakeDialog : public gui::FileDialog {
public:
    // An answer of std::nullopt stands for a dialog the user cancelled, as opposed to a list of
    // chosen files.
    explicit FakeDialog(std::optional<std::vector<fs::path>> answer) : answer_(std::move(answer)) {}
    std::optional<std::vector<fs::path>> pick_files(const gui::FileFilter& filter) override {
        // The filter is recorded before the answer is given, so a test can check both how often
        // the dialog was opened and with which file types.
        asked.push_back(filter);
        return answer_;
    }
    std::vector<gui::FileFilter> asked;

private:
    std::optional<std::vector<fs::path>> answer_;
};

// A discovery that blocks until the test releases it with an outcome.
class GatedDiscovery {
public:
    // The returned function holds its own share of the state, so a worker thread may still be
    // inside it after this object has gone. A test that starts a discovery must also release it:
    // the blocked call itself keeps the promise alive and would wait forever.
    gui::DiscoverFn fn() {
        return [state = state_](const std::string& issuer) {
            {
                // The lock covers just the push. Held across the wait below, it would make
                // issuers() block until the outcome is released.
                std::lock_guard lock(state->mutex);
                state->issuers.push_back(issuer);
            }
            // Blocks until release() has set the value. The future is shared, so several calls
            // could each take a copy of the same outcome.
            return state->gate.get();
        };
    }
    // To be called once per object: a second set_value on the same promise throws
    // std::future_error. Releasing before the worker gets to the gate is fine, since the future
    // keeps the value.
    void release(gui::DiscoveryOutcome outcome) { state_->outcome.set_value(std::move(outcome)); }
    std::vector<std::string> issuers() const {
        std::lock_guard lock(state_->mutex);
        return state_->issuers;
    }

private:
    struct State {
        std::promise<gui::DiscoveryOutcome> outcome;
        // Must stay below the promise, because members are initialised in the order of declaration
        // and this one takes its future from it.
        std::shared_future<gui::DiscoveryOutcome> gate = outcome.get_future().share();
        mutable std::mutex mutex;
        std::vector<std::string> issuers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls the way the frame loop does until the discovery has ended.
void poll_until_done(gui::LicenseApp& app) {
    // The time limit turns a discovery that never finishes into a failed test rather than a hung
    // one. ASSERT_LT leaves just this helper, so the calling test goes on to its own checks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.poll_discovery()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "discovery never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Gives each test a data directory of its own and points the application at it through the
// environment. Files placed before make_app() are seen at start-up; files written later show once
// the test triggers a refresh, reload or import.
class GuiTest : public ::testing::Test {
protected:
    // The context is taken by value, so clearing the server address leaves the caller's copy as it
    // was.
    gui::LicenseApp make_app(gui::CreationContext ctx = {}) {
        // No background requests here: they read the environment, which
        // these tests change (the live view has tests of its own below).
        ctx.live_seats_server.clear();
        auto app = gui::LicenseApp::create(ctx);
        // Throws because the ASSERT macros need a function returning void; GoogleTest reports the
        // exception as a failure of the running test.
        if (!app) throw std::runtime_error(app.error().render());
        return std::move(*app);
    }
    fs::path licenses_dir() const { return data_dir_ / "licenses"; }
    // Writes into a directory apart from the store, so a file that later turns up under
    // licenses_dir() must have been put there by the import.
    fs::path write_source(const std::string& name, const std::string& content) {
        const auto path = sources_.path() / name;
        write_file(path, content);
        return path;
    }
    void write_oauth(const std::string& content) {
        // Tests may call this before make_app(), when the data directory does not exist yet.
        fs::create_directories(data_dir_);
        write_file(data_dir_ / "oauth.json", content);
    }
    // Reads the file from disk on each call, so it shows what was saved and not what the form
    // holds. Text that is not JSON throws and fails the test.
    nlohmann::json saved_oauth() const { return nlohmann::json::parse(read_file(data_dir_ / "oauth.json")); }

    TempDir root_;
    TempDir sources_;
    // A data directory that does not exist yet: opening the store creates it.
    fs::path data_dir_ = root_.path() / "data";
    // Stays below data_dir_, whose value it reads while being initialised; data_dir_ in turn needs
    // root_ above it.
    EnvGuard env_{{{"LICENSE_SERVER_DATA_DIR", data_dir_.string()}}};
};

// ---- the seat policy's reservations ------------------------------------------

TEST_F(GuiTest, LicenceBoxesShowTheReservationsThatCoverThem) {
    fs::create_directories(data_dir_);
    // Four rules, chosen so that each licence meets a different set: one by product, one by
    // licence id, one with a maximum but no reservation, and one for a product none of the
    // documents below has.
    write_file(data_dir_ / "policy.toml", R"([groups]
design = ["alice"]

[[rule]]
product = "zantu"
reserve = 5
for = "group:design"

[[rule]]
license = "B"
reserve = 1
for = "user:bob"

[[rule]]
product = "zantu"
max = 2

[[rule]]
product = "orbit"
reserve = 2
for = "net:10.0.0.0/8"
)");
    auto app = make_app();
    ASSERT_TRUE(app.policy);
    // The braces follow the order of the payload's fields: version, licence id, product, customer,
    // seats, features, issuer. The signature comes after the payload.
    const license_core::license::LicenseDocument a{{1, "A", "zantu", "c", 10, {}, "i"}, "s"};
    const license_core::license::LicenseDocument b{{1, "B", "zantu", "c", 10, {}, "i"}, "s"};
    // Licence A meets the product rules for zantu alone. The one with max = 2 reserves nothing and
    // so adds no note.
    EXPECT_THAT(gui::reservation_notes(a, *app.policy), ElementsAre("5 seats of product zantu reserved for group design"));
    // Licence B meets the same product rule and also the one naming its id, so it has two notes in
    // the order of the file. A reservation of one is worded "1 seat", not "1 seats".
    EXPECT_THAT(gui::reservation_notes(b, *app.policy),
                ElementsAre("5 seats of product zantu reserved for group design",
                            "1 seat of this licence reserved for user bob"));
    const license_core::license::LicenseDocument other{{1, "C", "cad", "c", 1, {}, "i"}, "s"};
    EXPECT_TRUE(gui::reservation_notes(other, *app.policy).empty());

    // A file that is not valid shows nothing (and `policy check` says why).
    write_file(data_dir_ / "policy.toml", "[[rule]]\nproduct = 3\n");
    // Refreshing the licence list also reads the policy file again, so the policy loaded at
    // start-up is dropped once the file no longer parses.
    app.refresh_licenses();
    EXPECT_FALSE(app.policy);
}

// ---- start-up -------------------------------------------------------------

TEST_F(GuiTest, StartsOnAnEmptyStoreWithTheDefaultForm) {
    auto app = make_app();
    // Nothing has made this directory in the test; opening the store did.
    EXPECT_TRUE(fs::is_directory(licenses_dir()));
    EXPECT_EQ(app.config.licenses_dir, licenses_dir());
    EXPECT_EQ(app.config.license_path, data_dir_ / "license.lic");
    EXPECT_TRUE(app.licenses.empty());
    EXPECT_EQ(app.summary_for_product("zantu"), (gui::ProductSummary{0, 0}));
    EXPECT_EQ(app.status, "");
    EXPECT_EQ(app.tab, gui::AppTab::Licenses);
    EXPECT_FALSE(app.discovery.has_value());
    // The default context brings no function to load a texture, so there is no logo and start-up
    // goes on without one.
    EXPECT_FALSE(app.logo.has_value());
    EXPECT_EQ(app.oauth, gui::OauthGuiState::defaults());
}

TEST_F(GuiTest, StoreThatCannotBeOpenedStopsStartup) {
    // The data directory's place is taken by a regular file.
    write_file(root_.path() / "data", "not a directory");
    // Calls create() directly, since make_app() would turn the expected error into an exception.
    auto app = gui::LicenseApp::create({});
    ASSERT_FALSE(app.has_value());
    EXPECT_THAT(app.error().render(), StartsWith("license store: "));
    EXPECT_THAT(app.error().render(), HasSubstr("(os error"));
}

TEST_F(GuiTest, LoadsTheLogoAtFullSizeAsTexture) {
    // The callback below captures this vector by reference, so it has to outlive the calls made
    // while the app is created.
    std::vector<std::pair<int, int>> loaded;
    gui::CreationContext ctx;
    ctx.load_texture = [&](const gui::RgbaImage& image) -> std::optional<gui::Texture> {
        loaded.emplace_back(image.width, image.height);
        // Four bytes per pixel, 16,000,000 in all: the image arrives unscaled. The braces make the
        // product a std::size_t from the start, the type of size().
        EXPECT_EQ(image.pixels.size(), std::size_t{2000} * 2000 * 4);
        return gui::Texture{42, image.width, image.height};
    };
    auto app = make_app(ctx);
    // Comparing the whole list also shows that the texture was loaded exactly once.
    EXPECT_THAT(loaded, ElementsAre(std::pair{2000, 2000}));
    ASSERT_TRUE(app.logo.has_value());
    // The id 42 is arbitrary; finding it here shows that the app kept the texture the callback
    // returned.
    EXPECT_EQ(app.logo->id, 42u);
}

TEST_F(GuiTest, ListsExistingDocumentsAtStartAndSumsSeatsPerProduct) {
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "z1.lic", licence_json("z1", "zantu", 5));
    write_file(licenses_dir() / "z2.lic", licence_json("z2", "zantu", 3));
    write_file(licenses_dir() / "o1.lic", licence_json("o1", "other", 10));
    write_file(licenses_dir() / "z3.lic", licence_json("z3", "Zantu", 7));  // another product, byte for byte
    auto app = make_app();
    ASSERT_EQ(app.licenses.size(), 4u);
    // o1 was written third but is listed first, so the list does not follow the order in which the
    // files were made.
    EXPECT_EQ(app.licenses.front().payload.license_id, "o1");
    // 5 + 3 = 8 seats from two documents. The 7 seats of "Zantu" stay out because the product is
    // compared with regard to case.
    EXPECT_EQ(app.summary_for_product("zantu"), (gui::ProductSummary{2, 8}));
    EXPECT_EQ(app.summary_for_product("other"), (gui::ProductSummary{1, 10}));
    EXPECT_EQ(app.summary_for_product("none"), (gui::ProductSummary{0, 0}));
}

TEST_F(GuiTest, SeatSumDoesNotWrapAtTheThirtyTwoBitLimit) {
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "a.lic", licence_json("a", "zantu", 4294967295u));
    write_file(licenses_dir() / "b.lic", licence_json("b", "zantu", 2));
    auto app = make_app();
    // 4294967295 + 2 = 4294967297. A 32-bit sum would wrap round to 1, so the total has to be kept
    // in a wider type than a single document's seats.
    EXPECT_EQ(app.summary_for_product("zantu"), (gui::ProductSummary{2, 4294967297ull}));
}

TEST_F(GuiTest, WithVendorKeysEachBoxTellsItsSignatureAndOnlyValidOnesCount) {
    namespace vs = license_core::vendor_sig;
    namespace license = license_core::license;
    const auto pair = vs::generate_key_pair().value();
    const auto signer = vs::PrivateKey::from_pem(pair.private_pem).value();
    // The installed trust is shared by the whole process. It is kept here and put back at the end,
    // or later tests would have their made-up signatures checked against this key.
    const auto saved = vs::installed_trust();
    vs::install_trust(std::make_shared<const vs::Trust>(
        vs::Trust::Mode::Compiled, std::vector{vs::PublicKey::from_pem(pair.public_pem, "k", "compiled in").value()}));
    // Restores from a destructor, because a failing ASSERT returns from the test early and would
    // skip a plain call at the end.
    struct Restore {
        std::shared_ptr<const vs::Trust> trust;
        ~Restore() { vs::install_trust(trust); }
    } const restore{saved};

    license::LicenseDocument good{{1, "A-good", "zantu", "c", 5, {}, "i"}, ""};
    // Set before signing, so that the end date is part of what the signature covers.
    good.payload.not_after = "2027-12-31T23:59:59Z";
    good.signature = signer.sign(good.payload).value();
    auto raised = good;
    raised.payload.license_id = "B-raised";
    raised.signature = signer.sign(raised.payload).value();
    // Changed after signing on purpose: the signature was made for 5 seats, so with 500 it no
    // longer matches. Moving this above the sign call would make the document valid.
    raised.payload.max_seats = 500;
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "A-good.lic", license::to_json_pretty(good).value());
    write_file(licenses_dir() / "B-raised.lic", license::to_json_pretty(raised).value());

    auto app = make_app();
    ASSERT_EQ(app.licenses.size(), 2u);
    // The signature results run parallel to the licences: entry i tells about document i, which is
    // how the notes below pair them.
    ASSERT_EQ(app.signatures.size(), 2u);
    // Just A-good counts, 1 document with 5 seats. With B-raised the summary would be 2 documents
    // and 505 seats.
    EXPECT_EQ(app.summary_for_product("zantu"), (gui::ProductSummary{1, 5}));
    EXPECT_THAT(gui::license_notes(app.licenses[0], app.signatures[0]),
                ElementsAre("signed by key " + pair.key_id, "Valid until 2027-12-31T23:59:59Z"));
    // The altered document is still listed, and its end date still shown, with the reason its
    // signature failed in front.
    EXPECT_THAT(gui::license_notes(app.licenses[1], app.signatures[1]),
                ElementsAre("signature not valid: bad signature", "Valid until 2027-12-31T23:59:59Z"));
    // Nothing checked, no end: a box as it always was.
    EXPECT_TRUE(gui::license_notes(license::LicenseDocument{{1, "x", "p", "c", 1, {}, "i"}, "s"}, {}).empty());

    // The same altered document offered for import is refused, whereas one already lying in the
    // store is listed and marked.
    const auto tampered = write_source("tampered.lic", license::to_json_pretty(raised).value());
    FakeDialog dialog(std::vector{tampered});
    app.import_with_dialog(dialog);
    EXPECT_THAT(app.status, HasSubstr(tampered.string() + ": licence signature not valid: bad signature"));
}

// ---- import -------------------------------------------------------------------

TEST_F(GuiTest, ImportAsksForLicenceFilesAndReportsCountThenFailures) {
    auto app = make_app();
    // A text from before, to show that a run with at least one imported file replaces the status
    // instead of adding to it.
    app.status = "earlier text";
    const auto good_a = write_source("a.lic", licence_json("lic-a", "zantu", 5));
    const auto bad = write_source("notes.json", R"({"hello": "world"})");
    const auto good_b = write_source("b.json", licence_json("lic-b", "zantu", 3));
    // The bad file stands between two good ones, so the count of 2 also shows that a failure does
    // not stop the files after it.
    FakeDialog dialog(std::vector{good_a, bad, good_b});

    app.import_with_dialog(dialog);

    ASSERT_EQ(dialog.asked.size(), 1u);
    EXPECT_EQ(dialog.asked[0], (gui::FileFilter{"License", {"lic", "json"}}));
    const auto status = lines(app.status);
    ASSERT_EQ(status.size(), 2u) << app.status;
    EXPECT_EQ(status[0], "Imported 2 license(s)");
    EXPECT_THAT(status[1], StartsWith(bad.string() + ": invalid license format: "));
    ASSERT_EQ(app.licenses.size(), 2u);
    EXPECT_EQ(app.licenses[0].payload.license_id, "lic-a");
    EXPECT_EQ(app.summary_for_product("zantu"), (gui::ProductSummary{2, 8}));
    // The stored name comes from the licence id, not from the source: b.json with the id lic-b
    // becomes lic-b.lic.
    EXPECT_TRUE(fs::exists(licenses_dir() / "lic-b.lic"));
}

TEST_F(GuiTest, ImportOfOnlyBadFilesExtendsThePreviousStatus) {
    const auto missing = sources_.path() / "gone.lic";
    const auto zero_seats = write_source("zero.lic", licence_json("z", "zantu", 0));
    // One line per file in the order they were passed, each with its path in front. The first
    // cannot be read at all; the second parses but breaks the rule on seats.
    const std::string failures =
        fmt::format("{}: No such file or directory (os error 2)\n{}: max_seats must be greater than 0",
                    missing.string(), zero_seats.string());
    struct Case {
        std::string before;
        std::string after;
    };
    // With nothing imported there is no count line, and the failures are added after a line feed
    // to whatever stood there. An empty status therefore gives a text that begins with a line
    // feed.
    for (const auto& c : {Case{"Removed lic-x", "Removed lic-x\n" + failures}, Case{"", "\n" + failures}}) {
        // Both rounds share one data directory, which works because neither leaves a document
        // behind.
        auto app = make_app();
        app.status = c.before;
        app.import_files({missing, zero_seats});
        EXPECT_EQ(app.status, c.after);
        EXPECT_TRUE(app.licenses.empty());
    }
}

TEST_F(GuiTest, CancelledDialogChangesNothing) {
    auto app = make_app();
    app.status = "kept";
    // A document that appears by other means shows only after a refresh.
    write_file(licenses_dir() / "late.lic", licence_json("late", "zantu", 1));
    FakeDialog dialog(std::nullopt);
    app.import_with_dialog(dialog);
    EXPECT_EQ(dialog.asked.size(), 1u);
    EXPECT_EQ(app.status, "kept");
    // The late file is on disk by now, so an empty list shows that a cancelled dialog does not
    // even trigger a refresh.
    EXPECT_TRUE(app.licenses.empty());
}

// ---- removal ------------------------------------------------------------------

TEST_F(GuiTest, RemoveDeletesTheFileRefreshesAndReports) {
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "keep.lic", licence_json("keep", "zantu", 1));
    write_file(licenses_dir() / "drop.lic", licence_json("drop", "zantu", 2));
    auto app = make_app();
    app.remove_license("drop");
    EXPECT_FALSE(fs::exists(licenses_dir() / "drop.lic"));
    EXPECT_EQ(app.status, "Removed drop");
    // The list shrinks without an explicit refresh, so the removal reads the store again itself.
    ASSERT_EQ(app.licenses.size(), 1u);
    EXPECT_EQ(app.licenses[0].payload.license_id, "keep");
}

TEST_F(GuiTest, RemovingADocumentWhoseFileIsGoneDoesNothing) {
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "stale.lic", licence_json("stale", "zantu", 4));
    auto app = make_app();
    app.status = "before";
    // Deletes the file behind the app's back, leaving a box on screen that has no file.
    fs::remove(licenses_dir() / "stale.lic");
    app.remove_license("stale");
    EXPECT_EQ(app.status, "before");
    ASSERT_EQ(app.licenses.size(), 1u) << "the stale box stays until the next refresh";
    // The removal found nothing to delete and so did not refresh; the explicit refresh is what
    // clears the stale entry.
    app.refresh_licenses();
    EXPECT_TRUE(app.licenses.empty());
}

TEST_F(GuiTest, DocumentStoredUnderAnotherFileNameIsListedButNotRemoved) {
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "copied-by-hand.lic", licence_json("lic.1", "zantu", 4));
    auto app = make_app();
    ASSERT_EQ(app.licenses.size(), 1u);
    // Removal works out a file name from the id and does not look for the file that was listed. As
    // lic_1.lic does not exist, the call ends silently, just as for a file already gone.
    app.remove_license("lic.1");  // its file name would be "lic_1.lic"
    EXPECT_TRUE(fs::exists(licenses_dir() / "copied-by-hand.lic"));
    EXPECT_EQ(app.status, "");
}

// ---- the OAuth form -------------------------------------------------------

TEST_F(GuiTest, FormWithoutFileHoldsTheDefaults) {
    // Loads straight from disk without an app. Neither the data directory nor oauth.json exists
    // here, and that counts as defaults, not as an error.
    const auto form = gui::OauthGuiState::from_file();
    EXPECT_EQ(form.id, "zantu-license-server");
    EXPECT_EQ(form.name, "Enterprise SSO");
    EXPECT_EQ(form.scopes, "openid profile offline_access");
    for (const auto* empty : {&form.issuer, &form.client_id, &form.client_secret, &form.authorization_endpoint,
                              &form.token_endpoint, &form.audience, &form.resource}) {
        EXPECT_EQ(*empty, "");
    }
}

TEST_F(GuiTest, FormTakesTheFirstProviderAsStoredAndSaveKeepsOnlyIt) {
    // The stray blanks and the closing slash are deliberate: loading must show them unchanged, and
    // saving must remove them.
    write_oauth(R"({"providers": [
        {"id": " first ", "issuer": "https://idp.example.com/ ", "clientId": "cli",
         "clientSecret": "s", "scopes": ["openid", " email"], "authorizationEndpoint": "https://idp.example.com/a",
         "name": "Corp"},
        {"id": "second", "issuer": "https://other.example.com", "clientId": "c2"}
    ]})");
    auto app = make_app();
    EXPECT_EQ(app.oauth.id, " first ");
    EXPECT_EQ(app.oauth.issuer, "https://idp.example.com/ ");
    EXPECT_EQ(app.oauth.client_id, "cli");
    EXPECT_EQ(app.oauth.client_secret, "s");
    // The scopes are joined with one blank. The second is stored as " email" with a blank of its
    // own, hence two blanks in the form.
    EXPECT_EQ(app.oauth.scopes, "openid  email");
    EXPECT_EQ(app.oauth.authorization_endpoint, "https://idp.example.com/a");
    EXPECT_EQ(app.oauth.token_endpoint, "");
    EXPECT_EQ(app.oauth.audience, "");
    EXPECT_EQ(app.oauth.name, "Corp");

    app.save_oauth();
    EXPECT_EQ(app.status, "Saved OAuth config (1 provider(s)); clients receive it on checkout");
    const auto saved = saved_oauth();
    // The form holds a single provider, and saving writes just that one, so "second" is gone from
    // the file.
    ASSERT_EQ(saved["providers"].size(), 1u);
    EXPECT_EQ(saved["providers"][0]["id"], "first");
    EXPECT_EQ(saved["providers"][0]["issuer"], "https://idp.example.com");
    // Saving splits the form's text at the blanks again, and the double blank leaves no empty
    // scope between the two.
    EXPECT_EQ(saved["providers"][0]["scopes"], nlohmann::json({"openid", "email"}));
}

TEST_F(GuiTest, SaveWithBlankRequiredFieldClearsTheFile) {
    write_oauth(R"({"providers": [{"id": "p", "issuer": "https://x", "clientId": "c"}]})");
    auto app = make_app();
    // A field of blanks counts as missing, the same as an empty one.
    app.oauth.client_id = "   ";
    app.save_oauth();
    EXPECT_EQ(app.status, "OAuth config cleared (no providers saved)");
    // The file stays in place with an empty list instead of being deleted.
    EXPECT_EQ(saved_oauth(), nlohmann::json::parse(R"({"providers": []})"));
    EXPECT_EQ(app.oauth.client_id, "   ") << "the form stays as typed";
}

TEST_F(GuiTest, SavedIssuerLosesItsTrailingSlashButTheFormKeepsIt) {
    auto app = make_app();
    app.oauth.issuer = "https://idp.example.com/";
    app.oauth.client_id = "cli";
    app.oauth.client_secret = "top secret";
    app.save_oauth();
    EXPECT_EQ(app.status, "Saved OAuth config (1 provider(s)); clients receive it on checkout");
    const auto saved = saved_oauth();
    EXPECT_EQ(saved["providers"][0]["issuer"], "https://idp.example.com");
    EXPECT_EQ(saved["providers"][0]["clientSecret"], "top secret");
    // The scopes were never typed: they are the default text of the form, split into three
    // entries.
    EXPECT_EQ(saved["providers"][0]["scopes"], nlohmann::json({"openid", "profile", "offline_access"}));
    EXPECT_EQ(app.oauth.issuer, "https://idp.example.com/");
}

TEST_F(GuiTest, IssuerOfOnlySlashesIsReportedAsCleared) {
    // The form accepts "/" as an issuer, but saving normalises it to nothing
    // and drops the provider: the status must say what the file holds.
    auto app = make_app();
    app.oauth.issuer = " // ";
    app.oauth.client_id = "cli";
    app.save_oauth();
    // The trailing slashes are taken off after the blanks, so " // " ends up empty, and a provider
    // without an issuer is not written.
    EXPECT_EQ(saved_oauth()["providers"].size(), 0u);
    EXPECT_EQ(app.status, "OAuth config cleared (no providers saved)");
}

TEST_F(GuiTest, SaveFailureIsReportedAndTheFormKept) {
    auto app = make_app();
    app.oauth.issuer = "https://idp.example.com";
    app.oauth.client_id = "cli";
    // The file's path follows the environment on every save.
    write_file(root_.path() / "blocker", "a file");
    // A directory cannot be made below a regular file, so the save must fail. The app was already
    // opened on the proper directory, which keeps start-up out of this failure.
    EnvGuard moved({{"LICENSE_SERVER_DATA_DIR", (root_.path() / "blocker" / "data").string()}});
    app.save_oauth();
    EXPECT_THAT(app.status, StartsWith("Failed to save OAuth config: "));
    EXPECT_THAT(app.status, HasSubstr("(os error"));
    EXPECT_EQ(app.oauth.client_id, "cli");
}

TEST_F(GuiTest, ReloadReplacesTheWholeForm) {
    auto app = make_app();
    // The file written below has no secret. If reloading merged instead of replacing, this text
    // would survive it.
    app.oauth.client_secret = "typed but not saved";
    write_oauth(R"({"providers": [{"id": "p", "issuer": "https://x/", "clientId": "c", "audience": "aud"}]})");
    app.reload_oauth();
    EXPECT_EQ(app.status, "Reloaded OAuth config from disk");
    EXPECT_EQ(app.oauth.id, "p");
    EXPECT_EQ(app.oauth.issuer, "https://x/");
    EXPECT_EQ(app.oauth.audience, "aud");
    EXPECT_EQ(app.oauth.client_secret, "");
    EXPECT_EQ(app.oauth.name, "") << "a stored provider without a name has no display name";

    // An unreadable file loads as the defaults.
    write_oauth("{ not json");
    // The status reads the same as for a good file, so this check looks at the form, which falls
    // back to the defaults in full.
    app.reload_oauth();
    EXPECT_EQ(app.oauth, gui::OauthGuiState::defaults());
}

// ---- discovery ------------------------------------------------------------------

TEST_F(GuiTest, DiscoveryWithEmptyIssuerFailsWithoutARequest) {
    auto app = make_app();  // the real discovery: an empty issuer never reaches the network
    // Blanks and slashes alone amount to an empty issuer once it has been trimmed.
    app.oauth.issuer = "  / ";
    app.start_oauth_discovery();
    // Even an issuer that fails at once goes through the normal path: the discovery counts as
    // pending until a poll takes up its result.
    EXPECT_TRUE(app.discovery.has_value());
    EXPECT_EQ(app.status, "Loading OIDC configuration from well-known...");
    poll_until_done(app);
    EXPECT_FALSE(app.discovery.has_value());
    EXPECT_EQ(app.status, "OIDC discovery failed: Issuer URL is required");
    // A failed discovery leaves the typed text alone, blanks and slash included.
    EXPECT_EQ(app.oauth.issuer, "  / ");
}

TEST_F(GuiTest, SuccessfulDiscoveryFillsIssuerAndEndpointsOnly) {
    GatedDiscovery discovery;
    gui::CreationContext ctx;
    ctx.discover = discovery.fn();
    auto app = make_app(ctx);
    app.oauth.issuer = "https://idp.example.com/";
    app.oauth.client_id = "cli";
    app.oauth.client_secret = "secret";
    app.oauth.authorization_endpoint = "old";
    app.start_oauth_discovery();
    // The outcome carries an issuer different from the typed one, so the check below can tell that
    // the form took over the discovered value.
    discovery.release(oc::OidcDiscoveryResult{"https://issuer.example.com", "https://issuer.example.com/auth",
                                              "https://issuer.example.com/token"});
    poll_until_done(app);
    // The discovery is given the issuer as typed; the trailing slash is not removed before the
    // call.
    EXPECT_THAT(discovery.issuers(), ElementsAre("https://idp.example.com/"));
    EXPECT_EQ(app.status, "Loaded authorization and token endpoints from .well-known/openid-configuration");
    EXPECT_EQ(app.oauth.issuer, "https://issuer.example.com");
    EXPECT_EQ(app.oauth.authorization_endpoint, "https://issuer.example.com/auth");
    EXPECT_EQ(app.oauth.token_endpoint, "https://issuer.example.com/token");
    EXPECT_EQ(app.oauth.client_id, "cli");
    EXPECT_EQ(app.oauth.client_secret, "secret");
    // Still the default scopes: besides the issuer and the two endpoints, the fields checked here
    // keep their values.
    EXPECT_EQ(app.oauth.scopes, "openid profile offline_access");
}

TEST_F(GuiTest, PendingDiscoverySurvivesReloadAndLandsInTheReloadedForm) {
    GatedDiscovery discovery;
    gui::CreationContext ctx;
    ctx.discover = discovery.fn();
    auto app = make_app(ctx);
    app.oauth.issuer = "https://typed.example.com";
    app.start_oauth_discovery();
    app.oauth.issuer = "edited while pending";  // the worker has its own copy
    app.start_oauth_discovery();                // ignored: one discovery at a time

    write_oauth(R"({"providers": [{"id": "p", "issuer": "https://file.example.com", "clientId": "from-file"}]})");
    app.reload_oauth();
    EXPECT_EQ(app.status, "Reloaded OAuth config from disk");
    // The reload replaced the form but did not cancel the worker, which still waits at the gate.
    EXPECT_TRUE(app.poll_discovery()) << "still pending after the reload";
    EXPECT_EQ(app.oauth.client_id, "from-file");

    discovery.release(oc::OidcDiscoveryResult{"https://found.example.com", "https://found.example.com/a",
                                              "https://found.example.com/t"});
    poll_until_done(app);
    // A single entry with the first issuer shows two things: the later edit did not reach the
    // worker, and the second start made no call.
    EXPECT_THAT(discovery.issuers(), ElementsAre("https://typed.example.com"));
    // The result goes into the form as it is now, over the issuer from the file, while the client
    // id from the file stays.
    EXPECT_EQ(app.oauth.issuer, "https://found.example.com");
    EXPECT_EQ(app.oauth.authorization_endpoint, "https://found.example.com/a");
    EXPECT_EQ(app.oauth.token_endpoint, "https://found.example.com/t");
    EXPECT_EQ(app.oauth.client_id, "from-file");
    EXPECT_EQ(app.status, "Loaded authorization and token endpoints from .well-known/openid-configuration");
}

TEST_F(GuiTest, FailedOrThrowingDiscoveryIsReportedAndTheFormKept) {
    struct Case {
        gui::DiscoverFn discover;
        std::string status;
    };
    // Two ways to fail, with the same result for the user: an error returned as a value, and an
    // exception, whose text must be carried from the worker thread into the status.
    const std::vector<Case> cases{
        {[](const std::string& issuer) -> gui::DiscoveryOutcome {
             return std::unexpected("HTTP request failed for " + issuer + "/.well-known/openid-configuration: timeout");
         },
         "OIDC discovery failed: HTTP request failed for https://x/.well-known/openid-configuration: timeout"},
        {[](const std::string&) -> gui::DiscoveryOutcome { throw std::runtime_error("out of luck"); },
         "OIDC discovery failed: out of luck"},
    };
    for (const auto& c : cases) {
        gui::CreationContext ctx;
        ctx.discover = c.discover;
        auto app = make_app(ctx);
        app.oauth.issuer = "https://x";
        // A value from before, to show that a failure does not empty the endpoints.
        app.oauth.token_endpoint = "kept";
        app.start_oauth_discovery();
        poll_until_done(app);
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.oauth.token_endpoint, "kept");
        // The finished discovery is cleared after a failure too; otherwise a new attempt would be
        // ignored as a second one.
        EXPECT_FALSE(app.discovery.has_value());
    }
}

// ---- logo and Lanczos scaling ---------------------------------------------

gui::RgbaImage filled(int w, int h, std::array<std::uint8_t, 4> colour) {
    // Pixels are stored row by row with four bytes each: red, green, blue, alpha.
    gui::RgbaImage img{w, h, {}};
    for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), colour.begin(), colour.end());
    return img;
}

std::array<std::uint8_t, 4> pixel(const gui::RgbaImage& img, int x, int y) {
    // The cast makes the arithmetic run in std::size_t. In an image 8 wide, the pixel at x 3, y 2
    // starts at byte (2 * 8 + 3) * 4 = 76.
    const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Lanczos, KernelHasThreeLobes) {
    // The formula divides by x, so zero needs a case of its own and must give exactly 1.
    EXPECT_DOUBLE_EQ(gui::lanczos3(0.0), 1.0);
    // The kernel is zero at whole numbers other than 0, and from 3 outwards in both directions.
    // The tolerance is there because the sine of a multiple of pi is not exactly zero in floating
    // point.
    for (double x : {1.0, 2.0, -1.0, -2.0, 3.0, 3.5, -7.0}) EXPECT_NEAR(gui::lanczos3(x), 0.0, 1e-12) << x;
    EXPECT_LT(gui::lanczos3(1.5), 0.0) << "negative first side lobe";
    EXPECT_GT(gui::lanczos3(2.5), 0.0) << "positive second side lobe";
    EXPECT_DOUBLE_EQ(gui::lanczos3(0.7), gui::lanczos3(-0.7));
}

TEST(Lanczos, ConstantImageStaysConstant) {
    const auto src = filled(37, 23, {200, 100, 50, 180});
    // One size smaller, one unchanged and one larger, since shrinking and enlarging use the kernel
    // differently.
    for (auto [w, h] : {std::pair{8, 5}, std::pair{37, 23}, std::pair{90, 61}}) {
        const auto out = gui::resize_lanczos3(src, w, h);
        ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(w * h * 4));
        // Holds only if the weights behind each output pixel add up to 1, also at the borders
        // where part of the kernel falls outside. The alpha of 180 checks as well that weighting
        // colours by alpha is undone correctly.
        EXPECT_EQ(out, filled(w, h, {200, 100, 50, 180})) << w << "x" << h;
    }
}

TEST(Lanczos, DownscaledSplitKeepsEachSidesColour) {
    // Left half red, right half blue; 40x20 down to 8x4.
    auto src = filled(40, 20, {255, 0, 0, 255});
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x) {
            auto* p = &src.pixels[(static_cast<std::size_t>(y) * 40 + x) * 4];
            p[0] = 0;
            p[2] = 255;
        }
    // One output column stands for 5 source columns, so the split at column 20 falls exactly
    // between output columns 3 and 4.
    const auto out = gui::resize_lanczos3(src, 8, 4);
    for (int y = 0; y < 4; ++y) {
        // Column 0 is centred at 2.5 in the source. Three lobes stretched by 5 reach 15 columns
        // further, to 17.5, which is short of the split, so the red stays pure. Column 7 mirrors
        // this for blue.
        EXPECT_EQ(pixel(out, 0, y), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(out, 7, y), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
        // Next to the edge the two colours mix, the nearer side dominating.
        EXPECT_GT(pixel(out, 3, y)[0], pixel(out, 3, y)[2]);
        EXPECT_GT(pixel(out, 4, y)[2], pixel(out, 4, y)[0]);
    }
}

TEST(Lanczos, TransparentPixelsLendNoColour) {
    // Opaque red beside fully transparent green: no green may appear.
    auto src = filled(20, 4, {255, 0, 0, 255});
    for (int y = 0; y < 4; ++y)
        for (int x = 10; x < 20; ++x) {
            // The right half keeps a strong green under an alpha of 0, a colour that plain
            // averaging of the channels would let show through.
            auto* p = &src.pixels[(static_cast<std::size_t>(y) * 20 + x) * 4];
            p[0] = 0;
            p[1] = 255;
            p[3] = 0;
        }
    // One output column stands for 4 source columns, so the split at column 10 falls in the middle
    // of output column 2.
    const auto out = gui::resize_lanczos3(src, 5, 1);
    for (int x = 0; x < 5; ++x) {
        // A pixel with no opacity has no visible colour, so its channels are not checked.
        if (pixel(out, x, 0)[3] == 0) continue;
        EXPECT_EQ(pixel(out, x, 0)[1], 0) << "column " << x;
    }
    EXPECT_EQ(pixel(out, 1, 0)[0], 255);
    // Just a lower bound: three lobes stretched by 4 reach past the split from here, so the alpha
    // need not be exactly 255.
    EXPECT_GT(pixel(out, 1, 0)[3], 200);
    EXPECT_LT(pixel(out, 4, 0)[3], 16) << "only ringing reaches the transparent side";
}

TEST(Lanczos, FillCropsTheOverflowEvenly) {
    // Three bands of 10 columns: green, red, blue. Filling a square keeps the middle.
    auto src = filled(30, 10, {0, 255, 0, 255});
    for (int y = 0; y < 10; ++y)
        for (int x = 10; x < 30; ++x) {
            auto* p = &src.pixels[(static_cast<std::size_t>(y) * 30 + x) * 4];
            p[1] = 0;
            // Picks the channel by band: index 0, red, for columns 10 to 19 and index 2, blue, for
            // 20 to 29. Green was cleared just before.
            p[x < 20 ? 0 : 2] = 255;
        }
    // A square from 30 x 10 takes the middle 10 x 10, dropping 10 columns on either side. Exact
    // equality shows that the dropped bands do not bleed into the edge pixels either.
    EXPECT_EQ(gui::resize_to_fill(src, 4, 4), filled(4, 4, {255, 0, 0, 255}));
}

TEST(Logo, BuiltInLogoIsA2000PixelSquareWithTransparentCorners) {
    const auto logo = gui::decode_png(gui::logo_png());
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->width, 2000);
    EXPECT_EQ(logo->height, 2000);
    EXPECT_EQ(pixel(*logo, 0, 0)[3], 0);
    EXPECT_EQ(pixel(*logo, 1000, 1000)[3], 255);
    // Scales down to 256 x 256 and checks the same two spots again: a clear corner and an opaque
    // centre have to survive the filter.
    const auto icon = gui::resize_to_fill(*logo, 256, 256);
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.height, 256);
    EXPECT_EQ(pixel(icon, 0, 0)[3], 0);
    EXPECT_EQ(pixel(icon, 128, 128)[3], 255);
}

TEST(Logo, GarbageDoesNotDecode) {
    // Starts like a PNG file and then breaks off, so a check of the first few bytes alone would
    // not be enough to reject it.
    const std::vector<std::uint8_t> junk{0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(gui::decode_png(junk).has_value());
    EXPECT_FALSE(gui::decode_png({}).has_value());
}

// ---- whole frames, drawn without a window -----------------------------------

// An ImGui context with a built font atlas and no platform or renderer: frames
// are laid out and checked by ImGui's own assertions, but never shown.
class HeadlessFrames : public GuiTest {
protected:
    // The order matters: the context must exist before its settings are touched, and the atlas
    // must be built before the first frame, since ImGui asserts on both.
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without this ImGui would keep window positions in a file in the working directory, and
        // one run could affect the next.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(760.0f, 640.0f);
        // There is no platform layer to measure time, and ImGui asserts on a frame time that is
        // not positive.
        io.DeltaTime = 1.0f / 60.0f;
        gui::apply_style();
        fonts_ = gui::load_fonts();
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        // Called for its effect: asking for the pixels builds the atlas. The pixels themselves are
        // not used, as there is no renderer to upload them.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    // The context owns the font atlas, so the pointers in fonts_ must not be used after this.
    void TearDown() override { ImGui::DestroyContext(); }

    // One complete frame. NewFrame and Render have to come in pairs, and everything the app draws
    // has to happen between them.
    void frame(gui::LicenseApp& app, gui::FileDialog& dialog) {
        ImGui::NewFrame();
        gui::update(app, fonts_, dialog);
        ImGui::Render();
    }
    // Gives null for a name that no frame has drawn yet, so call frame() first.
    static ImGuiWindow* window(const char* name) { return ImGui::FindWindowByName(name); }

    gui::Fonts fonts_;
};

TEST_F(HeadlessFrames, PanelsFillTheWindowWithAStatusBarOfAtLeast52Points) {
    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "a.lic", licence_json("a", "zantu", 5));
    write_file(licenses_dir() / "b.lic", licence_json("b", "other", 1));
    auto app = make_app();
    FakeDialog dialog(std::nullopt);
    for (auto tab : {gui::AppTab::Licenses, gui::AppTab::Oauth, gui::AppTab::Usage}) {
        app.tab = tab;
        // Several frames, because ImGui derives sizes from the content measured in the frame
        // before; the first one alone may not be settled.
        for (int i = 0; i < 3; ++i) frame(app, dialog);
        const auto* bottom = window("##bottom_panel");
        const auto* central = window("##central_panel");
        ASSERT_NE(bottom, nullptr);
        ASSERT_NE(central, nullptr);
        EXPECT_GE(bottom->Size.y, 52.0f);
        EXPECT_EQ(bottom->Size.x, 760.0f);
        // The status bar ends at the window's lower edge, and the checks below make the central
        // panel start at the top and take exactly the remaining height, with no gap or overlap.
        EXPECT_FLOAT_EQ(bottom->Pos.y + bottom->Size.y, 640.0f);
        EXPECT_FLOAT_EQ(central->Pos.y, 0.0f);
        EXPECT_FLOAT_EQ(central->Size.y + bottom->Size.y, 640.0f);
    }
    EXPECT_TRUE(dialog.asked.empty()) << "drawing alone opens no dialog";
}

TEST_F(HeadlessFrames, MultiLineStatusGrowsTheBottomPanel) {
    auto app = make_app();
    FakeDialog dialog(std::nullopt);
    app.status = "Imported 1 license(s)";
    for (int i = 0; i < 3; ++i) frame(app, dialog);
    // Measured in the same app, so the comparison below depends on the added lines alone and not
    // on a fixed height.
    const float one_line = window("##bottom_panel")->Size.y;
    app.status = "Imported 1 license(s)\n/a: bad\n/b: bad\n/c: bad";
    for (int i = 0; i < 3; ++i) frame(app, dialog);
    // The second status has four lines instead of one, three more. It is a lower bound, so spacing
    // between the lines may add to it.
    EXPECT_GE(window("##bottom_panel")->Size.y, one_line + 3.0f * ImGui::GetTextLineHeight());
}

TEST_F(HeadlessFrames, FramesPollAPendingDiscovery) {
    GatedDiscovery discovery;
    gui::CreationContext ctx;
    ctx.discover = discovery.fn();
    auto app = make_app(ctx);
    app.tab = gui::AppTab::Oauth;
    FakeDialog dialog(std::nullopt);
    app.oauth.issuer = "https://idp.example.com";
    app.start_oauth_discovery();
    frame(app, dialog);  // the spinner turns
    // The gate is still closed, so reaching this line shows that a frame does not wait for the
    // discovery.
    EXPECT_TRUE(app.discovery.has_value());
    discovery.release(oc::OidcDiscoveryResult{"https://idp.example.com", "https://a", "https://t"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Loops over frames instead of using poll_until_done(), because the point is that drawing
    // takes up the result by itself. If time runs out, the check after the loop fails.
    while (app.discovery && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        frame(app, dialog);
    }
    EXPECT_EQ(app.oauth.token_endpoint, "https://t");
}

TEST_F(HeadlessFrames, CjkIdGetsItsGlyphsFromASystemFont) {
    const std::string id = "\u00DCBER-\u6570\u5B57-2027";  // ÜBER-数字-2027
    gui::GlyphSet glyphs;
    // add() returns true when the text brings characters not yet covered, which tells the caller
    // that the atlas has to be built again.
    ASSERT_TRUE(glyphs.add(id));
    if (gui::find_fallback_fonts(glyphs.characters()).empty()) GTEST_SKIP() << "no font with CJK glyphs installed";
    // Without the extra glyphs the id's CJK characters have none (they showed as '?').
    EXPECT_EQ(fonts_.mono->FindGlyphNoFallback(0x6570), nullptr);

    ImGuiIO& io = ImGui::GetIO();
    // Clearing destroys the loaded fonts, so the pointers in fonts_ are stale until the next line
    // replaces them. No frame may be drawn in between.
    io.Fonts->Clear();
    fonts_ = gui::load_fonts(glyphs);
    ASSERT_TRUE(io.Fonts->Build());
    // The extra glyphs have to be in all four fonts, since the same character may be drawn in
    // different text styles. The last check makes sure that the base characters were not lost.
    for (ImFont* font : {fonts_.body, fonts_.strong, fonts_.mono, fonts_.small}) {
        EXPECT_NE(font->FindGlyphNoFallback(0x6570), nullptr);
        EXPECT_NE(font->FindGlyphNoFallback(0x5B57), nullptr);
        EXPECT_NE(font->FindGlyphNoFallback(0x00DC), nullptr);
    }
    // Only the glyphs asked for: the atlas stays small although the font
    // holds tens of thousands.
    EXPECT_LE(io.Fonts->TexWidth * io.Fonts->TexHeight, 1024 * 1024);
    // Frees the font files' data, which is needed just for building. The glyphs stay in the atlas,
    // and the frames below draw with them.
    io.Fonts->ClearInputData();

    fs::create_directories(licenses_dir());
    write_file(licenses_dir() / "a.lic", licence_json(id, "zantu", 5));
    auto app = make_app();
    ASSERT_EQ(app.licenses.size(), 1u);
    EXPECT_FALSE(glyphs.add_app(app)) << "the id's characters are in the atlas already";
    FakeDialog dialog(std::nullopt);
    for (int i = 0; i < 2; ++i) frame(app, dialog);
}

TEST(GlyphSet, KeepsOnlyCharactersBeyondTheBaseRangesAsRanges) {
    gui::GlyphSet glyphs;
    // Accented Latin letters, the en dash and the euro sign belong to the base ranges, so this
    // text adds nothing.
    EXPECT_FALSE(glyphs.add("plain ASCII, \u00DCber, \u00E9t\u00E9 \u2013 \u20AC5"));
    EXPECT_TRUE(glyphs.characters().empty());
    EXPECT_TRUE(glyphs.ranges().empty());
    // Greek and CJK; a broken byte is skipped, a character beyond 16 bits ignored.
    EXPECT_TRUE(glyphs.add("\u03B1\u03B2\u03B3 \u6570\u5B57 \xff \U0001F600"));
    // Both characters are known from the call before, so nothing is new and no rebuild is needed.
    EXPECT_FALSE(glyphs.add("\u5B57\u03B2"));
    // Pairs of first and last character, sorted by code and closed by a 0, the form ImGui takes
    // for glyph ranges. The three neighbours 03B1 to 03B3 merge into one pair, while a lone
    // character is both ends of its own.
    EXPECT_THAT(glyphs.ranges(), ElementsAre(0x03B1, 0x03B3, 0x5B57, 0x5B57, 0x6570, 0x6570, 0));
}

// ---- seats in use of a local server ----------------------------------------------

// Polls until `done` holds or 20 seconds have passed.
template <typename Done>
bool eventually(Done done) {
    // The condition is tested before the clock, so one that already holds returns at once without
    // sleeping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(LiveSeats, ReportsSeatsInUseWhileTheServerAnswersTheAdminPair) {
    test_support::SeatServer server;
    // The server's identity, admin pair included, is the installation's.
    EnvGuard env({{"LICENSE_SERVER_TLS_DIR", (server.data_dir() / "tls").string()}});
    server.add_license("LIC-A", "zantu", 5);
    server.add_license("LIC-B", "other", 3);
    // Takes one seat of zantu and keeps it, which gives LIC-A its count of 1 below.
    auto held = server.send(license_core::protocol::CheckoutRequest{"zantu", "", {}});
    ASSERT_TRUE(held && std::holds_alternative<license_core::protocol::CheckoutResponse>(*held));

    gui::LiveSeats live(server.addr(), std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return live.latest().has_value(); }));
    // A licence with no seat in use is listed with 0 rather than left out.
    EXPECT_EQ(*live.latest(), (gui::SeatsInUse{{"LIC-A", 1}, {"LIC-B", 0}}));

    // Without the admin pair there is nothing to show.
    fs::remove(server.data_dir() / "tls" / "admin.key");
    // The last good answer is dropped once a request fails, so old counts do not stay on display
    // as if they were current.
    ASSERT_TRUE(eventually([&] { return !live.latest().has_value(); }));
}

TEST(LiveSeats, NothingWithoutAServerAndTheWorkerStopsMidRequest) {
    // A listener that accepts and never answers: the request hangs until its
    // limit, and destruction does not wait for it.
    asio::io_context io;
    // Port 0 lets the system pick a free one. No accept call is needed: the system completes
    // connections to a listening socket itself, and then nobody replies.
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto addr = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
    TempDir data;
    EnvGuard env({{"LICENSE_SERVER_TLS_DIR", (data / "tls").string()}});
    // A complete identity is written so that the request gets as far as the network instead of
    // ending for want of keys.
    const auto identity = test_support::make_tls_identity();
    test_support::write_tls_identity(data / "tls", identity);
    {
        gui::LiveSeats refused("127.0.0.1:1", std::chrono::milliseconds(20));
        // Two rounds, so that the worker is seen to go on after a refused connection.
        ASSERT_TRUE(eventually([&] { return refused.rounds() >= 2; }));
        EXPECT_FALSE(refused.latest().has_value());
    }
    const auto start = std::chrono::steady_clock::now();
    {
        // Both the interval and the limits are 60 seconds, so an end within the 30 seconds checked
        // below can come only from the destructor breaking off the request.
        gui::LiveSeats hanging(addr, std::chrono::seconds(60),
                               license_server::client::Limits{std::chrono::seconds(60), std::chrono::seconds(60),
                                                              std::chrono::seconds(60)});
        // Gives the worker time to get into the request; the zero rounds checked next show that it
        // has not finished one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(hanging.rounds(), 0u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(LiveSeats, StatusAddsUpADocumentListedUnderTwoProducts) {
    // A appears under two products, with 1 seat in use in p and 2 in q. The number before the
    // seats in use is the product's maximum, which plays no part in the sum.
    license_core::protocol::StatusResponse status{
        1, {{"A", "p", 2, 1, {}}, {"B", "p", 2, 0, {}}, {"A", "q", 0, 2, {}}}};
    EXPECT_EQ(gui::seats_in_use(status), (gui::SeatsInUse{{"A", 3}, {"B", 0}}));
}

// ---- the command without a display --------------------------------------------

TEST(GuiCommand, WithoutADisplayEndsNormally) {
    TempDir data;
    // std::nullopt takes the variable out of the child's environment, so neither X11 nor Wayland
    // offers a display, even when the tests run on a desktop.
    const auto r = test_support::run_exe(
        {"gui"}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                  {"LICENSE_SERVER_DATA_DIR", data.path().string()}});
    // A missing display is a normal end with nothing on standard error, unlike a store that cannot
    // be opened.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace

#endif  // LICENSE_SERVER_HAS_GUI

namespace {

namespace usage_journal = license_server::seat::usage_journal;

// Builds an event of the product zantu. The prefix ties a grant to its later check-in; the seats
// matter for grants and stay 0 for the other kinds used here.
usage_journal::Event usage_event(usage_journal::Kind kind, std::int64_t at_ms, std::string prefix, std::string license,
                                 std::uint32_t max_seats = 0) {
    return usage_journal::Event{at_ms, kind, std::move(prefix), std::move(license), "zantu", max_seats, "", "", "", {}};
}

}  // namespace

TEST(UsageCurves, PeakOfTheProductsSessionsAgainstTheSumOfItsDocumentsSeats) {
    using usage_journal::Kind;
    constexpr std::int64_t H = 3'600'000;
    // One millisecond past the hour, so the newest of the 24 columns has just begun and the one
    // before it is a full hour.
    const std::int64_t now = 1'000 * 24 * H + 10 * H + 1;  // 10:00 on some day
    // Two documents (2 and 3 seats); in the hour before now one session of
    // each at once, so the product's peak is 2; nothing earlier.
    const std::vector<usage_journal::Event> events = {
        usage_event(Kind::Grant, now - H / 2, "00000001", "A", 2),
        usage_event(Kind::Grant, now - H / 2 + 1, "00000002", "B", 3),
        usage_event(Kind::Checkin, now - H / 4, "00000001", "A"),
        usage_event(Kind::Denial, now - H / 4, "", ""),
    };
    // Columns run from oldest to newest: index 23 is the hour that contains now, and index 22 the
    // one before it.
    const auto curves = gui::usage_curves(events, license_server::usage_report::Granularity::Hour, 24, now);
    // The denial names no licence and no session, and it neither adds a curve nor raises the peak.
    ASSERT_EQ(curves.size(), 1u);
    EXPECT_EQ(curves[0].product_id, "zantu");
    ASSERT_EQ(curves[0].in_use.size(), 24u);
    std::vector<float> in_use(24, 0.0f), seats(24, 0.0f);
    // Both sessions overlap from just after 09:30 until A is checked in at 09:45, so the peak of
    // that hour is 2.
    in_use[22] = 2.0f;  // 09:00-10:00
    in_use[23] = 1.0f;  // 10:00 until now: B still held
    // The seats of both documents with a session in that hour, 2 + 3.
    seats[22] = 5.0f;
    seats[23] = 3.0f;  // only B's session reaches into this hour
    EXPECT_EQ(curves[0].in_use, in_use);
    EXPECT_EQ(curves[0].max_seats, seats);
}

TEST(UsageTab, ReadsTheJournalOnAWorkerAndALaterFrameTakesItUp) {
    using usage_journal::Kind;
    test_support::TempDir dir;
    // Taken once and passed on, so that the events and the reading share one idea of the present.
    const std::int64_t now = usage_journal::now_ms();
    {
        // Opened in a scope of its own, so the journal is flushed and closed before the tab's
        // worker reads the file.
        auto journal = usage_journal::Journal::open(dir / "usage.db");
        ASSERT_TRUE(journal) << journal.error();
        (*journal)->record(usage_event(Kind::Grant, now - 3'600'000, "00000001", "A", 4));
        (*journal)->record(usage_event(Kind::Checkin, now - 1'800'000, "00000001", "A"));
        (*journal)->flush();
    }
    // Each state polled until its reading is taken up, for at most 10 s.
    const auto settle = [](gui::UsageTabState& state) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // poll() takes up a finished reading and returns whether one is still pending, so the loop
        // ends as soon as the result is in the state.
        while (state.poll() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    gui::UsageTabState state;
    state.db = dir / "usage.db";
    state.reload(now);
    EXPECT_TRUE(state.pending.has_value());
    EXPECT_FALSE(state.loaded);  // nothing taken up before a poll
    settle(state);
    ASSERT_TRUE(state.loaded);
    EXPECT_FALSE(state.pending.has_value());
    EXPECT_EQ(state.error, "");
    // Milliseconds since midnight UTC, as 86,400,000 make a day.
    const std::int64_t into_day = now % 86'400'000;
    // The session ran from 60 to 30 minutes before now, and the table has a row per day. At 00:45
    // it ran from 23:45 to 00:15 and fills two rows; at 02:00 it lies within one day and fills
    // one.
    ASSERT_EQ(state.rows.size(), into_day >= 1'800'000 && into_day < 3'600'000 ? 2u : 1u);  // it may span midnight
    EXPECT_EQ(state.rows.back().license_id, "A");
    ASSERT_EQ(state.last_day.size(), 1u);
    // The highest column is compared, not a fixed one, because the hour the session falls in
    // depends on when the test runs.
    EXPECT_EQ(*std::ranges::max_element(state.last_day[0].in_use), 1.0f);

    gui::UsageTabState missing;
    missing.db = dir / "none.db";
    missing.reload(now);
    settle(missing);
    // A reading that failed still counts as loaded; the error text is what tells it apart from a
    // journal without entries.
    ASSERT_TRUE(missing.loaded);
    EXPECT_NE(missing.error.find("no usage journal at"), std::string::npos) << missing.error;
    EXPECT_TRUE(missing.rows.empty());
}
