// Records authorized Controller bonds one by one from a process of its own, for the tests of two
// programs sharing the data folder:
//   device_authorization_bond_writer <bonds file> <user> <count>
// Starts as edge-trust's tests/writer_go.hpp says; exits 0 when every bond was recorded, else
// prints the first error and exits 1.
#include <cstdio>
#include <cstdlib>

#include "vellmor/device_authorization/controller_link.hpp"
#include "writer_go.hpp"

int main(int argc, char** argv) {
  using namespace vellmor;
  if (argc != 4) {
    std::fprintf(stderr, "usage: device_authorization_bond_writer <bonds file> <user> <count>\n");
    return 2;
  }
  if (!two_writers::await_go()) return 3;
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    const auto key = device_authorization::bond_key(argv[2], 0xF1000000U + static_cast<unsigned>(i));
    auto recorded = device_authorization::record_authorized_bond(argv[1], key, {static_cast<std::uint8_t>(i)});
    if (!recorded) {
      std::printf("%s\n", recorded.error().c_str());
      return 1;
    }
  }
  return 0;
}
