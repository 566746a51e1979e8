/*
 * Hands the process arguments to bridge_main, whose return value becomes the exit status.
 */
#include "vellmor/bacnet/bridge_main.hpp"

int main(int argc, char** argv) { return vellmor::bacnet::bridge_main(argc, argv); }
