// The headless administration commands: listing and removing stored licence
// documents, and showing, setting, discovering and clearing the OAuth / SSO
// settings. They work on the data directory as the GUI does (the licence store
// and "oauth.json", through the same OAuth flows, oauth_form.hpp) and write
// their results to `out`; per-item errors go to `err`. Single-threaded.
#pragma once

#include "license_core/error.hpp"
#include "paths.hpp"

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace license_server::admin {

using license_core::ErrorChain;

// Every stored document in listing order: a table with the columns ID,
// PRODUCT, CUSTOMER, SEATS and FILE followed by "Store: <dir>", or "No
// licenses imported." and that line for an empty store; with `json` an array
// of objects (license_id, product_id, customer_id, max_seats, features,
// issuer, file). FILE is the file the document was read from (its name in the
// table, its path in JSON), which for a document copied in by hand may be a
// name other than its id's. With trusted vendor keys a SIGNATURE column
// (valid / invalid) and the members "signature", "key_id" or
// "signature_error" follow; an ENDS column (and "not_before" / "not_after")
// when a document has an end date. Documents whose signature is refused are
// listed (and only listed). Unreadable files are skipped with the store's
// WARN events.
std::expected<void, ErrorChain> list_licenses(const Paths& paths, bool json, std::ostream& out);

// Removes each document in turn: every file in the store whose document has
// the id, with "Removed <id>" on `out` for the file under the id's own name
// and "Removed <id> (<file>)" for any other (a copy placed by hand);
// "remove <id>: no such license" (or the store's error) on `err` when no
// file holds the id. A file that shares the id's file name but holds another
// id is never removed. The number of ids not removed in full.
std::size_t remove_licenses(const Paths& paths, const std::vector<std::string>& ids, std::ostream& out,
                            std::ostream& err);

// The provider settings `oauth set` saves. Unset options take the values of a
// fresh GUI form, never those of the saved file.
struct OauthSettings {
    std::string issuer;
    std::string client_id;
    std::optional<std::string> id;
    std::optional<std::string> name;
    // A file holding the secret, or "-" for standard input; one trailing line
    // feed is not part of the secret.
    std::optional<std::string> client_secret_file;
    std::optional<std::string> scopes;
    std::optional<std::string> authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::optional<std::string> audience;
    std::optional<std::string> resource;
    // Fill in the issuer and both endpoints from the issuer's discovery
    // document first; endpoints given as options still win.
    bool discover = false;
};

// "oauth show": every saved provider as stored, the client secret shown only
// as "(set)" or "(not set)"; with `json` the file's form with each secret
// replaced by "(set)". A file that exists but cannot be read or parsed is an
// error; nothing is written.
std::expected<void, ErrorChain> oauth_show(bool json, std::ostream& out);
// "oauth set": replaces the saved settings with one provider and prints the
// save's status line.
std::expected<void, ErrorChain> oauth_set(const OauthSettings& settings, std::ostream& out);
// "oauth discover": the issuer and both endpoints, as text or JSON.
std::expected<void, ErrorChain> oauth_discover(const std::string& issuer, bool json, std::ostream& out);
// "oauth clear": saves an empty provider list and prints the status line.
std::expected<void, ErrorChain> oauth_clear(std::ostream& out);

// The client secret from a file or, for "-", standard input: at most
// MAX_SECRET_BYTES of UTF-8 text, one trailing "\n" (or "\r\n") removed. Any
// file the operator names is read, pipes included.
inline constexpr std::size_t MAX_SECRET_BYTES = 64 * 1024;
std::expected<std::string, std::string> read_client_secret(const std::string& source);

}  // namespace license_server::admin
