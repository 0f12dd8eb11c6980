// Licence import: the import command run as a process against a temporary data
// directory, and the two import operations called directly.
#include "import.hpp"

#include "license_core/license.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The id goes between quotes without escaping, so a caller can pass a JSON escape such as
// backslash-t and have the parser decode it. Seats and version go in as bare tokens, so "0"
// becomes the number 0. The text has no "features" and carries an extra "expires"; the stored copy
// must differ in both.
std::string payload_json(std::string_view id, std::string_view seats = "3", std::string_view version = "1") {
    return fmt::format(R"({{"payload": {{"version": {}, "license_id": "{}", "product_id": "zantu",
        "customer_id": "cust", "max_seats": {}, "issuer": "Zantu", "expires": "2030"}}, "signature": "sig"}})",
                       version, id, seats);
}

// Sorted because directory iteration has no defined order. The iterator throws when the directory
// does not exist, so a comparison with an empty list also shows that the directory was created.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class ImportCommand : public ::testing::Test {
protected:
    // The paths below are initialised from this member, so it has to stay declared before them.
    test_support::TempDir tmp;
    fs::path data = tmp / "data";
    fs::path licenses = data / "licenses";

    // Runs "license-server import ARGS..." in the temp dir with the data dir there.
    test_support::RunResult import(const std::vector<std::string>& paths) {
        std::vector<std::string> args{"import"};
        args.insert(args.end(), paths.begin(), paths.end());
        // Running in the temp dir lets tests pass bare names such as "good.lic", and those names
        // come back unchanged at the start of the error lines. NO_COLOR keeps the output plain,
        // since the tests compare it byte for byte.
        return test_support::run_exe(args, {{"LICENSE_SERVER_DATA_DIR", data.string()}, {"NO_COLOR", "1"}}, tmp.path());
    }

    std::string done_line() const { return "Done. Store: " + licenses.string() + "\n"; }
};

