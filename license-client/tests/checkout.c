/* Built against the installed header and library with
 * cc -std=c11 $(pkg-config --cflags --libs license-client): checks a seat out
 * of the server named on the command line, keeps it through a heartbeat
 * (5 s, the shortest period) and checks it in. Exit 0 when all went so. */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */
#include <license_client.h>

#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    lc_error err;
    lc_options* opts = lc_options_new();
    if (lc_options_add_server(opts, argv[1], &err) != LC_OK ||
        lc_options_set_heartbeat_seconds(opts, 5, &err) != LC_OK) {
        fprintf(stderr, "options: %s\n", err.message);
        return 1;
    }
    lc_client* client = lc_client_new(opts, &err);
    lc_options_free(opts);
    if (client == NULL) {
        fprintf(stderr, "client: %s (%s)\n", err.message, lc_strerror(err.code));
        return 1;
    }
    lc_seat* seat = NULL;
    if (lc_checkout(client, argv[2], &seat, &err) != LC_OK) {
        fprintf(stderr, "checkout: %s\n", err.message);
        lc_client_free(client);
        return 1;
    }
    lc_info before, after;
    lc_seat_info(seat, &before, NULL);
    struct timespec wait = {7, 0};
    nanosleep(&wait, NULL);
    lc_seat_info(seat, &after, NULL);
    printf("license %s, %u of %u seats, expiry %lld -> %lld, %s\n", after.license_id, after.seats_in_use,
           after.max_seats, (long long)before.expires_at, (long long)after.expires_at, lc_state_name(after.state));
    const int heartbeated = after.expires_at > before.expires_at && after.state == LC_HELD;
    lc_info_clear(&before);
    lc_info_clear(&after);
    const lc_code released = lc_seat_release(seat, &err);
    lc_client_free(client);
    if (!heartbeated) fprintf(stderr, "no heartbeat seen\n");
    if (released != LC_OK) fprintf(stderr, "release: %s\n", err.message);
    return heartbeated && released == LC_OK ? 0 : 1;
}
