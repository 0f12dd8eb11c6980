// The C++ wrapper, built against the installed headers: a seat held by RAII.
#include <license_client.hpp>

#include <iostream>

// Exits 2 on a wrong argument count, 1 on a failure and 0 when both checkouts went as expected.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        license_client::Client client(license_client::Options().server(argv[1]));
        {
            // The inner block ends the seat's life before the next checkout and before the client
            // is destroyed.
            license_client::Seat seat = client.checkout(argv[2]);
            std::cout << "held " << seat.info().license_id << '\n';
        }
        // Here the exception is the pass: a checkout that returns, or an error with another code,
        // fails the test.
        try {
            client.checkout("no-such-product");
            return 1;
        } catch (const license_client::Error& e) {
            if (e.code() != LC_ERR_INVALID_LICENSE) return 1;
        }
    } catch (const license_client::Error& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
