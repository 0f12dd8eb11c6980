#include "license_core/tls.hpp"

#include <openssl/ssl.h>

namespace license_core::tls {

void install_crypto_provider() { OPENSSL_init_ssl(0, nullptr); }

}  // namespace license_core::tls
