// The C interface: argument checks, errors into lc_error, and no exception
// past any function.
#include "engine.hpp"
#include "internal.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <sys/stat.h>

// Turns calls from C into work on the C++ client core. Settings gather in an options handle, from
// which a client handle owning a core is made; a checkout then wraps what the core returns in a
// seat handle that refers back to the core only weakly. Null arguments are mostly refused up
// front, the work runs inside a wrapper that maps exceptions to codes, and failures end up as a
// code and a text in the caller's struct. A seat handle may therefore outlive its client, but each
// still has to be released once.
struct lc_options {
    license_client::Settings settings;
    bool servers_given = false;
};

namespace {

using license_client::Failure;

// Does nothing but return the code when the caller passed no struct. Otherwise it copies at most
// 511 bytes plus the terminator. If a 600-byte message has a two-byte character at offsets 510 and
// 511, the cut at 511 would split it, so n steps back to 510. The n < message.size() test keeps
// the loop from reading past the end of a message that fits.
lc_code set_error(lc_error* error, lc_code code, std::string_view message) {
    if (error != nullptr) {
        error->code = code;
        // Cut at a character boundary so the message stays valid UTF-8.
        std::size_t n = std::min(message.size(), sizeof error->message - 1);
        while (n > 0 && n < message.size() && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
        std::memcpy(error->message, message.data(), n);
        error->message[n] = '\0';
    }
    return code;
}

// Carries over only the code and the message; a retry interval in the failure has to be taken out
// separately, as checkout_seat does.
lc_code set_error(lc_error* error, const Failure& failure) { return set_error(error, failure.code, failure.message); }

// Overwrites the struct on success too, so one that is reused does not keep the text of an earlier
// failure.
lc_code ok(lc_error* error) { return set_error(error, LC_OK, ""); }

// Runs `body` (returning lc_code) with every exception turned into an error.
template <typename F>
lc_code guarded(lc_error* error, F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must come first or running
        // out of memory would be reported as LC_ERR_INTERNAL. set_error writes into a fixed buffer
        // and needs no memory of its own here.
        return set_error(error, LC_ERR_NO_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return set_error(error, LC_ERR_INTERNAL, e.what());
    } catch (...) {
        return set_error(error, LC_ERR_INTERNAL, "unknown exception");
    }
}

// An empty result means the error has already been filled in; the caller only has to return a
// code.
std::optional<std::string> check_product(const char* product, lc_error* error) {
    if (product == nullptr || *product == '\0') {
        set_error(error, LC_ERR_ARGUMENT, "product: must not be empty");
        return std::nullopt;
    }
    std::string text(product);
    if (!license_core::text::is_valid_utf8(text)) {
        set_error(error, LC_ERR_ARGUMENT, "product: not valid UTF-8");
        return std::nullopt;
    }
    return text;
}

// Uses malloc because lc_info_clear releases the strings with free; new would not match. The extra
// byte copies the terminator.
char* copy_text(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The pointer is the whole answer, so the code from guarded is dropped. It stays null unless both
// the core and the handle were made, and the error then says why.
lc_client* new_client(license_client::Settings settings, lc_error* error) {
    lc_client* out = nullptr;
    guarded(error, [&] {
        auto core = license_client::Core::create(std::move(settings));
        if (!core) return set_error(error, core.error());
        out = new lc_client{std::move(*core)};
        return ok(error);
    });
    return out;
}

}  // namespace

extern "C" {

LC_API const char* lc_strerror(lc_code code) {
    switch (code) {
        case LC_OK: return "success";
        case LC_ERR_ARGUMENT: return "invalid argument";
        case LC_ERR_CONFIG: return "invalid client settings";
        case LC_ERR_TLS: return "TLS identity unusable";
        case LC_ERR_UNREACHABLE: return "no server answered";
        case LC_ERR_NO_SEATS: return "no seat free";
        case LC_ERR_INVALID_LICENSE: return "no valid license for the product";
        case LC_ERR_PROTOCOL: return "unexpected reply from the server";
        case LC_ERR_NO_MEMORY: return "out of memory";
        case LC_ERR_INTERNAL: return "internal error";
        case LC_ERR_NOT_PERMITTED: return "not permitted by the server's seat policy";
    }
    // There is no default case: a C caller can pass an integer outside the enum, and it ends up
    // here instead of yielding NULL.
    return "unknown error code";
}

LC_API const char* lc_version(void) { return "1.0.0"; }

LC_API const char* lc_state_name(lc_state state) {
    switch (state) {
        case LC_HELD: return "held";
        case LC_RECONNECTING: return "reconnecting";
        case LC_LOST: return "lost";
        case LC_RELEASED: return "released";
    }
    return "unknown";
}

// There is no lc_error to fill, so any exception, from building the defaults or from the
// allocation, comes out as NULL.
LC_API lc_options* lc_options_new(void) {
    try {
        return new lc_options{license_client::default_settings(), false};
    } catch (...) {
        return nullptr;
    }
}

// Deleting a null pointer has no effect, so NULL is accepted.
LC_API void lc_options_free(lc_options* options) { delete options; }

LC_API lc_code lc_options_load_file(lc_options* options, const char* path, lc_error* error) {
    if (options == nullptr || path == nullptr) return set_error(error, LC_ERR_ARGUMENT, "options and path are required");
    return guarded(error, [&] {
        // The file is applied to the live settings, not to a copy, so what a failed load leaves in
        // them is decided by apply_settings_file.
        auto applied = license_client::apply_settings_file(path, options->settings);
        if (!applied) return set_error(error, LC_ERR_CONFIG, applied.error());
        return ok(error);
    });
}

LC_API lc_code lc_options_add_server(lc_options* options, const char* host_port, lc_error* error) {
    if (options == nullptr || host_port == nullptr) {
        return set_error(error, LC_ERR_ARGUMENT, "options and server are required");
    }
    return guarded(error, [&] {
        // Checked before it is stored, so a refused text leaves the list unchanged.
        if (auto checked = license_client::check_server(host_port); !checked) {
            return set_error(error, LC_ERR_ARGUMENT, fmt::format("server {}: {}", host_port, checked.error()));
        }
        options->settings.servers.emplace_back(host_port);
        return ok(error);
    });
}

LC_API void lc_options_clear_servers(lc_options* options) {
    if (options != nullptr) options->settings.servers.clear();
}

LC_API lc_code lc_options_set_tls_files(lc_options* options, const char* ca, const char* cert, const char* key,
                                        lc_error* error) {
    if (options == nullptr) return set_error(error, LC_ERR_ARGUMENT, "options are required");
    return guarded(error, [&] {
        // Only NULL keeps a path; an empty string replaces it. The paths are stored without being
        // opened, so a bad one does not fail here.
        if (ca != nullptr) options->settings.ca = ca;
        if (cert != nullptr) options->settings.cert = cert;
        if (key != nullptr) options->settings.key = key;
        return ok(error);
    });
}

LC_API lc_code lc_options_set_heartbeat_seconds(lc_options* options, unsigned seconds, lc_error* error) {
    if (options == nullptr) return set_error(error, LC_ERR_ARGUMENT, "options are required");
    // Refused before the assignment, so an out-of-range value leaves the previous interval in
    // place.
    if (seconds < license_client::MIN_HEARTBEAT.count() || seconds > license_client::MAX_HEARTBEAT.count()) {
        return set_error(error, LC_ERR_ARGUMENT,
                         fmt::format("heartbeat_seconds: expected {} to {}, got {}", license_client::MIN_HEARTBEAT.count(),
                                     license_client::MAX_HEARTBEAT.count(), seconds));
    }
    options->settings.heartbeat = std::chrono::seconds(seconds);
    return ok(error);
}

LC_API lc_code lc_options_set_limits(lc_options* options, unsigned connect_ms, unsigned handshake_ms,
                                     unsigned reply_ms, lc_error* error) {
    if (options == nullptr) return set_error(error, LC_ERR_ARGUMENT, "options are required");
    const unsigned max = static_cast<unsigned>(license_client::MAX_LIMIT.count());
    // All three are checked before any is stored, so a refused call changes nothing: with a
    // maximum of 300000, the values 5000, 0 and 400000 leave the connect limit as it was.
    if (connect_ms > max || handshake_ms > max || reply_ms > max) {
        return set_error(error, LC_ERR_ARGUMENT, fmt::format("limits: each at most {} ms", max));
    }
    auto& limits = options->settings.limits;
    if (connect_ms != 0) limits.connect = std::chrono::milliseconds(connect_ms);
    if (handshake_ms != 0) limits.handshake = std::chrono::milliseconds(handshake_ms);
    if (reply_ms != 0) limits.reply = std::chrono::milliseconds(reply_ms);
    return ok(error);
}

LC_API lc_client* lc_client_new(const lc_options* options, lc_error* error) {
    if (options != nullptr) return new_client(options->settings, error);
    lc_client* out = nullptr;
    // default_settings can throw before new_client sets up its own guard, hence this outer one.
    // The code returned inside is discarded; new_client has already filled the error.
    guarded(error, [&] {
        out = new_client(license_client::default_settings(), error);
        return out != nullptr ? LC_OK : (error != nullptr ? error->code : LC_ERR_INTERNAL);
    });
    return out;
}

LC_API lc_client* lc_client_new_from_file(const char* path, lc_error* error) {
    lc_client* out = nullptr;
    guarded(error, [&] {
        auto settings = license_client::default_settings();
        std::filesystem::path file = path != nullptr ? std::filesystem::path(path) : license_client::default_settings_path();
        struct stat st{};
        // lstat does not follow links, so a dangling symbolic link counts as present and goes on
        // to be read. Only ENOENT means missing; a directory that may not be searched, for
        // example, also goes on, so the problem is not silently replaced by the defaults.
        const bool missing = ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
        // Only the default file is optional. A path given by the caller is always applied, even
        // when nothing is there.
        if (!(path == nullptr && missing)) {
            if (auto applied = license_client::apply_settings_file(file, settings); !applied) {
                return set_error(error, LC_ERR_CONFIG, applied.error());
            }
        }
        out = new_client(std::move(settings), error);
        return out != nullptr ? LC_OK : (error != nullptr ? error->code : LC_ERR_INTERNAL);
    });
    return out;
}

LC_API void lc_client_free(lc_client* client) {
    if (client == nullptr) return;
    try {
        // Must come before the delete, while the core is still there to check the seats in. An
        // exception is swallowed so that the handle is freed either way.
        client->core->close();
    } catch (...) {
        // Nothing can be reported; the seats are reclaimed by the servers.
    }
    delete client;
}

LC_API void lc_set_state_callback(lc_client* client, lc_state_callback callback, void* user_data) {
    // The C++ wrapper frees its old callback object as soon as this returns, so set_callback must
    // not return while the old callback can still run.
    if (client != nullptr) client->core->set_callback(callback, user_data);
}

namespace {

// lc_checkout, or with `queue` a checkout that asks to wait in line; a
// queued answer leaves the server's retry interval in `retry_after`.
lc_code checkout_seat(lc_client* client, const char* product, lc_seat** seat, lc_error* error, bool queue,
                      std::optional<std::uint32_t>& retry_after) {
    if (client == nullptr || seat == nullptr) return set_error(error, LC_ERR_ARGUMENT, "client and seat are required");
    *seat = nullptr;
    auto name = check_product(product, error);
    // check_product has filled the error if there is one; without it the code cannot be read back,
    // so it is named again.
    if (!name) return error != nullptr ? error->code : LC_ERR_ARGUMENT;
    return guarded(error, [&] {
        auto held = client->core->checkout(*name, queue);
        if (!held) {
            // lc_error has no field for the interval, so it is saved before the failure is reduced
            // to a code and a text.
            retry_after = held.error().retry_after;
            return set_error(error, held.error());
        }
        auto* handle = new lc_seat{*held};
        // Ties the handle to the core's seat, since state callbacks are given an lc_seat pointer.
        // This comes before the caller receives the handle.
        client->core->attach(*held, handle);
        *seat = handle;
        return ok(error);
    });
}

}  // namespace

LC_API lc_code lc_checkout(lc_client* client, const char* product, lc_seat** seat, lc_error* error) {
    // Without queueing there is no retry here, so the interval is ignored.
    std::optional<std::uint32_t> unused;
    return checkout_seat(client, product, seat, error, false, unused);
}

LC_API lc_code lc_checkout_wait(lc_client* client, const char* product, uint32_t timeout_ms, lc_seat** seat,
                                lc_error* error) {
    if (client == nullptr || seat == nullptr) return set_error(error, LC_ERR_ARGUMENT, "client and seat are required");
    // The steady clock keeps the deadline right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::chrono::milliseconds delay = std::chrono::seconds(1);
    std::minstd_rand random(std::random_device{}());
    for (;;) {
        // Fresh in each round, so an interval from an earlier answer cannot be mistaken for a new
        // one.
        std::optional<std::uint32_t> retry_after;
        const lc_code code = checkout_seat(client, product, seat, error, true, retry_after);
        // Success and lasting failures return at once; only these two can change by waiting.
        if (code != LC_ERR_NO_SEATS && code != LC_ERR_UNREACHABLE) return code;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested after the attempt, so a timeout of 0 still makes one try, and an attempt already
        // under way can run past the deadline.
        if (left <= std::chrono::milliseconds::zero()) return code;
        if (retry_after) {
            // In the server's line: asking again when it says keeps the place
            // (a server that knows no line answers "no seats" and gets the backoff).
            const std::chrono::milliseconds interval = std::chrono::seconds(std::max<std::uint32_t>(*retry_after, 1));
            // An interval of 0 was raised to 1 s so the loop cannot spin. With 1200 ms left and an
            // interval of 5 s it sleeps 1200 ms, then asks one last time.
            std::this_thread::sleep_for(std::min(left, interval));
            continue;
        }
        // Half to all of the delay, so that clients freed by one check-in do not all come back at once.
        std::uniform_int_distribution<long> jitter(delay.count() / 2, delay.count());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(jitter(random))));
        // The upper bound goes 1, 2, 4, 8 and then 10 s, as 16 is capped; the first pause is thus
        // 500 to 1000 ms. Rounds spent in the server's line do not raise it.
        delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(10));
    }
}

