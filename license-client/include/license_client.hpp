// C++ wrapper over license_client.h, header-only: RAII Client and Seat, and
// errors as license_client::Error exceptions (thrown here, in the caller's
// code; none crosses the C interface). The thread rules are the C library's:
// a Client and its Seats may be used from any thread; the state callback
// runs on the library's thread.
//
//   license_client::Client client(license_client::Options().server("10.0.0.5:9847"));
//   license_client::Seat seat = client.checkout("zantu");
//   std::cout << seat.info().license_id << '\n';
//   // checked in when `seat` goes out of scope
#ifndef LICENSE_CLIENT_HPP
#define LICENSE_CLIENT_HPP

#include "license_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace license_client {

class Error : public std::runtime_error {
public:
    explicit Error(const lc_error& e) : std::runtime_error(e.message), code_(e.code) {}
    lc_code code() const noexcept { return code_; }

private:
    lc_code code_;
};

namespace detail {
inline void check(lc_code code, const lc_error& e) {
    if (code != LC_OK) throw Error(e);
}
}  // namespace detail

class Options {
public:
    Options() : o_(lc_options_new(), &lc_options_free) {
        if (!o_) throw std::bad_alloc();
    }
    Options& load_file(const std::string& path) {
        lc_error e{};
        detail::check(lc_options_load_file(o_.get(), path.c_str(), &e), e);
        return *this;
    }
    Options& server(const std::string& host_port) {
        lc_error e{};
        detail::check(lc_options_add_server(o_.get(), host_port.c_str(), &e), e);
        return *this;
    }
    Options& tls_files(const std::string& ca, const std::string& cert, const std::string& key) {
        lc_error e{};
        detail::check(lc_options_set_tls_files(o_.get(), ca.c_str(), cert.c_str(), key.c_str(), &e), e);
        return *this;
    }
    Options& heartbeat_seconds(unsigned seconds) {
        lc_error e{};
        detail::check(lc_options_set_heartbeat_seconds(o_.get(), seconds, &e), e);
        return *this;
    }
    const lc_options* get() const noexcept { return o_.get(); }

private:
    std::unique_ptr<lc_options, void (*)(lc_options*)> o_;
};

struct SeatInfo {
    std::string product_id;
    std::string license_id;
    std::uint32_t seats_in_use = 0;
    std::uint32_t max_seats = 0;
    std::int64_t expires_at = 0;
    std::int64_t server_time = 0;
    std::optional<std::string> oauth_config;  // JSON
    lc_state state = LC_HELD;
};

// A held seat; checked in when it is destroyed or released.
class Seat {
public:
    Seat(Seat&& other) noexcept : seat_(std::exchange(other.seat_, nullptr)) {}
    Seat& operator=(Seat&& other) noexcept {
        if (this != &other) {
            reset();
            seat_ = std::exchange(other.seat_, nullptr);
        }
        return *this;
    }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { reset(); }

    // Checks in now; a failed check-in throws (the seat is then reclaimed by the server).
    void release() {
        lc_error e{};
        const lc_code code = lc_seat_release(std::exchange(seat_, nullptr), &e);
        detail::check(code, e);
    }
    lc_state state() const { return lc_seat_state(seat_); }
    SeatInfo info() const {
        lc_info i{};
        lc_error e{};
        detail::check(lc_seat_info(seat_, &i, &e), e);
        SeatInfo out;
        out.product_id = i.product_id != nullptr ? i.product_id : "";
        out.license_id = i.license_id != nullptr ? i.license_id : "";
        out.seats_in_use = i.seats_in_use;
        out.max_seats = i.max_seats;
        out.expires_at = i.expires_at;
        out.server_time = i.server_time;
        if (i.oauth_config != nullptr) out.oauth_config = i.oauth_config;
        out.state = i.state;
        lc_info_clear(&i);
        return out;
    }
    lc_seat* get() const noexcept { return seat_; }

private:
    friend class Client;
    explicit Seat(lc_seat* seat) : seat_(seat) {}
    void reset() noexcept {
        if (seat_ != nullptr) lc_seat_release(std::exchange(seat_, nullptr), nullptr);
    }
    lc_seat* seat_;
};

// Called on the library's thread: the seat (its C handle), its new state and
// the failure behind it (null for LC_HELD).
using StateCallback = std::function<void(lc_seat*, lc_state, const lc_error*)>;

class Client {
public:
    explicit Client(const Options& options = Options()) : client_(make(options.get())) {}
    static Client from_file(const std::string& path) { return Client(path); }

    Client(Client&&) noexcept = default;
    Client& operator=(Client&& other) noexcept {
        if (this != &other) {
            client_.reset();  // before its callback goes
            callback_ = std::move(other.callback_);
            client_ = std::move(other.client_);
        }
        return *this;
    }
    // Checks in every seat still held.
    ~Client() = default;

    Seat checkout(const std::string& product) {
        lc_seat* seat = nullptr;
        lc_error e{};
        detail::check(lc_checkout(client_.get(), product.c_str(), &seat, &e), e);
        return Seat(seat);
    }
    Seat checkout_wait(const std::string& product, std::chrono::milliseconds timeout) {
        lc_seat* seat = nullptr;
        lc_error e{};
        detail::check(lc_checkout_wait(client_.get(), product.c_str(), static_cast<std::uint32_t>(timeout.count()),
                                       &seat, &e),
                      e);
        return Seat(seat);
    }
    // Exceptions thrown by the callback are dropped: they must not reach the library.
    void on_state_change(StateCallback callback) {
        auto fresh = std::make_unique<StateCallback>(std::move(callback));
        lc_set_state_callback(client_.get(), &Client::trampoline, fresh.get());
        callback_ = std::move(fresh);  // the old one is no longer called once lc_set_state_callback returned
    }
    lc_client* get() const noexcept { return client_.get(); }

private:
    struct Free {
        void operator()(lc_client* c) const noexcept { lc_client_free(c); }
    };
    explicit Client(const std::string& path) {
        lc_error e{};
        lc_client* c = lc_client_new_from_file(path.c_str(), &e);
        if (c == nullptr) throw Error(e);
        client_.reset(c);
    }
    static lc_client* make(const lc_options* options) {
        lc_error e{};
        lc_client* c = lc_client_new(options, &e);
        if (c == nullptr) throw Error(e);
        return c;
    }
    static void trampoline(lc_seat* seat, lc_state state, const lc_error* reason, void* user) {
        try {
            (*static_cast<StateCallback*>(user))(seat, state, reason);
        } catch (...) {
        }
    }
    // Declared before the client: freed after it, when no callback can run.
    std::unique_ptr<StateCallback> callback_;
    std::unique_ptr<lc_client, Free> client_;
};

}  // namespace license_client

#endif  // LICENSE_CLIENT_HPP
