/*
 * Holds the window's state and the actions behind it: listing, importing and removing licences,
 * editing the OAuth settings, and looking up an OIDC issuer in the background. create opens the
 * store and fills the first list; later changes to the store go through import_files or
 * remove_license, which call refresh_licenses to read it again. Most actions report through the
 * shared `status` text. Discovery runs on a detached thread and comes back through a future, which
 * poll_discovery must be called repeatedly to collect.
 */
#include "gui/app.hpp"

#include "gui/logo.hpp"
#include "import.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

namespace license_server::gui {

// The switch has no default, so a compiler can warn when a new tab lacks a label. A value outside
// the enumeration yields an empty string.
const char* tab_label(AppTab tab) {
    switch (tab) {
        case AppTab::Licenses:
            return "Licenses";
        case AppTab::Oauth:
            return "OAuth / SSO";
        case AppTab::Usage:
            return "Usage";
    }
    return "";
}

// The filter applies to the dialog alone; import_files tries whatever paths it is given.
FileFilter license_file_filter() { return FileFilter{"License", {"lic", "json"}}; }

// Only a store that cannot be opened makes this fail. A missing texture loader or an undecodable
// image just leaves the logo unset.
std::expected<LicenseApp, license_core::ErrorChain> LicenseApp::create(const CreationContext& ctx) {
    auto config = license_core::config::AgentConfig::defaults();
    auto store = license_core::store::LicenseStore::open(config.licenses_dir, config.license_path);
    if (!store) return std::unexpected(license_core::ErrorChain(store.error().message).context("license store"));

    // The config is moved only now, after its two paths were used to open the store.
    LicenseApp app(std::move(config), std::move(*store));
    app.refresh_licenses();
    if (ctx.load_texture) {
        if (auto image = decode_png(logo_png())) app.logo = ctx.load_texture(*image);
    }
    app.oauth = OauthGuiState::from_file();
    // A function supplied by the context takes the place of the real lookup, which lets a caller
    // run the window without network access.
    app.discover = ctx.discover ? ctx.discover : DiscoverFn(oauth_form::discover_with_default_limits);
    if (!ctx.live_seats_server.empty()) app.live_seats = std::make_unique<LiveSeats>(ctx.live_seats_server);
    return app;
}

void LicenseApp::poll_live_seats() {
    // Without a live source, `seats_in_use` is left as it is.
    if (live_seats) seats_in_use = live_seats->latest();
}

std::optional<std::uint32_t> LicenseApp::live_seats_of(const std::string& license_id) const {
    // An empty result means "not known", either because no figures have arrived or because they do
    // not mention this licence; it is distinct from a known count of 0.
    if (!seats_in_use) return std::nullopt;
    const auto it = seats_in_use->find(license_id);
    if (it == seats_in_use->end()) return std::nullopt;
    return it->second;
}

void LicenseApp::refresh_licenses() {
    // Cleared before the store is read, so a failed snapshot shows an empty list and not outdated
    // entries.
    licenses.clear();
    signatures.clear();
    const auto policy_path = license_core::config::default_license_data_dir() / seat::policy::POLICY_FILE;
    policy.reset();
    // The error_code overload keeps a file system error from throwing; it then counts as no policy
    // file. A policy that does not load leaves `policy` empty too.
    if (std::error_code ec; std::filesystem::exists(policy_path, ec)) {
        if (auto read = seat::policy::load_policy(policy_path)) policy = std::move(*read);
    }
    auto snapshot = store.snapshot();
    if (!snapshot) return;
    // The two vectors are filled in step: signatures[i] belongs to licenses[i], and
    // summary_for_product relies on that.
    for (const auto& listed : (*snapshot)->listed()) {
        licenses.push_back(listed.document);
        signatures.push_back(listed.signature);
    }
}

std::vector<std::string> reservation_notes(const license_core::license::LicenseDocument& doc,
                                           const seat::policy::Policy& policy) {
    using seat::policy::Selector;
    std::vector<std::string> out;
    for (const auto& rule : policy.rules) {
        if (rule.kind != seat::policy::Kind::Reserve) continue;
        // A rule applies by naming this licence or, failing that, by naming its product. The test
        // for an empty licence keeps a product-wide rule from matching a document whose id is
        // empty.
        const bool own = !rule.license.empty() && rule.license == doc.payload.license_id;
        if (!own && rule.product != doc.payload.product_id) continue;
        std::string who = rule.who.text;
        switch (rule.who.kind) {
            case Selector::Kind::User: who = "user " + who; break;
            case Selector::Kind::Group: who = "group " + who; break;
            case Selector::Kind::Net: who = "net " + who; break;
            case Selector::Kind::Everyone: who = "everyone"; break;
        }
        // A rule for 2 seats of product p and group g reads "2 seats of product p reserved for
        // group g"; with 1 seat naming this licence, it starts "1 seat of this licence".
        out.push_back(fmt::format("{} seat{} of {} reserved for {}", rule.number, rule.number == 1 ? "" : "s",
                                  own ? std::string("this licence") : "product " + rule.product, who));
    }
    return out;
}

std::vector<std::string> license_notes(const license_core::license::LicenseDocument& doc,
                                       const license_core::vendor_sig::Check& signature) {
    using State = license_core::vendor_sig::Check::State;
    std::vector<std::string> notes;
    // Signature states other than these two add no note.
    if (signature.state == State::Valid) notes.push_back("signed by key " + signature.key_id);
    if (signature.state == State::Invalid) notes.push_back("signature not valid: " + signature.reason);
    if (doc.payload.not_after) notes.push_back("Valid until " + *doc.payload.not_after);
    return notes;
}

ProductSummary LicenseApp::summary_for_product(std::string_view product_id) const {
    ProductSummary summary;
    for (std::size_t i = 0; i < licenses.size(); ++i) {
        const auto& doc = licenses[i];
        // A document whose signature does not count adds neither to the documents nor to the
        // seats: of two for 5 and 10 seats, with the second not counting, the summary is 1
        // document and 5 seats.
        if (i < signatures.size() && !signatures[i].counts()) continue;
        if (doc.payload.product_id != product_id) continue;
        ++summary.documents;
        summary.seats += doc.payload.max_seats;
    }
    return summary;
}

void LicenseApp::import_with_dialog(FileDialog& dialog) {
    auto picked = dialog.pick_files(license_file_filter());
    // No selection leaves the list and the status untouched.
    if (!picked) return;
    import_files(*picked);
}

void LicenseApp::import_files(const std::vector<std::filesystem::path>& paths) {
    std::size_t imported = 0;
    std::string failures;
    for (const auto& path : paths) {
        auto result = import::import_license_file(path, store);
        if (result) {
            ++imported;
            continue;
        }
        // One bad file does not stop the rest. With one success and one failure the status becomes
        // "Imported 1 license(s)" followed by a line with the path and reason.
        failures += fmt::format("\n{}: {}", license_core::text::to_display(path.string()), result.error());
    }
    refresh_licenses();
    if (imported > 0) status = fmt::format("Imported {} license(s)", imported);
    // Failures extend whatever the status holds: the count just set, or the
    // previous text when nothing was imported.
    status += failures;
}

void LicenseApp::remove_license(const std::string& license_id) {
    auto removed = store.remove(license_id);
    // A store error and an id that was not found end alike here: list and status stay as they
    // were.
    if (!removed || !*removed) return;
    refresh_licenses();
    status = fmt::format("Removed {}", license_id);
}

void LicenseApp::save_oauth() {
    auto saved = oauth_form::save_form(oauth);
    status = saved ? std::move(*saved) : std::move(saved.error());
}

void LicenseApp::reload_oauth() {
    // Replaces the whole form, so edits not yet saved are lost.
    oauth = OauthGuiState::from_file();
    status = oauth_form::RELOADED_STATUS;
}

void LicenseApp::start_oauth_discovery() {
    // One lookup at a time: `discovery` stays set until poll_discovery takes the result.
    if (discovery) return;
    std::promise<DiscoveryOutcome> sender;
    // The future has to be taken before the promise moves into the thread.
    auto receiver = sender.get_future();
    try {
        // The worker gets its own copies of the issuer and the function and does not touch this
        // object, which may be moved or destroyed while the detached thread still runs.
        std::thread([sender = std::move(sender), issuer = oauth.issuer, discover = discover]() mutable {
            DiscoveryOutcome outcome;
            try {
                outcome = discover(issuer);
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would terminate the process, so it is
                // turned into a failed outcome.
                outcome = std::unexpected(std::string(e.what()));
            }
            // A receiver that is gone (the window closed) keeps the shared
            // state alive, so the send itself cannot fail.
            sender.set_value(std::move(outcome));
        }).detach();
    } catch (const std::system_error& e) {
        // `discovery` is still unset at this point, so the user can start another attempt.
        status = fmt::format("OIDC discovery failed: could not start a worker thread: {}", e.what());
        return;
    }
    discovery = std::move(receiver);
    status = oauth_form::DISCOVERY_PENDING_STATUS;
}

bool LicenseApp::poll_discovery() {
    if (!discovery) return false;
    // A zero wait only asks whether the result is there, so the window is not blocked. True tells
    // the caller to poll again.
    if (discovery->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    auto receiver = std::move(*discovery);
    // Cleared before the result is read, so a new lookup can start whether this one succeeded or
    // failed.
    discovery.reset();

    DiscoveryOutcome outcome;
    try {
        // get() throws if the worker ended without delivering a result; that becomes an ordinary
        // failure.
        outcome = receiver.get();
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    // The outcome is applied to the form as it stands now, which may have been edited since the
    // issuer was copied.
    auto applied = oauth_form::apply_discovery(oauth, outcome);
    status = applied ? std::move(*applied) : std::move(applied.error());
    return false;
}

}  // namespace license_server::gui
