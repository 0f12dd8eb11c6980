// The licence store: file layout, listing (filter, skips with warnings, order),
// lookups, the single-file clean-up at open, atomic replacement, and the
// snapshot's freshness: changes made behind the store's back are seen by the
// very next call, with and without a watch.
#include "license_core/store.hpp"

#include "license_core/log.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using license_core::license::LicenseDocument;
using license_core::license::LicensePayload;
using license_core::license::to_json_pretty;
using license_core::store::ChangeWatch;
using license_core::store::LicenseStore;
using license_core::store::StoreError;
using test_support::write_file;

// Writes a new file beside `path` and renames it over `path`, as editors and
// deployment tools replace files.
void replace_by_rename(const fs::path& path, std::string_view content) {
    // The temporary sits in the same directory because a rename is atomic only within one file
    // system. Its name still ends in .lic (".incoming.hand.lic"), so a listing that runs before
    // the rename may come across it.
    const auto tmp = path.parent_path() / (".incoming." + path.filename().string());
    write_file(tmp, content);
    fs::rename(tmp, path);
}

// The signature is just the text "sig". The tests get such documents back from the store, so the
// store itself does not judge signatures.
LicenseDocument doc(std::string id, std::string product = "zantu", std::uint32_t seats = 2) {
    return LicenseDocument{LicensePayload{1, std::move(id), std::move(product), "cust", seats, {}, "Zantu"}, "sig"};
}

// Gives the exact bytes add_document writes, which lets tests place files by hand and compare
// stored ones. The result is dereferenced unchecked, so the document must be one that can be
// serialised.
std::string text_of(const LicenseDocument& d) { return *to_json_pretty(d); }

// Keeps the order of the input, so comparing against a list of ids checks the sorting as well as
// the contents.
std::vector<std::string> ids(const std::vector<LicenseDocument>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.payload.license_id);
    return out;
}

// The document stored under the id; a failed lookup fails the test.
std::optional<LicenseDocument> lookup(const LicenseStore& store, std::string_view id) {
    // There are two layers here: the outer result fails on a read or parse error, while an empty
    // inner optional means no such document. EXPECT is used since ASSERT cannot return from a
    // function with a value; the error text is evaluated only when the check fails.
    auto got = store.get_document(id);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::nullopt;
}

// Lists every entry whatever its suffix, so a leftover temporary file shows up too. Sorted because
// directory iteration has no defined order.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in order of declaration.
    test_support::TempDir tmp;
    fs::path dir = tmp / "data" / "licenses";
    fs::path single = tmp / "data" / "license.lic";

    // Throws instead of asserting, because ASSERT cannot be used in a function that returns a
    // value; GoogleTest reports the exception as a failure of the running test. The store is
    // returned by value, which is fine since copies share their snapshot.
    LicenseStore open_store(ChangeWatch watch = ChangeWatch::Inotify) {
        auto store = LicenseStore::open(dir, single, watch);
        if (!store) throw std::runtime_error(store.error().message);
        return *store;
    }
};

TEST_F(StoreTest, OpenCreatesTheDirectoryAndAMissingOneListsEmpty) {
    auto store = open_store();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(store.licenses_dir(), dir);
    EXPECT_EQ(store.license_path(), single);
    EXPECT_EQ(store.list_documents(), std::vector<LicenseDocument>{});

    // fs::remove deletes a directory only when it is empty, which holds here as nothing has been
    // stored yet. From then on a missing directory must read as an empty store, not as an error.
    fs::remove(dir);
    EXPECT_EQ(store.list_documents(), std::vector<LicenseDocument>{});
    EXPECT_EQ(store.documents_for_product("zantu"), std::vector<LicenseDocument>{});
    EXPECT_EQ(lookup(store, "x"), std::nullopt);
    EXPECT_EQ(store.remove("x"), false);

    // add_document makes the directory again.
    ASSERT_TRUE(store.add_document(doc("x")));
    EXPECT_EQ(ids(*store.list_documents()), std::vector<std::string>{"x"});
}

