/*
 * Holds a licence seat for the lifetime of a child process. split_command must take the child's
 * command line off before the parser runs, since the parser's callback refuses an empty command.
 * run() then builds the client, checks out the seat, spawns the command and loops between reaping
 * it and reading signals from a descriptor. Meanwhile on_state, on the library's thread, reports
 * changes of the seat and may signal the child through the shared Watch. The seat is given back
 * before the client is freed.
 */
#include "run_command.hpp"

#include "license_client.h"
#include "license_core/config.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace license_server::run_command {

namespace {

constexpr int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP};

// What the state callback needs, on the library's thread.
struct Watch {
    // product and terminate are written before the callback is registered and not changed
    // afterwards; child is atomic because run() sets it while the library's thread may be reading
    // it.
    std::string product;
    bool terminate = false;
    std::atomic<pid_t> child{0};
};

void on_state(lc_seat* /*seat*/, lc_state state, const lc_error* reason, void* user_data) {
    auto* watch = static_cast<Watch*>(user_data);
    const std::string why = reason != nullptr ? reason->message : "";
    if (state == LC_RECONNECTING) {
        std::cerr << fmt::format("license-server run: seat for product {} reconnecting: {}\n", watch->product, why);
    } else if (state == LC_HELD) {
        std::cerr << fmt::format("license-server run: seat for product {} held again\n", watch->product);
    } else if (state == LC_LOST) {
        std::cerr << fmt::format("license-server run: seat for product {} lost: {}\n", watch->product, why);
        const pid_t child = watch->child.load();
        // 0 means that no command is running. The test matters because kill() with pid 0 would
        // signal this process's whole group.
        if (watch->terminate && child > 0) ::kill(child, SIGTERM);
    }
}

// The environment of this process with NAME=value set.
std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
    std::vector<std::string> env;
    const std::string prefix = name + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Drops an inherited entry of the same name, so that the new value is the only one. The
        // "=" in the prefix keeps variables whose names merely begin with this name.
        if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
    }
    env.push_back(prefix + value);
    return env;
}

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null is the end mark that exec-style calls need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

struct ClientFree {
    void operator()(lc_client* c) const { lc_client_free(c); }
};
struct OptionsFree {
    void operator()(lc_options* o) const { lc_options_free(o); }
};

}  // namespace

CLI::App* add_to(CLI::App& app, Options& into) {
    auto* run = app.add_subcommand(
        "run", "Run a command while holding a seat of a product: checked out before it starts, checked in when it ends");
    run->add_option("--product", into.product, "The product whose seat the command needs")
        ->required()
        ->option_text("<P>");
    run->add_option("--server", into.servers, "Seat server host:port, repeatable (replaces the settings file's list)")
        ->option_text("<HOST:PORT>");
    run->add_option("--config", into.config, "Client settings (default: <data dir>/client.toml when it exists)")
        ->option_text("<client.toml>");
    run->add_option("--wait", into.wait_seconds, "Wait this long for a free seat")
        ->check(CLI::Range(0.0, 86400.0 * 365))
        ->option_text("<SECONDS>");
    run->add_option_function<std::string>(
           "--on-loss", [&into](const std::string& v) { into.terminate_on_loss = v == "terminate"; },
           "When the seat is lost: warn, or terminate the command (SIGTERM)")
        ->check(CLI::IsMember({"warn", "terminate"}))
        ->option_text("<warn|terminate>");
    // The command itself is split off before parsing (split_command): CLI11
    // would read its options as run's.
    run->callback([&into] {
        // The command comes from split_command, not from CLI11, so required() cannot check it.
        // Throwing here turns a missing command into an ordinary parse error.
        if (into.command.empty()) {
            throw CLI::ValidationError("a command is required: run --product <P> -- <CMD> [ARGS]...",
                                       CLI::ExitCodes::ValidationError);
        }
    });
    return run;
}

// For `license-server -c x run --product P -- make -j4` the "--" is at index 6: the result is 6
// and `command` becomes make, -j4.
int split_command(int argc, const char* const* argv, std::vector<std::string>& command) {
    int i = 1;
    // Root options before the command name; -c/--config takes a value.
    while (i < argc && argv[i][0] == '-') {
        const std::string_view a = argv[i];
        // "--config=x" is a single word and advances by one. A trailing "-c" without its value
        // moves i past argc, which the next test catches.
        i += (a == "-c" || a == "--config") ? 2 : 1;
    }
    if (i >= argc || std::string_view(argv[i]) != "run") return argc;
    for (int j = i + 1; j < argc; ++j) {
        // Only the first "--" after run splits the line; later ones belong to the command. With
        // nothing after it the command stays empty and add_to's callback refuses it.
        if (std::string_view(argv[j]) == "--") {
            command.assign(argv + j + 1, argv + argc);
            return j;
        }
    }
    return argc;
}

