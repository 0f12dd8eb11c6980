/*
 * Locates the GUI executable from the path of the running one and replaces the process with it.
 * The path comes from /proc/self/exe, so a Linux-style proc file system is required.
 */
#include "gui_launch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

#ifndef LICENSE_SERVER_GUI_RELDIR
#define LICENSE_SERVER_GUI_RELDIR "../libexec/license-server"
#endif

namespace license_server::gui_launch {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const fs::path& self) {
    const auto dir = self.parent_path();
    // For /opt/x/bin/license-server the default gives
    // /opt/x/libexec/license-server/license-server-gui, then /opt/x/bin/license-server-gui.
    return {(dir / LICENSE_SERVER_GUI_RELDIR / GUI_EXECUTABLE).lexically_normal(), dir / GUI_EXECUTABLE};
}

std::optional<fs::path> find_gui(const fs::path& self) {
    for (const auto& path : candidates(self)) {
        std::error_code ec;
        // Directories can also pass the X_OK test, hence the file type check.
        if (fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

license_core::ErrorChain exec_gui(const std::vector<std::string>& argv) {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return license_core::ErrorChain(fmt::format("gui: cannot locate this executable: {}", ec.message()));
    const auto gui = find_gui(self);
    if (!gui) return license_core::ErrorChain(NOT_INSTALLED);

    std::vector<std::string> args = argv;
    if (args.empty()) args.emplace_back();
    args[0] = gui->string();
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    // These pointers refer into args, which must not change before execv().
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(gui->c_str(), raw.data());
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    return license_core::ErrorChain(fmt::format("gui: cannot run {}: {}", gui->string(), std::strerror(err)));
}

}  // namespace license_server::gui_launch