TEST_F(StoreTest, OpenFailsWhenTheDirectoryCannotBeCreated) {
    // A regular file stands where a parent directory is needed, so creation fails with ENOTDIR
    // (20). Unlike permission bits, this also stops root.
    write_file(tmp / "file", "");
    auto store = LicenseStore::open(tmp / "file" / "licenses", tmp / "license.lic");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), (StoreError{StoreError::Kind::Io, "Not a directory (os error 20)"}));
}

TEST_F(StoreTest, AddGetRemoveUseTheFileNameOfTheId) {
    auto store = open_store();
    // The dot, the slash, the space and the "ü" each become one underscore, which gives
    // "ACME_2024_01__". The "ü" takes two bytes in UTF-8 but yields a single underscore, so
    // replacement goes by character, not by byte.
    auto d = doc("ACME.2024/01 ü");
    d.payload.features = {"sso"};
    ASSERT_TRUE(store.add_document(d));

    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"ACME_2024_01__.lic"});
    EXPECT_EQ(test_support::read_file(dir / "ACME_2024_01__.lic"), text_of(d));
    EXPECT_EQ(lookup(store, "ACME.2024/01 ü"), d);

    EXPECT_EQ(store.remove("ACME.2024/01 ü"), true);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{});
    // Removing a document that is not there is a plain false, not an error.
    EXPECT_EQ(store.remove("ACME.2024/01 ü"), false);
    EXPECT_EQ(lookup(store, "ACME.2024/01 ü"), std::nullopt);
}

TEST_F(StoreTest, IdsWithTheSameFileNameShareOneFile) {
    auto store = open_store();
    ASSERT_TRUE(store.add_document(doc("a.b", "first")));
    // Both ids map to a_b.lic, so this add silently replaces the first document. Callers that need
    // distinct documents must use ids that stay distinct after the replacement.
    ASSERT_TRUE(store.add_document(doc("a_b", "second")));
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"a_b.lic"});
    // The file name alone decides: asking for "a.b" finds the "a_b" document.
    auto got = lookup(store, "a.b");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.license_id, "a_b");
    EXPECT_EQ(ids(*store.list_documents()), std::vector<std::string>{"a_b"});
}

TEST_F(StoreTest, TheListingNamesEachDocumentsFileAndRemoveFileTakesOnlyThoseNames) {
    auto store = open_store();
    ASSERT_TRUE(store.add_document(doc("b")));
    ASSERT_TRUE(store.add_document(doc("a")));
    // Placed by hand: "b" a second time, and "c" under a name not its own.
    write_file(dir / "copy.lic", text_of(doc("b")));
    write_file(dir / "hand.lic", text_of(doc("c")));

    auto snapshot = store.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    const auto& docs = (*snapshot)->documents();
    const auto& files = (*snapshot)->file_names();
    // file_names() runs parallel to documents(): entry i names the file document i came from. The
    // loop below indexes both with one counter, so unequal sizes have to stop the test here.
    ASSERT_EQ(files.size(), docs.size());
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < docs.size(); ++i) listed.push_back(docs[i].payload.license_id + " " + files[i]);
    // The two "b" files keep the directory's order between them.
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"a a.lic", "b b.lic", "b copy.lic", "c hand.lic"}));

    // A name with a slash, with another suffix, or one of the dot entries is refused with BadName,
    // which differs from the plain false for a valid name that has no file. The directory check
    // after the loop shows that a.lic was left alone.
    for (const char* name : {"../data/licenses/a.lic", "sub/a.lic", "a.txt", "..", "."}) {
        SCOPED_TRACE(name);
        const auto refused = store.remove_file(name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, StoreError::Kind::BadName);
        EXPECT_TRUE(refused.error().message.starts_with("not a license file name: ")) << refused.error().message;
    }
    // Takes away only the second file holding "b"; b.lic stays, so the id is still listed. Going
    // by file name is also the way to reach hand.lic, since remove("c") would look for c.lic.
    EXPECT_EQ(store.remove_file("copy.lic"), true);
    EXPECT_EQ(store.remove_file("copy.lic"), false);
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"a.lic", "b.lic", "hand.lic"}));
    EXPECT_EQ(ids(*store.list_documents()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StoreTest, RewritingADocumentDropsUnknownMembers) {
    auto store = open_store();
    // Carries an unknown member at each level, "expires" in the payload and "note" outside it, and
    // leaves out "features". Reading must accept all of this.
    write_file(dir / "hand.lic", R"({"payload":{"version":1,"license_id":"hand","product_id":"p","customer_id":"c",
        "max_seats":1,"issuer":"i","expires":"2030"},"signature":"s","note":"x"})");
    auto got = lookup(store, "hand");
    ASSERT_TRUE(got);
    // The id is "hand", so the add goes back to hand.lic and replaces the text written above. Only
    // members the document type knows survive, and the absent feature list comes out as an
    // explicit empty array.
    ASSERT_TRUE(store.add_document(*got));
    const auto written = test_support::read_file(dir / "hand.lic");
    EXPECT_EQ(written, text_of(*got));
    EXPECT_EQ(written.find("expires"), std::string::npos);
    EXPECT_EQ(written.find("note"), std::string::npos);
    EXPECT_NE(written.find("\"features\": []"), std::string::npos);
}

