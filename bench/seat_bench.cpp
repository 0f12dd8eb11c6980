// Load benchmark for the seat server. By default it forks a seat server (the
// tests' seat harness: a temporary data directory, 127.0.0.1, an ephemeral
// port) into a child process before any thread starts, and drives it from
// this process; the child's CPU time and resident memory are read from /proc,
// so the load generator's own work never counts as the server's.
//
//   seat-bench [--scenarios LIST] [--clients N] [--seconds S] [--rounds R]
//              [--documents LIST] [--sessions LIST] [--preload-seconds P]
//              [--handshakes full|resumed]
//              [--idle I] [--hostile H] [--hostile-mib M]
//              [--key-type ec|rsa] [--tls-dir DIR] [--server-log 1] [--metrics 1]
//              [--reference HOST:PORT [--reference-pid PID]]
//              [--target HOST:PORT [--target-pid PID]]
//   seat-bench --write-reply FILE
//
// Scenarios (LIST is comma-separated; default: all of them):
//   full       checkout + check-in exchanges, every one a full TLS handshake;
//   resumed    the same, each client keeping the TLS session its last
//              connection got and offering it on the next one (the table
//              says how many exchanges actually resumed);
//   client     the same exchanges through the project's client code
//              (license_server::client), which decides on sessions itself;
//   documents  the exchange rate with 1, 100 and 1,000 stored documents of
//              the product (--documents);
//   sessions   the exchange rate with 10, 10,000 and 100,000 live sessions
//              on the product's document, preloaded through the session
//              store (--sessions); a preload stops after P seconds
//              (--preload-seconds, default 15), and the row then names the
//              sessions it reached;
//   idle       the server's resident memory with I idle connections that
//              finished their mTLS handshake and hold still (--idle);
//   hostile    the exchange rate while H clients with a valid certificate
//              send M MiB payloads of the costliest shape, each on a new
//              connection once the server has dealt with the one before.
// documents, sessions and hostile use --handshakes (default: resumed, the way
// a client's heartbeat loop connects).
//
// Every exchange is one TCP + TLS connection carrying one request, as the
// protocol has it. N clients (default 8) run for S seconds (default 3) per
// measurement. Server CPU per exchange is the server process's user + system
// time over the measurement divided by its exchanges (clock-tick resolution).
//
// The identity: fresh ECDSA P-256 keys, or RSA-2048 with --key-type rsa, or
// the five files of DIR (as scripts/make-tls-identity.sh makes them).
//
// --reference runs full and resumed on the forked server and on a reference
// terminator at HOST:PORT (same identity), round after round (--rounds),
// and prints their ratios; --reference-pid names the reference's process (its
// workers are found as its children) for CPU and memory. --target measures a
// server at HOST:PORT alone (scenarios full, resumed, client, idle).
// --write-reply writes the framed checkout reply such a reference answers
// with, and exits.
//
// Tables go to standard output in Markdown; progress to standard error. The
// exit status is 1 when any exchange failed.
#include "bench_support.hpp"
#include "client.hpp"
#include "license_core/log.hpp"
#include "license_core/wire.hpp"
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocol = license_core::protocol;
namespace wire = license_core::wire;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using license_core::tls::ClientTlsConfig;

constexpr std::string_view PRODUCT = "bench";
// Seats of every benchmark document: never the limit.
constexpr std::uint32_t SEATS = 10'000'000;
const std::vector<std::string> ALL_SCENARIOS{"full", "resumed", "client", "documents", "sessions", "idle", "hostile"};

std::string document_id(long i) { return fmt::format("BENCH-{:04d}", i); }

[[noreturn]] void die(const std::string& text) {
    std::cerr << "seat-bench: " << text << '\n';
    std::exit(2);
}

// ---- options ---------------------------------------------------------------

struct Options {
    std::vector<std::string> scenarios = ALL_SCENARIOS;
    int clients = 8;
    double seconds = 3;
    int rounds = 1;
    std::vector<long> documents{1, 100, 1000};
    std::vector<long> sessions{10, 10'000, 100'000};
    double preload_seconds = 15;
    bool resume_in_load = true;  // --handshakes of documents, sessions, hostile
    int idle = 256;
    int hostile = 2;
    double hostile_mib = 16;
    bool rsa = false;
    std::string tls_dir;
    bool server_log = false;
    bool metrics = false;  // the forked server counts requests and serves them on a metrics port
    std::string reference, reference_pid;
    std::string target, target_pid;
    std::string write_reply;

    bool wants(std::string_view scenario) const {
        return std::find(scenarios.begin(), scenarios.end(), scenario) != scenarios.end();
    }
};

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::vector<long> numbers(const std::string& list) {
    std::vector<long> out;
    for (const auto& item : split(list)) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (*end != '\0' || n < 0) die("not a count: " + item);
        out.push_back(n);
    }
    return out;
}

double number(const std::string& flag, const std::string& text) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || n < 0) die(fmt::format("{} wants a number, not {}", flag, text));
    return n;
}

