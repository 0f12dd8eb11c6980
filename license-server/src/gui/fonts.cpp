#include "gui/fonts.hpp"

#include "gui/app.hpp"
#include "license_core/config.hpp"
#include "license_core/text.hpp"

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <system_error>

namespace license_server::gui {

namespace {

// Latin with its extensions, general punctuation and the euro sign: loaded
// from every style font whatever the texts hold.
constexpr ImWchar BASE_RANGES[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0};

// The fallback fonts merged into one style at most: enough for a few scripts
// at once, few enough that a rebuild stays quick.
constexpr std::size_t MAX_FALLBACK_FONTS = 4;

// Where Debian's CJK font packages put their files, for a system without a
// working fontconfig.
constexpr const char* KNOWN_CJK_FONTS[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};

bool readable_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The whole file in memory from ImGui's allocator, so that the atlas can own
// it; nullptr when it cannot be read.
void* read_font_file(const std::string& path, int& size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return nullptr;
    void* data = nullptr;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long length = std::ftell(f);
        if (length > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            data = IM_ALLOC(static_cast<std::size_t>(length));
            if (std::fread(data, 1, static_cast<std::size_t>(length), f) == static_cast<std::size_t>(length)) {
                size = static_cast<int>(length);
            } else {
                IM_FREE(data);
                data = nullptr;
            }
        }
    }
    std::fclose(f);
    return data;
}

}  // namespace

bool in_base_ranges(char32_t c) {
    for (std::size_t i = 0; BASE_RANGES[i] != 0; i += 2) {
        if (c >= BASE_RANGES[i] && c <= BASE_RANGES[i + 1]) return true;
    }
    return false;
}

bool GlyphSet::add(std::string_view text) {
    bool added = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = license_core::text::decode_utf8(text, i);
        if (!decoded) {
            ++i;
            continue;
        }
        i += decoded->length;
        const char32_t c = decoded->code_point;
        if (c < 0x20 || c > 0xFFFF || in_base_ranges(c)) continue;
        added = characters_.insert(c).second || added;
    }
    return added;
}

bool GlyphSet::add_app(const LicenseApp& app) {
    bool added = false;
    auto take = [&](std::string_view text) { added = add(text) || added; };
    for (const auto& doc : app.licenses) {
        take(doc.payload.license_id);
        take(doc.payload.product_id);
        take(doc.payload.customer_id);
    }
    take(app.status);
    take(app.config.licenses_dir.string());
    take(license_core::config::default_license_data_dir().string());
    const auto& f = app.oauth;
    for (const std::string* field : {&f.issuer, &f.id, &f.name, &f.client_id, &f.client_secret, &f.scopes,
                                     &f.authorization_endpoint, &f.token_endpoint, &f.audience, &f.resource}) {
        take(*field);
    }
    return added;
}

std::vector<ImWchar> GlyphSet::ranges() const {
    std::vector<ImWchar> out;
    for (const char32_t c : characters_) {
        if (!out.empty() && out.back() + 1u == c) {
            out.back() = static_cast<ImWchar>(c);
        } else {
            out.push_back(static_cast<ImWchar>(c));
            out.push_back(static_cast<ImWchar>(c));
        }
    }
    if (!out.empty()) out.push_back(0);
    return out;
}

std::vector<FallbackFont> find_fallback_fonts(const std::set<char32_t>& characters) {
    std::vector<FallbackFont> found;
    if (characters.empty()) return found;
    if (FcInit() == FcTrue) {
        FcCharSet* wanted = FcCharSetCreate();
        for (const char32_t c : characters) FcCharSetAddChar(wanted, c);
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcFontSet* fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
        std::set<char32_t> missing = characters;
        for (int i = 0; fonts != nullptr && i < fonts->nfont && !missing.empty() && found.size() < MAX_FALLBACK_FONTS;
             ++i) {
            FcPattern* font = fonts->fonts[i];
            FcChar8* file = nullptr;
            FcCharSet* has = nullptr;
            FcChar8* format = nullptr;
            int index = 0;
            if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
            if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) continue;
            // The rasteriser reads TrueType and CFF outlines only.
            if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
                const std::string_view kind(reinterpret_cast<const char*>(format));
                if (kind != "TrueType" && kind != "CFF") continue;
            }
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            bool helps = false;
            for (auto it = missing.begin(); it != missing.end();) {
                if (FcCharSetHasChar(has, *it) == FcTrue) {
                    helps = true;
                    it = missing.erase(it);
                } else {
                    ++it;
                }
            }
            const std::string path(reinterpret_cast<const char*>(file));
            if (helps && readable_file(path)) found.push_back(FallbackFont{path, index});
        }
        if (fonts != nullptr) FcFontSetDestroy(fonts);
        FcPatternDestroy(pattern);
        FcCharSetDestroy(wanted);
    }
    if (found.empty()) {
        for (const char* path : KNOWN_CJK_FONTS) {
            if (readable_file(path)) {
                found.push_back(FallbackFont{path, 0});
                break;
            }
        }
    }
    return found;
}

