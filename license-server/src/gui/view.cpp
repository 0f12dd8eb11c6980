/*
 * Draws the licence window frame by frame in Dear ImGui's immediate mode. update() polls the app
 * first, then draws the bottom panel, whose measured height decides how much room the central
 * panel gets, so that order matters. The central panel stacks the header, the tab selectors and a
 * scrolling child with the selected tab. Widgets edit the LicenseApp state in place and buttons
 * call its actions on the spot, except a licence removal, which waits until the list is drawn.
 * Every style, font or ID push must be matched by its pop before the next panel starts.
 */
#include "gui/view.hpp"

#include "license_core/config.hpp"
#include "license_core/oauth_config.hpp"

#include <fmt/format.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace license_server::gui {

namespace {

// Both panels are placed by code on every frame, so they cannot be moved and their positions are
// kept out of ImGui's settings file.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The bottom panel grows with the status up to this share of the window, then scrolls.
constexpr float BOTTOM_PANEL_MAX_SHARE = 0.6f;
constexpr float LOGO_SIZE = 96.0f;
// Width left free beside the issuer field for the load button and the spinner: with 600 points
// remaining in the row, the field takes 420.
constexpr float ISSUER_ROW_RESERVE = 180.0f;
constexpr float GRID_COLUMN_GAP = 12.0f;
constexpr float GRID_ROW_GAP = 8.0f;
constexpr float BOX_PADDING = 8.0f;

constexpr const char* TITLE = "License Manager";
// Adjacent literals are joined at compile time, so LICENSE_SERVER_VERSION must be defined as a
// string literal.
constexpr const char* VERSION_LABEL = "v" LICENSE_SERVER_VERSION;
constexpr const char* SCOPES_HINT = "Space or comma separated, e.g. openid profile offline_access";

// Passes both ends of the text, so the view needs no terminating null, and a '%' in the data is
// shown as it is rather than read as a format.
void label(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void styled_label(ImFont* font, std::string_view text) {
    ImGui::PushFont(font);
    label(text);
    ImGui::PopFont();
}

void dimmed_label(ImFont* font, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    styled_label(font, text);
    ImGui::PopStyleColor();
}

void wrapped_label(std::string_view text) {
    // A wrap position of 0 means the right edge of the window's content area.
    ImGui::PushTextWrapPos(0.0f);
    label(text);
    ImGui::PopTextWrapPos();
}

// `points` of empty space between the previous item and the next one, on top
// of the usual item spacing.
void add_space(float points) { ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

// A thin vertical line between two items of a row; call after SameLine().
void vertical_separator() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetTextLineHeight();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y), ImVec2(pos.x, pos.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    // Draw-list shapes take no part in the layout, so this one-point-wide item reserves the place
    // of the line.
    ImGui::Dummy(ImVec2(1.0f, height));
    ImGui::SameLine();
}

// Places the next item of `width` centred in the remaining row width.
void centre_next(float width) {
    const float avail = ImGui::GetContentRegionAvail().x;
    // With 500 points left and an item of 96, the cursor moves 202 to the right. An item wider
    // than the row stays at the left edge instead of getting a negative offset.
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
}

void centred_label(ImFont* font, std::string_view text, bool dimmed) {
    // The font is pushed before measuring because CalcTextSize() uses the current font; measuring
    // first would centre the text for the wrong size.
    ImGui::PushFont(font);
    centre_next(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
    if (dimmed) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    label(text);
    if (dimmed) ImGui::PopStyleColor();
    ImGui::PopFont();
}

// A label on one line when it fits the row, wrapped when it is wider.
void fitting_label(std::string_view text) {
    if (ImGui::GetContentRegionAvail().x < ImGui::CalcTextSize(text.data(), text.data() + text.size()).x) {
        wrapped_label(text);
    } else {
        label(text);
    }
}

// A turning arc the height of a framed widget.
void spinner() {
    const float size = ImGui::GetFrameHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Reserves the square in the layout; the arc below is only painted over it.
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    const float radius = size * 0.35f;
    // The angle comes from the clock, 6 radians a second or about one turn a second, so the speed
    // does not depend on the frame rate.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathClear();
    // The arc covers 4.5 of the circle's 6.28 radians; the gap is what makes the turning visible.
    draw->PathArcTo(centre, radius, start, start + 4.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(2.0f, size * 0.1f));
}

// Returns the panel's height so that the central panel can end where this one starts.
float draw_bottom_panel(LicenseApp& app) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float width = vp->WorkSize.x;
    // The pivot (0, 1) pins the panel's lower left corner to the bottom of the work area, so extra
    // content makes it grow upwards.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x, vp->WorkPos.y + vp->WorkSize.y), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    // Equal minimum and maximum widths fix the width, and only the height can vary. A work area
    // 600 high allows up to 360; at 80 the share would be 48, so the maximum is raised to the 52
    // minimum to keep the range valid.
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(width, BOTTOM_PANEL_MIN_HEIGHT),
        ImVec2(width, std::max(BOTTOM_PANEL_MIN_HEIGHT, vp->WorkSize.y * BOTTOM_PANEL_MAX_SHARE)));
    // NoDecoration includes NoScrollbar, which is taken out again here so that a status taller
    // than the maximum can be scrolled.
    ImGui::Begin("##bottom_panel", nullptr, (PANEL_FLAGS & ~ImGuiWindowFlags_NoScrollbar) | ImGuiWindowFlags_AlwaysAutoResize);

    ImGui::Separator();
    if (!app.status.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, STATUS_COLOUR);
        wrapped_label(app.status);
        ImGui::PopStyleColor();
    }
    // The store in use, and the data directory as the environment names it now.
    fitting_label("Licenses: " + app.config.licenses_dir.string());
    const std::string data = "Data: " + license_core::config::default_license_data_dir().string();
    ImGui::SameLine();
    // Room for the text, the one-point line and an item spacing on either side: at a spacing of 8,
    // a text 300 wide needs 317.
    const float needed = ImGui::CalcTextSize(data.c_str()).x + 1.0f + 2.0f * ImGui::GetStyle().ItemSpacing.x;
    if (ImGui::GetContentRegionAvail().x >= needed) {
        vertical_separator();
        label(data);
    } else {
        // Cancels the SameLine() above, so the data directory starts on a row of its own.
        ImGui::NewLine();
        fitting_label(data);
    }

