// The real window on a private Xvfb display: `license-server gui` opens
// "License Manager v0.1.3" at 760 x 640, both tabs are photographed, and
// clicks on "Save OAuth config" and "Remove" reach the files. Skipped when Xvfb, xdotool
// or ImageMagick's `import` is missing.
//
// Screenshots go to $LICENSE_SERVER_SCREENSHOT_DIR when set (point it at docs/
// to refresh the pictures of the README), else to gui-screenshots/ in the
// build directory.
#ifdef LICENSE_SERVER_HAS_GUI

#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

constexpr const char* TITLE = "License Manager v0.1.3";
// Where the "OAuth / SSO" selector and the "Save OAuth config" button sit in
// the 760 x 640 window (below the 96-point logo, the heading and the version).
constexpr int OAUTH_TAB_X = 115;
constexpr int OAUTH_TAB_Y = 161;
constexpr int LICENSES_TAB_X = 40;
constexpr int LICENSES_TAB_Y = 161;
constexpr int SAVE_BUTTON_X = 70;
constexpr int SAVE_BUTTON_Y = 568;
// The "Remove" button of the first licence box, at the box's right edge.
constexpr int FIRST_REMOVE_X = 705;
constexpr int FIRST_REMOVE_Y = 283;

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

using Env = std::map<std::string, std::string>;

// Starts a program with extra environment variables. It dies with the test
// process (PR_SET_PDEATHSIG) should the test itself crash.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int stdout_fd = -1, int keep_fd = -1) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    ::dup2(devnull, 2);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Ends a child that may still run and reaps it.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

struct Output {
    int status = -1;
    std::string out;
};

// Runs a program to completion and returns its exit status and standard output.
Output run(const std::vector<std::string>& argv, const Env& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawn(argv, env, fds[1]);
    ::close(fds[1]);
    Output r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string licence_json(const std::string& id, const std::string& product, const std::string& customer,
                         unsigned seats) {
    nlohmann::ordered_json payload{{"version", 1},         {"license_id", id},    {"product_id", product},
                                   {"customer_id", customer}, {"max_seats", seats}, {"features", nlohmann::json::array()},
                                   {"issuer", "zantu"}};
    return nlohmann::ordered_json{{"payload", payload}, {"signature", "c2lnbmF0dXJl"}}.dump(2);
}

class GuiOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"Xvfb", "xdotool", "import"}) {
            if (!find_program(tool)) {
                skip_reason_ = std::string(tool) + " is not installed";
                return;
            }
        }
        // Xvfb picks a free display number and writes it to the pipe.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                      {}, -1, fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[32];
            const auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            stop(xvfb_);
            start_error_ = "Xvfb did not report a display";
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    static void TearDownTestSuite() { stop(xvfb_); }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(start_error_.empty()) << start_error_;
    }

    void TearDown() override { stop(gui_); }

    Env x_env() const { return {{"DISPLAY", display_}}; }

    void start_gui(const fs::path& data_dir) {
        gui_ = spawn({LICENSE_SERVER_EXE, "gui"}, {{"DISPLAY", display_},
                                                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                   {"NO_COLOR", "1"},
                                                   {"LICENSE_SERVER_DATA_DIR", data_dir.string()}});
    }

    // True (and reaped) when the GUI process has ended.
    bool gui_exited() {
        if (gui_ <= 0 || ::waitpid(gui_, nullptr, WNOHANG) != gui_) return false;
        gui_ = -1;
        return true;
    }

    // The id of the window with exactly the given title, once it is mapped.
    std::optional<std::string> wait_for_window() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (gui_exited()) return std::nullopt;
            auto found = run({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + TITLE + "$"}, x_env());
            if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Photographs the window into `file` once two shots a moment apart agree,
    // so the picture shows a finished frame. Returns the PNG's bytes.
    std::string settled_screenshot(const std::string& window, const fs::path& file) const {
        fs::create_directories(file.parent_path());
        std::string previous;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(300ms);
            if (run({"import", "-window", window, file.string()}, x_env()).status != 0) continue;
            auto bytes = read_file(file);
            // A window that has not drawn its first frame yet is one colour,
            // a PNG of a few hundred bytes: not a finished frame however
            // long it stays (the first frame may build a large font atlas).
            if (bytes.size() > 1024 && bytes == previous) return bytes;
            previous = std::move(bytes);
        }
        ADD_FAILURE() << "the window never settled for " << file;
        return previous;
    }

    // Clicks at a point of the window and waits until the window shows the
    // effect. ImGui reads the pointer when it starts a frame, so each click
    // must be handled before the next one moves the pointer elsewhere.
    std::string click(const std::string& window, int x, int y, const fs::path& shot) const {
        const auto before = settled_screenshot(window, shot);
        const auto r = run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click",
                            "1"},
                           x_env());
        EXPECT_EQ(r.status, 0) << "xdotool click failed";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto after = settled_screenshot(window, shot);
            if (after != before) return after;
        }
        ADD_FAILURE() << "the window did not change after a click at " << x << "," << y;
        return before;
    }

    static fs::path screenshot_dir() {
        const char* dir = std::getenv("LICENSE_SERVER_SCREENSHOT_DIR");
        if (dir != nullptr && *dir != '\0') return dir;
        return fs::path(LICENSE_SERVER_EXE).parent_path() / "gui-screenshots";
    }

    static inline pid_t xvfb_ = -1;
    static inline std::string display_;
    static inline std::string skip_reason_;
    static inline std::string start_error_;
    pid_t gui_ = -1;
};

