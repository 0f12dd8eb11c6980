/*
 * Carries out the administrator's commands: listing and removing stored licences, and showing,
 * setting, discovering and clearing the OAuth provider settings. Output goes to the caller's
 * stream and failures come back as values, except that remove_licenses prints its failures and
 * returns how many ids failed. Licence commands open a LicenseStore for each call and work from
 * its snapshots; OAuth commands go through oauth_form to load, discover and save. When settings
 * are shown, a client secret that is not blank appears only as "(set)".
 */
#include "admin.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/license.hpp"
#include "license_core/log.hpp"
#include "license_core/oauth_config.hpp"
#include "license_core/store.hpp"
#include "license_core/text.hpp"
#include "oauth_form.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace license_server::admin {

namespace {

namespace fs = std::filesystem;
namespace oc = license_core::oauth_config;
namespace text = license_core::text;
namespace log = license_core::log;
using license_core::license::LicenseDocument;
using license_core::store::LicenseStore;
using nlohmann::ordered_json;

constexpr std::string_view TARGET = "license_server::admin";

std::string display(const fs::path& path) { return text::to_display(path.string()); }

// Characters a terminal would take as more than one column are not told
// apart: the table aligns UTF-8 text by code points.
std::size_t width(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += text::char_length(s, i)) ++n;
    return n;
}

std::string pad(std::string_view s, std::size_t to) {
    std::string out(s);
    // The min keeps the unsigned subtraction from wrapping: "ab" padded to 5 gets 3 blanks, and
    // text wider than the column gets none.
    out.append(to - std::min(to, width(s)), ' ');
    return out;
}

// Needs at least one row, and no row longer than the first, because widths is sized from it. The
// first pass finds each column's widest cell, the second prints.
void print_table(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The last column is not padded, so lines carry no trailing blanks.
            line += c + 1 == row.size() ? row[c] : pad(row[c], widths[c]) + "  ";
        }
        out << line << '\n';
    }
}

// Text that is not valid UTF-8 is replaced rather than making the dump throw, so one odd value
// cannot spoil the whole output.
std::string dump(const ordered_json& value) { return value.dump(2, ' ', false, ordered_json::error_handler_t::replace); }

// "(set)" for a secret that clients would receive: present and not blank.
bool secret_set(const oc::OidcProviderConfig& p) { return p.client_secret && !text::is_blank(*p.client_secret); }

void print_provider(const oc::OidcProviderConfig& p, std::ostream& out) {
    const auto or_unset = [](const std::optional<std::string>& v) { return v ? *v : std::string("(not set)"); };
    std::string scopes = "(not set)";
    if (p.scopes) {
        // A list that is present but empty prints as nothing, unlike an absent one, which prints
        // "(not set)".
        scopes.clear();
        for (const auto& s : *p.scopes) scopes += (scopes.empty() ? "" : " ") + s;
    }
    // The labels and order of the GUI's form.
    const std::vector<std::pair<std::string_view, std::string>> rows = {
        {"Issuer URL", p.issuer},
        {"Provider id", p.id},
        {"Display name", or_unset(p.name)},
        {"Client id", p.client_id},
        {"Client secret", secret_set(p) ? "(set)" : "(not set)"},
        {"Scopes", scopes},
        {"Auth endpoint", or_unset(p.authorization_endpoint)},
        {"Token endpoint", or_unset(p.token_endpoint)},
        {"Audience", or_unset(p.audience)},
        {"Resource", or_unset(p.resource)},
    };
    // The longest label, "Token endpoint:", has 15 characters, so a width of 16 leaves one blank
    // before its value.
    for (const auto& [label, value] : rows) out << pad(std::string(label) + ":", 16) << value << '\n';
}

// set and clear replace the file whatever it holds; one that cannot be read
// is not lost without a word.
void warn_if_replacing_invalid_file() {
    if (auto existing = oauth_form::load_checked(); !existing) {
        log::warn(TARGET, "replacing an OAuth config file that cannot be read", {log::field("error", existing.error())});
    }
}

}  // namespace

// ---- licences ----------------------------------------------------------------

