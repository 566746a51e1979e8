#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vellmor/json/stringify.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/timescale_api/forecasts/prediction_engine.hpp"

// An engine reply read as a success (one JSON document) and as an error (its echoed text): a
// parsed reply survives writing and reading again, and the error text is valid UTF-8 that keeps
// at most the allowed number of characters of the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellmor::timescale_api;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto parsed = parse_engine_reply(body)) {
    const std::string written = vellmor::json::json_stringify(*parsed);
    auto again = parse_engine_reply(written);
    if (!again || vellmor::json::json_stringify(*again) != written) std::abort();
  } else if (parsed.error().find(" at line ") == std::string::npos) {
    std::abort();
  }

  const std::string text = engine_status_text(500, body);
  constexpr std::string_view kPrefix = "Prediction engine returned 500: ";
  if (text.substr(0, kPrefix.size()) != kPrefix || !vellmor::json::valid_utf8(text)) std::abort();
  std::size_t characters = 0;
  for (std::size_t i = kPrefix.size(); i < text.size(); i += vellmor::json::utf8_sequence_length(text, i)) ++characters;
  if (characters > kEchoedReplyLimit + 1) std::abort();  // the cut mark counts as one
  return 0;
}