Options parse(int argc, char** argv) {
    if (argc % 2 == 0) die("options come in pairs: --name value (see the head of bench/seat_bench.cpp)");
    Options o;
    for (const auto& [flag, value] : bench::string_flags(argc, argv)) {
        if (flag == "--scenarios") {
            o.scenarios = split(value);
            for (const auto& s : o.scenarios) {
                if (std::find(ALL_SCENARIOS.begin(), ALL_SCENARIOS.end(), s) == ALL_SCENARIOS.end()) {
                    die("unknown scenario " + s);
                }
            }
        } else if (flag == "--clients") o.clients = std::max(1, static_cast<int>(number(flag, value)));
        else if (flag == "--seconds") o.seconds = number(flag, value);
        else if (flag == "--rounds") o.rounds = std::max(1, static_cast<int>(number(flag, value)));
        else if (flag == "--documents") o.documents = numbers(value);
        else if (flag == "--sessions") o.sessions = numbers(value);
        else if (flag == "--preload-seconds") o.preload_seconds = number(flag, value);
        else if (flag == "--handshakes") {
            if (value != "full" && value != "resumed") die("--handshakes is full or resumed");
            o.resume_in_load = value == "resumed";
        } else if (flag == "--idle") o.idle = static_cast<int>(number(flag, value));
        else if (flag == "--hostile") o.hostile = static_cast<int>(number(flag, value));
        else if (flag == "--hostile-mib") o.hostile_mib = number(flag, value);
        else if (flag == "--key-type") {
            if (value != "ec" && value != "rsa") die("--key-type is ec or rsa");
            o.rsa = value == "rsa";
        } else if (flag == "--rsa") o.rsa = number(flag, value) != 0;
        else if (flag == "--tls-dir") o.tls_dir = value;
        else if (flag == "--server-log") o.server_log = number(flag, value) != 0;
        else if (flag == "--metrics") o.metrics = number(flag, value) != 0;
        else if (flag == "--reference") o.reference = value;
        else if (flag == "--reference-pid") o.reference_pid = value;
        else if (flag == "--target") o.target = value;
        else if (flag == "--target-pid") o.target_pid = value;
        else if (flag == "--write-reply") o.write_reply = value;
        else die("unknown option " + flag);
    }
    if ((!o.target.empty() || !o.reference.empty()) && o.tls_dir.empty()) {
        die("--target and --reference need --tls-dir, the identity the server there uses");
    }
    if (!o.target.empty()) {
        if (!o.reference.empty()) die("--target and --reference exclude each other");
        for (const auto& s : o.scenarios) {
            if (s == "documents" || s == "sessions" || s == "hostile") {
                die("scenario " + s + " needs the forked server (no --target); pick others with --scenarios");
            }
        }
        if (o.wants("idle") && o.target_pid.empty()) die("scenario idle needs --target-pid");
    }
    return o;
}

tcp::endpoint endpoint_of(const std::string& addr) {
    auto hp = license_server::client::parse_addr(addr);
    if (!hp) die(addr + ": " + hp.error().render());
    std::error_code ec;
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) die(addr + ": give a numeric address");
    return tcp::endpoint(ip, hp->port);
}

// ---- the identity ----------------------------------------------------------

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

test_support::TlsIdentity identity_of(const Options& o) {
    if (o.tls_dir.empty()) {
        test_support::IdentityOptions options;
        if (o.rsa) options.key_type = test_support::KeyType::Rsa2048;
        return test_support::make_tls_identity(options);
    }
    const std::filesystem::path dir(o.tls_dir);
    return {read_text(dir / "ca.pem"), read_text(dir / "server.pem"), read_text(dir / "server.key"),
            read_text(dir / "client.pem"), read_text(dir / "client.key"),
            // The admin pair is not used by the load; older identities lack it.
            std::filesystem::exists(dir / "admin.pem") ? read_text(dir / "admin.pem") : std::string(),
            std::filesystem::exists(dir / "admin.key") ? read_text(dir / "admin.key") : std::string()};
}

// "RSA-2048", "EC P-256", ... of the server certificate.
std::string key_name(const test_support::TlsIdentity& identity) {
    auto ders = license_core::tls::parse_certs(identity.server_pem);
    if (!ders || ders->empty()) return "?";
    const unsigned char* p = ders->front().data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ders->front().size()));
    if (cert == nullptr) return "?";
    std::string name = "?";
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        const int bits = EVP_PKEY_get_bits(key);
        if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) name = fmt::format("RSA-{}", bits);
        else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) name = fmt::format("EC P-{}", bits);
        else name = fmt::format("{}-bit key", bits);
    }
    X509_free(cert);
    return name;
}

// ---- the forked server -------------------------------------------------------

