/*
 * Forwards the command line to lora_main and exits with its result.
 */
#include "vellmor/lora/lora_main.hpp"

int main(int argc, char** argv) { return vellmor::lora::lora_main(argc, argv); }
