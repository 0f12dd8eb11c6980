// The window's fonts: the text styles, and the glyphs of the scripts the
// shown texts use. The atlas holds Latin and general punctuation from the
// style fonts, plus exactly the other characters the texts on screen need
// (GlyphSet), taken from the style font when it has them and otherwise from
// system fonts found at run time through fontconfig (CJK fonts, say). When no
// installed font has a character, it shows as ImGui's fallback glyph, as it
// did before. Only the glyphs needed are rasterised, so the atlas stays small
// whatever the fonts' coverage.
//
// GUI thread only, except GlyphSet and find_fallback_fonts, which are plain
// functions over values.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::gui {

class LicenseApp;

// The text styles of the window. Every pointer is a font of the current
// ImGui font atlas; styles whose font file is missing fall back to `body`.
struct Fonts {
    ImFont* body = nullptr;
    ImFont* heading = nullptr;
    ImFont* strong = nullptr;
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
};

// The characters beyond the always-loaded ranges that some shown text uses.
// Only the Basic Multilingual Plane: ImGui 1.86 draws 16-bit characters.
class GlyphSet {
public:
    // Adds the characters of the UTF-8 text; true when any was new.
    bool add(std::string_view text);
    // Adds every text the window shows from the application state: ids,
    // products and customers of the documents, the status line, the paths and
    // the OAuth form; true when any character was new.
    bool add_app(const LicenseApp& app);
    [[nodiscard]] const std::set<char32_t>& characters() const { return characters_; }
    // The characters as ImGui glyph ranges: pairs of first and last code
    // point of each run, then a terminating 0. Empty when there are none.
    [[nodiscard]] std::vector<ImWchar> ranges() const;

private:
    std::set<char32_t> characters_;
};

// True for the characters every style font loads anyway.
bool in_base_ranges(char32_t c);

// A system font that has some of the characters asked for.
struct FallbackFont {
    std::string file;
    int index = 0;  // the face within a collection (.ttc)
};

// Fonts that together cover as many of `characters` as the system's fonts
// can, best match first, at most a few; fontconfig decides, and when it finds
// nothing the usual Debian CJK font files are tried. Empty when nothing helps.
std::vector<FallbackFont> find_fallback_fonts(const std::set<char32_t>& characters);

// Adds the style fonts to the current context's atlas, each with the base
// ranges and the characters of `extra`, merging those the style font lacks
// from find_fallback_fonts. The atlas must be empty; it is not built here.
Fonts load_fonts(const GlyphSet& extra = {});

}  // namespace license_server::gui
