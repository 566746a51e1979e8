// Cost of encoding the Modbus configuration body from its two JSON documents, up to the largest
// configuration a controller holds: 128 profiles of 8 entries (1024 entries), 128 devices each
// reading its whole profile, 1024 points. Every list is given in descending id, so the encoder
// sorts everything it writes. The argument is the number of profiles (and devices); the growth
// from 16 to 128 should stay close to linear.
//
// BM_ModbusConfigBody times the whole call (reading both documents, validation, writing);
// BM_ModbusConfigRead times the reading of the configuration alone, to show the split.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "vellmor/protocol/modbus_body.hpp"
#include "vellmor/protocol/modbus_model.hpp"

namespace {

using nlohmann::json;

constexpr int kEntriesPerProfile = 8;

json capabilities() {
  return json{{"maxDevices", 128},
              {"maxProfiles", 128},
              {"maxEntriesPerProfile", 64},
              {"maxActiveReads", 1024},
              {"maxPoints", 65535},
              {"maxBodyBytes", 65535},
              {"supportedReadFunctions", 30},
              {"supportedWriteFunctions", 98400},
              {"supportedValueKinds", 254},
              {"supportedAccess", 14},
              {"maxPages", 0},
              {"maxPageBytes", 0},
              {"maxWriteQueue", 8},
              {"features", 30},
              {"maxTotalEntries", 1024},
              {"maxRangedEntries", 1024}};
}

// Entry e of a profile: a read-write holding register at address 2e (so no two overlap) with a
// range, polled every second.
json entry(int e) {
  return json{{"id", e * 8},       {"enabled", true},       {"address", 2 * e}, {"span", 1},
              {"readFunction", 3}, {"writeFunction", 6},    {"access", 3},      {"valueKind", 1},
              {"wordOrder", 0},    {"bitSource", 0},        {"bitOffset", 0},   {"bitWidth", 0},
              {"verification", 1}, {"vendorSequenceId", 0}, {"scale", 0.1},     {"offset", -40},
              {"minimum", -40.0},  {"maximum", 125.0},      {"tolerance", 0.5}, {"pollIntervalMs", 1000}};
}

json config(int profiles) {
  json out =
      json{{"generation", 42}, {"profiles", json::array()}, {"devices", json::array()}, {"points", json::array()}};
  int point_id = profiles * kEntriesPerProfile;
  for (int p = profiles; p >= 1; --p) {
    json entries = json::array();
    for (int e = kEntriesPerProfile - 1; e >= 0; --e) entries.push_back(entry(e));
    out["profiles"].push_back(json{{"id", p},
                                   {"presetId", 1000 + p},
                                   {"revision", 3},
                                   {"wake", {{"settleMs", 200}, {"attempts", 2}}},
                                   {"entries", entries}});
    out["devices"].push_back(json{{"id", p * 7},
                                  {"slaveAddress", p},
                                  {"profileId", p},
                                  {"enabled", true},
                                  {"activeReadMask", {{"low", 0x01010101}, {"high", 0x01010101}}}});
    for (int e = kEntriesPerProfile - 1; e >= 0; --e) {
      out["points"].push_back(json{{"id", point_id--}, {"deviceId", p * 7}, {"entryId", e * 8}});
    }
  }
  return out;
}

void BM_ModbusConfigBody(benchmark::State& state) {
  const json documents = config(static_cast<int>(state.range(0)));
  const json caps = capabilities();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = vellmor::protocol::encode_modbus_config_body(documents, caps);
    if (!body) {
      state.SkipWithError(body.error().c_str());
      return;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0) * kEntriesPerProfile);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ModbusConfigBody)->RangeMultiplier(2)->Range(16, 128)->Complexity();

void BM_ModbusConfigRead(benchmark::State& state) {
  const json documents = config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = vellmor::protocol::read_modbus_config(documents);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(read->profiles.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kEntriesPerProfile);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ModbusConfigRead)->RangeMultiplier(2)->Range(16, 128)->Complexity();

}  // namespace

BENCHMARK_MAIN();
