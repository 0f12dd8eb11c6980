/*
 * Makes vendor key pairs, signs licence documents, checks them against given public keys, and
 * chooses the keys the process trusts. Parser binds the command line to one struct per subcommand,
 * parsed() copies out the struct of the one given, and run() hands it to the function for its
 * type. Results go to the stream passed in; failures come back as an ErrorChain with the path or
 * step as context. keygen, sign and verify use only what their command holds, while the keys
 * command prints the trust installed in the process, so install_process_trust() has to run first
 * for the data directory to count.
 */
#include "vendor.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/license.hpp"
#include "license_core/log.hpp"
#include "license_core/text.hpp"
#include "vendor_keys.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace license_server::vendor {

namespace {

namespace fs = std::filesystem;
namespace vs = license_core::vendor_sig;
namespace license = license_core::license;
namespace fsutil = license_core::fsutil;
namespace log = license_core::log;

constexpr std::string_view TARGET = "license_server::vendor";

// Paths in messages, logs and printed results go through this; file operations take the path
// itself.
std::string display(const fs::path& path) { return license_core::text::to_display(path.string()); }

// The name is joined to a directory and given a suffix, so it must not lead elsewhere: "main.v2"
// passes, "../x" fails on its first character and "a/b" on the slash. The ranges are spelled out
// so that the locale has no say; bytes outside ASCII are refused.
bool valid_key_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Creates the file, which must not exist (a link in its place is not
// followed), writes the text and syncs it.
std::expected<void, std::string> create_exclusive(const fs::path& path, std::string_view text, mode_t mode) {
    // O_EXCL makes the existence check and the creation one step, so no other process can slip a
    // file in between. The mode applies from creation on, so a private key is at no moment
    // readable by others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(fsutil::os_error_text(errno));
    std::size_t done = 0;
    // write() may take only part of the text: if 100 of 119 bytes went out, the next turn writes
    // the remaining 19 from offset 100.
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted before any byte was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, as close() and unlink() may overwrite errno. The partial file is
            // removed because O_EXCL would otherwise refuse a second attempt under the same name.
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(fsutil::os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(fsutil::os_error_text(err));
    }
    return {};
}

// All or nothing: the first file that can't be read or parsed ends the call, whereas trust_for()
// skips such a key and goes on.
std::expected<std::vector<vs::PublicKey>, ErrorChain> read_public_keys(const std::vector<fs::path>& paths) {
    std::vector<vs::PublicKey> keys;
    for (const auto& path : paths) {
        auto pem = fsutil::read_file(path);
        if (!pem) return std::unexpected(ErrorChain(pem.error()).context(display(path)));
        // The key's name is the file name without its last extension: "keys/main.pub" gives
        // "main".
        auto key = vs::PublicKey::from_pem(*pem, path.stem().string(), display(path));
        if (!key) return std::unexpected(ErrorChain(key.error()).context(display(path)));
        keys.push_back(std::move(*key));
    }
    return keys;
}

}  // namespace

std::shared_ptr<const vs::Trust> trust_for(const fs::path& data_dir) {
    // A single compiled key is enough to settle the source: the key directory is then not looked
    // at, even when no compiled key can be parsed.
    const auto compiled = compiled_keys();
    if (!compiled.empty()) {
        std::vector<vs::PublicKey> keys;
        for (const auto& k : compiled) {
            auto key = vs::PublicKey::from_pem(k.pem, std::string(k.name), "compiled in");
            if (!key) {
                log::warn(TARGET, "vendor key skipped", {log::field("name", k.name), log::field("error", key.error())});
                continue;
            }
            keys.push_back(std::move(*key));
        }
        // Keys were built in: checking stays on even if none of them reads.
        return std::make_shared<const vs::Trust>(vs::Trust::Mode::Compiled, std::move(keys));
    }
    const auto dir = data_dir / KEY_DIR_NAME;
    auto found = vs::read_key_dir(dir);
    for (const auto& [path, error] : found.skipped) {
        log::warn(TARGET, "vendor key skipped", {log::field("path", display(path)), log::field("error", error)});
    }
    // The default Trust is only for a directory that gave neither keys nor skipped files. If it
    // held nothing but one unreadable key, the result is still Directory mode, with an empty key
    // list.
    if (found.keys.empty() && found.skipped.empty()) return std::make_shared<const vs::Trust>();
    return std::make_shared<const vs::Trust>(vs::Trust::Mode::Directory, std::move(found.keys), dir);
}

void install_process_trust(const std::filesystem::path& data_dir) { vs::install_trust(trust_for(data_dir)); }

std::expected<void, ErrorChain> keygen(const commands::Keygen& cmd, std::ostream& out) {
    if (!valid_key_name(cmd.name)) {
        return std::unexpected(ErrorChain(fmt::format(
            "invalid key name \"{}\": use letters, digits, '.', '_' and '-', not starting with '.'", cmd.name)));
    }
    auto pair = vs::generate_key_pair();
    if (!pair) return std::unexpected(ErrorChain(pair.error()).context("keygen"));
    // The suffix is appended, not put in with replace_extension(), which would turn "main.v2" into
    // "main.key".
    const auto key_path = cmd.out / (cmd.name + ".key");
    const auto pub_path = cmd.out / (cmd.name + ".pub");
    if (auto made = create_exclusive(key_path, pair->private_pem, 0600); !made) {
        return std::unexpected(ErrorChain(made.error()).context(display(key_path)));
    }
    // If this fails, the key file removed below is the one made just above: had an older one
    // existed, the first create_exclusive() would have returned already. An existing public file
    // is left as it was.
    if (auto made = create_exclusive(pub_path, pair->public_pem, 0644); !made) {
        ::unlink(key_path.c_str());  // a private key without its public half is of no use
        return std::unexpected(ErrorChain(made.error()).context(display(pub_path)));
    }
    out << "Wrote " << display(key_path) << " (private: keep it secret) and " << display(pub_path) << '\n'
        << "key id " << pair->key_id << '\n';
    return {};
}

// Nothing is written until the key and payload are parsed, the document is validated and signed,
// and its JSON is rendered, so a failure in those steps leaves no output behind.
std::expected<void, ErrorChain> sign(const commands::Sign& cmd, std::ostream& out) {
    auto pem = fsutil::read_file(cmd.key);
    if (!pem) return std::unexpected(ErrorChain(pem.error()).context(display(cmd.key)));
    auto key = vs::PrivateKey::from_pem(*pem);
    if (!key) return std::unexpected(ErrorChain(key.error()).context(display(cmd.key)));
    auto text = fsutil::read_file_utf8(cmd.payload);
    if (!text) return std::unexpected(ErrorChain(text.error()).context(display(cmd.payload)));
    auto payload = license::payload_from_json(*text);
    if (!payload) return std::unexpected(ErrorChain(payload.error().display()).context(display(cmd.payload)));

    // The signature starts out empty, so the validation below sees an unsigned document.
    license::LicenseDocument doc{std::move(*payload), {}};
    // What import would refuse is never signed.
    if (auto valid = license::validate_for_store(doc); !valid) {
        return std::unexpected(ErrorChain(valid.error().display()).context(display(cmd.payload)));
    }
    // Signs the parsed payload, the same object that is rendered below, not the text of the
    // payload file.
    auto signature = key->sign(doc.payload);
    if (!signature) return std::unexpected(ErrorChain(signature.error()).context("sign"));
    doc.signature = std::move(*signature);
    auto rendered = license::to_json_pretty(doc);
    if (!rendered) return std::unexpected(ErrorChain(rendered.error().display()).context("sign"));
    // Here the stream gets the document alone, without the "Signed" line, so that it can be
    // redirected into a file as it is.
    if (!cmd.out) {
        out << *rendered << '\n';
        return {};
    }
    if (auto written = fsutil::write_file_atomic(*cmd.out, *rendered, 0644); !written) {
        return std::unexpected(ErrorChain(written.error()).context(display(*cmd.out)));
    }
    out << "Signed " << doc.payload.license_id << " with key " << key->id() << ": " << display(*cmd.out) << '\n';
    return {};
}

// A bad public key stops the command before any document is looked at; a bad document only gets
// its line, and the loop goes on to the next.
std::expected<void, ErrorChain> verify(const commands::Verify& cmd, std::ostream& out) {
    auto keys = read_public_keys(cmd.pubs);
    if (!keys) return std::unexpected(std::move(keys.error()));
    bool all_valid = true;
    for (const auto& path : cmd.documents) {
        std::string verdict;
        // The first failing check gives the verdict. Variables declared in an if condition stay in
        // scope in the later else branches, which is why text and doc can be used further down the
        // chain.
        if (auto text = fsutil::read_file_utf8(path); !text) {
            verdict = "invalid: " + text.error();
        } else if (auto doc = license::from_json(*text); !doc) {
            verdict = "invalid: " + doc.error().display();
        } else if (auto valid = license::validate_for_store(*doc); !valid) {
            verdict = "invalid: " + valid.error().display();
        } else if (const auto check = vs::check_with(*keys, *doc); check.state != vs::Check::State::Valid) {
            verdict = "invalid: " + check.reason;
        } else {
            verdict = "valid (key " + check.key_id + ")";
        }
        // The exit result hangs on the wording: "invalid: ..." does not start with "valid", so the
        // two kinds of verdict must keep these beginnings.
        if (!verdict.starts_with("valid")) all_valid = false;
        out << display(path) << ": " << verdict << '\n';
    }
    if (!all_valid) return std::unexpected(ErrorChain::already_reported());
    return {};
}

std::expected<void, ErrorChain> keys(const vs::Trust& trust, std::ostream& out) {
    out << trust.describe() << '\n';
    for (const auto& key : trust.keys()) out << key.id() << "  " << key.name() << "  " << key.origin() << '\n';
    return {};
}

// cmd arrives as a const reference, hence the decay before types are compared. The last branch
// takes whatever is left, now only Keys; a new alternative in Command needs its own branch, or it
// would list the keys.
std::expected<void, ErrorChain> run(const Command& command, std::ostream& out) {
    return std::visit(
        [&](const auto& cmd) -> std::expected<void, ErrorChain> {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, commands::Keygen>) {
                return keygen(cmd, out);
            } else if constexpr (std::is_same_v<T, commands::Sign>) {
                return sign(cmd, out);
            } else if constexpr (std::is_same_v<T, commands::Verify>) {
                return verify(cmd, out);
            } else {
                return keys(*vs::installed_trust(), out);
            }
        },
        command);
}

