// The client configuration file, license.toml, read through a file as the
// check command reads it.
//
// Properties: a success comes only from valid UTF-8 TOML whose top-level
// "licenses_dir" is a string, and holds exactly that string and the string
// "license_path" (or the empty path when that key is absent); every failure
// is one of the documented kinds, and the texts that name a place name a
// line and column that exist in the input.
#include "license_core/config.hpp"
#include "license_core/text.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace config = license_core::config;

std::filesystem::path g_file;
std::string_view g_input;

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "property failed: %.*s\n%.*s\ninput (%zu bytes)\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data(), g_input.size());
    std::abort();
}

void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// The lines of the input, for checking the places errors name.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view word) {
    const auto at = text.rfind(word);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = text.data() + at + word.size();
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
    if (ec != std::errc() || end == first) return std::nullopt;
    return n;
}

// "... at line L column C" at the end of an error, with L and C inside the input.
void check_place(const std::string& error, std::string_view text) {
    check(error.find(" at line ") != std::string::npos && error.find(" column ") != std::string::npos,
          "error does not name line and column", error);
    const auto line = number_after(error, " at line ");
    const auto column = number_after(error, " column ");
    check(line && column, "line or column is not a number", error);
    const auto lines = lines_of(text);
    check(*line >= 1 && *line <= lines.size(), "error names a line outside the input", error);
    // Columns count characters; a line has no more of them than bytes. An
    // error may point at the line break, and the reader names the end of a
    // text that ends with one as the column after that line break.
    check(*column >= 1 && *column <= lines[*line - 1].size() + 2, "error names a column outside its line", error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/agent_config_fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_file = std::filesystem::path(dir) / "license.toml";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_file.parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    g_input = text;
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) fail("cannot write the temporary file");
    }

    const auto loaded = config::load_agent_config(g_file);
    // The check command's entry gives the same for a file that exists.
    const auto client = config::load_client_config(g_file);
    check(loaded.has_value() == client.has_value() && (loaded ? *loaded == *client : loaded.error() == client.error()),
          "load_client_config differs from load_agent_config on an existing file");

    if (!license_core::text::is_valid_utf8(text)) {
        check(!loaded, "a file that is not UTF-8 was accepted");
        check(loaded.error() == "stream did not contain valid UTF-8", "wrong error for a file that is not UTF-8",
              loaded.error());
        return 0;
    }

    // The same text read by the TOML library directly.
    std::optional<toml::table> table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error&) {
    }

    if (!table) {
        check(!loaded, "text the TOML reader refuses was accepted");
        check_place(loaded.error(), text);
        return 0;
    }

    const toml::node* dir = table->get("licenses_dir");
    const toml::node* path = table->get("license_path");
    if (dir == nullptr) {
        check(!loaded && loaded.error() == "missing field `licenses_dir`", "a missing licenses_dir is not reported",
              loaded ? std::string_view{} : std::string_view(loaded.error()));
        return 0;
    }
    const bool dir_ok = dir->is_string();
    const bool path_ok = path == nullptr || path->is_string();
    if (!dir_ok || !path_ok) {
        check(!loaded, "a key of the wrong type was accepted");
        const std::string_view key = dir_ok ? "license_path" : "licenses_dir";
        check(loaded.error().starts_with("invalid type: ") &&
                  loaded.error().find(std::string("expected a string for key `") + std::string(key) + "`") !=
                      std::string::npos,
              "a key of the wrong type is not named", loaded.error());
        check_place(loaded.error(), text);
        return 0;
    }

    check(loaded.has_value(), "a well-formed configuration was refused", loaded ? "" : loaded.error());
    check(loaded->licenses_dir == std::filesystem::path(dir->as_string()->get()), "licenses_dir differs from the file");
    const std::filesystem::path expected_path = path == nullptr ? std::filesystem::path{}
                                                                : std::filesystem::path(path->as_string()->get());
    check(loaded->license_path == expected_path, "license_path differs from the file");
    return 0;
}
