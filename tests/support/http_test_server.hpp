// A tiny HTTP/1.1 server for tests of HTTP clients: listens on 127.0.0.1 on
// an ephemeral port, serves one request per connection on its own thread and
// records every request it reads. Optionally speaks TLS with a PEM identity
// given by the test. Not meant to be fast or complete; every method is
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent on the request line, e.g. "/a/.well-known/x?y"
    std::string head;    // the whole request head, request line and headers
};

// The raw response bytes to send, or nothing to leave the connection open
// without a reply until the server stops (a peer that never answers).
using HttpHandler = std::function<std::optional<std::string>(const HttpRequest&)>;

// "HTTP/1.1 <status> <reason>" with Content-Length, Connection: close and the
// extra header lines given ("Location: /x"), then the body.
std::string http_response(int status, std::string_view body, std::string_view content_type = "application/json",
                          const std::vector<std::string>& extra_headers = {});

struct TlsIdentityPem {
    std::string certificate_chain;
    std::string private_key;
};

class HttpTestServer {
public:
    explicit HttpTestServer(HttpHandler handler, std::optional<TlsIdentityPem> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string base_url() const;
    // Requests read so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // Connections accepted so far, whether or not a request was read.
    std::size_t connections() const;

private:
    void run();
    void serve(int fd);

    HttpHandler handler_;
    void* tls_ctx_ = nullptr;  // SSL_CTX*, kept out of the header
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::size_t connections_ = 0;
    std::vector<int> held_fds_;  // connections left without a reply (server thread only)
    std::thread thread_;
};

}  // namespace test_support
