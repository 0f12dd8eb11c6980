#include "import.hpp"

namespace license_server::import {

std::expected<std::vector<std::string>, std::string> import_license_paths(const std::vector<std::filesystem::path>&) {
    return std::unexpected(std::string("import: not available yet"));
}

}  // namespace license_server::import
