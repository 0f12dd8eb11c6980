// The vendor's commands (`license-server vendor keygen|sign|verify|keys`) and
// the choice of the keys this process trusts: the keys built into the
// program; without any, the keys in <data dir>/vendor-keys (in-house use,
// where the operator is the vendor); with neither, none (signatures are not
// checked). keygen, sign and verify need no data directory. Single-threaded.
#pragma once

#include "license_core/error.hpp"
#include "license_core/vendor_sig.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace license_server::vendor {

using license_core::ErrorChain;

// The directory of the data directory whose "*.pub" files are trusted when
// no keys are built in.
inline constexpr std::string_view KEY_DIR_NAME = "vendor-keys";

namespace commands {
struct Keygen {
    std::filesystem::path out;
    std::string name;
};
struct Sign {
    std::filesystem::path key;
    std::filesystem::path payload;
    std::optional<std::filesystem::path> out;  // standard output when absent
};
struct Verify {
    std::vector<std::filesystem::path> pubs;
    std::vector<std::filesystem::path> documents;
};
struct Keys {};
}  // namespace commands
using Command = std::variant<commands::Keygen, commands::Sign, commands::Verify, commands::Keys>;

// The keys built in, else those of `data_dir`/vendor-keys, else none. A key
// that cannot be read is left out with a WARN "vendor key skipped".
std::shared_ptr<const license_core::vendor_sig::Trust> trust_for(const std::filesystem::path& data_dir);

// trust_for `data_dir`, installed for the whole process.
void install_process_trust(const std::filesystem::path& data_dir);

// Writes NAME.key (PKCS#8 PEM, mode 0600) and NAME.pub into the directory,
// neither ever replacing an existing file or following a link, and prints
// the key id. NAME: letters, digits, '.', '_' and '-', not starting with '.'.
std::expected<void, ErrorChain> keygen(const commands::Keygen& cmd, std::ostream& out);
// Reads the payload through the strict reader, checks it as import would, and
// writes the signed document (to the file, or to `out`).
std::expected<void, ErrorChain> sign(const commands::Sign& cmd, std::ostream& out);
// "DOC: valid (key <id>)" or "DOC: invalid: <reason>" per document; an error
// (with an empty message: each document has its line) when any is invalid.
std::expected<void, ErrorChain> verify(const commands::Verify& cmd, std::ostream& out);
// The mode line, then "<id>  <name>  <origin>" per trusted key.
std::expected<void, ErrorChain> keys(const license_core::vendor_sig::Trust& trust, std::ostream& out);

std::expected<void, ErrorChain> run(const Command& command, std::ostream& out);

// The `vendor` command and its four subcommands on the parser.
class Parser {
public:
    void add_to(CLI::App& app);
    // The parsed command, if it is one of these.
    std::optional<Command> parsed() const;

private:
    CLI::App* keygen_ = nullptr;
    CLI::App* sign_ = nullptr;
    CLI::App* verify_ = nullptr;
    CLI::App* keys_ = nullptr;
    commands::Keygen keygen_cmd_;
    commands::Sign sign_cmd_;
    std::string sign_out_;
    commands::Verify verify_cmd_;
};

}  // namespace license_server::vendor
