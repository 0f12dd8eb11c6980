/*
 * Runs a program with its standard output and standard error on two pipes and collects both while
 * the test thread waits. pump does all the reading and is driven by wait_for_line and wait;
 * between those calls nothing is read, so a child that writes a lot may block until the next one.
 * status_ is set once the child has been reaped and from then on keeps its pid from being
 * signalled. A separate helper waits for a fixed TCP port to become bindable.
 */
#include "process.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever".
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGTERM (15) gives 143.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// This process's environment with the changes applied, as "NAME=value" texts.
// Built before fork: the child of a multi-threaded process must not allocate.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Splits at the first "=", so "A=b=c" is the name A with the value "b=c".
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    // An empty string leaves the variable set but empty; only nullopt removes it.
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env)
    : ChildProcess(LICENSE_SERVER_EXE, args, env) {}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
    // argv and envp point into exe, arg_texts and env_texts, so these must stay alive and
    // unchanged until execve.
    std::string exe = program.string();
    std::vector<std::string> arg_texts = args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : arg_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_texts = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the new program. The copies dup2 makes
    // as descriptors 1 and 2 do not carry the flag and survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    // The child may make only async-signal-safe calls before execve. It leaves by _exit so that
    // the test process's exit handlers and copied stdio buffers are not run or flushed twice; a
    // failed execve shows as exit status 127.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; while they were open, the reads would never reach
    // the end of output.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // A constructor that throws gets no destructor call, so the read ends are closed by hand.
    if (pid_ < 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

// Once reaped, a pid may be given to another process, hence the check of status_ before the kill.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::pump(int timeout_ms) {
    // A closed pipe is -1 here, which poll skips. With both closed it would just sleep, so that
    // case returns first.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    // After an interrupted poll revents are still zero, so nothing is read and the caller's loop
    // tries again.
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_fd_ : err_fd_;
        // A child that exits with nothing left to read may raise POLLHUP alone; the read is still
        // needed to see the end.
        if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Reads until the pipe is empty, which relies on the O_NONBLOCK set in the constructor; a
        // blocking read would hang there.
        for (;;) {
            const auto n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            ::close(fd);  // end of output, or a read error
            fd = -1;
            break;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Only a match moves scanned_, so after a timeout a later call looks at the same lines again.
    // With "a\nready\nb\n" and scanned_ at 0, asking for "ready" returns that line without its
    // newline and sets scanned_ to 8.
    std::size_t cursor = scanned_;
    for (;;) {
        for (auto nl = out_.find('\n', cursor); nl != std::string::npos; nl = out_.find('\n', cursor)) {
            std::string line = out_.substr(cursor, nl - cursor);
            cursor = nl + 1;
            if (line.find(text) != std::string::npos) {
                scanned_ = cursor;
                return line;
            }
        }
        // Tested after the scan, so lines already buffered are found even when the output has
        // ended.
        if (out_fd_ < 0 || Clock::now() >= deadline) return std::nullopt;
        pump(remaining_ms(deadline));
    }
}

// Does nothing once wait has reaped the child. One that has exited but is not yet reaped still
// holds its pid, so the signal cannot reach another process.
void ChildProcess::send_signal(int signo) {
    if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

// The status is kept, so a second call does not wait for the exit again.
RunResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const auto r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(status);
        } else if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status_ = decode_status(status);
        } else {
            // Draining matters here, since a child blocked on a full pipe would never exit. Turns
            // last at most 50 ms because poll watches the pipes, not the process.
            pump(std::min(remaining_ms(deadline), 50));
        }
    }
    // The child is gone: its pipes reach their end once drained.
    const auto drain_deadline = Clock::now() + std::chrono::seconds(5);
    // Bounded, because a grandchild that inherited the pipes can hold them open after the child's
    // exit.
    while (pump(remaining_ms(drain_deadline)) && Clock::now() < drain_deadline) {
    }
    return RunResult{*status_, out_, err_};
}

void wait_for_free_port() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    asio::io_context io;
    for (;;) {
        // A new socket for each try; its destructor closes it, so the probe does not keep the port
        // itself.
        asio::ip::tcp::acceptor probe(io);
        std::error_code ec;
        probe.open(asio::ip::tcp::v4(), ec);
        // Lets the bind succeed over old connections in TIME_WAIT, while an active listener still
        // makes it fail.
        if (!ec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec) probe.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 9847), ec);
        if (!ec) return;
        // FAIL returns from this function only; a caller that must stop has to check for the fatal
        // failure.
        if (std::chrono::steady_clock::now() > deadline) FAIL() << "port 9847 stays busy: " << ec.message();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace test_support
