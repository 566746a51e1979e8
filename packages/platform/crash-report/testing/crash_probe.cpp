// A process that starts the crash-report client and then dies: by a fault (segv) or by an
// exception nothing catches (throw). The tests run it as a child.
//   crash_probe segv|throw <service port> <crash folder>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "vellmor/crash_report/client.hpp"

extern "C" __attribute__((noinline)) void vellmor_probe_fault(volatile int* where) { *where = 1; }

extern "C" __attribute__((noinline)) void vellmor_probe_throw() { throw std::runtime_error("probe failure"); }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_probe segv|throw <port> <crash folder>\n");
    return 2;
  }
  const std::string mode = argv[1];
  vellmor::crash_report::Settings settings;
  settings.dsn = *vellmor::crash_report::parse_dsn("http://public-key-1@127.0.0.1:" + std::string(argv[2]) + "/42");
  settings.release = "5.5.1";
  settings.environment = "production";
  settings.crash_dir = argv[3];
  auto guard = vellmor::crash_report::init(std::move(settings));
  if (mode == "segv") {
    std::printf("FAULT_AT 0x%jx\n", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&vellmor_probe_fault)));
    std::fflush(stdout);
    // Not null, which the undefined-behaviour checks would catch first.
    vellmor_probe_fault(reinterpret_cast<volatile int*>(std::uintptr_t{16}));
  } else if (mode == "throw") {
    vellmor_probe_throw();
  }
  return 3;
}
