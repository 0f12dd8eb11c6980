#include "license_core/fsutil.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace fsutil = license_core::fsutil;
using test_support::TempDir;

// The read's outcome, or a failure when it has not returned after five
// seconds (a read blocked on a FIFO without writer). The FIFO is then opened
// for writing and closed, which lets the blocked read end.
std::expected<std::string, std::string> read_within_seconds(const fs::path& path, std::size_t max_bytes) {
    auto pending = std::async(std::launch::async, [&] { return fsutil::read_file(path, max_bytes); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "read of " << path << " blocked";
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return pending.get();
}

// Every kind of file the read helpers meet, with what they make of it.
TEST(ReadFile, OnlyRegularFilesUpToTheCapAreRead) {
    TempDir tmp;
    constexpr std::size_t cap = 64;
    test_support::write_file(tmp / "empty", "");
    test_support::write_file(tmp / "at-cap", std::string(cap, 'a'));
    test_support::write_file(tmp / "over-cap", std::string(cap + 1, 'a'));
    fs::create_directory(tmp / "dir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
    fs::create_symlink(tmp / "at-cap", tmp / "link-to-file");

    // A listening socket bound to a path, so that the path exists.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto sock_path = (tmp / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        fs::path path;
        std::string expected;  // the content, or "error: " and the error text
    };
    const std::vector<Case> cases = {
        {tmp / "empty", ""},
        {tmp / "at-cap", std::string(cap, 'a')},
        {tmp / "link-to-file", std::string(cap, 'a')},
        {tmp / "over-cap", "error: file too large: more than 64 bytes"},
        {tmp / "dir", "error: Is a directory (os error 21)"},
        {tmp / "fifo", "error: not a regular file"},
        {tmp / "link-to-fifo", "error: not a regular file"},
        {tmp / "sock", "error: No such device or address (os error 6)"},
        {"/dev/zero", "error: not a regular file"},
        {tmp / "missing", "error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto r = read_within_seconds(c.path, cap);
        EXPECT_EQ(r ? *r : "error: " + r.error(), c.expected);
    }
    ::close(sock);
}

TEST(ReadFile, DefaultCapIsOneMebibyteAndAppliesToUtf8Reads) {
    TempDir tmp;
    test_support::write_file(tmp / "big", std::string(fsutil::MAX_READ_BYTES, 'x'));
    const auto at_cap = fsutil::read_file_utf8(tmp / "big");
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_EQ(at_cap->size(), std::size_t{1} << 20);

    test_support::write_file(tmp / "big", std::string(fsutil::MAX_READ_BYTES + 1, 'x'));
    const auto over = fsutil::read_file_utf8(tmp / "big");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "file too large: more than 1048576 bytes");
}

// ---- atomic writes ---------------------------------------------------------

TEST(WriteFileAtomic, RemovesTemporariesOfDeadWritersOnly) {
    TempDir tmp;
    const auto target = tmp / "oauth.json";
    // Left by a writer killed before its rename: nobody holds a lock on it.
    test_support::write_file(tmp / ".oauth.json.tmp.0123456789abcdef", "{\"half");
    // A writer still at work holds its lock.
    test_support::write_file(tmp / ".oauth.json.tmp.fedcba9876543210", "{\"busy");
    const int busy = ::open((tmp / ".oauth.json.tmp.fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    // Temporaries of other files are theirs to clean.
    test_support::write_file(tmp / ".other.json.tmp.0123456789abcdef", "x");

    ASSERT_TRUE(fsutil::write_file_atomic(target, "{}\n", 0600));
    ::close(busy);

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"oauth.json", ".oauth.json.tmp.fedcba9876543210",
                                            ".other.json.tmp.0123456789abcdef"}));
    EXPECT_EQ(test_support::read_file(target), "{}\n");

    // Once its writer is gone, the next write removes it too.
    ASSERT_TRUE(fsutil::write_file_atomic(target, "{ }\n", 0600));
    EXPECT_FALSE(fs::exists(tmp / ".oauth.json.tmp.fedcba9876543210"));
    EXPECT_TRUE(fs::exists(tmp / ".other.json.tmp.0123456789abcdef"));
}

}  // namespace
