// The license-server executable is headless: its dynamic section names no
// GUI library, and `gui` without the GUI executable says so in one line.
#include "gui_launch.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using test_support::run_program;

// The NEEDED entries of an ELF file's dynamic section, from `readelf -d`.
std::vector<std::string> needed_libraries(const fs::path& file) {
    const auto r = run_program("/bin/sh", {"-c", "exec readelf -d \"$0\"", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> libs;
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, needed)) libs.push_back(m[1]);
    }
    return libs;
}

// GTK, GDK, OpenGL, GLFW, X11 and its relatives, fontconfig, ImGui.
bool is_gui_library(const std::string& lib) {
    static const std::regex gui(
        R"(^lib(gtk|gdk|GL|EGL|GLX|OpenGL|glfw|X|xcb|wayland|fontconfig|freetype|imgui|cairo|pango|atk|epoxy))");
    return std::regex_search(lib, gui);
}

TEST(Headless, ExecutableLinksNoGuiLibrary) {
    const auto libs = needed_libraries(LICENSE_SERVER_EXE);
    ASSERT_FALSE(libs.empty()) << "no NEEDED entries read";
    for (const auto& lib : libs) EXPECT_FALSE(is_gui_library(lib)) << lib;
#ifdef LICENSE_SERVER_GUI_EXE
    // The same reading finds the GUI libraries where they belong.
    const auto gui_libs = needed_libraries(LICENSE_SERVER_GUI_EXE);
    EXPECT_TRUE(std::any_of(gui_libs.begin(), gui_libs.end(), is_gui_library));
#endif
}

TEST(Headless, GuiWithoutTheGuiExecutableSaysSoInOneLine) {
    test_support::TempDir dir;
    const auto exe = dir.path() / "bin" / "license-server";
    fs::create_directories(exe.parent_path());
    fs::copy_file(LICENSE_SERVER_EXE, exe);
    // Other commands work from the copy; only the window is missing.
    EXPECT_EQ(run_program(exe, {"--version"}).status, 0);
    const auto r = run_program(exe, {"gui"}, {{"LICENSE_SERVER_DATA_DIR", (dir.path() / "data").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "GUI not installed: install the license-server-gui package\n");
    EXPECT_EQ(r.out, "");
}

TEST(Headless, GuiExecutableIsFoundInTheInstallDirectoryThenBesideTheExecutable) {
    test_support::TempDir dir;
    const auto self = dir.path() / "usr" / "bin" / "license-server";
    const auto candidates = license_server::gui_launch::candidates(self);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[1], self.parent_path() / "license-server-gui");
    EXPECT_EQ(license_server::gui_launch::find_gui(self), std::nullopt);

    // Beside the executable (a build tree) when it is not installed.
    fs::create_directories(self.parent_path());
    const auto beside = self.parent_path() / "license-server-gui";
    fs::copy_file("/bin/true", beside);
    EXPECT_EQ(license_server::gui_launch::find_gui(self), beside);

    // The install's library directory first, and only an executable file.
    const auto installed = candidates[0];
    EXPECT_TRUE(installed.string().starts_with(dir.path().string())) << installed;
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "#!/bin/sh\n";
    EXPECT_EQ(license_server::gui_launch::find_gui(self), beside) << "not executable";
    fs::permissions(installed, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(license_server::gui_launch::find_gui(self), installed);
}

}  // namespace
