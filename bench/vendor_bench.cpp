// Checkout cost with signed against unsigned licence documents, in-process
// (no TLS, no network): the handlers over one licence store and one session
// store, as the server calls them.
//
//   vendor-bench [--documents N] [--seconds S]
//
// For each kind it prints: the first listing of the store (every file read,
// parsed and, when signed, verified), a listing after one file changed (only
// that file is read and verified again), and checkout + check-in pairs per
// second with N documents of the product. With trusted keys a signature is
// checked once per change of its file, so the pairs cost the same.
#include "license_core/license.hpp"
#include "license_core/oauth_config.hpp"
#include "license_core/store.hpp"
#include "license_core/vendor_sig.hpp"
#include "seat/handlers.hpp"
#include "seat/session.hpp"
#include "test_support.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

namespace license = license_core::license;
namespace protocol = license_core::protocol;
namespace vs = license_core::vendor_sig;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double cold_ms = 0;
    double changed_ms = 0;
    double pairs_per_second = 0;
};

Figures measure(bool sign, long documents, double seconds) {
    test_support::TempDir tmp;
    const auto pair = vs::generate_key_pair().value();
    const auto signer = vs::PrivateKey::from_pem(pair.private_pem).value();
    if (sign) {
        auto key = vs::PublicKey::from_pem(pair.public_pem, "bench", "compiled in").value();
        vs::install_trust(std::make_shared<const vs::Trust>(vs::Trust::Mode::Compiled, std::vector{key}));
    } else {
        vs::install_trust(nullptr);
    }
    auto doc_of = [&](long i, std::uint32_t seats) {
        license::LicenseDocument doc{{1, fmt::format("BENCH-{:05d}", i), "bench", "customer", seats, {}, "issuer"}, "sig"};
        if (sign) doc.signature = signer.sign(doc.payload).value();
        return doc;
    };
    {
        auto writer = license_core::store::LicenseStore::open(tmp / "licenses", tmp / "license.lic").value();
        for (long i = 0; i < documents; ++i) (void)writer.add_document(doc_of(i, 1000000));
    }

    Figures f;
    auto store = license_core::store::LicenseStore::open(tmp / "licenses", tmp / "none.lic").value();
    auto start = Clock::now();
    if (store.snapshot().value()->documents().size() != static_cast<std::size_t>(documents)) {
        std::cerr << "not every document counts\n";
        std::exit(1);
    }
    f.cold_ms = ms_since(start);
    (void)store.add_document(doc_of(documents / 2, 999999));
    start = Clock::now();
    (void)store.snapshot().value();
    f.changed_ms = ms_since(start);

    license_server::seat::session::SessionStore sessions;
    license_core::oauth_config::OAuthConfigSource oauth(tmp / "oauth.json");
    protocol::CheckoutRequest checkout;
    checkout.product_id = "bench";
    long pairs = 0;
    start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        for (int i = 0; i < 100; ++i) {
            const auto reply = license_server::seat::handle_checkout(sessions, store, oauth, checkout);
            const auto* granted = std::get_if<protocol::CheckoutResponse>(&reply);
            if (granted == nullptr) {
                std::cerr << "checkout refused: " << protocol::debug(reply) << '\n';
                std::exit(1);
            }
            (void)license_server::seat::handle_checkin(sessions, protocol::CheckinRequest{granted->session_token});
            ++pairs;
        }
    }
    f.pairs_per_second = static_cast<double>(pairs) / (ms_since(start) / 1000);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    long documents = 1000;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--documents") {
            documents = std::atol(argv[i + 1]);
        } else if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else {
            std::cerr << "usage: vendor-bench [--documents N] [--seconds S]\n";
            return 2;
        }
    }
    fmt::print("| Documents ({}) | First listing | Listing after one change | Checkout + check-in |\n", documents);
    fmt::print("|---|---|---|---|\n");
    for (const bool sign : {false, true}) {
        const auto f = measure(sign, documents, seconds);
        fmt::print("| {} | {:.1f} ms | {:.2f} ms | {:.0f}/s ({:.1f} \u00b5s each) |\n", sign ? "signed" : "unsigned",
                   f.cold_ms, f.changed_ms, f.pairs_per_second, 1e6 / f.pairs_per_second);
    }
    return 0;
}