    // Must be read before End(), while this panel is still the current window. Auto-resize works
    // from the content measured in the previous frame, so a longer status changes the height one
    // frame later.
    const float height = ImGui::GetWindowHeight();
    ImGui::End();
    return height;
}

void draw_header(const LicenseApp& app, const Fonts& fonts) {
    if (app.logo) {
        centre_next(LOGO_SIZE);
        ImGui::Image(reinterpret_cast<ImTextureID>(app.logo->id), ImVec2(LOGO_SIZE, LOGO_SIZE));
    }
    centred_label(fonts.heading, TITLE, false);
    centred_label(fonts.small, VERSION_LABEL, true);
}

void draw_tab_selectors(LicenseApp& app) {
    bool first = true;
    for (const AppTab tab : {AppTab::Licenses, AppTab::Oauth, AppTab::Usage}) {
        if (!first) ImGui::SameLine();
        first = false;
        const char* text = tab_label(tab);
        // A Selectable fills the row by default; sizing it to its text lets the tabs sit side by
        // side. A click changes app.tab before the tab body is chosen, so the new tab appears in
        // the same frame.
        if (ImGui::Selectable(text, app.tab == tab, 0, ImGui::CalcTextSize(text))) app.tab = tab;
    }
}

void draw_central_panel(LicenseApp& app, const Fonts& fonts, FileDialog& dialog, float bottom_height) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(ImVec2(vp->WorkSize.x, std::max(0.0f, vp->WorkSize.y - bottom_height)));
    // The mouse wheel is left to the child window below, so the header and the tab selectors stay
    // in place.
    ImGui::Begin("##central_panel", nullptr, PANEL_FLAGS | ImGuiWindowFlags_NoScrollWithMouse);

    draw_header(app, fonts);
    add_space(4.0f);
    draw_tab_selectors(app);
    ImGui::Separator();

    // A size of zero on both axes takes all the space left in the panel.
    ImGui::BeginChild("##tab_scroll", ImVec2(0.0f, 0.0f), false);
    if (app.tab == AppTab::Licenses) {
        draw_licenses_tab(app, fonts, dialog);
    } else if (app.tab == AppTab::Usage) {
        draw_usage_tab(app.usage, fonts);
    } else {
        draw_oauth_tab(app, fonts);
    }
    // Called whatever BeginChild() returned, as ImGui requires for child windows.
    ImGui::EndChild();
    ImGui::End();
}

