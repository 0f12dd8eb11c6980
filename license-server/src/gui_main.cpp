// The GUI executable: the same command line as license-server, with the
// window run in this process. `license-server gui` starts it.
#include "cli.hpp"
#include "gui/gui.hpp"

int main(int argc, char** argv) { return license_server::cli::main(argc, argv, &license_server::gui::run_gui); }
