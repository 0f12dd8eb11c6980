// The command line, exercised through the built executable.
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::run_exe;
using test_support::TempDir;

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
        EXPECT_EQ(r.out, "license-server 0.1.3\n") << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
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
    EXPECT_EQ(r.err, "invalid type: integer, expected a string for key `licenses_dir` at line 1 column 16\n");
}

}  // namespace