void send_line(int fd, const std::string& line) {
    const std::string text = line + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const auto n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// The child: a seat server on the identity, driven by one command per line
// on `fd`, each answered by one line:
//   documents N   the store holds exactly BENCH-0000 .. N-1 of the product
//   sessions N S  N sessions checked out on BENCH-0000, adding to those of
//                 the sessions command before (or all released first when
//                 there were more), for at most S seconds; answers how many
//                 there are and the seconds the preload took
//   release       every session released
//   quit          the server stops and the process ends
[[noreturn]] void server_child(int fd, const test_support::TlsIdentity& identity, bool log, bool metrics) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int status = 0;
    try {
        if (log) {
            // Every event written, as a real server writes them, to nowhere.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            license_core::log::install_default_subscriber();
        }
        test_support::SeatServerOptions server_options;
        if (metrics) server_options.metrics = license_server::seat::MetricsLimits{};
        test_support::SeatServer server(server_options, identity);
        long documents = 0;
        long preloaded = 0;
        send_line(fd, std::to_string(server.port()));
        while (auto line = read_line(fd)) {
            std::istringstream in(*line);
            std::string command;
            long n = 0;
            in >> command >> n;
            if (command == "documents") {
                while (documents < n) server.add_license(document_id(documents++), std::string(PRODUCT), SEATS);
                while (documents > n) (void)server.store().remove(document_id(--documents));
                send_line(fd, "ok");
            } else if (command == "sessions") {
                double budget = 0;
                in >> budget;
                if (preloaded > n) {
                    (void)server.sessions().release_all();
                    preloaded = 0;
                }
                const auto start = Clock::now();
                const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
                const auto license = document_id(0);
                bool ok = true;
                // The clock is read once per 256 checkouts.
                while (preloaded < n && ok && ((preloaded & 255) != 0 || Clock::now() < stop)) {
                    auto granted = server.sessions().checkout(license, PRODUCT, SEATS);
                    ok = granted && granted->has_value();
                    preloaded += ok ? 1 : 0;
                }
                const double took = std::chrono::duration<double>(Clock::now() - start).count();
                send_line(fd, ok ? fmt::format("ok {} {:.2f}", preloaded, took) : "failed");
            } else if (command == "release") {
                preloaded = 0;
                send_line(fd, fmt::format("ok {}", server.sessions().release_all().value_or(0)));
            } else {
                break;
            }
        }
        if (auto stopped = server.stop(); !stopped) {
            std::cerr << "seat-bench server: " << stopped.error().render() << '\n';
            status = 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "seat-bench server: " << e.what() << '\n';
        status = 1;
    }
    std::cout.flush();
    ::_exit(status);
}

// A server under load: the forked one (with its command channel) or one
// elsewhere, measured through its process when the pid is known.
struct Server {
    std::string label;
    tcp::endpoint endpoint;
    std::string pid;   // empty: CPU and memory not measured
    int control = -1;  // the forked server's command channel
    pid_t child = -1;

    std::string addr() const { return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()); }

    // A command to the forked server; its answer.
    std::string command(const std::string& line) const {
        if (control < 0) die("no forked server for: " + line);
        send_line(control, line);
        auto answer = read_line(control);
        if (!answer || !answer->starts_with("ok")) die("the forked server failed at: " + line);
        return *answer;
    }
};

Server fork_server(const test_support::TlsIdentity& identity, bool log, bool metrics) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) die("socketpair failed");
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        server_child(fds[1], identity, log, metrics);
    }
    ::close(fds[1]);
    auto port = read_line(fds[0]);
    if (!port) die("the forked server did not start");
    Server s;
    s.label = "seat server";
    s.endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(*port)));
    s.pid = std::to_string(pid);
    s.control = fds[0];
    s.child = pid;
    return s;
}

void stop_server(Server& s) {
    if (s.control < 0) return;
    send_line(s.control, "quit");
    int status = 0;
    ::waitpid(s.child, &status, 0);
    ::close(s.control);
    s.control = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "seat-bench: the forked server failed\n";
}

// ---- one exchange with session control ---------------------------------------

// The TLS session a client keeps for its server, offered on its next connection.
struct SessionSlot {
    SSL_SESSION* session = nullptr;
    SessionSlot() = default;
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    ~SessionSlot() {
        if (session != nullptr) SSL_SESSION_free(session);
    }
};

int slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// New-session callback: the connection's slot keeps a copy of the session (a
// TLS 1.3 ticket arrives after the handshake, while the reply is read). A
// copy, as the project's client keeps them: OpenSSL marks the session of a
// connection that ends without the server's close notification as not
// resumable, and that must not reach the kept one.
int keep_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
    if (slot == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr) return 0;
    if (slot->session != nullptr) SSL_SESSION_free(slot->session);
    slot->session = copy;
    return 0;  // the callback's reference stays OpenSSL's
}

// Client settings of the identity, each with a context of its own. With
// `resume`, the context hands every session it gets to the connection's slot
// and keeps none itself.
ClientTlsConfig client_settings(const test_support::TlsIdentity& identity, bool resume) {
    auto tls = ClientTlsConfig::from_pem(identity.ca_pem, identity.client_pem, identity.client_key);
    if (!tls) die(tls.error().display());
    if (resume) {
        SSL_CTX* ctx = tls->context().native_handle();
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, keep_session);
    }
    return *tls;
}

struct Exchange {
    std::optional<protocol::ServerMessage> reply;
    bool resumed = false;
    std::string error;
};

// As the project's client sends a message (license_server::client::send_message),
// step by step, with the slot's session offered when there is one.
asio::awaitable<Exchange> exchange_steps(tcp::endpoint server, const ClientTlsConfig& tls, const wire::Bytes& payload,
                                         SessionSlot* slot) {
    Exchange out;
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto [ec] = co_await socket.async_connect(server, as_tuple(use_awaitable)); ec) {
        out.error = "connect: " + ec.message();
        co_return out;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    bench::TlsStream stream(std::move(socket), tls.context());
    if (auto prepared = license_core::tls::prepare_client_stream(stream); !prepared) {
        out.error = prepared.error().display();
        co_return out;
    }
    SSL* ssl = stream.native_handle();
    SSL_set_ex_data(ssl, slot_index(), slot);
    if (slot != nullptr && slot->session != nullptr) {
        SSL_SESSION* offered = SSL_SESSION_dup(slot->session);
        if (offered != nullptr) {
            SSL_set_session(ssl, offered);
            SSL_SESSION_free(offered);  // the connection holds its own reference
        }
    }
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)); ec) {
        out.error = "tls handshake: " + ec.message();
        co_return out;
    }
    out.resumed = SSL_session_reused(ssl) == 1;
    if (auto written = co_await wire::write_frame(stream, payload); !written) {
        out.error = "request: " + written.error().display();
        co_return out;
    }
    auto frame = co_await wire::read_frame(stream);
    if (!frame) {
        out.error = "reply: " + frame.error().display();
        co_return out;
    }
    co_await license_core::tls::close_notify(stream);
    auto reply = wire::decode_server_message(*frame);
    if (!reply) {
        out.error = "reply: " + reply.error().display();
        co_return out;
    }
    out.reply = std::move(*reply);
    co_return out;
}

