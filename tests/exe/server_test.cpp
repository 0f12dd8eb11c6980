// The `server` command of the built executable, on its default address
// 0.0.0.0:9847 or the one --bind gives: the start-up summary, the failures
// before and at bind, and the ordered stop on SIGINT and SIGTERM. Each run has a data directory of
// its own with a fresh TLS identity; log lines are read from its standard
// output without colours.
#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "process.hpp"
#include "seat/address.hpp"
#include "seat/server.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <array>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

namespace {

namespace fs = std::filesystem;
namespace client = license_server::client;
namespace protocol = license_core::protocol;
using asio::ip::tcp;
using test_support::ChildProcess;
using test_support::RunResult;
using test_support::run_sync;
using test_support::wait_for_free_port;

// Where the clients connect. The server binds all interfaces by default, so loopback reaches it,
// and the port has to stay equal to the server's default.
constexpr std::string_view SERVER_ADDR = "127.0.0.1:9847";


// The log lines of an output with their time stamps cut off
// ("INFO license_server::seat: seat server listening addr=0.0.0.0:9847");
// a line that does not start with an RFC 3339 UTC time stamp fails the test.
std::vector<std::string> log_lines(const std::string& out) {
    // The run of spaces after the stamp is swallowed, so the captured text starts at the level
    // name even when the level is padded on the left.
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, stamped)) {
            lines.push_back(m[1]);
        } else {
            // Not fatal: the odd line is reported and left out, and the remaining lines can still
            // be compared.
            ADD_FAILURE() << "not a log line: " << line;
        }
    }
    return lines;
}

// Builds a line in the form log_lines returns, so "INFO" and "seat server stopped" become "INFO
// license_server::seat: seat server stopped".
std::string seat_event(std::string_view level, std::string_view text) {
    return fmt::format("{} license_server::seat: {}", level, text);
}

// Position of the first line equal to `line`, or -1.
long index_of(const std::vector<std::string>& lines, const std::string& line) {
    // Matches whole lines. For a line whose end varies, such as one with a client's port, use
    // any_line_contains.
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// Without a settings file, the built-in settings.
const std::string SETTINGS = seat_event(
    "INFO", "server settings settings=none bind=0.0.0.0:9847 per_peer_connections=64 resumption=true sessions=memory");
// These constants are complete lines, compared for equality. This one holds for the default
// address; tests that pass --bind build their own.
const std::string LISTENING = seat_event("INFO", "seat server listening addr=0.0.0.0:9847");
const std::string SHUTDOWN = seat_event("INFO", "shutdown signal received, releasing active seat sessions");
const std::string STOPPED = seat_event("INFO", "seat server stopped");

// Gives each test one TLS identity and a data directory, and runs the executable against them. A
// test fills the store with add_license, starts the server, talks to it as a client, sends a
// signal and then reads the collected output from wait(). The identity outlives fresh_data_dir, so
// client settings stay valid when a test changes the directory between runs.
class ServerCommand : public ::testing::Test {
protected:
    ServerCommand() : identity(test_support::make_tls_identity()) { fresh_data_dir(); }

    // A new, empty data directory holding the identity in <data>/tls.
    void fresh_data_dir() {
        data_.reset();
        data_.emplace();
        test_support::write_tls_identity(data() / "tls", identity);
    }
    // Relies on data_ holding a value, which the constructor ensures by calling fresh_data_dir.
    fs::path data() const { return data_->path(); }

    // Call it before the server starts, so that the start-up summary lists the licence. The
    // assertions here leave just this helper; the calling test goes on after a failure.
    void add_license(const std::string& license_id, const std::string& product_id, const std::string& customer,
                     std::uint32_t max_seats) {
        // The same two paths the server derives from LICENSE_SERVER_DATA_DIR, so it finds what is
        // stored here.
        auto store = license_core::store::LicenseStore::open(data() / "licenses", data() / "license.lic");
        ASSERT_TRUE(store) << store.error().message;
        license_core::license::LicenseDocument doc;
        doc.payload = {1, license_id, product_id, customer, max_seats, {}, "issuer"};
        doc.signature = "sig";
        ASSERT_TRUE(store->add_document(doc));
    }

    // The TLS directory is unset so that a value from the developer's shell cannot replace
    // <data>/tls, and NO_COLOR keeps escape codes out of the lines that log_lines parses. It is
    // built anew at each call, so spdlog_level has to be set before the server starts.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"LICENSE_SERVER_DATA_DIR", data().string()},
                {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                {"NO_COLOR", "1"},
                {"SPDLOG_LEVEL", spdlog_level}};
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> options = {}) {
        // Runs follow each other on the same port, so the wait comes before the launch.
        wait_for_free_port();
        // The options are a copy of the caller's, so the command name can go in front: {"--bind",
        // x} becomes {"server", "--bind", x}.
        options.insert(options.begin(), "server");
        return std::make_unique<ChildProcess>(options, environment());
    }

    // Starts the server and waits for it to listen; the test fails (and the
    // result is null) when it does not.
    std::unique_ptr<ChildProcess> start_listening(std::vector<std::string> options = {}) {
        auto server = start(std::move(options));
        if (!server->wait_for_line("seat server listening")) {
            // Collects the exit status and both outputs, which usually hold the reason the server
            // did not come up.
            const auto r = server->wait(std::chrono::seconds(5));
            ADD_FAILURE() << "server did not listen; status " << r.status << "\nstdout:\n" << r.out << "\nstderr:\n"
                          << r.err;
            return nullptr;
        }
        return server;
    }

    // Each call makes separate settings. A test that wants a TLS session resumed must keep one
    // object for both connections, since the session received is remembered with it.
    license_core::tls::ClientTlsConfig client_tls() const {
        return license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.client_pem, identity.client_key)
            .value();
    }

    client::CheckoutSession checkout(const std::string& product) {
        auto r = run_sync(client::checkout(std::string(SERVER_ADDR), product, client_tls()));
        if (!r) {
            // The fatal assertion macros need a function that returns void, so a failure is
            // recorded here and the caller goes on with an empty session.
            ADD_FAILURE() << "checkout failed: " << r.error().render();
            return {};
        }
        return *r;
    }

    test_support::TlsIdentity identity;
    std::optional<test_support::TempDir> data_;
    std::optional<std::string> spdlog_level;  // nullopt: unset
};