TEST_F(StoreTest, GetDocumentReportsAnUnreadableOrInvalidFile) {
    auto store = open_store();
    // A direct lookup reports a broken file as an error, whereas a listing skips it with a warning
    // and goes on.
    write_file(dir / "broken.lic", "{\"payload\":");
    auto broken = store.get_document("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, StoreError::Kind::Invalid);
    EXPECT_TRUE(broken.error().message.starts_with("invalid license format: ")) << broken.error().message;

    // A directory can carry a name ending in .lic as well. Both reading and removing it must fail
    // with EISDIR (21); remove must not answer false, as if nothing were there, or delete the
    // directory.
    fs::create_directory(dir / "dir.lic");
    auto directory = store.get_document("dir");
    ASSERT_FALSE(directory);
    const StoreError is_directory{StoreError::Kind::Io, "Is a directory (os error 21)"};
    EXPECT_EQ(directory.error(), is_directory);
    EXPECT_EQ(store.remove("dir").error(), is_directory);
}

TEST_F(StoreTest, ListingReadsOnlyLowerCaseLicFiles) {
    auto store = open_store();
    // Each file holds a valid document whose id is the file's own name, so one read by mistake
    // would appear in the list of ids. ".lic" counts as a name without a suffix, just as
    // std::filesystem treats it.
    for (const auto* name : {"a.LIC", "a.lic.bak", "a.json", ".lic", "lic", "a.Lic"}) {
        write_file(dir / name, text_of(doc(name)));
    }
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "nested.lic", text_of(doc("nested")));
    // Here the stem is "." and the suffix is ".lic", so unlike ".lic" this one is a licence file.
    write_file(dir / "..lic", text_of(doc("dotdot")));
    write_file(dir / "a.lic", text_of(doc("a")));

    license_core::log::Capture capture;
    auto docs = store.list_documents();
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(ids(*docs), (std::vector<std::string>{"a", "dotdot"}));
    // Files that do not match are passed over silently; warnings are kept for .lic entries that
    // cannot be used.
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(StoreTest, ListingSkipsBadFilesWithAWarning) {
    auto store = open_store();
    write_file(dir / "good.lic", text_of(doc("good")));
    // The bytes 0xff and 0xfe never occur in UTF-8, so this file fails while being read, before
    // any JSON parsing.
    write_file(dir / "utf8.lic", "{\"payload\": \"\xff\xfe\"}");
    write_file(dir / "json.lic", "{not json");
    write_file(dir / "empty.lic", "");
    write_file(dir / "no-issuer.lic",
               R"({"payload":{"version":1,"license_id":"x","product_id":"p","customer_id":"c","max_seats":1},"signature":"s"})");
    fs::create_directory(dir / "dir.lic");
    // The entry exists in the directory but opening it gives ENOENT, so a listing has to cope with
    // a file that seems to vanish between the two steps.
    fs::create_symlink(tmp / "nowhere", dir / "dangling.lic");
    ASSERT_EQ(::mkfifo((dir / "fifo.lic").c_str(), 0644), 0);  // would block a plain open()

    struct Expected {
        std::string message;
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    // Two kinds of trouble get two messages: "unreadable" when no text could be obtained,
    // "invalid" when the text did not parse as a licence. An empty file reads without trouble and
    // so falls under the second.
    const std::map<std::string, Expected> expected = {
        {"utf8.lic", {"skipping unreadable license file", "stream did not contain valid UTF-8"}},
        {"dir.lic", {"skipping unreadable license file", "Is a directory (os error 21)"}},
        {"dangling.lic", {"skipping unreadable license file", "No such file or directory (os error 2)"}},
        {"fifo.lic", {"skipping unreadable license file", "not a regular file"}},
        {"json.lic", {"skipping invalid license file", "invalid license format: "}},
        {"empty.lic", {"skipping invalid license file", "invalid license format: "}},
        {"no-issuer.lic", {"skipping invalid license file", "invalid license format: missing field `payload.issuer`"}},
    };

    license_core::log::Capture capture;
    auto docs = store.list_documents();
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(ids(*docs), std::vector<std::string>{"good"});

    const auto events = capture.events();
    // Together with the size of `seen` at the end, this proves exactly one warning for each bad
    // file: the equal count rules out extra events, the set rules out one file warned about twice
    // in place of another.
    ASSERT_EQ(events.size(), expected.size());
    std::set<std::string> seen;
    for (const auto& e : events) {
        const auto path = e.get("path").value_or("");
        const auto name = fs::path(path).filename().string();
        SCOPED_TRACE(name);
        // Has to be an ASSERT, since at() below throws for an unknown name. An event without a
        // path ends up here with an empty name and fails too.
        ASSERT_TRUE(expected.contains(name));
        seen.insert(name);
        const auto& want = expected.at(name);
        EXPECT_EQ(e.level, license_core::log::Level::Warn);
        EXPECT_EQ(e.target, "license_core::store");
        EXPECT_EQ(e.message, want.message);
        EXPECT_EQ(path, (dir / name).string());
        const auto error = e.get("error").value_or("");
        // For a prefix, the error must also be longer than the prefix, so that a message without
        // the parser's reason does not pass.
        if (want.error.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(want.error) && error.size() > want.error.size()) << error;
        } else {
            EXPECT_EQ(error, want.error);
        }
    }
    EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(StoreTest, ListingIsSortedByIdBytes) {
    auto store = open_store();
    for (const auto* id : {"b", "é", "a", "ab", "B", "a-"}) ASSERT_TRUE(store.add_document(doc(id)));
    // Two files holding the same id (copied in by hand) are both listed, side by side.
    write_file(dir / "copy-of-a.lic", text_of(doc("a", "other")));

    auto docs = store.list_documents();
    ASSERT_TRUE(docs) << docs.error().message;
    // Byte order, not alphabetical order: "B" is 0x42 and precedes "a" at 0x61, and "a-" precedes
    // "ab" because 0x2d is below 0x62. "é" starts with 0xc3, so it comes last only if bytes are
    // compared as unsigned.
    EXPECT_EQ(ids(*docs), (std::vector<std::string>{"B", "a", "a", "a-", "ab", "b", "é"}));
}

TEST_F(StoreTest, DocumentsForProductKeepsWellFormedExactMatches) {
    auto store = open_store();
    auto v2 = doc("v2");
    v2.payload.version = 2;
    auto blank_id = doc("   ");
    // Three documents name the right product but are not well-formed: version 2, an id of blanks,
    // and zero seats. "Zantu" and "zantu " differ from the product only by case and a trailing
    // space, which shows that nothing is folded or trimmed.
    for (const auto& d : {doc("z"), doc("m"), v2, blank_id, doc("no-seats", "zantu", 0), doc("upper", "Zantu"),
                          doc("spaced", "zantu "), doc("other", "other")}) {
        ASSERT_TRUE(store.add_document(d));
    }
    EXPECT_EQ(store.list_documents()->size(), 8u);  // not well-formed documents are still listed
    auto docs = store.documents_for_product("zantu");
    ASSERT_TRUE(docs) << docs.error().message;
    // "z" was added before "m", so this also checks that the filtered list is sorted by id.
    EXPECT_EQ(ids(*docs), (std::vector<std::string>{"m", "z"}));
    EXPECT_EQ(ids(*store.documents_for_product("Zantu")), std::vector<std::string>{"upper"});
    // An unknown product gives an empty list, not an error.
    EXPECT_EQ(ids(*store.documents_for_product("nothing")), std::vector<std::string>{});
}

TEST_F(StoreTest, OpenRemovesTheSingleFileOnlyWhenTheStoreHoldsADocument) {
    // The directory is made by hand so that the single file is in place before the first open,
    // which is when the clean-up runs.
    fs::create_directories(dir);
    write_file(single, text_of(doc("old")));

    // Empty store (and a store with only unreadable files): the single file stays.
    ASSERT_TRUE(LicenseStore::open(dir, single));
    EXPECT_TRUE(fs::exists(single));
    // A file that does not parse must not count as a document. If it did, this open would delete
    // the single file, the only readable licence at this point.
    write_file(dir / "broken.lic", "{");
    ASSERT_TRUE(LicenseStore::open(dir, single));
    EXPECT_TRUE(fs::exists(single));

    write_file(dir / "one.lic", text_of(doc("one")));
    auto store = LicenseStore::open(dir, single);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_FALSE(fs::exists(single));
    EXPECT_EQ(ids(*store->list_documents()), std::vector<std::string>{"one"});
}

TEST_F(StoreTest, FromDefaultsUsesTheDataDirectory) {
    // The fixture's `dir` and `single` are built under the same data directory, so they can serve
    // as the expected values for what from_defaults derives from the variable.
    test_support::EnvGuard env({{"LICENSE_SERVER_DATA_DIR", (tmp / "data").string()}});
    auto store = LicenseStore::from_defaults();
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(store->licenses_dir(), dir);
    EXPECT_EQ(store->license_path(), single);
    EXPECT_TRUE(fs::is_directory(dir));
}

// Makes writes past `bytes` fail with EFBIG while it lives (works for root too,
// unlike permission bits).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Must come before the limit is lowered: a write past the limit raises SIGXFSZ, which ends
        // the process by default. With the signal ignored, the write fails with EFBIG instead.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is changed. Lowering the hard one could not be undone without
        // privileges. The limit applies to the whole process, so keep the object's lifetime short.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse: the limit goes back up before the signal regains its old
    // handling, so no moment is left in which a write could end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int);
};

TEST_F(StoreTest, AFailedWriteKeepsTheOldDocument) {
    auto store = open_store();
    const auto old_doc = doc("lic");
    ASSERT_TRUE(store.add_document(old_doc));
    const auto old_text = text_of(old_doc);

    auto bigger = doc("lic");
    // Fifty features make the new text longer than the old one. With the limit set to the old
    // length, the write gets under way and then fails.
    bigger.payload.features.assign(50, "feature");
    // Declared outside the block so that the limit is lifted before the checks run; otherwise test
    // output written to a file could hit it as well.
    license_core::store::Result<void> result;
    {
        FileSizeLimit limit(old_text.size());
        result = store.add_document(bigger);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (StoreError{StoreError::Kind::Io, "File too large (os error 27)"}));
    // The old bytes must still be there in full, which means that the new text cannot have been
    // written straight over lic.lic.
    EXPECT_EQ(test_support::read_file(dir / "lic.lic"), old_text);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"lic.lic"});  // no temporary left behind
}