TEST_F(GuiOnXvfb, OpensTheWindowShowsBothTabsSavesAndRemoves) {
    TempDir root;
    const fs::path data_dir = root.path() / "license-server";
    fs::create_directories(data_dir / "licenses");
    write_file(data_dir / "licenses" / "ZANTU-2024-0001.lic", licence_json("ZANTU-2024-0001", "zantu", "acme-corp", 5));
    write_file(data_dir / "licenses" / "ZANTU-2024-0002.lic", licence_json("ZANTU-2024-0002", "zantu", "acme-corp", 3));
    write_file(data_dir / "licenses" / "VIEWER-0042.lic", licence_json("VIEWER-0042", "zantu-viewer", "globex", 10));
    // Listed last (its first byte sorts after ASCII); its CJK characters come
    // from a system font when one is installed.
    write_file(data_dir / "licenses" / "UBER-2027.lic",
               licence_json("\u00DCBER-\u6570\u5B57-2027", "zantu", "\u6570\u5B57\u5DE5\u623F", 2));
    // The issuer's trailing slash disappears only if the Save click lands.
    write_file(data_dir / "oauth.json", R"({"providers": [{"id": "corp-sso",
        "issuer": "https://login.example.com/realms/zantu/", "clientId": "zantu-desktop",
        "clientSecret": "not-shown", "scopes": ["openid", "profile", "offline_access"], "name": "Corp SSO"}]})");

    start_gui(data_dir);
    const auto window = wait_for_window();
    ASSERT_TRUE(window.has_value()) << "no window titled \"" << TITLE << "\" appeared";
    const auto geometry = run({"xdotool", "getwindowgeometry", *window}, x_env());
    EXPECT_THAT(geometry.out, HasSubstr("Geometry: 760x640"));

    const auto licenses_png = screenshot_dir() / "gui-licenses.png";
    const auto oauth_png = screenshot_dir() / "gui-oauth.png";
    const auto scratch_png = root.path() / "shot.png";
    settled_screenshot(*window, licenses_png);
    fs::copy_file(licenses_png, scratch_png, fs::copy_options::overwrite_existing);
    click(*window, OAUTH_TAB_X, OAUTH_TAB_Y, scratch_png);
    fs::copy_file(scratch_png, oauth_png, fs::copy_options::overwrite_existing);

    click(*window, SAVE_BUTTON_X, SAVE_BUTTON_Y, scratch_png);  // the status line appears
    const auto saved = nlohmann::json::parse(read_file(data_dir / "oauth.json"));
    ASSERT_EQ(saved["providers"].size(), 1u);
    EXPECT_EQ(saved["providers"][0]["issuer"], "https://login.example.com/realms/zantu");
    EXPECT_EQ(saved["providers"][0]["clientSecret"], "not-shown");

    // Back on the licences tab, "Remove" of the first box (listing order) deletes its file.
    click(*window, LICENSES_TAB_X, LICENSES_TAB_Y, scratch_png);
    click(*window, FIRST_REMOVE_X, FIRST_REMOVE_Y, scratch_png);
    EXPECT_FALSE(fs::exists(data_dir / "licenses" / "VIEWER-0042.lic"));
    EXPECT_TRUE(fs::exists(data_dir / "licenses" / "ZANTU-2024-0001.lic"));

    EXPECT_FALSE(gui_exited()) << "the GUI ended by itself";
}

TEST_F(GuiOnXvfb, StoreThatCannotBeOpenedEndsWithAnError) {
    TempDir root;
    write_file(root.path() / "data", "a file where the data directory should be");
    const auto r = test_support::run_exe({"gui"}, {{"DISPLAY", display_},
                                                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                   {"LICENSE_SERVER_DATA_DIR", (root.path() / "data").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("license store: "));
}

}  // namespace

#endif  // LICENSE_SERVER_HAS_GUI