// exchange_steps within 15 seconds.
asio::awaitable<Exchange> exchange(tcp::endpoint server, const ClientTlsConfig& tls, const wire::Bytes& payload,
                                   SessionSlot* slot) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(15));
    auto steps = exchange_steps(server, tls, payload, slot);
    auto limit = timer.async_wait(as_tuple(use_awaitable));
    auto outcome = co_await (std::move(steps) || std::move(limit));
    if (outcome.index() == 1) {
        Exchange late;
        late.error = "timed out after 15 s";
        co_return late;
    }
    co_return std::move(std::get<0>(outcome));
}

// ---- load ------------------------------------------------------------------

enum class Load {
    Full,     // no session ever offered
    Resumed,  // each client offers the session of its previous connection
    Client,   // license_server::client, as it stands
};

// What one client saw; each client has its own, so no locking.
struct Tally {
    std::vector<double> latencies_ms;
    long resumed = 0;
    long failures = 0;
    std::string first_error;

    void fail(std::string error) {
        if (failures++ == 0) first_error = std::move(error);
    }
};

asio::awaitable<void> pause_briefly() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(as_tuple(use_awaitable));
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One client: checkout then check-in, again and again, until the deadline.
// The check-in's reply may be of any kind but an error, so that a terminator
// answering every request with one checkout reply passes.
asio::awaitable<void> cycle_loop(tcp::endpoint server, const ClientTlsConfig& tls, bool keep, Clock::time_point deadline,
                                 Tally& tally) {
    SessionSlot slot;
    SessionSlot* offered = keep ? &slot : nullptr;
    protocol::CheckoutRequest request;
    request.product_id = std::string(PRODUCT);
    const auto checkout = wire::encode_message(protocol::ClientMessage(std::move(request)));
    if (!checkout) co_return;
    while (Clock::now() < deadline) {
        auto start = Clock::now();
        auto got = co_await exchange(server, tls, *checkout, offered);
        const auto* granted = got.reply ? std::get_if<protocol::CheckoutResponse>(&*got.reply) : nullptr;
        if (granted == nullptr) {
            tally.fail(got.reply ? "unexpected reply: " + protocol::debug(*got.reply) : got.error);
            co_await pause_briefly();
            continue;
        }
        tally.latencies_ms.push_back(ms_since(start));
        tally.resumed += got.resumed ? 1 : 0;

        const auto checkin = wire::encode_message(protocol::ClientMessage(protocol::CheckinRequest{granted->session_token}));
        if (!checkin) co_return;
        start = Clock::now();
        auto back = co_await exchange(server, tls, *checkin, offered);
        if (!back.reply || std::holds_alternative<protocol::ErrorResponse>(*back.reply)) {
            tally.fail(back.reply ? "unexpected reply: " + protocol::debug(*back.reply) : back.error);
            co_await pause_briefly();
            continue;
        }
        tally.latencies_ms.push_back(ms_since(start));
        tally.resumed += back.resumed ? 1 : 0;
    }
}

// One client through the project's client code.
asio::awaitable<void> client_code_loop(std::string addr, ClientTlsConfig tls, Clock::time_point deadline, Tally& tally) {
    while (Clock::now() < deadline) {
        auto start = Clock::now();
        auto session = co_await license_server::client::checkout(addr, std::string(PRODUCT), tls);
        if (!session) {
            tally.fail(session.error().render());
            co_await pause_briefly();
            continue;
        }
        tally.latencies_ms.push_back(ms_since(start));
        license_server::client::CheckoutSession held = *session;
        start = Clock::now();
        auto released = co_await license_server::client::release_session(addr, std::move(held), tls);
        if (!released) {
            tally.fail(released.error().render());
            continue;
        }
        tally.latencies_ms.push_back(ms_since(start));
    }
}

// A measurement: exchanges, time, the server's CPU time, latencies.
struct Run {
    long exchanges = 0;
    long resumed = 0;
    long failures = 0;
    double seconds = 0;
    double server_cpu = -1;  // seconds; negative: not measured
    std::vector<double> latencies_ms;
    std::string first_error;

