// What the library's own tests and benchmark reach beyond the C interface.
// Not exported from the shared library (hidden visibility); only programs
// linked with the static license-client-internal library see it.
#pragma once

#include "license_client.h"

#include <chrono>

namespace license_client::internal {

// Heartbeats every `heartbeat` (below the public 5 s floor), and a session
// taken to count no more `stale_after` after its last good heartbeat.
void set_timing(lc_options* options, std::chrono::milliseconds heartbeat, std::chrono::milliseconds stale_after);

// The kernel's id of the client's thread, for CPU measurements.
long thread_tid(const lc_client* client);

}  // namespace license_client::internal