TEST_F(ImportCommand, ImportsOneFileUnderItsIdsFileName) {
    const auto source = tmp / "from-customer.json";
    // The dot and the slash in the id both become underscores in the file name, so the slash
    // cannot create a subdirectory: ACME.2024/01 is stored as ACME_2024_01.lic. The printed line
    // keeps the id as it was.
    const auto source_text = payload_json("ACME.2024/01");
    write_file(source, source_text);

    const auto r = import({source.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported ACME.2024/01\n" + done_line());
    EXPECT_EQ(r.err, "");

    // The stored copy is the re-written document: known members only, features "[]".
    ASSERT_EQ(dir_names(licenses), std::vector<std::string>{"ACME_2024_01.lic"});
    const auto stored = read_file(licenses / "ACME_2024_01.lic");
    EXPECT_EQ(stored, *license_core::license::to_json_pretty(*license_core::license::from_json(source_text)));
    EXPECT_NE(stored.find("\"features\": []"), std::string::npos);
    EXPECT_EQ(stored.find("expires"), std::string::npos);
    // Importing copies: the customer's file stays where it was, unchanged.
    EXPECT_EQ(read_file(source), source_text);
}

TEST_F(ImportCommand, AValidAndAMissingFile) {
    write_file(tmp / "good.lic", payload_json("good"));
    const auto r = import({"good.lic", "x.lic"});
    EXPECT_EQ(r.status, 1);
    // One failure moves the whole report to stderr: the good file is stored, but neither its
    // "Imported" line nor the "Done" line is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "imported 1 license(s), but some failed:\nx.lic: No such file or directory (os error 2)\n");
    EXPECT_EQ(dir_names(licenses), std::vector<std::string>{"good.lic"});
}

TEST_F(ImportCommand, FailuresAreListedInOrderAndDoNotStopTheRun) {
    fs::create_directory(tmp / "folder");
    write_file(tmp / "broken.json", "{\"payload\": ");
    write_file(tmp / "good.lic", payload_json("good"));
    const auto r = import({"folder", "good.lic", "broken.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head =
        "imported 1 license(s), but some failed:\n"
        "folder: Is a directory (os error 21)\n"
        "broken.json: invalid license format: ";
    // Only the start is compared, because the rest of the line is the JSON parser's own wording.
    // The newline count then checks that this wording stays on one line: one heading plus two
    // failures makes 3.
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_EQ(dir_names(licenses), std::vector<std::string>{"good.lic"});
}

TEST_F(ImportCommand, OnlyABrokenFileGivesOneLineWithoutACount) {
    write_file(tmp / "broken.lic", "{\"payload\": {\"version\": 1,");
    const auto r = import({"broken.lic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("broken.lic: invalid license format: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(dir_names(licenses), std::vector<std::string>{});
}

TEST_F(ImportCommand, DocumentsThatAreNotWellFormedAreNotStored) {
    write_file(tmp / "ok.lic", payload_json("same", "3"));
    ASSERT_EQ(import({"ok.lic"}).status, 0);
    const auto before = read_file(licenses / "same.lic");

    // This reuses the id of the document already stored, so accepting it would overwrite same.lic.
    // The comparison with the earlier bytes at the end would show that.
    write_file(tmp / "zero.lic", payload_json("same", "0"));
    write_file(tmp / "v2.lic", payload_json("other", "3", "2"));
    // The JSON text holds the escape for a tab, so the decoded id is space, tab, space. An id of
    // white space alone counts as missing.
    write_file(tmp / "blank.lic", payload_json(" \\t "));
    const auto r = import({"zero.lic", "v2.lic", "blank.lic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zero.lic: max_seats must be greater than 0\n"
              "v2.lic: unsupported license version 2\n"
              "blank.lic: license_id is required\n");
    EXPECT_EQ(dir_names(licenses), std::vector<std::string>{"same.lic"});
    EXPECT_EQ(read_file(licenses / "same.lic"), before);
}

TEST_F(ImportCommand, TheSameFileTwiceIsReportedTwiceAndStoredOnce) {
    write_file(tmp / "a.lic", payload_json("lic-a"));
    // Both imports map to the same file name, so the second replaces the first instead of failing
    // as a duplicate.
    const auto r = import({"a.lic", "a.lic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported lic-a\nImported lic-a\n" + done_line());
    EXPECT_EQ(dir_names(licenses), std::vector<std::string>{"lic-a.lic"});
}

TEST_F(ImportCommand, AStoreThatCannotBeOpenedFailsBeforeAnyFileIsRead) {
    // A regular file where the data directory belongs makes it impossible to create "licenses"
    // below it. The error names no path and does not mention missing.lic, which shows that the
    // store is opened first.
    write_file(data, "not a directory");
    const auto r = import({"missing.lic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Not a directory (os error 20)\n");
}

TEST(ImportPaths, NeedsAtLeastOnePath) {
    EXPECT_EQ(license_server::import::import_license_paths(license_server::Paths::from_environment(), {}).error(), "at least one .lic path is required");
}

TEST(ImportPaths, ShowsPathsThatAreNotUtf8WithReplacementCharacters) {
    test_support::TempDir tmp;
    // Must be in place before from_environment() is called below, as that is where the data
    // directory is looked up.
    test_support::EnvGuard env({{"LICENSE_SERVER_DATA_DIR", (tmp / "data").string()}});
    const auto result = license_server::import::import_license_paths(license_server::Paths::from_environment(), {tmp / "bad\xff.lic"});
    ASSERT_FALSE(result);
    // The message is appended as if it were a file name. It contains no slash, so the result is
    // the temp path, one separator and the expected text.
    EXPECT_EQ(result.error(), (tmp / "bad\uFFFD.lic: No such file or directory (os error 2)").string());
}

TEST(ImportFile, StoresIntoTheGivenStore) {
    test_support::TempDir tmp;
    auto store = license_core::store::LicenseStore::open(tmp / "licenses", tmp / "license.lic");
    ASSERT_TRUE(store) << store.error().message;

    // The .txt name shows that the import does not depend on the extension.
    write_file(tmp / "in.txt", payload_json("mine"));
    ASSERT_TRUE(license_server::import::import_license_file(tmp / "in.txt", *store));
    auto got = store->get_document("mine");
    // Two checks: the outer one says the lookup itself worked, the inner one that a document with
    // this id was found.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->payload.max_seats, 3u);

    write_file(tmp / "bad.lic", "\xff\xfe");
    // The error has no file name in it, unlike the lines the command prints, which start with the
    // path.
    EXPECT_EQ(license_server::import::import_license_file(tmp / "bad.lic", *store).error(),
              "stream did not contain valid UTF-8");
}

}  // namespace
