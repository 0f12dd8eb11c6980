// The seat server.
#pragma once

#include "license_core/error.hpp"

#include <expected>

namespace license_server::seat {

// The server command: built-in settings, installation identity, default store.
std::expected<void, license_core::ErrorChain> run_server_command();

}  // namespace license_server::seat
