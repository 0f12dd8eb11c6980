// A private redis-server for tests: on a free loopback port, without
// persistence, in a temporary directory; stopped (and started again on the
// same port) at will and killed when it goes. Tests skip when the machine has
// no redis-server (bootstrap.sh installs it).
#pragma once

#include "test_support.hpp"

#include <string>
#include <vector>
#include <sys/types.h>

namespace test_support {

class RedisServer {
public:
    // Picks the port; starts nothing.
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // The redis-server executable, or empty when there is none.
    static std::string executable();

    // Starts the server with `options` added to its command line and waits
    // until it accepts connections; throws std::runtime_error when it does
    // not within ten seconds.
    void start(const std::vector<std::string>& options = {});
    // Starts a sentinel on this server's port with `config` (sentinel.conf
    // lines: what it monitors) and waits as start() does.
    void start_sentinel(const std::string& config);
    // Stops it (SIGTERM) and waits for the exit.
    void stop();
    // Sends `signal`; SIGKILL also waits for the exit (start() may follow).
    void send_signal(int signal);
    bool running() const { return pid_ > 0; }
    // Freezes it (SIGSTOP), as a stalled host would be, and thaws it (SIGCONT).
    void pause();
    void resume();

    std::uint16_t port() const { return port_; }
    // "redis://127.0.0.1:<port>/0".
    std::string url() const;

private:
    void launch(std::vector<std::string> args);

    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace test_support
