/*
 * Runs the shared command line without passing a GUI runner.
 */
#include "cli.hpp"

int main(int argc, char** argv) { return license_server::cli::main(argc, argv); }