Fonts load_fonts(const GlyphSet& extra) {
    ImGuiIO& io = ImGui::GetIO();
    // Both tables must outlive the atlas build; the next load replaces them
    // only after the atlas has been cleared for it.
    static std::vector<ImWchar> style_ranges;
    static std::vector<ImWchar> extra_ranges;
    extra_ranges = extra.ranges();
    style_ranges.assign(std::begin(BASE_RANGES), std::end(BASE_RANGES) - 1);
    style_ranges.insert(style_ranges.end(), extra_ranges.begin(), extra_ranges.end());
    if (extra_ranges.empty()) style_ranges.push_back(0);

    auto add = [&](std::initializer_list<const char*> files, float size) -> ImFont* {
        for (const char* file : files) {
            if (readable_file(file)) return io.Fonts->AddFontFromFileTTF(file, size, nullptr, style_ranges.data());
        }
        return nullptr;
    };
    const auto fallbacks = extra_ranges.empty() ? std::vector<FallbackFont>{} : find_fallback_fonts(extra.characters());
    // Each fallback file is read once; the first font that merges it owns the
    // bytes (the atlas frees them), the others borrow them.
    struct Loaded {
        void* data;
        int size;
        int index;
    };
    std::vector<Loaded> loaded;
    for (const auto& f : fallbacks) {
        int size = 0;
        if (void* data = read_font_file(f.file, size)) loaded.push_back(Loaded{data, size, f.index});
    }
    std::vector<bool> owned(loaded.size(), false);
    auto merge_fallbacks = [&](float size) {
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            ImFontConfig config;
            config.MergeMode = true;
            config.FontNo = loaded[i].index;
            config.FontDataOwnedByAtlas = !owned[i];
            owned[i] = true;
            io.Fonts->AddFontFromMemoryTTF(loaded[i].data, loaded[i].size, size, &config, extra_ranges.data());
        }
    };

    const auto sans = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                       "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                       "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"};
    const auto bold = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                       "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
                       "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf"};
    const auto mono = {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                       "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
                       "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf"};

    Fonts fonts;
    // The first font added is the default one. Each style that shows ids,
    // names or paths gets the fallback glyphs merged right after it.
    fonts.body = add(sans, 15.0f);
    if (fonts.body == nullptr) {
        // ImGui's built-in bitmap font, at its own size for body text and
        // scaled up for the heading.
        fonts.body = io.Fonts->AddFontDefault();
        merge_fallbacks(13.0f);
        ImFontConfig big;
        big.SizePixels = 22.0f;
        fonts.heading = io.Fonts->AddFontDefault(&big);
    } else {
        merge_fallbacks(15.0f);
        fonts.heading = add(bold, 22.0f);
        fonts.small = add(sans, 12.0f);
        if (fonts.small != nullptr) merge_fallbacks(12.0f);
    }
    fonts.strong = add(bold, 15.0f);
    if (fonts.strong != nullptr) merge_fallbacks(15.0f);
    fonts.mono = add(mono, 14.0f);
    if (fonts.mono != nullptr) merge_fallbacks(14.0f);
    // A file no font took is freed here.
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (!owned[i]) IM_FREE(loaded[i].data);
    }
    for (ImFont** f : {&fonts.heading, &fonts.strong, &fonts.small, &fonts.mono}) {
        if (*f == nullptr) *f = fonts.body;
    }
    return fonts;
}

}  // namespace license_server::gui
