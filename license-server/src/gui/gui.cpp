#include "gui/gui.hpp"

namespace license_server::gui {

std::expected<void, license_core::ErrorChain> run_gui() {
    return std::unexpected(license_core::ErrorChain("gui: not available yet"));
}

}  // namespace license_server::gui