namespace {

// One entry of `list --json`: the payload's members as the document has them,
// without "version" (every stored document is version 1), and the file it was
// read from after "issuer".
struct ListedPayload {
    // Refers to the caller's object, which must outlive this visitor; the listing creates both
    // anew for each document.
    ordered_json& entry;
    std::string file;

    // Handed to license::fields, which calls it for the payload's members. Members that can be
    // absent are recognised by has_value and left out when empty, not written as null.
    template <typename T>
    void field(std::string_view key, const T& member, license_core::license::Presence) {
        if (key == "version") return;
        if constexpr (requires { member.has_value(); }) {
            if (member) entry[key] = *member;
        } else {
            entry[key] = member;
        }
        // Stands outside the test for presence, so the file is written even if the issuer itself
        // was left out. An ordered_json keeps insertion order, which puts it right behind.
        if (key == "issuer") entry["file"] = file;
    }
};

}  // namespace

std::expected<void, ErrorChain> list_licenses(const Paths& paths, bool json, std::ostream& out) {
    auto store = LicenseStore::open(paths.licenses, paths.license_file);
    if (!store) return std::unexpected(ErrorChain(store.error().message).context("license store"));
    auto snapshot = store->snapshot();
    if (!snapshot) return std::unexpected(ErrorChain(snapshot.error().message).context("license store"));
    // Documents whose signature is refused are listed too, marked as such.
    const auto& docs = (*snapshot)->listed();
    // Without trusted keys the listing is as it always was: no signature
    // column or member, and an end date only where a document has one.
    const bool checked = store->trust().mode() != license_core::vendor_sig::Trust::Mode::None;
    const bool any_end = std::any_of(docs.begin(), docs.end(), [](const auto& d) {
        return d.document.payload.not_after.has_value();
    });

    if (json) {
        ordered_json list = ordered_json::array();
        for (const auto& [doc, signature, file_name] : docs) {
            ordered_json entry = ordered_json::object();
            // The JSON carries the full path, while the table shows the bare file name and names
            // the directory once, on its last line.
            ListedPayload listed{entry, display(store->licenses_dir() / file_name)};
            license_core::license::fields(listed, doc.payload);
            if (checked) {
                entry["signature"] = std::string(signature.name());
                if (!signature.key_id.empty()) entry["key_id"] = signature.key_id;
                if (!signature.reason.empty()) entry["signature_error"] = signature.reason;
            }
            list.push_back(std::move(entry));
        }
        out << dump(list) << '\n';
        return {};
    }

    if (docs.empty()) {
        out << "No licenses imported.\n";
    } else {
        // The optional columns are added to the heading in the same order as to each row below.
        // The two must be changed together, or cells end up under the wrong heading.
        std::vector<std::vector<std::string>> rows = {{"ID", "PRODUCT", "CUSTOMER", "SEATS"}};
        if (any_end) rows[0].push_back("ENDS");
        if (checked) rows[0].push_back("SIGNATURE");
        rows[0].push_back("FILE");
        for (const auto& [doc, signature, file_name] : docs) {
            const auto& p = doc.payload;
            std::vector<std::string> row = {p.license_id, p.product_id, p.customer_id, std::to_string(p.max_seats)};
            // The dash fills the cell of a document without an end date; skipping it would shift
            // the cells behind it one column to the left.
            if (any_end) row.push_back(p.not_after.value_or("-"));
            if (checked) {
                using State = license_core::vendor_sig::Check::State;
                // The table says "not checked" where the JSON, through Check::name, says
                // "unchecked".
                row.push_back(signature.state == State::Valid     ? "valid"
                              : signature.state == State::Invalid ? "invalid"
                                                                  : "not checked");
            }
            row.push_back(display(file_name));
            rows.push_back(std::move(row));
        }
        print_table(rows, out);
    }
    out << "Store: " << display(store->licenses_dir()) << '\n';
    return {};
}

