// Helpers shared by the tests: a temporary directory, environment guards and
// running the built executable.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) environment variables and restores them.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built license-server executable with the arguments and extra
// environment variables (nullopt unsets one), waiting for it to exit. With
// `input`, standard input is a pipe that delivers it and then ends; without,
// the child inherits this process's.
RunResult run_exe(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt,
                  const std::optional<std::string>& input = std::nullopt);

// The same for any program (a copy of the executable, an installed one).
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::optional<std::filesystem::path>& cwd = std::nullopt,
                      const std::optional<std::string>& input = std::nullopt);

}  // namespace test_support