TEST_F(StoreTest, ConcurrentListingNeverSeesAHalfWrittenDocument) {
    auto store = open_store();
    // Without a first version, the reader could list an empty directory before the writer's first
    // add and report a false problem.
    ASSERT_TRUE(store.add_document(doc("lic", "zantu", 1)));  // the i = 0 version below

    std::atomic<bool> done{false};
    std::atomic<int> writes_failed{0};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // Sizes differ from one version to the next, so a torn read would not parse
            // or would show a mix.
            auto d = doc("lic", "zantu", static_cast<std::uint32_t>(i + 1));
            // The reader can recompute the feature count from the seats alone. For i = 8 the
            // document has 9 seats and 40 features, and (9 - 1) % 7 * 40 is 40 again; parts of two
            // versions would usually disagree.
            d.payload.features.assign(static_cast<std::size_t>(i % 7) * 40, "f");
            if (!store.add_document(d)) ++writes_failed;
        }
        done = true;
    });

    license_core::log::Capture capture;
    int listings = 0;
    std::vector<std::string> problems;
    // The second condition guarantees one pass even when the writer finishes before this loop
    // starts.
    while (!done || listings == 0) {
        auto docs = store.list_documents();
        ++listings;
        if (!docs) {
            problems.push_back("listing failed: " + docs.error().message);
        } else if (docs->size() != 1) {
            // More than one document would mean that a temporary file was listed; none would mean
            // that the file was briefly gone during a replacement.
            problems.push_back(fmt::format("{} documents listed", docs->size()));
        } else if (const auto& p = (*docs)[0].payload; p.features.size() != ((p.max_seats - 1) % 7) * 40) {
            problems.push_back("mixed document");
        }
        auto got = store.get_document("lic");
        if (!got || !*got) problems.push_back("get_document found no whole document");
        // Ends a hopeless run early and keeps the report short. Leaving the loop still leads to
        // the join below, which must happen before the thread object is destroyed.
        if (problems.size() > 5) break;
    }
    writer.join();

    EXPECT_EQ(writes_failed, 0);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_TRUE(capture.events().empty()) << capture.events().front().message;
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"lic.lic"});
    // The last round has i = 199 and writes 200 seats, so the final version won.
    EXPECT_EQ(lookup(store, "lic").value().payload.max_seats, 200u);
}

