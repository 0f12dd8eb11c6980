// The desktop GUI.
#pragma once

#include "license_core/error.hpp"

#include <expected>

namespace license_server::gui {

// Opens the window and runs until it is closed. A window-system failure ends
// normally; a licence store that cannot be opened is an error.
std::expected<void, license_core::ErrorChain> run_gui();

}  // namespace license_server::gui
