// Crash safety of the files the system writes: a writer killed with SIGKILL at
// a random moment, again and again, while it imports licence documents (the
// executable's import command) or saves oauth.json (the save the GUI calls,
// in a forked child). After every kill each file holds a complete old or new
// content, no document has gone, and at most one temporary per file is left,
// which the next write of that file removes.
#include "license_core/license.hpp"
#include "license_core/oauth_config.hpp"
#include "process.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace license = license_core::license;
namespace oauth = license_core::oauth_config;
using Clock = std::chrono::steady_clock;
using test_support::read_file;
using test_support::write_file;

// The temporaries a save leaves beside `dir`'s files: ".<name>.tmp.<random>",
// counted per file name.
std::map<std::string, int> temporaries(const fs::path& dir) {
    std::map<std::string, int> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        const auto at = name.find(".tmp.");
        if (name.starts_with('.') && at != std::string::npos) out[name.substr(1, at - 1)]++;
    }
    return out;
}

// The regular files of `dir` that are not temporaries, by name, with their content.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (!name.starts_with('.')) out[name] = read_file(e.path());
    }
    return out;
}

// Delays spread evenly over [0, span], from a seed that is printed so that a
// failing run can be repeated.
class RandomDelays {
public:
    RandomDelays() : seed_(std::random_device{}()), rng_(seed_) {}
    unsigned seed() const { return seed_; }
    std::chrono::microseconds next(std::chrono::microseconds span) {
        return std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(rng_));
    }

private:
    unsigned seed_;
    std::mt19937 rng_;
};

std::chrono::microseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// ---- import ----------------------------------------------------------------

constexpr int DOCUMENTS = 8;
constexpr int IMPORT_KILLS = 30;

// Document `i` of generation `gen`: the same licence id in every generation,
// a feature list of about 32 KiB that differs per generation, so that a write
// takes long enough to be cut and a cut file differs from both generations.
license::LicenseDocument document(int i, char gen) {
    license::LicenseDocument doc;
    doc.payload = {1, fmt::format("CRASH-{:02d}", i), "crash", "customer", 5, {}, "issuer"};
    for (int f = 0; f < 1024; ++f) doc.payload.features.push_back(fmt::format("{}-feature-{:05d}", gen, f));
    doc.signature = fmt::format("sig-{}", gen);
    return doc;
}

TEST(CrashSafety, ImportKilledAnywhereLeavesEveryDocumentOldOrNew) {
    test_support::TempDir tmp;
    const auto data = tmp / "data";
    const auto licenses = data / "licenses";
    const std::map<std::string, std::optional<std::string>> env{{"LICENSE_SERVER_DATA_DIR", data.string()}};

    // Source files of the two generations; the store keeps each document as
    // the writer renders it, which for these documents is the source text.
    std::map<char, std::vector<std::string>> sources;
    std::map<std::string, std::set<std::string>> allowed;  // store file name -> its old and new content
    for (const char gen : {'a', 'b'}) {
        fs::create_directories(tmp / std::string(1, gen));
        sources[gen].push_back("import");
        for (int i = 0; i < DOCUMENTS; ++i) {
            const auto doc = document(i, gen);
            const auto text = license::to_json_pretty(doc);
            ASSERT_TRUE(text.has_value());
            const auto src = tmp / std::string(1, gen) / fmt::format("{:02d}.lic", i);
            write_file(src, *text);
            sources[gen].push_back(src.string());
            allowed[license::license_file_name(doc.payload.license_id) + ".lic"].insert(*text);
        }
    }

    // A complete import of the first generation, timed, and the time the
    // process takes to reach its first file (an import of a missing file).
    // Kills fall from late in the start-up to the end of a complete import.
    auto start = Clock::now();
    const auto none = test_support::run_exe({"import", (tmp / "missing.lic").string()}, env);
    const auto start_up = elapsed_since(start) * 3 / 4;
    ASSERT_EQ(none.status, 1) << none.err;
    start = Clock::now();
    const auto first = test_support::run_exe(sources['a'], env);
    const auto full_run = elapsed_since(start);
    ASSERT_EQ(first.status, 0) << first.err;

    RandomDelays delays;
    SCOPED_TRACE(fmt::format("seed {}, start-up {} us, a complete import {} us", delays.seed(), start_up.count(),
                             full_run.count()));
    int finished = 0;
    int mixed = 0;  // kills after which the store held both generations
    for (int kill = 0; kill < IMPORT_KILLS; ++kill) {
        test_support::ChildProcess child(sources[kill % 2 == 0 ? 'b' : 'a'], env);
        std::this_thread::sleep_for(start_up + delays.next(std::max(full_run - start_up, start_up)));
        child.send_signal(SIGKILL);
        const auto result = child.wait();
        if (result.status == 0) finished++;
        ASSERT_TRUE(result.status == 0 || result.status == 128 + SIGKILL) << result.status << result.err;

        const auto files = contents(licenses);
        ASSERT_EQ(files.size(), allowed.size()) << "after kill " << kill;
        std::set<char> generations;
        for (const auto& [name, text] : files) {
            ASSERT_TRUE(allowed.contains(name)) << name;
            ASSERT_TRUE(allowed[name].contains(text))
                << "after kill " << kill << ", " << name << " holds " << text.size() << " bytes of neither generation";
            generations.insert(text.find("\"sig-a\"") != std::string::npos ? 'a' : 'b');
        }
        if (generations.size() == 2) mixed++;
        for (const auto& [name, count] : temporaries(licenses)) {
            EXPECT_EQ(count, 1) << "after kill " << kill << ", temporaries of " << name;
        }
    }
    // The kills must have met imports in progress for the checks to mean anything.
    EXPECT_GT(mixed, 0) << finished << " of " << IMPORT_KILLS << " imports finished before their kill";

    // The next complete import leaves no temporary behind.
    const auto last = test_support::run_exe(sources['b'], env);
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(temporaries(licenses).empty());
    for (const auto& [name, text] : contents(licenses)) EXPECT_TRUE(text.find("\"sig-b\"") != std::string::npos) << name;
}

