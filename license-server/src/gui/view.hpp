// Drawing the window with Dear ImGui: the bottom status panel, the header with
// the logo, the tab selectors and the two tabs. Every function draws from the
// LicenseApp state and hands button presses to its actions in the same frame.
// GUI thread only, between ImGui::NewFrame() and ImGui::Render().
#pragma once

#include "gui/app.hpp"
#include "gui/file_dialog.hpp"
#include "gui/fonts.hpp"

#include <imgui.h>

namespace license_server::gui {

// Colours, spacing and rounding of the window.
void apply_style();

// The light green of the status line, RGB (144, 238, 144).
inline const ImVec4 STATUS_COLOUR{144.0f / 255.0f, 238.0f / 255.0f, 144.0f / 255.0f, 1.0f};
// The minimum height of the bottom panel, in points.
inline constexpr float BOTTOM_PANEL_MIN_HEIGHT = 52.0f;

// One frame: polls a pending discovery and the live seats, then draws the
// whole window.
void update(LicenseApp& app, const Fonts& fonts, FileDialog& dialog);

void draw_licenses_tab(LicenseApp& app, const Fonts& fonts, FileDialog& dialog);
void draw_oauth_tab(LicenseApp& app, const Fonts& fonts);

}  // namespace license_server::gui
