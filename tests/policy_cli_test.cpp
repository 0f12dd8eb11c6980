// `license-server policy check` through the built executable: a valid file's
// meaning, one line per rule; an invalid one's single error line; the data
// directory's file by default, and its absence named.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using test_support::run_exe;

class PolicyCheck : public ::testing::Test {
protected:
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"LICENSE_SERVER_DATA_DIR", data.path().string()}, {"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}};
    }
    // The stream is a temporary, closed when the statement ends, so the whole text is on disk
    // before run_exe starts the program.
    void write(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

    test_support::TempDir data;
};

TEST_F(PolicyCheck, PrintsEachRuleOfTheDataDirectorysFile) {
    write(data / "policy.toml", R"([groups]
design = ["alice", "bob", "cad-ws-*"]

[[rule]]
product = "zantu"
reserve = 5
for     = "group:design"

[[rule]]
product = "orbit"
deny    = ["net:10.9.0.0/16"]
)");
    const auto r = run_exe({"policy", "check"}, env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, (data / "policy.toml").string() + ": valid; 1 group, 2 rules\n"
                     "rule 1 (line 4): zantu: 5 seats reserved for group design (alice, bob, cad-ws-*); others "
                     "cannot take them while unused\n"
                     "rule 2 (line 9): orbit: net 10.9.0.0/16 may not check out\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(PolicyCheck, AnInvalidFileFailsWithOneLineNamingFileLineAndKey) {
    const auto file = data / "other.toml";
    write(file, "[[rule]]\nproduct = \"zantu\"\nmax = -2\n");
    const auto r = run_exe({"policy", "check", file.string()}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, file.string() + ":3: rule[1].max: expected a whole number \u2265 0\n");
}

TEST_F(PolicyCheck, AMissingFileIsAnErrorNamingIt) {
    const auto r = run_exe({"policy", "check"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, (data / "policy.toml").string() + ": no such file\n");
}

}  // namespace
