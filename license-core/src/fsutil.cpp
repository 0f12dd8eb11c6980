#include "license_core/fsutil.hpp"

#include "license_core/text.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace license_core::fsutil {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string random_suffix() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Uniqueness, not secrecy, is what matters here.
        static std::atomic<unsigned> counter{0};
        return fmt::format("{}-{}", ::getpid(), counter++);
    }
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// ".<name>.tmp.": the start of every temporary written for `path`.
std::string temporary_prefix(const std::filesystem::path& path) {
    return fmt::format(".{}.tmp.", path.filename().string());
}

// Whether `path` still names the file open as `fd`.
bool names_open_file(const std::filesystem::path& path, int fd) {
    struct stat by_path{};
    struct stat by_fd{};
    return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
           by_path.st_ino == by_fd.st_ino;
}

// Removes the temporaries in `dir` that start with `prefix` and that no
// writer holds locked: their writer died before its rename. Best effort: a
// directory that cannot be listed, or an entry that cannot be opened, is
// left as it is.
void remove_abandoned_temporaries(const std::filesystem::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& tmp = it->path();
        if (!tmp.filename().string().starts_with(prefix)) continue;
        Fd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) continue;
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a save in progress
        if (names_open_file(tmp, fd.get())) ::unlink(tmp.c_str());
    }
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
    // Asio reports operating-system errors in a category of its own.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::error::get_system_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    // It changes nothing for the regular files that are read below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const auto too_large = [max_bytes] {
        return std::unexpected(fmt::format("file too large: more than {} bytes", max_bytes));
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        // The size was checked above, but the file may grow while being read.
        const auto n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return too_large();
    }
    return out;
}

std::expected<std::string, std::string> read_file_utf8(const std::filesystem::path& path, std::size_t max_bytes) {
    auto content = read_file(path, max_bytes);
    if (!content) return content;
    if (!text::is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return content;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string prefix = temporary_prefix(path);
    remove_abandoned_temporaries(dir, prefix);

    auto tmp = dir / (prefix + random_suffix());
    Fd fd(-1);
    for (int attempt = 1;; ++attempt) {
        fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() < 0) return std::unexpected(os_error_text(errno));
        if (::flock(fd.get(), LOCK_EX) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return std::unexpected(os_error_text(err));
        }
        // Another save may have taken the new file for abandoned in the moment
        // before the lock was held, and removed it: start over under a new name.
        if (names_open_file(tmp, fd.get())) break;
        if (attempt == 3) return std::unexpected(os_error_text(ENOENT));
        tmp = dir / (prefix + random_suffix());
    }
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    };
    std::size_t written = 0;
    while (written < content.size()) {
        const auto n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Renamed while still locked, so no other save removes it on the way.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    fd = Fd(-1);
    // Make the rename itself durable; failure here does not undo the write.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return {};
}

}  // namespace license_core::fsutil
