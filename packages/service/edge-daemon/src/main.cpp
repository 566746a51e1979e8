#include "vellmor/edge_daemon/daemon.hpp"

int main(int argc, char** argv) { return vellmor::edge::daemon_process_main(argc, argv, vellmor::edge::default_daemon_parts()); }