    double rate() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
    double cpu_ms_per_exchange() const {
        return server_cpu >= 0 && exchanges > 0 ? 1000 * server_cpu / static_cast<double>(exchanges) : -1;
    }
    // Adds another run of the same load (rounds).
    void add(const Run& r) {
        if (exchanges == 0 && failures == 0 && seconds == 0) {
            *this = r;
            return;
        }
        exchanges += r.exchanges;
        resumed += r.resumed;
        failures += r.failures;
        seconds += r.seconds;
        server_cpu = server_cpu < 0 || r.server_cpu < 0 ? -1 : server_cpu + r.server_cpu;
        latencies_ms.insert(latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        if (first_error.empty()) first_error = r.first_error;
    }
    double percentile(double p) const {
        if (latencies_ms.empty()) return 0;
        auto v = latencies_ms;
        const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    }
};

struct ClientSettings {
    ClientTlsConfig full;     // never offers a session
    ClientTlsConfig resumed;  // keeps sessions per client
};

// The clients of one measurement, on two threads, for the given time.
Run measure(const Server& server, Load load, const ClientSettings& tls, const Options& o) {
    std::vector<Tally> tallies(static_cast<std::size_t>(o.clients));
    const double cpu_before = server.pid.empty() ? -1 : bench::family_cpu_seconds(server.pid);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    {
        asio::io_context io;
        for (auto& tally : tallies) {
            if (load == Load::Client) {
                asio::co_spawn(io, client_code_loop(server.addr(), tls.full, deadline, tally), asio::detached);
            } else {
                const bool keep = load == Load::Resumed;
                asio::co_spawn(io, cycle_loop(server.endpoint, keep ? tls.resumed : tls.full, keep, deadline, tally),
                               asio::detached);
            }
        }
        std::thread helper([&io] { io.run(); });
        io.run();
        helper.join();
    }
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (cpu_before >= 0) run.server_cpu = bench::family_cpu_seconds(server.pid) - cpu_before;
    for (auto& t : tallies) {
        run.latencies_ms.insert(run.latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
        run.resumed += t.resumed;
        run.failures += t.failures;
        if (run.first_error.empty()) run.first_error = t.first_error;
    }
    run.exchanges = static_cast<long>(run.latencies_ms.size());
    if (run.failures > 0) {
        std::cerr << fmt::format("  {} failed exchanges on {}, the first: {}\n", run.failures, server.label, run.first_error);
    }
    return run;
}

// ---- tables ------------------------------------------------------------------

struct Table {
    std::string title;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;

    void print() const {
        std::cout << "\n### " << title << "\n\n|";
        for (const auto& h : header) std::cout << ' ' << h << " |";
        std::cout << "\n|";
        for (std::size_t i = 0; i < header.size(); ++i) std::cout << (i == 0 ? "---|" : "--:|");
        std::cout << '\n';
        for (const auto& row : rows) {
            std::cout << '|';
            for (const auto& cell : row) std::cout << ' ' << cell << " |";
            std::cout << '\n';
        }
        for (const auto& note : notes) std::cout << '\n' << note << '\n';
        std::cout.flush();
    }
};

std::string grouped(double value) {
    auto digits = fmt::format("{:.0f}", value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0 && digits[static_cast<std::size_t>(i - 1)] != '-'; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}
std::string rate_cell(const Run& r) { return grouped(r.rate()) + "/s"; }
std::string cpu_cell(const Run& r) {
    const double ms = r.cpu_ms_per_exchange();
    return ms < 0 ? "–" : fmt::format("{:.2f} ms", ms);
}
std::string resumed_cell(const Run& r) {
    return r.exchanges > 0 ? fmt::format("{:.0f} %", 100.0 * static_cast<double>(r.resumed) / static_cast<double>(r.exchanges))
                           : "–";
}
std::string ms_cell(double ms) { return fmt::format("{:.1f}", ms); }
std::string mib_cell(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024); }
std::string ratio_cell(double a, double b) { return b > 0 && a >= 0 ? fmt::format("{:.2f}×", a / b) : "–"; }

std::string load_name(const Options& o) { return o.resume_in_load ? "resumed handshakes" : "full handshakes"; }

// ---- scenarios -----------------------------------------------------------------

struct Context {
    Options options;
    ClientSettings tls;
    std::string keys;
    long failures = 0;

    Run run(const Server& server, Load load) {
        const char* names[] = {"full", "resumed", "client code"};
        std::cerr << fmt::format("  {} on {} ({} clients, {:.0f} s)\n", names[static_cast<int>(load)], server.label,
                                 options.clients, options.seconds);
        auto r = measure(server, load, tls, options);
        failures += r.failures;
        return r;
    }
    Load in_load() const { return options.resume_in_load ? Load::Resumed : Load::Full; }
    std::string setting() const {
        return fmt::format("{} clients, {}, {:.0f} s per measurement", options.clients, keys, options.seconds);
    }
};

// full / resumed / client on one server, or on the server and the reference.
void exchanges_scenario(Context& cx, const std::vector<Server*>& servers) {
    std::vector<std::pair<std::string, Load>> loads;
    if (cx.options.wants("full")) loads.emplace_back("full", Load::Full);
    if (cx.options.wants("resumed")) loads.emplace_back("resumed", Load::Resumed);
    const bool client = cx.options.wants("client");
    if (loads.empty() && !client) return;
    std::cerr << "exchanges\n";
    if (servers.front()->control >= 0) {
        servers.front()->command("documents 1");
        servers.front()->command("release");
    }
    std::vector<std::vector<Run>> runs(loads.size(), std::vector<Run>(servers.size()));
    for (int round = 0; round < cx.options.rounds; ++round) {
        for (std::size_t l = 0; l < loads.size(); ++l) {
            for (std::size_t s = 0; s < servers.size(); ++s) runs[l][s].add(cx.run(*servers[s], loads[l].second));
        }
    }
    Table t;
    t.title = fmt::format("Exchanges ({}, {} round{}{})", cx.setting(), cx.options.rounds,
                          cx.options.rounds == 1 ? "" : "s", servers.front()->control >= 0 ? ", 1 document" : "");
    if (servers.size() == 1) {
        t.header = {"Handshakes", "exchanges/s", "p50 ms", "p99 ms", "server CPU per exchange", "resumed", "failures"};
        for (std::size_t l = 0; l < loads.size(); ++l) {
            const auto& r = runs[l][0];
            t.rows.push_back({loads[l].first, rate_cell(r), ms_cell(r.percentile(0.5)), ms_cell(r.percentile(0.99)),
                              cpu_cell(r), resumed_cell(r), std::to_string(r.failures)});
        }
        if (loads.size() == 2 && runs[0][0].rate() > 0) {
            t.notes.push_back(fmt::format("Resumed exchanges run at {} the full-handshake rate.",
                                          ratio_cell(runs[1][0].rate(), runs[0][0].rate())));
        }
    } else {
        t.header = {"Handshakes", servers[0]->label, servers[1]->label, "ratio", "p50 / p99 ms",
                    "server CPU per exchange", "CPU ratio", "resumed"};
        for (std::size_t l = 0; l < loads.size(); ++l) {
            const auto& a = runs[l][0];
            const auto& b = runs[l][1];
            t.rows.push_back({loads[l].first, rate_cell(a), rate_cell(b), ratio_cell(a.rate(), b.rate()),
                              fmt::format("{} / {} vs {} / {}", ms_cell(a.percentile(0.5)), ms_cell(a.percentile(0.99)),
                                          ms_cell(b.percentile(0.5)), ms_cell(b.percentile(0.99))),
                              fmt::format("{} vs {}", cpu_cell(a), cpu_cell(b)),
                              ratio_cell(a.cpu_ms_per_exchange(), b.cpu_ms_per_exchange()),
                              fmt::format("{} vs {}", resumed_cell(a), resumed_cell(b))});
        }
        t.notes.push_back(fmt::format("Ratios are {} / {}: above 1× the seat server is faster; the CPU ratio is "
                                      "its CPU per exchange over the reference's (below 1× it is cheaper).",
                                      servers[0]->label, servers[1]->label));
        if (loads.size() == 2 && runs[0][0].rate() > 0) {
            t.notes.push_back(fmt::format("The seat server's resumed exchanges run at {} its full-handshake rate.",
                                          ratio_cell(runs[1][0].rate(), runs[0][0].rate())));
        }
    }
    if (client) {
        const auto r = cx.run(*servers.front(), Load::Client);
        if (servers.size() == 1) {
            t.rows.push_back({"project client code", rate_cell(r), ms_cell(r.percentile(0.5)), ms_cell(r.percentile(0.99)),
                              cpu_cell(r), "–", std::to_string(r.failures)});
        } else {
            t.rows.push_back({"project client code", rate_cell(r), "–", "–",
                              fmt::format("{} / {}", ms_cell(r.percentile(0.5)), ms_cell(r.percentile(0.99))),
                              cpu_cell(r), "–", "–"});
        }
        t.notes.push_back("\"project client code\": the same exchanges through license_server::client, which decides "
                          "for itself whether to offer a session (the bench cannot see whether it resumed).");
    }
    t.print();
}

// The rate as the server's contents grow, one row per size.
void growth_scenario(Context& cx, Server& server, const std::string& what) {
    const bool documents = what == "documents";
    const auto& sizes = documents ? cx.options.documents : cx.options.sessions;
    if (sizes.empty()) return;
    std::cerr << what << '\n';
    Table t;
    t.title = fmt::format("{} ({}, {})", documents ? "Stored documents" : "Live sessions", load_name(cx.options),
                          cx.setting());
    t.header = {documents ? "Documents" : "Sessions", "exchanges/s", "p50 ms", "p99 ms", "server CPU per exchange",
                "cost ×", "resumed"};
    if (!documents) t.header.push_back("preload");
    double first_cost = -1;
    if (!documents) server.command("documents 1");
    for (const long n : sizes) {
        std::string preload;
        std::string label = grouped(static_cast<double>(n));
        if (documents) {
            server.command(fmt::format("documents {}", n));
            server.command("release");
        } else {
            std::istringstream answer(server.command(fmt::format("sessions {} {}", n, cx.options.preload_seconds)));
            std::string ok;
            long reached = 0;
            double took = 0;
            answer >> ok >> reached >> took;
            preload = fmt::format("{:.1f} s", took);
            if (reached < n) {
                preload += " (stopped)";
                t.notes.push_back(fmt::format("The preload of {} sessions stopped at {} after {:.0f} s.",
                                               grouped(static_cast<double>(n)), grouped(static_cast<double>(reached)),
                                               took));
            }
            label = grouped(static_cast<double>(reached));
        }
        const auto r = cx.run(server, cx.in_load());
        const double cost = r.cpu_ms_per_exchange();
        if (first_cost < 0) first_cost = cost;
        t.rows.push_back({label, rate_cell(r), ms_cell(r.percentile(0.5)),
                          ms_cell(r.percentile(0.99)), cpu_cell(r), ratio_cell(cost, first_cost), resumed_cell(r)});
        if (!documents) t.rows.back().push_back(preload);
    }
    server.command("release");
    server.command("documents 1");
    t.notes.push_back(documents ? "All documents are of the product the clients check out, each with seats to spare; "
                                  "cost × is the server CPU per exchange over the first row's."
                                : "The sessions are checked out through the session store on the product's one "
                                  "document before the measurement; cost × is the server CPU per exchange over the "
                                  "first row's.");
    t.print();
}

// Resident memory of the server with idle connections that finished their
// handshake.
void idle_scenario(Context& cx, Server& server, long idle_rss_at_start) {
    const int n = cx.options.idle;
    std::cerr << fmt::format("idle: {} connections\n", n);
    if (server.control >= 0) server.command("release");
    // The seat server hands memory freed by a load back to the system within
    // two of its 5 s trim rounds after the load; both figures are read after
    // such rounds, so neither counts the garbage of the scenarios before.
    std::this_thread::sleep_for(std::chrono::milliseconds(server.control >= 0 ? 11000 : 300));
    const long before = bench::family_resident_kib(server.pid);
    std::vector<std::unique_ptr<bench::TlsStream>> streams(static_cast<std::size_t>(n));
    std::atomic<int> open{0};
    asio::io_context io;
    // At most 64 handshakes under way at once: the server closes the oldest
    // connections before their handshake when those hold half its permits.
    constexpr int IN_FLIGHT = 64;
    for (int lane = 0; lane < std::min(n, IN_FLIGHT); ++lane) {
        asio::co_spawn(
            io,
            [&, lane]() -> asio::awaitable<void> {
                for (int i = lane; i < n; i += IN_FLIGHT) {
                    // 64 connections per source address: within the server's per-peer share.
                    const auto source = 0x7f000001u + static_cast<std::uint32_t>(i / 64);
                    auto stream = co_await bench::connect_tls(server.endpoint, cx.tls.full, source);
                    if (stream) open++;
                    streams[static_cast<std::size_t>(i)] = std::move(stream);
                }
            },
            asio::detached);
    }
    const auto start = Clock::now();
    io.run();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Well within the server's 15 s wait for a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(server.control >= 0 ? 6500 : 1000));
    const long with = bench::family_resident_kib(server.pid);
    streams.clear();
    const int held = open.load();
    if (held < n) cx.failures += n - held;

    Table t;
    t.title = fmt::format("Idle connections ({}, {})", cx.keys, server.label);
    t.header = {"Connections", "server resident before", "with them", "difference", "per connection"};
    t.rows.push_back({std::to_string(held), mib_cell(before), mib_cell(with), mib_cell(with - before),
                      held > 0 ? fmt::format("{:.1f} KiB", static_cast<double>(with - before) / held) : "–"});
    t.notes.push_back(fmt::format("Each connection finished its mTLS handshake ({} connected in {:.1f} s) and "
                                  "sent nothing more; memory read {} s after the last one.",
                                  held, took, server.control >= 0 ? 6.5 : 1.0));
    if (idle_rss_at_start > 0) {
        t.notes.push_back(fmt::format("Resident memory of the idle server process at start, before any load: {}.",
                                      mib_cell(idle_rss_at_start)));
    }
    t.print();
}

// A frame whose payload is a checkout for a product without licences, widened
// with distinct members to `length` bytes.
wire::Bytes wide_frame(std::size_t length) {
    std::string json = R"({"type":"checkout","product_id":"hostile")";
    for (std::size_t i = 0; json.size() + 16 < length; ++i) json += fmt::format(R"(,"m{:09}":0)", i);
    json.append(length - 1 - json.size(), ' ');
    json += '}';
    wire::Bytes frame;
    frame.reserve(4 + json.size());
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(json.size() >> shift));
    frame.insert(frame.end(), json.begin(), json.end());
    return frame;
}

// Handshakes under way at once, over all hostile clients: the server closes
// the oldest connections before their handshake when those hold half its
// permits, so a crowd of clients that all connect at once and retry at once
// would mostly close each other.
constexpr int HOSTILE_HANDSHAKES = 64;

// One hostile client: sends the frame on a fresh connection, waits until the
// server ends that connection, and again. Stopped from outside. `begun`
// counts the frames it started to send, `sent` those the server took whole.
// All of them run on one thread.
asio::awaitable<void> hostile_loop(tcp::endpoint server, ClientTlsConfig tls, const wire::Bytes& frame,
                                   std::uint32_t source, std::atomic<long>& begun, std::atomic<long>& sent,
                                   int& handshaking) {
    for (;;) {
        while (handshaking >= HOSTILE_HANDSHAKES) co_await pause_briefly();
        ++handshaking;
        auto stream = co_await bench::connect_tls(server, tls, source);
        --handshaking;
        if (!stream) continue;
        begun++;
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(frame), as_tuple(use_awaitable));
        if (ec) continue;
        sent++;
        co_await bench::read_until_closed(*stream);
    }
}

