// The built license-server executable as a running child process, for
// commands that run until they are signalled (the server): its standard
// output is read line by line while it runs, a signal is sent, and the exit
// status and the whole output are collected. Not thread safe; one test
// thread drives one ChildProcess.
#pragma once

#include "test_support.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

class ChildProcess {
public:
    // Starts the executable with the arguments; the environment is this
    // process's, changed by `env` (nullopt unsets a variable). Throws
    // std::runtime_error when the process cannot be started.
    explicit ChildProcess(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {});
    // The same with another program (a build of the executable with other keys).
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a complete line containing `text` arrives
    // after the line the previous call returned, and returns that line.
    // Nothing when the output ends or the time runs out first.
    std::optional<std::string> wait_for_line(std::string_view text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

    void send_signal(int signo);

    // Waits for the exit and returns the status (128 + N for death by signal
    // N) with everything written to standard output and standard error. A
    // child still running after `timeout` is killed (status 137).
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    // Reads whatever the pipes hold, waiting at most `timeout_ms` for it.
    // False once both pipes are closed.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;  // wait_for_line looks at out_ from here on
    std::optional<int> status_;
};

// Waits (up to 60 s) until 0.0.0.0:9847, the executable's default port, can
// be bound, so that one run's listener, or another program's, does not fail
// the next run; fails the test when it stays busy.
void wait_for_free_port();

}  // namespace test_support
