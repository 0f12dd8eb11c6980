#include "client.hpp"

namespace license_server::client {

std::expected<void, license_core::ErrorChain> run_check(const std::string&, const std::string&, bool) {
    return std::unexpected(license_core::ErrorChain("check: not available yet"));
}

}  // namespace license_server::client
