// The GUI's application state and the actions behind its buttons, kept apart
// from the drawing so that every flow runs without a display.
//
// Thread rules: a LicenseApp lives on the GUI thread and is touched only there.
// The one exception is the OIDC discovery worker, a detached thread that owns
// a copy of the issuer and the sending end of a one-shot channel; it shares
// nothing else with the application.
#pragma once

#include "gui/file_dialog.hpp"
#include "gui/image.hpp"
#include "gui/live_seats.hpp"
#include "gui/usage_tab.hpp"
#include "license_core/config.hpp"
#include "license_core/error.hpp"
#include "license_core/license.hpp"
#include "license_core/oauth_config.hpp"
#include "license_core/store.hpp"
#include "oauth_form.hpp"
#include "seat/policy.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::gui {

enum class AppTab { Licenses, Oauth, Usage };

// "Licenses", "OAuth / SSO" and "Usage".
const char* tab_label(AppTab tab);

// Where the licences tab looks for a running seat server: this machine, the
// built-in port.
inline const std::string LOCAL_SEAT_SERVER = "127.0.0.1:" + std::to_string(license_core::config::DEFAULT_PORT);

// The product whose seats the licences tab sums up.
inline constexpr std::string_view SUMMARY_PRODUCT = "zantu";

// The dialog filter of the import button: "License", *.lic and *.json.
FileFilter license_file_filter();

// The OAuth form and its flows live in the shared module (oauth_form.hpp),
// which the `oauth` command uses too; the GUI adds the worker thread.
using oauth_form::OauthGuiState;
// What the discovery worker sends back: the discovered endpoints or the error text.
using oauth_form::DiscoveryOutcome;
// The discovery itself; runs on the worker thread, so it must not touch GUI state.
using oauth_form::DiscoverFn;

// An image loaded into the GUI toolkit.
struct Texture {
    std::uintptr_t id = 0;
    int width = 0;
    int height = 0;
};

// What the window shell hands to LicenseApp::create.
struct CreationContext {
    // Loads an image into the toolkit; unset or returning nothing means no texture.
    std::function<std::optional<Texture>(const RgbaImage&)> load_texture;
    // The discovery run by "Load from well-known"; unset means
    // oauth_form::discover_with_default_limits.
    DiscoverFn discover;
    // The local seat server whose seats in use the licences tab shows;
    // empty: none is asked.
    std::string live_seats_server = LOCAL_SEAT_SERVER;
};

// Documents and seats of one product in the listed documents.
struct ProductSummary {
    std::size_t documents = 0;
    // Summed in 64 bits: many documents near the 32-bit seat limit must not wrap.
    std::uint64_t seats = 0;

    bool operator==(const ProductSummary&) const = default;
};

// The lines a licence box shows under its seats: "signed by key <id>" or
// "signature not valid: <reason>" when signatures are checked, and
// "Valid until <not_after>" when the document ends. Empty for an unsigned
// document without an end on a server that checks nothing.
std::vector<std::string> license_notes(const license_core::license::LicenseDocument& doc,
                                       const license_core::vendor_sig::Check& signature);

// The lines a licence box shows for the seat policy's reservations that
// cover it: "5 seats of product zantu reserved for group design" for a
// product's rule, "2 seats of this licence reserved for user alice" for the
// document's own. Empty without such rules.
std::vector<std::string> reservation_notes(const license_core::license::LicenseDocument& doc,
                                           const seat::policy::Policy& policy);

class LicenseApp {
public:
    // Opens the licence store on the default paths, lists it, loads the logo
    // texture and the OAuth form. Fails with "license store: <error>" when the
    // store cannot be opened; a failed listing only leaves the list empty.
    static std::expected<LicenseApp, license_core::ErrorChain> create(const CreationContext& ctx);

    license_core::config::AgentConfig config;
    license_core::store::LicenseStore store;
    // The documents as last listed from the store, in listing order; with
    // trusted vendor keys also those whose signature is refused.
    std::vector<license_core::license::LicenseDocument> licenses;
    // The verdict on each document's signature, by index into `licenses`.
    std::vector<license_core::vendor_sig::Check> signatures;
    // The data directory's seat policy as read with the listing; none when
    // there is no policy file or it is not valid (`policy check` says why).
    std::optional<seat::policy::Policy> policy;
    // The status line shared by both tabs; replaced or extended, never cleared.
    std::string status;
    AppTab tab = AppTab::Licenses;
    UsageTabState usage;
    OauthGuiState oauth;
    // The receiving end of the pending discovery, if one is running.
    std::optional<std::future<DiscoveryOutcome>> discovery;
    std::optional<Texture> logo;
    DiscoverFn discover;
    // Asks the local seat server in the background; none when not configured.
    std::unique_ptr<LiveSeats> live_seats;
    // The seats in use it last reported, taken once per frame; none while no
    // server answers.
    std::optional<SeatsInUse> seats_in_use;

    // Replaces `licenses` by a fresh listing (a failed listing gives an empty
    // list) and reads the seat policy again.
    void refresh_licenses();
    // Counts the listed documents whose product id is exactly `product_id`
    // and whose signature counts.
    ProductSummary summary_for_product(std::string_view product_id) const;

    // The import button: picks files through the dialog and imports them.
    void import_with_dialog(FileDialog& dialog);
    // Imports each file in order, then refreshes the list; the status shows
    // the count and a line per failed file.
    void import_files(const std::vector<std::filesystem::path>& paths);
    // Deletes the document's file; refreshes and reports only when a file was deleted.
    void remove_license(const std::string& license_id);

    // "Save OAuth config" and "Reload OAuth config".
    void save_oauth();
    void reload_oauth();
    // "Load from well-known": starts a discovery for the current issuer on a
    // detached worker, unless one is pending already.
    void start_oauth_discovery();
    // Takes the latest live report. Never blocks.
    void poll_live_seats();
    // The seats in use of the document as last reported, or nothing.
    [[nodiscard]] std::optional<std::uint32_t> live_seats_of(const std::string& license_id) const;

    // Applies the discovery outcome once it has arrived. Never blocks; true
    // while the discovery is still pending.
    bool poll_discovery();

private:
    LicenseApp(license_core::config::AgentConfig cfg, license_core::store::LicenseStore st)
        : config(std::move(cfg)), store(std::move(st)) {}
};

}  // namespace license_server::gui
