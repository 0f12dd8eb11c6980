#include "seat/server.hpp"

namespace license_server::seat {

std::expected<void, license_core::ErrorChain> run_server_command() {
    return std::unexpected(license_core::ErrorChain("server: not available yet"));
}

}  // namespace license_server::seat