// ---- freshness -------------------------------------------------------------

class StoreFreshness : public StoreTest, public ::testing::WithParamInterface<ChangeWatch> {};

// Runs every StoreFreshness test once for each way of noticing changes, and the results must be
// the same. The lambda gives the runs readable names instead of index numbers.
INSTANTIATE_TEST_SUITE_P(Watch, StoreFreshness, ::testing::Values(ChangeWatch::Inotify, ChangeWatch::None),
                         [](const auto& info) { return info.param == ChangeWatch::Inotify ? "Inotify" : "None"; });

// Every change is made by hand, never through the store, and checked by the
// very next call, with no pause in between.
TEST_P(StoreFreshness, ChangesByHandReachTheNextCall) {
    auto store = open_store(GetParam());
    // Returns the seat counts of the matching documents. Each new content below carries a new seat
    // number, so a stale answer can be told by its value.
    const auto seats_of = [&](std::string_view product) {
        std::vector<std::uint32_t> out;
        const auto docs = store.documents_for_product(product);
        EXPECT_TRUE(docs) << docs.error().message;
        for (const auto& d : docs.value_or(std::vector<LicenseDocument>{})) out.push_back(d.payload.max_seats);
        return out;
    };
    // Makes the store take a first look while the directory is empty, so the next steps test the
    // refresh and not the initial load.
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{});

    write_file(dir / "hand.lic", text_of(doc("hand", "zantu", 1)));
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(lookup(store, "hand").value().payload.max_seats, 1u);

    // The name now leads to a different file than before, so anything tied to the old file rather
    // than to its name would go on showing 1 seat.
    replace_by_rename(dir / "hand.lic", text_of(doc("hand", "zantu", 2)));
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{2});
    EXPECT_EQ(lookup(store, "hand").value().payload.max_seats, 2u);

    write_file(dir / "hand.lic", text_of(doc("hand", "zantu", 3)));  // rewritten in place
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{3});

    // A lookup goes by file name and finds no hand.lic any more, while the listing goes by content
    // and still shows the document under its new name.
    fs::rename(dir / "hand.lic", dir / "moved.lic");
    EXPECT_EQ(lookup(store, "hand"), std::nullopt);
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{3});
    fs::rename(dir / "moved.lic", dir / "moved.lic.off");
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{});

    // A document whose file is a link: its target changes outside the directory.
    write_file(tmp / "elsewhere.json", text_of(doc("linked", "zantu", 4)));
    fs::create_symlink(tmp / "elsewhere.json", dir / "linked.lic");
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{4});
    // A watch on the directory reports nothing for a write to a link's target elsewhere, so linked
    // files need a check of their own on each call.
    write_file(tmp / "elsewhere.json", text_of(doc("linked", "zantu", 5)));
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{5});
    EXPECT_EQ(lookup(store, "linked").value().payload.max_seats, 5u);
    // Removes the link itself; the target stays where it is.
    fs::remove(dir / "linked.lic");
    EXPECT_EQ(lookup(store, "linked"), std::nullopt);

    // The whole directory replaced by another one, then removed, then made again.
    write_file(dir / "old.lic", text_of(doc("old", "zantu", 6)));
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{6});
    fs::create_directories(tmp / "new");
    write_file(tmp / "new" / "new.lic", text_of(doc("new", "zantu", 7)));
    // An inotify watch follows the directory itself, not its path, so after this rename it would
    // still be watching "retired". The store has to notice that `dir` now leads to another
    // directory.
    fs::rename(dir, tmp / "retired");
    fs::rename(tmp / "new", dir);
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{7});
    write_file(tmp / "retired" / "late.lic", text_of(doc("late", "zantu", 8)));  // not the store any more
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{7});
    // With the directory gone the store lists empty, and making it again must bring the store back
    // without a new open.
    fs::remove_all(dir);
    EXPECT_EQ(store.list_documents(), std::vector<LicenseDocument>{});
    fs::create_directories(dir);
    write_file(dir / "again.lic", text_of(doc("again", "zantu", 9)));
    EXPECT_EQ(seats_of("zantu"), std::vector<std::uint32_t>{9});
}

