// The application logo, a 2000 x 2000 RGBA PNG built into the executable
// (drawn by scripts/make-logo.py; the bytes are generated at build time).
#pragma once

#include <cstdint>
#include <span>

namespace license_server::gui {

// The PNG file's bytes; valid for the life of the process.
std::span<const std::uint8_t> logo_png();

}  // namespace license_server::gui