LC_API lc_code lc_seat_release(lc_seat* seat, lc_error* error) {
    if (seat == nullptr) return ok(error);
    const lc_code code = guarded(error, [&] {
        auto core = seat->seat->core.lock();
        if (!core) return ok(error);  // its client checked it in when it was freed
        auto released = core->release(*seat->seat);
        if (!released) return set_error(error, released.error());
        return ok(error);
    });
    // Runs whether or not the check-in worked, so the caller must not use or release the handle
    // again after an error.
    delete seat;
    return code;
}

LC_API lc_state lc_seat_state(const lc_seat* seat) {
    // A moved-from or released Seat of the C++ wrapper holds a null handle and so reports LC_LOST.
    if (seat == nullptr) return LC_LOST;
    std::lock_guard lock(seat->seat->mu);
    return seat->seat->data.state;
}

LC_API lc_code lc_seat_info(const lc_seat* seat, lc_info* info, lc_error* error) {
    if (seat == nullptr || info == nullptr) return set_error(error, LC_ERR_ARGUMENT, "seat and info are required");
    // Zeroed before anything can fail, so after an error lc_info_clear is harmless. Strings still
    // in the struct from an earlier call would leak, so clear it first.
    std::memset(info, 0, sizeof *info);
    return guarded(error, [&] {
        license_client::SeatData d;
        {
            std::lock_guard lock(seat->seat->mu);
            // One copy under the lock gives values that belong together, and the lock is not held
            // during the allocations below.
            d = seat->seat->data;
        }
        lc_info out{};
        try {
            out.product_id = copy_text(d.product);
            out.license_id = copy_text(d.license_id);
            if (d.oauth_json) out.oauth_config = copy_text(*d.oauth_json);
        } catch (...) {
            // Frees the strings copied so far; the others are still null, which free ignores. The
            // caller's struct is only assigned once every copy has succeeded.
            lc_info_clear(&out);
            throw;
        }
        out.seats_in_use = d.seats_in_use;
        out.max_seats = d.max_seats;
        out.expires_at = d.expires_at;
        out.server_time = d.server_time;
        out.state = d.state;
        *info = out;
        return ok(error);
    });
}

LC_API void lc_info_clear(lc_info* info) {
    if (info == nullptr) return;
    std::free(info->product_id);
    std::free(info->license_id);
    std::free(info->oauth_config);
    // Nulls the freed pointers, so clearing the same struct twice does no harm.
    std::memset(info, 0, sizeof *info);
}

}  // extern "C"

namespace license_client::internal {

// Skips the range check of lc_options_set_heartbeat_seconds and takes milliseconds, so intervals
// below the public minimum are possible. The options pointer must not be null.
void set_timing(lc_options* options, std::chrono::milliseconds heartbeat, std::chrono::milliseconds stale_after) {
    options->settings.heartbeat = heartbeat;
    options->settings.stale_after = stale_after;
}

long thread_tid(const lc_client* client) { return client->core->thread_tid(); }

}  // namespace license_client::internal