TEST_P(StoreFreshness, ABrokenFileWarnsOncePerChangeWhenWatched) {
    auto store = open_store(GetParam());
    write_file(dir / "good.lic", text_of(doc("good")));
    write_file(dir / "broken.lic", "{");

    license_core::log::Capture capture;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ids(store.list_documents().value()), std::vector<std::string>{"good"});
    // Without a watch every listing reads the file again, and warns again.
    const std::size_t per_change = GetParam() == ChangeWatch::Inotify ? 1 : 3;
    EXPECT_EQ(capture.find("skipping invalid license file").size(), per_change);

    write_file(dir / "other.lic", text_of(doc("other")));  // another file changes: broken.lic is not read again
    EXPECT_EQ(ids(store.list_documents().value()), (std::vector<std::string>{"good", "other"}));
    write_file(dir / "broken.lic", "{\"payload\"");
    EXPECT_EQ(store.list_documents().value().size(), 2u);
    // With a watch, the rewrite adds one warning to the first: 2. Without one, the three listings
    // of the loop and the two after it each warn: 5.
    EXPECT_EQ(capture.find("skipping invalid license file").size(), GetParam() == ChangeWatch::Inotify ? 2u : 5u);
}

TEST_F(StoreTest, ASnapshotIsSharedUntilSomethingChanges) {
    auto store = open_store();
    ASSERT_TRUE(store.add_document(doc("a")));
    // Keeps hold of the first snapshot for the whole test, so that its contents can be compared
    // again after the directory has changed.
    const auto first = store.snapshot().value();
    EXPECT_EQ(store.snapshot().value(), first);
    auto copy = store;  // copies share the snapshot
    EXPECT_EQ(copy.snapshot().value(), first);

    // A file that cannot be a licence must not lead to a new snapshot.
    write_file(dir / "notes.txt", "not a licence");
    EXPECT_EQ(store.snapshot().value(), first);

    // The change goes in through the copy and is looked for through the original, so both must
    // work on the same state.
    ASSERT_TRUE(copy.add_document(doc("b")));
    const auto second = store.snapshot().value();
    EXPECT_NE(second, first);
    EXPECT_EQ(ids(second->documents()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(first->documents()), std::vector<std::string>{"a"});  // a reader's snapshot never changes
    // value() throws if the removal failed; the true inside it says that a file was really
    // deleted.
    ASSERT_TRUE(store.remove("a").value());
    EXPECT_EQ(ids(store.snapshot().value()->documents()), std::vector<std::string>{"b"});
}

// More events than the kernel queues: the change behind the overflow is not
// named by any event, and must still be seen.
TEST_F(StoreTest, AnOverflowedWatchReadsEverythingAgain) {
    // The queue length is a setting of the running kernel, so it is read here instead of assumed.
    // A very long queue would take too many file operations, hence the skip.
    const auto max_queued = std::stoul(test_support::read_file("/proc/sys/fs/inotify/max_queued_events"));
    if (max_queued > 100'000) GTEST_SKIP() << "inotify queue too long to fill: " << max_queued;
    auto store = open_store();
    write_file(dir / "a.lic", text_of(doc("a", "zantu", 1)));
    write_file(dir / "x.tmp", "");
    write_file(dir / "y.tmp", "");
    // This call must come before the flood: it leaves a snapshot with 1 seat in place, which the
    // store would wrongly go on serving if it missed the overflow.
    ASSERT_EQ(store.documents_for_product("zantu").value().at(0).payload.max_seats, 1u);

    // Alternating names, so that the kernel cannot merge the events.
    for (std::size_t i = 0; i <= max_queued; ++i) {
        // A null time argument sets both timestamps to now, so the entries change without any
        // content being written. The loop makes max_queued + 1 such changes, one more than the
        // queue holds, and no store call in between empties it.
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / (i % 2 ? "x.tmp" : "y.tmp")).c_str(), nullptr, 0), 0);
    }
    // Written once the queue is full, so no event for a.lic can get in. Only the overflow notice
    // tells the store that something is missing.
    write_file(dir / "a.lic", text_of(doc("a", "zantu", 2)));
    EXPECT_EQ(store.documents_for_product("zantu").value().at(0).payload.max_seats, 2u);
}

