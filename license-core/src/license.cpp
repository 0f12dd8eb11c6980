#include "license_core/license.hpp"

#include "license_core/json_read.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace license_core::license {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; the
// rest is the writer's description of the problem.
std::string writer_message(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

const json_read::Shape& document_shape() {
    static const auto scalar = json_read::Shape::scalar();
    static const auto texts = json_read::Shape::string_list();
    static const auto payload = json_read::Shape::record({{"version", &scalar},
                                                          {"license_id", &scalar},
                                                          {"product_id", &scalar},
                                                          {"customer_id", &scalar},
                                                          {"max_seats", &scalar},
                                                          {"features", &texts},
                                                          {"issuer", &scalar}});
    static const auto document = json_read::Shape::record({{"payload", &payload}, {"signature", &scalar}});
    return document;
}

bool is_file_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Found by argument-dependent lookup from json_read::Fields.
static json_read::Fault read_value(json_read::Value& v, std::string_view path, LicensePayload& out) {
    return json_read::read_record(v, path, "an object", out, [](json_read::Fields& f, LicensePayload& p) {
        f.required("version", p.version);
        f.required("license_id", p.license_id);
        f.required("product_id", p.product_id);
        f.required("customer_id", p.customer_id);
        f.required("max_seats", p.max_seats);
        f.optional("features", p.features);
        f.required("issuer", p.issuer);
    });
}

static json_read::Fault read_value(json_read::Value& v, std::string_view path, LicenseDocument& out) {
    return json_read::read_record(v, path, "a license document object", out, [](json_read::Fields& f, LicenseDocument& d) {
        f.required("payload", d.payload);
        f.required("signature", d.signature);
    });
}

std::string LicenseError::display() const {
    switch (kind_) {
        case Kind::Format: return fmt::format("invalid license format: {}", text_);
        case Kind::UnsupportedVersion: return fmt::format("unsupported license version {}", version_);
        case Kind::Invalid: return text_;
    }
    return text_;
}

std::expected<LicenseDocument, LicenseError> from_json(std::string_view text) {
    auto doc = json_read::read<LicenseDocument>(text, document_shape());
    if (!doc) return std::unexpected(LicenseError::format(std::move(doc.error())));
    return std::move(*doc);
}

std::expected<std::string, LicenseError> to_json_pretty(const LicenseDocument& doc) {
    const auto& p = doc.payload;
    // ordered_json keeps insertion order, which is the written member order.
    Json payload = Json::object();
    payload["version"] = p.version;
    payload["license_id"] = p.license_id;
    payload["product_id"] = p.product_id;
    payload["customer_id"] = p.customer_id;
    payload["max_seats"] = p.max_seats;
    payload["features"] = Json::array();
    for (const auto& f : p.features) payload["features"].push_back(f);
    payload["issuer"] = p.issuer;

    Json root = Json::object();
    root["payload"] = std::move(payload);
    root["signature"] = doc.signature;
    try {
        // Strict: text that is not valid UTF-8 is an error, never silently altered.
        return root.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(LicenseError::format(writer_message(e)));
    }
}

std::expected<void, LicenseError> validate_for_store(const LicenseDocument& doc) {
    const auto& p = doc.payload;
    if (p.version != 1) return std::unexpected(LicenseError::unsupported_version(p.version));
    if (text::is_blank(p.license_id)) return std::unexpected(LicenseError::invalid("license_id is required"));
    if (text::is_blank(p.product_id)) return std::unexpected(LicenseError::invalid("product_id is required"));
    if (p.max_seats == 0) return std::unexpected(LicenseError::invalid("max_seats must be greater than 0"));
    return {};
}

std::string license_file_name(std::string_view license_id) {
    std::string out;
    out.reserve(license_id.size());
    for (std::size_t i = 0; i < license_id.size();) {
        const auto c = static_cast<unsigned char>(license_id[i]);
        if (is_file_name_char(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '_';
            i += text::char_length(license_id, i);
        }
    }
    return out;
}

}  // namespace license_core::license
