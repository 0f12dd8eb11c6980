/*
 * Gives tests a scratch directory, temporary environment changes, plain file access, and a way to
 * run a program and collect what it prints. TempDir and EnvGuard undo their work in their
 * destructors, so this also happens when a test returns early. run_exe only supplies the built
 * server's path to run_program, which forks, feeds standard input, drains both outputs and then
 * reaps the child.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "license-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the name must be a writable string and is
    // stored only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights to the directory, which would block the removal.
    // The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records the old value: setting X to 1 and then to 2 still
    // restores what X held before the guard.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

EnvGuard::~EnvGuard() {
    for (const auto& [k, v] : saved_) {
        if (v) {
            ::setenv(k.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(k.c_str());
        }
    }
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

RunResult run_exe(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                  const std::optional<fs::path>& cwd, const std::optional<std::string>& input) {
    return run_program(LICENSE_SERVER_EXE, args, env, cwd, input);
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env, const std::optional<fs::path>& cwd,
                      const std::optional<std::string>& input) {
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    // Close-on-exec drops the child's spare pipe ends at execv, while the dup2 copies on 0, 1 and
    // 2 stay open. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (input) ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (const auto& [k, v] : env) {
            if (v) {
                ::setenv(k.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
        // Changed before execv, so a relative program path is resolved against cwd.
        if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        std::string exe = program.string();
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        // argv points into exe and copy, so both must stay unchanged until execv.
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (input) {
        // Written whole before the output is read: test inputs are far below
        // a pipe's capacity. A child that exits without reading makes this
        // fail quietly, which the test then sees in the child's result.
        ::close(in_pipe[0]);
        const auto old = ::signal(SIGPIPE, SIG_IGN);
        for (std::size_t done = 0; done < input->size();) {
            const auto n = ::write(in_pipe[1], input->data() + done, input->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::signal(SIGPIPE, old);
        ::close(in_pipe[1]);
    }
    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    // Both pipes are watched together, so a child that fills one cannot block while the parent
    // waits on the other.
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left in it may report only POLLHUP; the read then returns
            // 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe needs no reordering of the
                // array.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal follows the shell's convention: signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace test_support