// Readers never see a document older than the last change completed before
// they asked, while files are copied in and the snapshot is rebuilt under them.
TEST_F(StoreTest, ConcurrentReadersSeeEveryCompletedChange) {
    auto store = open_store();
    constexpr int DOCUMENTS = 150;
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < DOCUMENTS; ++i) {
            // Renaming makes each document appear whole under its final name. A reader may also
            // catch the temporary .lic name and count one document too many, which the check below
            // allows, as it only objects to too few.
            replace_by_rename(dir / fmt::format("d{:03}.lic", i), text_of(doc(fmt::format("d{:03}", i))));
            // Raised only after the rename is complete, so a value of n means that n documents are
            // in place.
            ++written;
        }
        done = true;
    });
    std::vector<std::string> problems;
    std::mutex mu;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // Must be read before the listing. Read afterwards, it could include a file that
                // arrived after the listing was made and blame the reader for missing it.
                const int before = written;
                const auto docs = store.documents_for_product("zantu");
                // A failed listing becomes -1, which is below any count and so is always reported.
                const int seen = docs ? static_cast<int>(docs->size()) : -1;
                if (seen < before) {
                    // The three readers share one vector, so adding to it needs the lock. The
                    // check after the joins needs none, as no reader is left running.
                    std::lock_guard lock(mu);
                    problems.push_back(fmt::format("{} documents listed after {} were written", seen, before));
                }
            }
        });
    }
    // The writer sets `done` as its last step, which is what lets the readers leave their loops
    // and be joined.
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    // Covers the case in which the readers got few turns or none: every document must be there in
    // the end.
    EXPECT_EQ(store.documents_for_product("zantu").value().size(), static_cast<std::size_t>(DOCUMENTS));
}

}  // namespace
