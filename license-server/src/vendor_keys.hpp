// The vendor public keys built into the program. The definition is generated
// by CMake from LICENSE_SERVER_VENDOR_KEYS into a small object of its own, so
// that one build can link the same code with other keys (the tests' key).
#pragma once

#include <span>
#include <string_view>

namespace license_server::vendor {

struct CompiledKey {
    std::string_view name;  // the key file's name without ".pub"
    std::string_view pem;   // its SubjectPublicKeyInfo PEM text
};

// Empty for a build without vendor keys.
std::span<const CompiledKey> compiled_keys();

}  // namespace license_server::vendor
