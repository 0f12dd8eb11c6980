// The Lua scripts every Redis session operation runs, one per operation,
// and their texts and SHA-1 digests as EVALSHA and EVAL take them. The key
// layout they keep is described in seat/redis_backend.hpp.
//
// Every script takes ARGV[1] = the time to use in place of the server's clock
// (0 outside tests: the server's TIME), ARGV[2] = key prefix, then its own
// arguments, and returns an array whose first element is the sessions its
// eviction removed, as flat (license, product, token) triples.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace license_server::seat::session {

enum class Script : std::size_t {
    Checkout, Heartbeat, Checkin, Count, Evict, Snapshot, ReleasePrefix, ReleaseLicense, ReleaseAll, Probe,
    CheckoutPolicy,  // checkout under a seat policy's numbers
    PoolCounts,
    Status,
};

struct CompiledScript {
    std::string text;
    std::string sha1;  // lower-case hex, as EVALSHA takes it
};

// The script of an operation, made once (thread-safe).
const CompiledScript& script(Script which);
// Every script, as a connection loads them.
std::span<const CompiledScript> all_scripts();

}  // namespace license_server::seat::session