// ---- oauth.json --------------------------------------------------------------

constexpr int SAVE_KILLS = 80;

// A configuration of some hundred kilobytes whose every provider is kept by
// normalisation; `tag` tells the generations apart.
oauth::OAuthConfigFile provider_config(char tag) {
    oauth::OAuthConfigFile config;
    for (int i = 0; i < 300; ++i) {
        oauth::OidcProviderConfig p;
        p.id = fmt::format("{}-provider-{:04d}", tag, i);
        p.issuer = fmt::format("https://idp-{:04d}.example.com/{}", i, tag);
        p.client_id = fmt::format("client-{}-{:04d}", tag, i);
        p.client_secret = "secret";
        p.scopes = std::vector<std::string>{"openid", "profile", "email"};
        config.providers.push_back(std::move(p));
    }
    return config;
}

TEST(CrashSafety, OAuthSaveKilledAnywhereLeavesTheOldOrNewFile) {
    test_support::TempDir tmp;
    test_support::EnvGuard env{{"LICENSE_SERVER_DATA_DIR", tmp.path().string()}};
    const auto path = oauth::default_oauth_config_path();
    const std::array<oauth::OAuthConfigFile, 2> configs{provider_config('a'), provider_config('b')};

    // The two contents a save writes, and how long one save takes.
    std::set<std::string> allowed;
    auto start = Clock::now();
    for (const auto& config : configs) {
        ASSERT_TRUE(oauth::save_oauth_config(config).has_value());
        allowed.insert(read_file(path));
    }
    const auto one_save = elapsed_since(start) / 2;

    RandomDelays delays;
    SCOPED_TRACE(fmt::format("seed {}, one save takes {} us", delays.seed(), one_save.count()));
    for (int kill = 0; kill < SAVE_KILLS; ++kill) {
        // The child saves the two configurations in turn until it is killed.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (std::size_t n = static_cast<std::size_t>(kill);; ++n) {
                if (!oauth::save_oauth_config(configs[n % 2])) ::_exit(1);
            }
        }
        std::this_thread::sleep_for(delays.next(2 * one_save));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself, status " << status;

        const auto text = read_file(path);
        ASSERT_TRUE(allowed.contains(text)) << "after kill " << kill << ", oauth.json holds " << text.size()
                                            << " bytes of neither configuration";
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& [name, count] : temporaries(tmp.path())) {
            EXPECT_EQ(count, 1) << "after kill " << kill << ", temporaries of " << name;
        }
    }

    // The next save removes what the killed savers left.
    ASSERT_TRUE(oauth::save_oauth_config(configs[0]).has_value());
    EXPECT_TRUE(temporaries(tmp.path()).empty());
    EXPECT_EQ(oauth::load_oauth_config(), configs[0]);
}

}  // namespace