void hostile_scenario(Context& cx, Server& server) {
    std::cerr << "hostile\n";
    server.command("documents 1");
    server.command("release");
    const auto normal = cx.run(server, cx.in_load());
    server.command("release");
    const auto frame = wide_frame(static_cast<std::size_t>(cx.options.hostile_mib * 1024 * 1024));
    std::atomic<long> begun{0};
    std::atomic<long> sent{0};
    int handshaking = 0;  // on hostile_io's thread
    asio::io_context hostile_io;
    for (int h = 0; h < cx.options.hostile; ++h) {
        asio::co_spawn(hostile_io,
                       hostile_loop(server.endpoint, cx.tls.full, frame, 0x7f000010u + static_cast<std::uint32_t>(h),
                                    begun, sent, handshaking),
                       asio::detached);
    }
    const long rss_before = bench::resident_kib(server.pid);
    std::thread hostile_thread([&hostile_io] { hostile_io.run(); });
    // The server's resident memory, sampled every 20 ms from the first
    // hostile connection to the end of the measurement beside them.
    std::atomic<bool> sampling{true};
    std::atomic<long> rss_peak{rss_before};
    std::thread sampler([&] {
        while (sampling.load()) {
            const long now = bench::resident_kib(server.pid);
            if (now > rss_peak.load()) rss_peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Let the first payloads arrive before measuring: every sender has begun
    // its frame, and the server has taken as many whole as fit in its
    // request memory (or 30 s have passed).
    const long fill = std::min<long>(cx.options.hostile, static_cast<long>(license_server::seat::REQUEST_MEMORY /
                                                                           frame.size()));
    const auto settle_until = Clock::now() + std::chrono::seconds(30);
    while ((begun.load() < cx.options.hostile || sent.load() < fill) && Clock::now() < settle_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto beside = cx.run(server, cx.in_load());
    const long hostile_begun = begun.load();
    const long hostile_sent = sent.load();
    sampling = false;
    sampler.join();
    hostile_io.stop();
    hostile_thread.join();
    server.command("release");

    Table t;
    t.title = fmt::format("Hostile payloads ({}, {})", load_name(cx.options), cx.setting());
    t.header = {"Load", "exchanges/s", "p50 ms", "p99 ms", "max ms", "failures"};
    for (const auto& [name, r] : {std::pair{"alone", &normal}, std::pair{"beside hostile payloads", &beside}}) {
        t.rows.push_back({name, rate_cell(*r), ms_cell(r->percentile(0.5)), ms_cell(r->percentile(0.99)),
                          ms_cell(r->percentile(1.0)), std::to_string(r->failures)});
    }
    t.notes.push_back(fmt::format("{} hostile clients, each sending one {:.0f} MiB request object with as many "
                                  "distinct members as fit, again once the server has ended the connection: {} "
                                  "frames begun, {} taken whole by the server. Beside them the rate is {} of the "
                                  "rate alone.",
                                  cx.options.hostile, cx.options.hostile_mib, hostile_begun, hostile_sent,
                                  ratio_cell(beside.rate(), normal.rate())));
    t.notes.push_back(fmt::format("Server resident memory: {} before the hostile clients, {} at most while they sent "
                                  "(sampled every 20 ms); request memory budget {}.",
                                  mib_cell(rss_before), mib_cell(rss_peak.load()),
                                  mib_cell(static_cast<long>(license_server::seat::REQUEST_MEMORY >> 10))));
    t.print();
}

// The framed checkout reply a reference terminator answers every request
// with. Its length is chosen so that the header bytes need no quoting in a
// configuration file (no quote, backslash or dollar sign).
int write_reply(const std::string& path) {
    for (std::size_t pad = 0; pad < 64; ++pad) {
        protocol::CheckoutResponse reply;
        reply.session_token = "00000000-0000-4000-8000-000000000000";
        reply.server_time = 1'800'000'000;
        reply.session_expires_at = 1'800'000'120;
        reply.seats_in_use = 1;
        reply.max_seats = SEATS;
        reply.license_id = "REFERENCE" + std::string(pad, 'X');
        auto payload = wire::encode_message(protocol::ServerMessage(reply));
        if (!payload) die(payload.error().display());
        wire::Bytes frame;
        for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(payload->size() >> shift));
        frame.insert(frame.end(), payload->begin(), payload->end());
        if (std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == '\'' || b == '\\' || b == '$'; })) {
            continue;
        }
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        return out ? 0 : 2;
    }
    die("no reply without bytes that need quoting");
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options.write_reply.empty()) return write_reply(options.write_reply);
    ::signal(SIGPIPE, SIG_IGN);

    // Everything the server child needs is made before the fork, and no
    // thread runs before it.
    const auto identity = identity_of(options);
    std::vector<Server> servers;
    long idle_rss_at_start = -1;
    if (options.target.empty()) {
        servers.push_back(fork_server(identity, options.server_log, options.metrics));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idle_rss_at_start = bench::resident_kib(servers.front().pid);
        if (!options.reference.empty()) {
            servers.push_back(Server{"reference", endpoint_of(options.reference), options.reference_pid});
        }
    } else {
        servers.push_back(Server{"target", endpoint_of(options.target), options.target_pid});
    }

    Context cx{options, {client_settings(identity, false), client_settings(identity, true)}, key_name(identity)};
    std::cout << fmt::format("seat-bench: {} clients, {} identity, {:.0f} s per measurement, server at {}{}\n",
                             options.clients, cx.keys, options.seconds, servers.front().addr(),
                             servers.size() > 1 ? ", reference at " + servers[1].addr() : std::string());

    std::vector<Server*> exchange_servers;
    for (auto& s : servers) exchange_servers.push_back(&s);
    exchanges_scenario(cx, exchange_servers);
    Server& own = servers.front();
    if (own.control >= 0) {
        if (options.wants("documents")) growth_scenario(cx, own, "documents");
        if (options.wants("sessions")) growth_scenario(cx, own, "sessions");
    }
    if (options.wants("idle") && !own.pid.empty()) idle_scenario(cx, own, idle_rss_at_start);
    if (options.wants("hostile") && own.control >= 0 && options.hostile > 0) hostile_scenario(cx, own);
    for (auto& s : servers) stop_server(s);
    return cx.failures == 0 ? 0 : 1;
}
