// File helpers shared by the core modules. Errors are texts in the form the
// operating system gives them, with the error number: "No such file or
// directory (os error 2)".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace license_core::fsutil {

// "<strerror> (os error <n>)".
std::string os_error_text(int err);
// Operating-system errors (standard or Asio categories) as above; any other
// error code by its own message.
std::string os_error_text(const std::error_code& ec);

// The largest file the read helpers accept by default. The files they serve
// (oauth.json, licence documents, license.toml, TLS identity files) are a few
// kilobytes; the cap keeps a stray huge file from filling memory.
inline constexpr std::size_t MAX_READ_BYTES = std::size_t{1} << 20;

// Reads the whole file, at most `max_bytes` of it. Only regular files are read,
// and the open never waits: a FIFO, socket or device fails at once with
// "not a regular file", a directory with "Is a directory (os error 21)", a
// larger file with "file too large: more than <max_bytes> bytes"; other open
// and read errors as the operating system gives them.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = MAX_READ_BYTES);
// As read_file, and the content must be valid UTF-8
// ("stream did not contain valid UTF-8" otherwise).
std::expected<std::string, std::string> read_file_utf8(const std::filesystem::path& path,
                                                       std::size_t max_bytes = MAX_READ_BYTES);

// Replaces the file's content atomically: writes a temporary file in the same
// directory (named ".<name>.tmp.<random>", created with `mode` under the umask, so
// the file is never readable more widely than `mode` allows, not even for a moment), flushes it to
// disk, renames it over `path` and syncs the directory. A reader sees the old or
// the new content, never part of one; on failure the old file stays and the
// temporary is removed. The parent directory must exist.
// A writer holds an exclusive flock(2) on its temporary until the rename, so
// temporaries of `path` left by a writer that died (no lock held) are removed
// first, while those of a save still running are left alone.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode);

// Creates the directory and its missing parents (mode 0777 before the umask).
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

}  // namespace license_core::fsutil
