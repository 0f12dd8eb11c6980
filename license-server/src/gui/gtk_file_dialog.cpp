#include "gui/file_dialog.hpp"

#include <gtk/gtk.h>

namespace license_server::gui {

namespace {

class GtkFileDialog final : public FileDialog {
public:
    std::optional<std::vector<std::filesystem::path>> pick_files(const FileFilter& filter) override {
        if (!ensure_gtk()) return std::nullopt;

        GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // the chooser takes the filter over

        std::optional<std::vector<std::filesystem::path>> picked;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            picked.emplace();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = names; it != nullptr; it = it->next) {
                auto* name = static_cast<gchar*>(it->data);
                picked->emplace_back(name);
                g_free(name);
            }
            g_slist_free(names);
        }
        gtk_widget_destroy(dialog);
        // The dialog only disappears from the screen once GTK has handled
        // the events its destruction queued.
        while (gtk_events_pending()) gtk_main_iteration();
        return picked;
    }

private:
    static bool ensure_gtk() {
        static const bool ready = [] {
            // Keep the process locale as it is; GTK would switch to the
            // user's locale, which changes how numbers are printed.
            gtk_disable_setlocale();
            return gtk_init_check(nullptr, nullptr) != FALSE;
        }();
        return ready;
    }
};

}  // namespace

std::unique_ptr<FileDialog> make_gtk_file_dialog() { return std::make_unique<GtkFileDialog>(); }

}  // namespace license_server::gui
