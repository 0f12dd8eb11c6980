// The connectivity check client.
#pragma once

#include "license_core/error.hpp"

#include <expected>
#include <string>

namespace license_server::client {

// The check command: one checkout and one check-in, then a report on stdout.
std::expected<void, license_core::ErrorChain> run_check(const std::string& product, const std::string& server,
                                                        bool json);

}  // namespace license_server::client