// The options keep references to this object's members, so the Parser must stay alive and in place
// until the command line has been parsed.
void Parser::add_to(CLI::App& app) {
    auto* vendor = app.add_subcommand("vendor", "Make vendor keys, sign licence documents and check signatures");
    // Exactly one subcommand: a bare "vendor" is a parse error.
    vendor->require_subcommand(1);

    keygen_ = vendor->add_subcommand("keygen", "Make an Ed25519 key pair: NAME.key (private, 0600) and NAME.pub");
    keygen_->add_option("--out", keygen_cmd_.out, "Directory to write the two files into")
        ->required()
        ->option_text("<DIR>");
    keygen_->add_option("--name", keygen_cmd_.name, "Base name of the two files")->required()->option_text("<NAME>");

    sign_ = vendor->add_subcommand("sign", "Sign a licence payload (JSON) and write the licence document");
    sign_->add_option("--key", sign_cmd_.key, "The private key (PEM)")->required()->option_text("<FILE>");
    sign_->add_option("PAYLOAD", sign_cmd_.payload, "The payload object (JSON)")->required()->option_text("<PAYLOAD.json>");
    sign_->add_option("-o,--out", sign_out_, "Write the document here instead of standard output")
        ->option_text("<OUT.lic>");

    verify_ = vendor->add_subcommand("verify", "Check licence documents against vendor public keys");
    // Each --pub takes one value. In "verify --pub a.pub x.lic y.lic" only a.pub is a key; without
    // allow_extra_args(false) the option, being a vector, would swallow the documents too.
    verify_->add_option("--pub", verify_cmd_.pubs, "A trusted public key (PEM); repeat for more")
        ->required()
        ->allow_extra_args(false)
        ->option_text("<FILE>");
    verify_->add_option("DOCS", verify_cmd_.documents, "Licence documents")->required()->option_text("<DOC.lic>...");

    keys_ = vendor->add_subcommand("keys", "List the vendor keys this server trusts");
}

// Call only after add_to(), which sets the pointers used here, and after parsing.
std::optional<Command> Parser::parsed() const {
    if (keygen_->parsed()) return keygen_cmd_;
    if (sign_->parsed()) {
        auto cmd = sign_cmd_;
        // Without --out the string is empty and cmd.out stays absent, which sign() takes as
        // standard output.
        if (!sign_out_.empty()) cmd.out = sign_out_;
        return cmd;
    }
    if (verify_->parsed()) return verify_cmd_;
    if (keys_->parsed()) return commands::Keys{};
    return std::nullopt;
}

}  // namespace license_server::vendor
