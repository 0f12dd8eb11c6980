// Licence documents (license::from_json, to_json_pretty) and the file-name
// rule (license_file_name) over arbitrary bytes.
// Properties: a document that reads writes, its text reads back to an equal
// document and writes to the same text again; the file name of any id holds
// only [A-Za-z0-9_-], one character per character of the id (a well-formed
// UTF-8 sequence is one character, any other byte is one character), keeping
// ASCII letters, digits and '-' in place; a document that reads has canonical
// payload bytes (what vendor signatures cover), the same after the rewrite.
#include "fuzz_support.hpp"

#include "license_core/license.hpp"
#include "license_core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace license = license_core::license;
namespace text = license_core::text;

namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

void check_file_name(std::string_view id) {
    const std::string name = license::license_file_name(id);
    std::size_t at = 0;  // position in `name`
    for (std::size_t i = 0; i < id.size(); ++at) {
        fuzz::check(at < name.size(), "the file name has a character for every character of the id");
        const auto c = static_cast<unsigned char>(id[i]);
        const auto decoded = text::decode_utf8(id, i);
        const std::size_t length = decoded ? decoded->length : 1;
        if (kept(c)) {
            fuzz::check(name[at] == id[i], "ASCII letters, digits and '-' stay");
        } else {
            fuzz::check(name[at] == '_', "every other character becomes one '_'");
        }
        i += length;
    }
    fuzz::check(at == name.size(), "the file name has no more characters than the id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_file_name(input);

    auto doc = license::from_json(input);
    if (!doc) {
        fuzz::check(doc.error().kind() == license::LicenseError::Kind::Format, "reading fails only with Format", [&] { return doc.error().display(); });
        return 0;
    }
    check_file_name(doc->payload.license_id);

    auto written = license::to_json_pretty(*doc);
    fuzz::check(written.has_value(), "a document that reads writes", [&] { return written ? std::string() : written.error().display(); });
    auto again = license::from_json(*written);
    fuzz::check(again.has_value(), "a written document reads", [&] { return again ? std::string() : again.error().display(); });
    fuzz::check(*again == *doc, "from_json(to_json_pretty(d)) == d");
    auto rewritten = license::to_json_pretty(*again);
    fuzz::check(rewritten.has_value() && *rewritten == *written, "writing is byte-exact and stable");
    // What a vendor signs is the same before and after the store rewrites it.
    auto signed_bytes = license::canonical_payload(doc->payload);
    fuzz::check(signed_bytes.has_value(), "a document that reads has canonical payload bytes");
    fuzz::check(*signed_bytes == license::canonical_payload(again->payload).value(),
                "the canonical bytes survive the rewrite");
    return 0;
}