// One bordered box per document: the column of three lines and its notes, then its
// "Remove" button, kept at the box's right edge. True when it was clicked.
bool draw_license_box(const license_core::license::LicenseDocument& doc, std::optional<std::uint32_t> in_use,
                      const std::vector<std::string>& notes, const Fonts& fonts) {
    const auto& p = doc.payload;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float box_width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + BOX_PADDING, start.y + BOX_PADDING));

    // The group turns the lines into one item, so the rectangle read after EndGroup() spans the
    // whole column. It also keeps each new line at the padded x instead of the window's left
    // margin.
    ImGui::BeginGroup();
    styled_label(fonts.mono, p.license_id);
    label(fmt::format("Product: {} \u00B7 Customer: {}", p.product_id, p.customer_id));
    // Seats in use only while a local server reports them.
    styled_label(fonts.strong, in_use ? fmt::format("{} seats \u00B7 {} in use", p.max_seats, *in_use)
                                      : fmt::format("{} seats", p.max_seats));
    for (const auto& note : notes) label(note);
    ImGui::EndGroup();
    const ImVec2 column_min = ImGui::GetItemRectMin();
    const ImVec2 column_max = ImGui::GetItemRectMax();

    const float button_width = ImGui::CalcTextSize("Remove").x + ImGui::GetStyle().FramePadding.x * 2.0f;
    // Normally flush with the right padding: a box at x 12, 600 wide, with a button of 60 puts it
    // at 544. A column reaching past 528 pushes the button on, keeping a gap of 16.
    const float button_x = std::max(column_max.x + 16.0f, start.x + box_width - BOX_PADDING - button_width);
    // Centres the button on the column: a column 100 high and a button of 24 give an offset of 38.
    const float button_y = column_min.y + std::max(0.0f, (column_max.y - column_min.y - ImGui::GetFrameHeight()) * 0.5f);
    ImGui::SetCursorScreenPos(ImVec2(button_x, button_y));
    // The label is the same in every box, so the caller must have pushed an ID of its own for each
    // one.
    const bool remove = ImGui::Button("Remove");
    const float content_bottom = std::max(column_max.y, ImGui::GetItemRectMax().y);

    // The box grows to the right when a wide column has pushed the button past the row's width.
    const ImVec2 end(std::max(start.x + box_width, ImGui::GetItemRectMax().x + BOX_PADDING), content_bottom + BOX_PADDING);
    ImGui::GetWindowDrawList()->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), 4.0f);
    // The box as one item, so the layout continues below it.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
    return remove;
}

}  // namespace

void apply_style() {
    // Sets every colour first; the entries below replace only some of them.
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.WindowPadding = ImVec2(12.0f, 8.0f);
    style.FramePadding = ImVec2(8.0f, 4.0f);
    style.FrameRounding = 4.0f;
    style.ItemSpacing = ImVec2(8.0f, 4.0f);
    style.ScrollbarRounding = 4.0f;
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = ImVec4(0.11f, 0.12f, 0.14f, 1.0f);
    // Fully transparent, so the tab area shows the window's background.
    c[ImGuiCol_ChildBg] = ImVec4(0.0f, 0.0f, 0.0f, 0.0f);
    c[ImGuiCol_Border] = ImVec4(0.30f, 0.32f, 0.36f, 1.0f);
    c[ImGuiCol_Separator] = ImVec4(0.30f, 0.32f, 0.36f, 1.0f);
    c[ImGuiCol_FrameBg] = ImVec4(0.17f, 0.18f, 0.21f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.22f, 0.25f, 0.30f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.28f, 0.33f, 0.40f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.33f, 0.40f, 0.50f, 1.0f);
    // ImGui paints a Selectable with the Header colours, so these three style the tab selectors.
    c[ImGuiCol_Header] = ImVec4(0.20f, 0.36f, 0.56f, 1.0f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.26f, 0.42f, 0.62f, 1.0f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.30f, 0.47f, 0.68f, 1.0f);
}

void update(LicenseApp& app, const Fonts& fonts, FileDialog& dialog) {
    app.poll_discovery();
    app.poll_live_seats();
    const float bottom_height = draw_bottom_panel(app);
    draw_central_panel(app, fonts, dialog, bottom_height);
}

