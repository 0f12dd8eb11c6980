/* liblicense-client: hold floating-licence seats of a license-server from an
 * application. A client checks seats out for products, keeps each one alive
 * with heartbeats from one background thread of its own, and checks them in.
 *
 * Threads: every function may be called from any thread, and a client and its
 * seats may be used from several threads at once; an lc_options object is
 * used by one thread at a time. Each client runs one thread of its own (the
 * library's thread), which sends the heartbeats and runs the state callback;
 * it blocks all signals, so they go to the application's threads. Functions
 * that talk to a server (lc_checkout, lc_checkout_wait, lc_seat_release,
 * lc_client_free) block the calling thread for at most the connect, handshake
 * and reply limits per server tried.
 *
 * Errors: a function that can fail returns an lc_code (LC_OK, 0, on success)
 * and fills the lc_error passed to it (which may be NULL) with the code and a
 * one-line message. Nothing else is kept: there is no global state.
 *
 * Safe reconnects: when a heartbeat fails because of the network, the same
 * session is tried on the other servers (replicas sharing their sessions keep
 * it); a new checkout for the seat is made only once a server has said the
 * session is gone (server restarted, released by an administrator, reclaimed)
 * or once 90 s have passed since the last good heartbeat, so the server never
 * counts two seats for one. A seat moves HELD -> RECONNECTING -> HELD, or to
 * LOST when no seat is free any more; lc_set_state_callback hears each change.
 *
 * Link with `pkg-config --cflags --libs license-client`. */
#ifndef LICENSE_CLIENT_H
#define LICENSE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(LICENSE_CLIENT_BUILDING)
#define LC_API __attribute__((visibility("default")))
#else
#define LC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum lc_code {
    LC_OK = 0,
    LC_ERR_ARGUMENT = 1,        /* a NULL pointer, an empty or malformed text, a value out of range */
    LC_ERR_CONFIG = 2,          /* client.toml cannot be read or holds a bad value */
    LC_ERR_TLS = 3,             /* the CA, certificate or key cannot be read or used */
    LC_ERR_UNREACHABLE = 4,     /* no server answered: connection, TLS, time-out, or "unavailable" */
    LC_ERR_NO_SEATS = 5,        /* every seat of the product is in use */
    LC_ERR_INVALID_LICENSE = 6, /* the server holds no usable licence for the product */
    LC_ERR_PROTOCOL = 7,        /* a server answered with something this library does not expect */
    LC_ERR_NO_MEMORY = 8,
    LC_ERR_INTERNAL = 9,
    LC_ERR_NOT_PERMITTED = 10   /* the server's seat policy shuts this client out of the product */
} lc_code;

#define LC_ERROR_MESSAGE_SIZE 512

/* The outcome of a failed call. `message` is one NUL-terminated line of UTF-8
 * ("no seat free for product zantu"), cut to fit. */
typedef struct lc_error {
    lc_code code;
    char message[LC_ERROR_MESSAGE_SIZE];
} lc_error;

/* A short fixed text for a code ("no seat free"); never NULL. */
LC_API const char* lc_strerror(lc_code code);

/* The library's version, "1.0.0". */
LC_API const char* lc_version(void);

typedef enum lc_state {
    LC_HELD = 0,         /* the seat is held and heartbeats succeed */
    LC_RECONNECTING = 1, /* no server answered the last heartbeat, or the seat is being checked out again */
    LC_LOST = 2,         /* the seat is gone and could not be had again; heartbeats stop */
    LC_RELEASED = 3      /* checked in by lc_client_free; the handle still needs lc_seat_release */
} lc_state;

/* "held", "reconnecting", "lost", "released". */
LC_API const char* lc_state_name(lc_state state);

/* ---- options ----------------------------------------------------------- */

typedef struct lc_options lc_options;

/* Defaults: the server 127.0.0.1:9847; ca.pem, client.pem and client.key of
 * the installation's identity directory (LICENSE_SERVER_TLS_DIR, else
 * <data dir>/tls, as `license-server check` reads them); heartbeats every
 * 30 s; limits of 10 s to connect, 10 s for the TLS handshake and 15 s for a
 * reply. NULL when out of memory. */
LC_API lc_options* lc_options_new(void);
LC_API void lc_options_free(lc_options* options);

/* Reads a client settings file (TOML) into the options: its keys replace the
 * values set so far ("servers" replaces the whole list). Keys: servers
 * (["host:port", ...]), ca, cert, key (paths, relative to the file's
 * directory), heartbeat_seconds (5 to 80), connect_timeout_seconds,
 * handshake_timeout_seconds, reply_timeout_seconds (1 to 300). Errors name the
 * file, the line and the key. */
LC_API lc_code lc_options_load_file(lc_options* options, const char* path, lc_error* error);

/* Adds a server, "host:port" or "host" (port 9847). The first server added
 * replaces the default one. */