// Counts ids, not files: an id with two copies that both fail to go adds one to the result, though
// each copy gets its own error line. A failing id does not stop the ones after it.
std::size_t remove_licenses(const Paths& paths, const std::vector<std::string>& ids, std::ostream& out,
                            std::ostream& err) {
    std::size_t failed = 0;
    auto fail = [&](const std::string& id, ErrorChain error) {
        ++failed;
        err << error.context(fmt::format("remove {}", id)).render() << '\n';
    };
    auto store = LicenseStore::open(paths.licenses, paths.license_file);
    if (!store) {
        // Without a store each id is reported as failed, so the result equals the number of ids
        // asked for.
        for (const auto& id : ids) fail(id, ErrorChain(store.error().message).context("license store"));
        return failed;
    }
    for (const auto& id : ids) {
        // Asked for again on each round, so an id is looked up in a listing requested after the
        // removals before it.
        auto listing = store->snapshot();
        if (!listing) {
            fail(id, ErrorChain(listing.error().message).context("license store"));
            continue;
        }
        // Every file whose document has this id: the one under the id's own
        // file name and copies placed by hand under other names. A file of the
        // same name holding another id (ids such as "a.b" and "a_b" share
        // one) is left alone. Documents whose signature is refused are listed,
        // so they can be removed too.
        const auto own = license_core::license::license_file_name(id) + ".lic";
        // The names are copied out first, and files are deleted only once the search through the
        // listing is done.
        std::vector<std::string> holding;
        for (const auto& listed : (*listing)->listed()) {
            if (listed.document.payload.license_id == id) holding.push_back(listed.file_name);
        }
        if (holding.empty()) {
            // A file under the id's name that cannot be read says why.
            auto stored = store->get_document(id);
            fail(id, ErrorChain(stored ? std::string("no such license") : stored.error().message));
            continue;
        }
        bool all_removed = true;
        for (const auto& file : holding) {
            // Removed "<id>" for the id's own file, "<id> (<file>)" for a copy.
            const auto named = file == own ? id : fmt::format("{} ({})", id, display(file));
            // Either an error, or whether there was a file to remove. A failure on one copy does
            // not keep the others from being tried.
            auto removed = store->remove_file(file);
            if (removed && *removed) {
                out << "Removed " << named << '\n';
                continue;
            }
            all_removed = false;
            // Not there any more: deleted meanwhile.
            err << ErrorChain(removed ? std::string("no such license") : removed.error().message)
                       .context(fmt::format("remove {}", named))
                       .render()
                << '\n';
        }
        if (!all_removed) ++failed;
    }
    return failed;
}

// ---- OAuth / SSO -----------------------------------------------------------------

std::expected<void, ErrorChain> oauth_show(bool json, std::ostream& out) {
    auto config = oauth_form::load_checked();
    if (!config) return std::unexpected(ErrorChain(config.error()));
    if (json) {
        // Masks a copy. The result has the config file's format, but "(set)" stands in the
        // secret's own member, so it is not a config to load back.
        auto masked = *config;
        for (auto& p : masked.providers) {
            if (secret_set(p)) p.client_secret = "(set)";
        }
        out << oc::to_json_file_text(masked);
        return {};
    }
    out << "OAuth file: " << display(oc::default_oauth_config_path()) << '\n';
    if (config->providers.empty()) {
        out << "No OAuth provider saved.\n";
        return {};
    }
    for (std::size_t i = 0; i < config->providers.size(); ++i) {
        out << '\n';
        print_provider(config->providers[i], out);
    }
    return {};
}