void draw_licenses_tab(LicenseApp& app, const Fonts& fonts, FileDialog& dialog) {
    const auto summary = app.summary_for_product(SUMMARY_PRODUCT);
    label(fmt::format("Imported: {}", app.licenses.size()));
    ImGui::SameLine();
    vertical_separator();
    styled_label(fonts.strong, fmt::format("Active {} seats: {}", SUMMARY_PRODUCT, summary.seats));

    if (ImGui::Button("Import .lic file(s)")) app.import_with_dialog(dialog);

    add_space(8.0f);
    styled_label(fonts.strong, "Imported licenses");

    if (app.licenses.empty()) {
        label("No licenses imported.");
        return;
    }
    // The list must not change while it is drawn: a removal waits for the end.
    std::optional<std::string> removal;
    for (std::size_t i = 0; i < app.licenses.size(); ++i) {
        // The index keeps the widget IDs apart even if two entries carry the same license_id.
        ImGui::PushID(static_cast<int>(i));
        const auto& id = app.licenses[i].payload.license_id;
        // Signatures are matched to licences by index; an entry beyond the end of the signature
        // list gets no signature notes.
        auto notes = i < app.signatures.size() ? license_notes(app.licenses[i], app.signatures[i])
                                               : std::vector<std::string>{};
        if (app.policy) {
            for (auto& line : reservation_notes(app.licenses[i], *app.policy)) notes.push_back(std::move(line));
        }
        if (draw_license_box(app.licenses[i], app.live_seats_of(id), notes, fonts)) removal = id;
        add_space(4.0f);
        ImGui::PopID();
    }
    // The optional holds its own copy of the id, so it stays valid while the list it came from
    // changes.
    if (removal) app.remove_license(*removal);
}

void draw_oauth_tab(LicenseApp& app, const Fonts& fonts) {
    auto& form = app.oauth;
    wrapped_label(
        "Enterprise OIDC settings for zantu clients. Saved to oauth.json and sent on every checkout / heartbeat.");
    wrapped_label("Register callback URL in your IdP: http://127.0.0.1:59847/callback");
    add_space(8.0f);

    ImGui::AlignTextToFramePadding();
    label("Issuer URL");
    ImGui::SameLine();
    // ImGui reads a width of zero or less in a special way, so a narrow window is clamped to one
    // point.
    ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - ISSUER_ROW_RESERVE));
    ImGui::InputText("##issuer", &form.issuer);
    ImGui::SameLine();
    // Read once, before the button can start a discovery, so the disabled state and the spinner
    // agree within the frame.
    const bool pending = app.discovery.has_value();
    ImGui::BeginDisabled(pending);
    if (ImGui::Button("Load from well-known")) app.start_oauth_discovery();
    ImGui::EndDisabled();
    if (pending) {
        ImGui::SameLine();
        spinner();
    }

    // The value pointers refer to fields of app.oauth, so typing changes the form directly. The
    // rows are rebuilt every frame and not kept.
    struct Row {
        const char* label;
        const char* id;
        std::string* value;
        ImGuiInputTextFlags flags = 0;
        const char* hint = nullptr;
    };
    const std::array rows{
        Row{"Provider id", "##id", &form.id},
        Row{"Display name", "##name", &form.name},
        Row{"Client id", "##client_id", &form.client_id},
        Row{"Client secret", "##client_secret", &form.client_secret, ImGuiInputTextFlags_Password},
        Row{"Scopes", "##scopes", &form.scopes, 0, SCOPES_HINT},
        Row{"Auth endpoint (optional)", "##authorization_endpoint", &form.authorization_endpoint},
        Row{"Token endpoint (optional)", "##token_endpoint", &form.token_endpoint},
        Row{"Audience (optional)", "##audience", &form.audience},
        Row{"Resource (optional)", "##resource", &form.resource},
    };
    // Cell padding applies on both sides of a cell, so half the gaps.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(GRID_COLUMN_GAP * 0.5f, GRID_ROW_GAP * 0.5f));
    // Unlike a child window, a table is ended only when BeginTable() returned true.
    if (ImGui::BeginTable("##oauth_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        for (const auto& row : rows) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            label(row.label);
            if (row.hint != nullptr) dimmed_label(fonts.small, row.hint);
            ImGui::TableNextColumn();
            // A tiny negative width aligns the field with the cell's right edge, so it fills the
            // column.
            ImGui::SetNextItemWidth(-FLT_MIN);
            ImGui::InputText(row.id, row.value, row.flags);
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();

    add_space(8.0f);
    if (ImGui::Button("Save OAuth config")) app.save_oauth();
    ImGui::SameLine();
    if (ImGui::Button("Reload OAuth config")) app.reload_oauth();
    label(fmt::format("OAuth file: {}", license_core::oauth_config::default_oauth_config_path().string()));
}

}  // namespace license_server::gui