LC_API lc_code lc_options_add_server(lc_options* options, const char* host_port, lc_error* error);
/* Forgets the servers set so far (the default comes back if none is added). */
LC_API void lc_options_clear_servers(lc_options* options);

/* Paths of the CA certificates, the client certificate chain and its PKCS#8
 * key; NULL keeps a path as it is. */
LC_API lc_code lc_options_set_tls_files(lc_options* options, const char* ca, const char* cert, const char* key,
                                        lc_error* error);

/* Seconds between two heartbeats of a seat, 5 to 80. */
LC_API lc_code lc_options_set_heartbeat_seconds(lc_options* options, unsigned seconds, lc_error* error);

/* Limits per server tried, in milliseconds (each 1 to 300000); 0 keeps a limit as it is. */
LC_API lc_code lc_options_set_limits(lc_options* options, unsigned connect_ms, unsigned handshake_ms,
                                     unsigned reply_ms, lc_error* error);

/* ---- clients ----------------------------------------------------------- */

typedef struct lc_client lc_client;
typedef struct lc_seat lc_seat;

/* A client with the options (NULL: the defaults), which are copied. Reads the
 * TLS files and starts the library's thread. NULL on failure. */
LC_API lc_client* lc_client_new(const lc_options* options, lc_error* error);

/* A client from a settings file; NULL path: <data dir>/client.toml, or the
 * defaults when that file does not exist. */
LC_API lc_client* lc_client_new_from_file(const char* path, lc_error* error);

/* Checks in every seat still held (their handles stay valid, in state
 * LC_RELEASED, until lc_seat_release), stops the library's thread and frees
 * the client. No other call on this client may run or start meanwhile. NULL
 * is ignored. */
LC_API void lc_client_free(lc_client* client);

/* Called on the library's thread for every state change of a seat of the
 * client, with the seat (valid for the duration of the call), its new state
 * and, for LC_RECONNECTING and LC_LOST, the failure behind it (NULL for
 * LC_HELD). Keep it short: heartbeats wait while it runs. It may call any
 * function of this library, lc_client_free of its own client included. */
typedef void (*lc_state_callback)(lc_seat* seat, lc_state state, const lc_error* reason, void* user_data);

/* Replaces the client's callback (NULL: none). Once this returns, the old
 * callback is not running and is not called again. */
LC_API void lc_set_state_callback(lc_client* client, lc_state_callback callback, void* user_data);

/* Checks out a seat of `product` (its product id). The servers are tried in
 * turn, from the last one that answered: a connection failure, a time-out or
 * "unavailable" moves on to the next; "no seats" (LC_ERR_NO_SEATS), "no
 * valid licence" (LC_ERR_INVALID_LICENSE) and "not permitted"
 * (LC_ERR_NOT_PERMITTED) return at once. On success *seat is
 * a new handle, heartbeated until lc_seat_release. */
LC_API lc_code lc_checkout(lc_client* client, const char* product, lc_seat** seat, lc_error* error);

/* As lc_checkout, retrying on LC_ERR_NO_SEATS and LC_ERR_UNREACHABLE until a
 * seat is had or `timeout_ms` has passed; then the last failure. It asks to
 * wait in the server's line for the product: a server that queues the caller
 * names its place and when to ask again, and is asked again then, so seats go
 * to waiters in their order of arrival. Otherwise (an older server, or no
 * server answered) it retries with jittered backoff (about 1 s, growing to
 * 10 s). */
LC_API lc_code lc_checkout_wait(lc_client* client, const char* product, uint32_t timeout_ms, lc_seat** seat,
                                lc_error* error);

/* Checks the seat in (when it is held) and frees the handle, also when the
 * check-in fails (the error says why; the server then reclaims the seat 90 s
 * after its last heartbeat). No callback for the seat runs once this returns.
 * NULL is ignored. */
LC_API lc_code lc_seat_release(lc_seat* seat, lc_error* error);

LC_API lc_state lc_seat_state(const lc_seat* seat);

/* What the server said last about a seat. Strings are owned by the struct
 * and freed by lc_info_clear. */
typedef struct lc_info {
    char* product_id;
    char* license_id;         /* the licence document granting the seat */
    uint32_t seats_in_use;    /* seats of that document in use, this one included */
    uint32_t max_seats;       /* seats of that document */
    int64_t expires_at;       /* Unix seconds until which the session counts without another heartbeat */
    int64_t server_time;      /* the server's time at its last reply, Unix seconds */
    char* oauth_config;       /* the "oauth_config" JSON object of the last reply, or NULL */
    lc_state state;
    int64_t reserved[8];      /* zero */
} lc_info;

/* Fills *info (which is overwritten, not freed); lc_info_clear frees it. */
LC_API lc_code lc_seat_info(const lc_seat* seat, lc_info* info, lc_error* error);
LC_API void lc_info_clear(lc_info* info);

#ifdef __cplusplus
}
#endif

#endif /* LICENSE_CLIENT_H */
