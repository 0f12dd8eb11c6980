// The command line, exercised through the built executable.
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::run_exe;
using test_support::TempDir;

// Running with no arguments counts as a usage error: the help text goes to stderr and stdout stays
// empty, whereas an explicit request for help prints to stdout with status 0.
TEST(CommandLine, NoArgumentsPrintsHelpOnStderrWithStatus2) {
    auto r = run_exe({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Zantu license seat server"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: license-server"), std::string::npos) << r.err;
}

TEST(CommandLine, VersionAndHelpGoToStdoutWithStatus0) {
    for (const auto& flag : {"-v", "--version"}) {
        auto r = run_exe({flag});
        EXPECT_EQ(r.status, 0) << flag;
        // Compared whole, newline included, so this string has to change together with the
        // program's version.
        EXPECT_EQ(r.out, "license-server 0.1.3\n") << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
    // The first element is spelled out as a vector because the bare braces after it have no type
    // of their own to deduce the list's type from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        auto r = run_exe(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        for (const char* text : {"Zantu license seat server", "License paths for check", "Print version",
                                 "Open GUI: import .lic to the default agent directory",
                                 "Run seat enforcement TCP service (deploy on this machine or a remote host)",
                                 "One-shot connectivity and license check"}) {
            EXPECT_NE(r.out.find(text), std::string::npos) << args[0] << " lacks " << text;
        }
    }
    auto check_help = run_exe({"help", "check"});
    EXPECT_EQ(check_help.status, 0);
    EXPECT_NE(check_help.out.find("Seat server host:port"), std::string::npos) << check_help.out;
}

// The help line of an option, from its name to the end of the line.
std::string option_line(const std::string& help, const std::string& option) {
    // The newline and two spaces tie the match to the start of an option's line, so a mention
    // inside a description doesn't count; the trailing space keeps a longer name with the same
    // beginning from matching.
    const auto at = help.find("\n  " + option + " ");
    if (at == std::string::npos) return "(no line for " + option + ")";
    const auto end = help.find('\n', at + 1);
    // `at` is the newline before the line, so +3 skips it and the two-space indent. If the help
    // ends without a newline, `end` is npos, the count comes out huge and substr stops at the end
    // of the text.
    return help.substr(at + 3, end - at - 3);
}

TEST(CommandLine, CheckHelpShowsTheDefaults) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "check"}, {"check", "--help"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run_exe(args);
        // An assertion, since the line checks below mean nothing without help output; a failure
        // also skips the remaining spelling.
        ASSERT_EQ(r.status, 0) << r.err;
        const auto product = option_line(r.out, "--product");
        EXPECT_TRUE(product.starts_with("--product <PRODUCT>")) << product;
        // Only the two ends are fixed, which leaves the description between them free to change.
        EXPECT_TRUE(product.ends_with(" [default: zantu]")) << product;
        const auto server = option_line(r.out, "--server");
        EXPECT_TRUE(server.starts_with("--server <SERVER>")) << server;
        EXPECT_TRUE(server.ends_with(" Seat server host:port [default: 127.0.0.1:9847]")) << server;
        // A flag has no default to show.
        EXPECT_EQ(option_line(r.out, "--json").find("default"), std::string::npos) << r.out;
    }
}

TEST(CommandLine, UsageErrorsExitWith2) {
    const std::vector<std::vector<std::string>> cases = {
        {"-V"},                                  // not a flag of this program
        {"import"},                              // at least one path
        {"check", "--config", "x.toml"},         // root options go before the command
        {"check", "--product"},                  // missing value
        {"frobnicate"},                          // unknown command
        {"check", "-p", "zantu"},                // check has no short options
    };
    for (const auto& args : cases) {
        auto r = run_exe(args);
        // Some cases have a single argument, so args[1] is read only after the size check.
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    }
}

TEST(CommandLine, FailingCommandPrintsItsErrorChainOnOneLineWithStatus1) {
    TempDir dir;
    test_support::write_file(dir / "bad.toml", "licenses_dir = 5\n");
    auto r = run_exe({"--config", (dir / "bad.toml").string(), "check"},
                     {{"LICENSE_SERVER_DATA_DIR", dir.path().string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The column is that of the offending value: `licenses_dir` fills columns 1 to 12, the equals
    // sign is at 14 and the 5 at 16. Matching the whole of stderr also rules out any second line.
    EXPECT_EQ(r.err, "invalid type: integer, expected a string for key `licenses_dir` at line 1 column 16\n");
}

}  // namespace
