/*
 * Hands the frontend assets to run_app and returns its exit status.
 */
#include "vellmor/desktop/run_app.hpp"
#include "vellmor_desktop_frontend.hpp"

int main(int argc, char** argv) { return vellmor::desktop::run_app(argc, argv, vellmor::desktop_frontend::assets()); }
