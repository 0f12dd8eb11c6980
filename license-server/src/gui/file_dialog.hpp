// Picking files to import. The GUI talks to the native dialog only through
// this interface, so the import flow runs in tests with a scripted fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace license_server::gui {

// One named filter: a file is offered when its name ends in "." plus one of
// the extensions.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;

    bool operator==(const FileFilter&) const = default;
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Lets the operator pick several files; blocks until the dialog closes.
    // Nothing when the operator cancels.
    virtual std::optional<std::vector<std::filesystem::path>> pick_files(const FileFilter& filter) = 0;
};

// The GTK 3 file chooser. Must be used on the GUI thread. When GTK cannot
// start (no display), every pick counts as cancelled.
std::unique_ptr<FileDialog> make_gtk_file_dialog();

}  // namespace license_server::gui