// Builds the form in layers, later ones winning: defaults, the given settings, discovery, then
// endpoints named explicitly. Saving comes last, so a secret that cannot be read or a failed
// discovery leaves the stored file as it was.
std::expected<void, ErrorChain> oauth_set(const OauthSettings& settings, std::ostream& out) {
    auto form = oauth_form::OauthGuiState::defaults();
    form.issuer = settings.issuer;
    form.client_id = settings.client_id;
    // An option that was not given keeps the form's default, while one given as an empty string
    // replaces it.
    if (settings.id) form.id = *settings.id;
    if (settings.name) form.name = *settings.name;
    if (settings.scopes) form.scopes = *settings.scopes;
    if (settings.audience) form.audience = *settings.audience;
    if (settings.resource) form.resource = *settings.resource;
    if (settings.client_secret_file) {
        auto secret = read_client_secret(*settings.client_secret_file);
        if (!secret) return std::unexpected(ErrorChain(secret.error()));
        form.client_secret = std::move(*secret);
    }
    if (settings.discover) {
        auto applied = oauth_form::apply_discovery(form, oauth_form::discover_with_default_limits(form.issuer));
        if (!applied) return std::unexpected(ErrorChain(applied.error()));
    }
    // Has to follow discovery, which would otherwise overwrite an endpoint the caller chose.
    // Giving just one of the two keeps the discovered value for the other.
    if (settings.authorization_endpoint) form.authorization_endpoint = *settings.authorization_endpoint;
    if (settings.token_endpoint) form.token_endpoint = *settings.token_endpoint;

    // Comes after the steps above that can fail, so the log does not announce a replacement that
    // is then never attempted.
    warn_if_replacing_invalid_file();
    auto saved = oauth_form::save_form(form);
    if (!saved) return std::unexpected(ErrorChain(saved.error()));
    out << *saved << '\n';
    return {};
}

// Only looks up and prints; nothing is saved. The issuer shown is the one in the discovery result,
// not the argument.
std::expected<void, ErrorChain> oauth_discover(const std::string& issuer, bool json, std::ostream& out) {
    const auto found = oauth_form::discover_with_default_limits(issuer);
    if (!found) return std::unexpected(ErrorChain(found.error()).context("OIDC discovery failed"));
    if (json) {
        ordered_json j = ordered_json::object();
        j["issuer"] = found->issuer;
        j["authorization_endpoint"] = found->authorization_endpoint;
        j["token_endpoint"] = found->token_endpoint;
        out << dump(j) << '\n';
    } else {
        out << "Issuer: " << found->issuer << '\n'
            << "Authorization endpoint: " << found->authorization_endpoint << '\n'
            << "Token endpoint: " << found->token_endpoint << '\n';
    }
    return {};
}

std::expected<void, ErrorChain> oauth_clear(std::ostream& out) {
    // Must run before the save, since afterwards the unreadable file would no longer be there to
    // report.
    warn_if_replacing_invalid_file();
    auto saved = oauth_form::save_cleared();
    if (!saved) return std::unexpected(ErrorChain(saved.error()));
    out << *saved << '\n';
    return {};
}

// Reads a file, or standard input for "-", and drops at most one line end: "abc\r\n" gives "abc",
// but "abc\n\n" keeps one line feed. Other blanks stay, and empty input gives an empty secret, not
// an error.
std::expected<std::string, std::string> read_client_secret(const std::string& source) {
    const bool from_stdin = source == "-";
    const auto where = from_stdin ? std::string("standard input") : text::to_display(source);
    auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("read client secret from {}: {}", where, why));
    };
    const int fd = from_stdin ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(license_core::fsutil::os_error_text(errno));
    std::string secret;
    char buf[4096];
    std::optional<std::string> error;
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Turned into text at once, because the close below may change errno.
            error = license_core::fsutil::os_error_text(errno);
            break;
        }
        if (n == 0) break;
        secret.append(buf, static_cast<std::size_t>(n));
        // Tested after each chunk, not at the end, so an endless source is stopped at most one
        // buffer past the limit.
        if (secret.size() > MAX_SECRET_BYTES) {
            error = fmt::format("file too large: more than {} bytes", MAX_SECRET_BYTES);
            break;
        }
    }
    // Standard input was not opened here, so it is left open for the rest of the process.
    if (!from_stdin) ::close(fd);
    if (error) return failed(*error);
    if (!text::is_valid_utf8(secret)) return failed("stream did not contain valid UTF-8");
    // The longer ending is tested first; otherwise the "\n" branch would match too and leave a
    // stray "\r" in the secret.
    if (secret.ends_with("\r\n")) {
        secret.resize(secret.size() - 2);
    } else if (secret.ends_with('\n')) {
        secret.pop_back();
    }
    return secret;
}

}  // namespace license_server::admin
