/*
 * Forwards the command line to bridge_main and exits with its result.
 */
#include "vellmor/modbus/bridge_main.hpp"

int main(int argc, char** argv) { return vellmor::modbus::bridge_main(argc, argv); }
