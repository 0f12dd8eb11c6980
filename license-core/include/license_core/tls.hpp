// TLS settings of the seat server and its clients.
#pragma once

namespace license_core::tls {

// Initialises OpenSSL's default provider process-wide; safe to call again.
void install_crypto_provider();

}  // namespace license_core::tls