// The pool lines add up the licences of a product: A has 5 seats from lic-2 and 3 from lic-3,
// hence licenses=2 and max_seats=8.
TEST_F(ServerCommand, LogsTheStartUpSummaryInOrderBeforeListening) {
    // Listing order (by id) differs from product order here.
    add_license("lic-3", "A", "cust-a", 3);
    add_license("lic-1", "B", "cust-b", 2);
    add_license("lic-2", "A", "cust-a", 5);

    auto server = start_listening();
    ASSERT_TRUE(server);
    // Sent after the listening line has been seen, so the shutdown line is bound to follow it in
    // the output.
    server->send_signal(SIGINT);
    const auto r = server->wait();
    EXPECT_EQ(r.status, 0) << r.err;

    const auto lines = log_lines(r.out);
    const std::vector<std::string> expected = {
        SETTINGS,
        seat_event("INFO", "seat server starting addr=0.0.0.0:9847 licenses_dir=" + (data() / "licenses").string() +
                               " sessions=in-memory evicted=0"),
        seat_event("INFO", "imported license license_id=lic-1 product=B customer=cust-b max_seats=2 seats_in_use=0"),
        seat_event("INFO", "imported license license_id=lic-2 product=A customer=cust-a max_seats=5 seats_in_use=0"),
        seat_event("INFO", "imported license license_id=lic-3 product=A customer=cust-a max_seats=3 seats_in_use=0"),
        seat_event("INFO", "product seat pool product=A licenses=2 max_seats=8 seats_in_use=0 seats_available=8"),
        seat_event("INFO", "product seat pool product=B licenses=1 max_seats=2 seats_in_use=0 seats_available=2"),
        LISTENING,
        SHUTDOWN,
        STOPPED,
    };
    // The whole list is compared, so an extra line, a missing one or a changed order each fail.
    EXPECT_EQ(lines, expected);
}

