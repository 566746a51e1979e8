// What the window tests of vellmor-desktop run beside the program: the fake BlueZ with two
// sensors (the first with a history log) and a smart plug on a private system bus, and
// vellmor-timescale-api over a readings database of its own. It prints one JSON line with their
// addresses, then answers one JSON request a line on standard input ({"sql": …} or {"fake": …})
// until the input ends.
//   desktop_e2e_stack <vellmor-timescale-api>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "sync_test_support.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"
#include "vellmor/fixtures/readings_api.hpp"

namespace {

using nlohmann::json;
namespace ble_testing = vellmor::ble::testing;

constexpr std::uint32_t log_serial = 0xA1000051;
constexpr std::uint32_t plain_serial = 0xA1000052;
constexpr const char* api_key = "desktop-e2e-key";

json answer(vellmor::bluez_testing::FakeBluez& fake, vellmor::fixtures::ReadingsApi& api, const json& request) {
  if (request.contains("sql")) {
    auto rows = api.sql(request["sql"].get<std::string>());
    if (!rows) return {{"error", rows.error().to_string()}};
    return {{"rows", *rows}};
  }
  if (request.contains("fake")) {
    auto reply = fake.command(request["fake"]);
    if (!reply) return {{"error", reply.error()}};
    return {{"reply", *reply}};
  }
  return {{"error", "unknown request"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop_e2e_stack <vellmor-timescale-api>\n";
    return 2;
  }
  const json scenario = {
      {"devices",
       {vellmor::sensor_sync::testing::log_sensor("AA:00:00:00:00:51", log_serial, {{"points", 6}, {"multi", 3}}),
        ble_testing::sensor_device("AA:00:00:00:00:52", plain_serial),
        // A smart plug, scripted by the fake's outlet model.
        {{"address", "C4:00:00:00:00:53"}, {"name", "LW005-MP E2E"}, {"outlet", {{"password", "E2ePass1"}}}}}}};
  auto fake = vellmor::bluez_testing::FakeBluez::start(scenario);
  if (!fake) {
    std::cerr << "fake BlueZ: " << fake.error() << "\n";
    return 1;
  }
  auto api = vellmor::fixtures::ReadingsApi::start(argv[1], "desktop_e2e", api_key);
  if (!api) {
    std::cerr << "readings API: " << api.error() << "\n";
    return 1;
  }
  std::cout << json{{"system_bus", (*fake)->address()},
                    {"api_url", (*api)->url()},
                    {"api_key", api_key},
                    {"sensors", {log_serial, plain_serial}},
                    {"log_sensor", log_serial}}
                   .dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    auto request = json::parse(line, nullptr, false);
    std::cout << (request.is_object() ? answer(**fake, **api, request) : json{{"error", "not JSON"}}).dump()
              << std::endl;
  }
  return 0;
}
