/*
 * Passes the arguments and device_daemon_parts() to daemon_process_main, whose result becomes the
 * exit status.
 */
#include "vellmor/edge_device/api_routes.hpp"

int main(int argc, char** argv) { return vellmor::edge::daemon_process_main(argc, argv, vellmor::edge::device_daemon_parts()); }