// With no licence the warning stands where the licence and pool lines would be, and the server
// goes on to listen and stops with status 0.
TEST_F(ServerCommand, AnEmptyStoreWarnsAndStillListens) {
    auto server = start_listening();
    ASSERT_TRUE(server);
    server->send_signal(SIGTERM);
    const auto r = server->wait();
    EXPECT_EQ(r.status, 0) << r.err;

    const auto lines = log_lines(r.out);
    const std::vector<std::string> expected = {
        SETTINGS,
        seat_event("INFO", "seat server starting addr=0.0.0.0:9847 licenses_dir=" + (data() / "licenses").string() +
                               " sessions=in-memory evicted=0"),
        seat_event("WARN",
                   "no licenses imported \u2014 clients cannot checkout until licenses are added via gui"),
        LISTENING,
        SHUTDOWN,
        STOPPED,
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ServerCommand, PortInUseFailsWithTheBindErrorAfterTheSummary) {
    add_license("lic-1", "A", "cust-a", 2);
    wait_for_free_port();
    asio::io_context io;
    tcp::acceptor occupier(io);
    occupier.open(tcp::v4());
    // Lets the bind succeed while connections of an earlier run still linger in TIME_WAIT on this
    // port.
    occupier.set_option(tcp::acceptor::reuse_address(true));
    occupier.bind(tcp::endpoint(tcp::v4(), 9847));
    // Listening is what makes the port taken: Linux lets two sockets that both set reuse_address
    // bind the same port as long as neither of them listens.
    occupier.listen();

    // Launched directly and not through start(), which would first wait for the port this test
    // keeps occupied.
    ChildProcess server({"server"}, environment());
    const auto r = server.wait();
    EXPECT_EQ(r.status, 1);
    // The error is the whole of standard error; the log goes to standard output and is checked
    // separately below.
    EXPECT_EQ(r.err, "Address already in use (os error 98)\n");

    const auto lines = log_lines(r.out);
    // Settings, start, one licence and one pool, with no listening line after them. Fatal, because
    // the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], SETTINGS);
    // Just a part is compared, because the rest of the line names the temporary directory.
    EXPECT_NE(lines[1].find("seat server starting addr=0.0.0.0:9847 "), std::string::npos);
    EXPECT_NE(lines[2].find("imported license license_id=lic-1 "), std::string::npos);
    EXPECT_EQ(lines[3],
              seat_event("INFO", "product seat pool product=A licenses=1 max_seats=2 seats_in_use=0 seats_available=2"));
}

// Both signals must take the same path, with and without held seats. The release line appears when
// there is something to release and is absent otherwise.
TEST_F(ServerCommand, EitherSignalStopsInOrderAndReleasesHeldSeats) {
    struct Case {
        int signo;
        int sessions;
    };
    for (const auto& c : {Case{SIGINT, 0}, Case{SIGTERM, 0}, Case{SIGINT, 3}, Case{SIGTERM, 3}}) {
        SCOPED_TRACE(fmt::format("signal {} with {} sessions", c.signo, c.sessions));
        fresh_data_dir();  // each run starts from an empty store
        add_license("lic-1", "A", "cust-a", 5);

        auto server = start_listening();
        ASSERT_TRUE(server);
        for (int i = 1; i <= c.sessions; ++i) {
            const auto held = checkout("A");
            // Nothing gives a seat back, so the count climbs 1, 2, 3 within the five seats of the
            // licence, and all three are still held when the signal arrives.
            EXPECT_EQ(held.seats_in_use, static_cast<std::uint32_t>(i));
        }
        server->send_signal(c.signo);
        const auto r = server->wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        const auto lines = log_lines(r.out);
        const auto listening = index_of(lines, LISTENING);
        const auto shutdown = index_of(lines, SHUTDOWN);
        ASSERT_GE(listening, 0);
        // index_of gives -1 for a line not found. These two checks keep the iterator arithmetic
        // below inside the vector.
        ASSERT_GT(shutdown, listening);
        std::vector<std::string> tail(lines.begin() + shutdown, lines.end());
        std::vector<std::string> expected = {SHUTDOWN, STOPPED};
        if (c.sessions > 0) {
            // One past the beginning puts the release between the shutdown line and the stopped
            // line.
            expected.insert(expected.begin() + 1,
                            seat_event("INFO", fmt::format("released seat sessions released={}", c.sessions)));
        }
        // The tail runs to the end of the output, so nothing may be logged after the stopped line
        // either.
        EXPECT_EQ(tail, expected);
    }
}

// The service manager's notification socket: a unix datagram socket bound
// in a temporary directory, as systemd offers it in NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket() : path_(dir_.path() / "notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts zeroed and one byte is held back from the copy, so the name ends with a null
        // byte.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot bind the notification socket");
        }
    }
    ~NotifySocket() { ::close(fd_); }
    // Copying is ruled out because two objects would close the same descriptor.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string path() const { return path_.string(); }

    // The next datagram, or nothing when none arrives in time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd pfd{fd_, POLLIN, 0};
        // poll gives 1 when a datagram is waiting, 0 when the time is up and -1 on an error; the
        // last two both come back as nothing.
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[512];
        // One call takes one datagram, so messages sent in quick succession are not run together.
        // The buffer is far larger than "STOPPING=1", the longest text expected here.
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        // recv appends no null byte, so the length has to come from its result.
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    // Declared before path_, which is built from it, and destroyed after the destructor body has
    // closed the socket.
    test_support::TempDir dir_;
    fs::path path_;
    int fd_ = -1;
};

