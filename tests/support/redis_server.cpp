/*
 * Runs one redis-server child at a time on a port picked at construction. start() and
 * start_sentinel() differ in the arguments they build; both hand over to launch(), which forks,
 * execs and polls the port until something accepts there. Port and directory stay the same when a
 * stopped server is started again. The methods share pid_: positive while there is a child to
 * signal and reap, -1 after it has been reaped, when signals are skipped.
 */
#include "redis_server.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

namespace {

using asio::ip::tcp;

// Binding to port 0 makes the kernel pick a free port; the probe closes on return, which leaves
// the port for redis-server to bind.
std::uint16_t free_loopback_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

}  // namespace

RedisServer::RedisServer() : port_(free_loopback_port()) {}

RedisServer::~RedisServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string RedisServer::executable() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The last entry has no colon after it, so end falls back to dirs.size(): "/usr/bin:/bin" is
    // cut at 8 and 13, and start goes 0, 9, 14, which ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "redis-server";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

void RedisServer::start(const std::vector<std::string>& options) {
    const auto exe = executable();
    if (exe.empty()) throw std::runtime_error("no redis-server on PATH");
    std::vector<std::string> args{exe,          "--port",       std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save",     "",             "--appendonly",        "no",     "--dir",
                                  dir_.path().string(), "--logfile",    (dir_.path() / "redis.log").string()};
    args.insert(args.end(), options.begin(), options.end());
    launch(std::move(args));
}

void RedisServer::start_sentinel(const std::string& config) {
    const auto exe = executable();
    if (exe.empty()) throw std::runtime_error("no redis-server on PATH");
    const auto conf = dir_.path() / "sentinel.conf";
    write_file(conf, "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_.path().string() +
                         "\nlogfile " + (dir_.path() / "sentinel.log").string() + "\n" + config);
    launch({exe, conf.string(), "--sentinel"});
}

// Overwrites pid_, so an earlier child must have been stopped or killed first.
void RedisServer::launch(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A failed exec shows up in this loop too, as a child that exited with 127. On a timeout pid_
    // stays set, so the destructor still kills the child.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its number may be reused; forgetting it keeps the
            // destructor from killing another process.
            pid_ = -1;
            throw std::runtime_error("redis-server exited at start; see its log in " + dir_.path().string());
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RedisServer::send_signal(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    // SIGKILL ends even a frozen child, so this wait returns; a child may survive or ignore other
    // signals.
    if (signal == SIGKILL) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void RedisServer::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGTERM stays pending while a process is frozen, so without the SIGCONT the wait would block.
void RedisServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a frozen server ends too
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace test_support