int run(const Options& options) {
    const auto fail = [](const std::string& message) {
        std::cerr << message << '\n';
        return 1;
    };
    lc_error err{};
    std::unique_ptr<lc_options, OptionsFree> opts(lc_options_new());
    if (!opts) return fail("out of memory");
    std::filesystem::path config = options.config.value_or(license_core::config::default_license_data_dir() / "client.toml");
    struct stat st{};
    // Only ENOENT counts as absent. A dangling link or an unreadable directory still sends the
    // path to the loader instead of being passed over in silence. A path given with --config goes
    // there in any case.
    const bool present = ::lstat(config.c_str(), &st) == 0 || errno != ENOENT;
    if (options.config || present) {
        if (lc_options_load_file(opts.get(), config.c_str(), &err) != LC_OK) return fail(err.message);
    }
    if (!options.servers.empty()) {
        lc_options_clear_servers(opts.get());
        for (const auto& s : options.servers) {
            if (lc_options_add_server(opts.get(), s.c_str(), &err) != LC_OK) return fail(err.message);
        }
    }
    std::unique_ptr<lc_client, ClientFree> client(lc_client_new(opts.get(), &err));
    if (!client) return fail(err.message);

    Watch watch;
    watch.product = options.product;
    watch.terminate = options.terminate_on_loss;
    lc_set_state_callback(client.get(), on_state, &watch);

    lc_seat* seat = nullptr;
    // Seconds become milliseconds, 1.5 giving 1500. The cap keeps the value within uint32_t, as
    // converting a larger double would be undefined: the option allows a year, but the wait stops
    // at 4,000,000 seconds, about 46 days.
    const lc_code code =
        options.wait_seconds
            ? lc_checkout_wait(client.get(), options.product.c_str(),
                               static_cast<uint32_t>(std::min(*options.wait_seconds * 1000.0, 4.0e9)), &seat, &err)
            : lc_checkout(client.get(), options.product.c_str(), &seat, &err);
    if (code != LC_OK) return fail(err.message);

    lc_info info{};
    std::string license_id;
    // Failure here is not fatal: the command then starts with the variable set but empty. The id
    // is copied before lc_info_clear.
    if (lc_seat_info(seat, &info, &err) == LC_OK) license_id = info.license_id;
    lc_info_clear(&info);

    // From here the signals arrive through a descriptor; the command starts
    // with the mask and dispositions this process had.
    sigset_t handled, old;
    sigemptyset(&handled);
    for (const int s : FORWARDED) sigaddset(&handled, s);
    sigaddset(&handled, SIGCHLD);
    // Blocked before the spawn, so that a SIGCHLD from a command that ends at once stays pending
    // until the loop reads it.
    pthread_sigmask(SIG_BLOCK, &handled, &old);
    const int sfd = ::signalfd(-1, &handled, SFD_CLOEXEC);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Without the earlier mask the command would inherit the blocked set, and a forwarded SIGTERM
    // would stay pending in it.
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setsigdefault(&attr, &handled);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The options are const but the spawn call takes mutable char pointers, so the pointers refer
    // to a local copy that lives past the call.
    auto argv_texts = options.command;
    auto argv = pointers(argv_texts);
    auto env_texts = environment_with("LICENSE_SEAT_LICENSE_ID", license_id);
    auto envp = pointers(env_texts);
    pid_t child = -1;
    // Searches PATH for the command. The error number is the return value, not errno.
    const int spawned = ::posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);

    int status = 0;
    if (spawned != 0) {
        std::cerr << fmt::format("license-server run: cannot start {}: {}\n", options.command[0], std::strerror(spawned));
        // 127 for a command that was not found and 126 for other failures, as shells do. The seat
        // is still checked in below.
        status = spawned == ENOENT ? 127 : 126;
    } else {
        watch.child = child;
        for (;;) {
            // A SIGCHLD may stand for several children; the command is looked for each time.
            int wstatus = 0;
            // Looked for before each blocking read. If the command ends between the two, its
            // SIGCHLD makes the read return and the loop comes back here.
            const pid_t done = ::waitpid(child, &wstatus, WNOHANG);
            if (done == child) {
                // A command ended by SIGTERM (15) gives 143.
                status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
                break;
            }
            signalfd_siginfo si{};
            const ssize_t n = sfd >= 0 ? ::read(sfd, &si, sizeof si) : -1;
            if (n != static_cast<ssize_t>(sizeof si)) {
                if (n < 0 && errno == EINTR) continue;
                // No descriptor: wait for the command without forwarding.
                if (::waitpid(child, &wstatus, 0) == child) {
                    status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
                }
                break;
            }
            const int signo = static_cast<int>(si.ssi_signo);
            // A terminal's interrupt reaches the whole foreground process
            // group, the command included; only signals sent to this process
            // alone are passed on.
            if (signo != SIGCHLD && si.ssi_code != SI_KERNEL) ::kill(child, signo);
        }
        // The number may be reused once the command is reaped; with 0 here, a loss reported later
        // signals nobody.
        watch.child = 0;
    }
    if (sfd >= 0) ::close(sfd);

    // A failed check-in is only reported; the command's own status is still returned.
    if (lc_seat_release(seat, &err) != LC_OK) {
        std::cerr << fmt::format("license-server run: check-in failed: {}\n", err.message);
    }
    // Freed explicitly while `watch` exists, because the callback holds its address. `watch` was
    // declared later, so leaving the scope would destroy it first.
    client.reset();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return status;
}

}  // namespace license_server::run_command