// The socket is bound before the server starts, and datagrams wait in its queue until receive()
// takes them, so a message sent early is not lost.
TEST_F(ServerCommand, TellsTheServiceManagerWhenItListensAndWhenItStops) {
    add_license("lic-1", "A", "cust-a", 5);
    NotifySocket notify;
    auto env = environment();
    env["NOTIFY_SOCKET"] = notify.path();

    wait_for_free_port();
    ChildProcess server({"server"}, env);
    EXPECT_EQ(notify.receive(std::chrono::seconds(30)), "READY=1");
    // Ready means listening: the event is out and a client gets a seat.
    EXPECT_TRUE(server.wait_for_line("seat server listening", std::chrono::seconds(5)));
    checkout("A");
    // Success means waiting out the full 200 ms, so the time is kept short here, while the
    // expected messages get up to 30 seconds.
    EXPECT_EQ(notify.receive(std::chrono::milliseconds(200)), std::nullopt) << "nothing more while it serves";

    server.send_signal(SIGTERM);
    EXPECT_EQ(notify.receive(std::chrono::seconds(30)), "STOPPING=1");
    const auto r = server.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(index_of(log_lines(r.out), SHUTDOWN), -1) << r.out;

    // A server that cannot listen never reports itself ready.
    asio::io_context io;
    // The first server has exited by now, so the port can be taken to make the second one fail at
    // its bind.
    tcp::acceptor occupier(io);
    occupier.open(tcp::v4());
    occupier.set_option(tcp::acceptor::reuse_address(true));
    occupier.bind(tcp::endpoint(tcp::v4(), 9847));
    occupier.listen();
    ChildProcess failing({"server"}, env);
    // Waiting for the exit first means that a message the failed server had sent would already be
    // queued when receive() looks.
    EXPECT_EQ(failing.wait().status, 1);
    EXPECT_EQ(notify.receive(std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(ServerCommand, PerPeerConnectionsSetsEachAddressShare) {
    auto server = start_listening({"--per-peer-connections", "1"});
    ASSERT_TRUE(server);
    asio::io_context io;
    const tcp::endpoint addr(asio::ip::make_address("127.0.0.1"), 9847);
    tcp::socket held(io);
    held.connect(addr);
    tcp::socket refused(io);
    refused.connect(addr);
    // The client's own port is what the server logs as the peer, so it is read here while the
    // socket is still open.
    const auto refused_peer = fmt::format("127.0.0.1:{}", refused.local_endpoint().port());
    std::array<char, 1> byte;
    std::error_code ec;
    refused.read_some(asio::buffer(byte), ec);  // closed by the server at once
    // End of file means the server closed the connection without sending a byte; data or another
    // error would fail.
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    server->send_signal(SIGINT);
    const auto r = server->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = log_lines(r.out);
    EXPECT_GE(index_of(lines, seat_event("WARN", "connection limit per peer reached peer=" + refused_peer + " limit=1")),
              0)
        << r.out;
}

TEST_F(ServerCommand, ResumesTlsSessionsUnlessStartedWithNoResumption) {
    add_license("lic-1", "A", "cust-a", 5);
    // The client does the same in both passes, so the server's option alone decides the result.
    for (const bool resumption : {true, false}) {
        SCOPED_TRACE(resumption ? "default" : "--no-resumption");
        auto server = start_listening(resumption ? std::vector<std::string>{} : std::vector<std::string>{"--no-resumption"});
        ASSERT_TRUE(server);
        const auto tls = client_tls();
        auto status = run_sync(client::check_product(std::string(SERVER_ADDR), "A", tls));
        ASSERT_TRUE(status) << status.error().render();
        // A further connection with the same settings offers the session the
        // check received.
        asio::io_context io;
        asio::ssl::stream<tcp::socket> stream(io, tls.context());
        stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9847));
        // Has to come before the handshake, whose first message already carries any session on
        // offer.
        ASSERT_TRUE(license_core::tls::prepare_client_stream(stream, SERVER_ADDR));
        stream.handshake(asio::ssl::stream_base::client);
        // OpenSSL reports 1 when the handshake continued an earlier session, which must match the
        // option the server was started with.
        EXPECT_EQ(SSL_session_reused(stream.native_handle()) == 1, resumption);
        stream.next_layer().close();
        server->send_signal(SIGINT);
        EXPECT_EQ(server->wait().status, 0);
    }
}

// Status 2 stands for a command line that is refused, status 1 for a run that fails. Standard
// output stays empty because the refusal comes before the settings line is logged.
TEST_F(ServerCommand, PerPeerConnectionsTakesOnlyACount) {
    for (const char* value : {"-1", "many", "1.5"}) {
        SCOPED_TRACE(value);
        ChildProcess server({"server", "--per-peer-connections", value}, environment());
        const auto r = server.wait();
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--per-peer-connections"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A port nobody listens on right now, found by binding port 0 on `address`
// as the server binds it (on "::" that covers IPv4 too, where the system maps
// it); nothing when the address cannot be bound (no IPv6 on this machine).
std::optional<std::uint16_t> free_port(const asio::ip::address& address) {
    asio::io_context io;
    tcp::acceptor probe(io);
    std::error_code ec;
    // The endpoint's protocol selects an IPv4 or IPv6 socket to suit the address. Each later step
    // runs just when the ones before it succeeded, so ec keeps the first failure.
    probe.open(tcp::endpoint(address, 0).protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(tcp::endpoint(address, 0), ec);
    if (ec) return std::nullopt;
    // The system has replaced port 0 with a real number by now. The probe closes on return, which
    // frees the port for the server.
    return probe.local_endpoint().port();
}

TEST_F(ServerCommand, BindListensOnTheAddressGivenAndNamesItInTheEvents) {
    // With port 40000 the second row starts the server on "[::]:40000" and connects to
    // "[::1]:40000", because the wildcard is an address to listen on and the client needs a
    // concrete one.
    struct Case {
        std::string listen_on;  // the --bind value, with {} for the port
        std::string connect_to;
        asio::ip::address probe;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:{}", "127.0.0.1:{}", asio::ip::make_address("127.0.0.1")},
        {"[::]:{}", "[::1]:{}", asio::ip::make_address("::")},
    };
    add_license("lic-1", "A", "cust-a", 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen_on);
        const auto port = free_port(c.probe);
        if (!port) {
            std::cout << "skipping " << c.listen_on << ": " << c.probe << " cannot be bound here\n";
            // A machine without IPv6 skips that row and does not fail it.
            continue;
        }
        // fmt checks a literal format string at compile time; one that comes from a table has to
        // be marked as known at run time.
        const auto bind = fmt::format(fmt::runtime(c.listen_on), *port);
        auto server = start_listening({"--bind", bind});
        ASSERT_TRUE(server);
        const auto held = run_sync(client::checkout(fmt::format(fmt::runtime(c.connect_to), *port), "A", client_tls()));
        // The message is evaluated just when the check fails, so error() is not called on a
        // successful checkout.
        EXPECT_TRUE(held) << held.error().render();
        server->send_signal(SIGINT);
        const auto r = server->wait();
        EXPECT_EQ(r.status, 0) << r.err;

        const auto lines = log_lines(r.out);
        EXPECT_TRUE(any_line_contains(lines, seat_event("INFO", "seat server starting addr=" + bind + " licenses_dir=")))
            << r.out;
        EXPECT_GE(index_of(lines, seat_event("INFO", "seat server listening addr=" + bind)), 0) << r.out;
        // The seat is not given back before the signal, so the stop has exactly one to release.
        EXPECT_GE(index_of(lines, seat_event("INFO", "released seat sessions released=1")), 0) << r.out;
    }
}

// The rows are a host name, a port left out or empty, IPv6 without brackets, brackets without a
// port, port 0, a port above 65535 and a service name. Port 0 is refused by the command, although
// parse_bind_address itself accepts it.
TEST_F(ServerCommand, BindTakesOnlyANumericAddressAndARealPort) {
    for (const char* value : {"localhost:9847", "0.0.0.0", "0.0.0.0:", "::1:9847", "[::1]", "127.0.0.1:0",
                              "127.0.0.1:65536", "127.0.0.1:http"}) {
        SCOPED_TRACE(value);
        ChildProcess server({"server", "--bind", value}, environment());
        const auto r = server.wait();
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(fmt::format("--bind: invalid bind address \"{}\": ", value)), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The rules are those of --bind. An empty value counts as given and is refused as well, with empty
// quotes in the message.
TEST_F(ServerCommand, MetricsTakesOnlyANumericAddressAndARealPort) {
    for (const char* value : {"localhost:9100", "127.0.0.1", "127.0.0.1:0", "[::1]", "127.0.0.1:65536", ""}) {
        SCOPED_TRACE(value);
        ChildProcess server({"server", "--metrics", value}, environment());
        const auto r = server.wait();
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(fmt::format("--metrics: invalid bind address \"{}\": ", value)), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ServerCommand, MetricsServesHealthOverPlainHttpOnTheAddressGiven) {
    const auto port = free_port(asio::ip::make_address("127.0.0.1"));
    ASSERT_TRUE(port);
    const auto addr = fmt::format("127.0.0.1:{}", *port);
    auto server = start_listening({"--metrics", addr});
    ASSERT_TRUE(server);
    // The seat listener's line says nothing about this second listener. curl makes a single
    // attempt, so the metrics port has to be open before it runs.
    ASSERT_TRUE(server->wait_for_line("metrics listening addr=" + addr));

    // A separate HTTP client shows that the endpoint speaks plain HTTP; the time limit keeps a
    // silent server from hanging the test.
    FILE* curl = ::popen(fmt::format("curl -sS --max-time 10 http://{}/healthz", addr).c_str(), "r");
    ASSERT_NE(curl, nullptr);
    std::string body(64, '\0');
    // The buffer is cut to the bytes read, three for "ok" and its newline. A longer answer would
    // still differ in the comparison below.
    body.resize(std::fread(body.data(), 1, body.size(), curl));
    // Zero means curl completed the transfer. Without its fail option it also exits with 0 on an
    // HTTP error status, so the body has to be checked too.
    EXPECT_EQ(::pclose(curl), 0);
    EXPECT_EQ(body, "ok\n");

    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait().status, 0);
}

// Tests the parser alone, without a server. The whole text must match: a space before or after, a
// sign on the port or a missing part makes it fail.
TEST(BindAddress, NumericAddressesAndPorts) {
    namespace seat = license_server::seat;
    struct Case {
        const char* text;
        std::optional<tcp::endpoint> endpoint;
    };
    // Wraps the endpoint in an optional, so that rows to accept and rows to refuse share one
    // column.
    const auto at = [](const char* address, std::uint16_t port) {
        return std::optional(tcp::endpoint(asio::ip::make_address(address), port));
    };
    const std::vector<Case> cases = {
        {"0.0.0.0:9847", at("0.0.0.0", 9847)},
        {"[::]:9847", at("::", 9847)},
        {"[::ffff:10.0.0.1]:1", at("::ffff:10.0.0.1", 1)},
        {"127.0.0.1:0", at("127.0.0.1", 0)},  // any free port (tests)
        {"10.1.2.3:65535", at("10.1.2.3", 65535)},
        {"localhost:1", std::nullopt},
        {"::1:9847", std::nullopt},  // an IPv6 address needs its brackets
        {"[127.0.0.1]:1", std::nullopt},
        {"1.2.3:1", std::nullopt},
        {" 1.2.3.4:1", std::nullopt},
        {"1.2.3.4:1 ", std::nullopt},
        {"1.2.3.4:+1", std::nullopt},
        {"1.2.3.4:-1", std::nullopt},
        {"1.2.3.4:99999999999999999999", std::nullopt},
        {":9847", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = seat::parse_bind_address(c.text);
        if (c.endpoint) {
            // A row can also fail by parsing to a different endpoint. There is no error text then,
            // so error() is asked for just when parsing failed.
            EXPECT_EQ(parsed, *c.endpoint) << c.text << ": " << (parsed ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // Searching backwards from position 0 can match at the very start alone, so this
            // checks a prefix; the reason after it is left open.
            EXPECT_EQ(parsed.error().rfind(fmt::format("invalid bind address \"{}\": ", c.text), 0), 0u) << parsed.error();
        }
    }
}

TEST_F(ServerCommand, AMissingIdentityFileFailsBeforeTheSummary) {
    for (const char* missing : {"server.pem", "ca.pem"}) {
        SCOPED_TRACE(missing);
        // Written again in each pass, which brings back the file removed in the pass before and
        // leaves exactly one missing.
        test_support::write_tls_identity(data() / "tls", identity);
        fs::remove(data() / "tls" / missing);

        ChildProcess server({"server"}, environment());
        const auto r = server.wait();
        EXPECT_EQ(r.status, 1);
        const auto prefix = "tls: cannot read TLS identity file " + (data() / "tls" / missing).string() + ": ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        // A single newline means the failure is reported as one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // No log line at all, not even the settings: the identity is read before the summary
        // begins.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ServerCommand, ADataDirectoryThatIsAFileFailsOnTheIdentityThenOnTheStore) {
    // The settings file cannot exist there: it counts as absent, and the
    // checks that need the directory report it in their usual order.
    test_support::TempDir root;
    const auto file = root / "data";
    test_support::write_file(file, "not a directory");
    // Just the copy is changed. data() still names the fixture's real directory, whose identity
    // the second run borrows.
    auto env = environment();
    env["LICENSE_SERVER_DATA_DIR"] = file.string();

    ChildProcess no_identity({"server"}, env);
    auto r = no_identity.wait();
    EXPECT_EQ(r.status, 1);
    // The slash at the end accepts whichever identity file is tried first.
    EXPECT_TRUE(r.err.starts_with("tls: cannot read TLS identity file " + (file / "tls").string() + "/")) << r.err;
    EXPECT_EQ(r.err.find("server.toml"), std::string::npos) << r.err;

    // With a readable identity from elsewhere the first check passes, and the run gets as far as
    // the store under the plain file.
    env["LICENSE_SERVER_TLS_DIR"] = (data() / "tls").string();
    ChildProcess no_store({"server"}, env);
    r = no_store.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Not a directory (os error 20)\n");  // the store's own error, as ever
}

TEST_F(ServerCommand, TheHeartbeatEventShowsOnlyAtDebugLevel) {
    add_license("lic-1", "A", "cust-a", 5);
    for (const std::optional<std::string>& level : {std::optional<std::string>(), std::optional<std::string>("debug")}) {
        SCOPED_TRACE(level.value_or("unset"));
        // Set before the start, because environment() reads it at launch.
        spdlog_level = level;
        auto server = start_listening();
        ASSERT_TRUE(server);
        const auto held = checkout("A");
        // A heartbeat names the session it belongs to, hence the checkout first. It travels as a
        // separate message to the server.
        protocol::ClientMessage beat = protocol::HeartbeatRequest{held.session_token, "A"};
        const auto reply = run_sync(client::send_message(std::string(SERVER_ADDR), beat, client_tls()));
        ASSERT_TRUE(reply) << reply.error().render();
        EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(*reply)) << protocol::debug(*reply);
        server->send_signal(SIGINT);
        const auto r = server->wait();
        EXPECT_EQ(r.status, 0) << r.err;

        const auto lines = log_lines(r.out);
        // The checkout is logged at info level and must show in both passes, so a missing
        // heartbeat line cannot be put down to missing output.
        EXPECT_TRUE(any_line_contains(lines, seat_event("INFO", "checkout request peer=127.0.0.1:")));
        // The event has to be present with "debug" and absent with the variable unset, so both
        // directions are checked.
        EXPECT_EQ(any_line_contains(lines, seat_event("DEBUG", "heartbeat peer=127.0.0.1:")), level.has_value())
            << r.out;
    }
}

}  // namespace
