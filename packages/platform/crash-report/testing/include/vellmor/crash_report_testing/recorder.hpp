/*
 * Runs the recorder script as a child process and reads back what it received from the lines it
 * prints. start waits for the ready line and takes the port from it; afterwards requests parses
 * the child's whole output anew on each call, so no state is kept between calls. parse_envelope
 * splits a recorded body into its header, item header and event.
 */
#pragma once

// The crash-report service's stand-in for tests (testing/recorder.py, Python's http.server):
// every request it got, and the envelopes in them.

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/fixtures/eventually.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::crash_report_testing {

using nlohmann::json;

// testing/recorder.py on a loopback port: the requests it got, parsed.
class Recorder {
 public:
  // Failures are recorded as non-fatal test failures and give null, so the caller must check the
  // result before using it.
  static std::unique_ptr<Recorder> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), VELLMOR_CRASH_RECORDER);
    auto process = fixtures::ServiceProcess::start({"/usr/bin/python3", std::move(args), {}});
    if (!process) {
      ADD_FAILURE() << process.error();
      return nullptr;
    }
    if (!(*process)->wait_for_output("READY ", std::chrono::seconds(10))) {
      ADD_FAILURE() << "the recorder did not start: " << (*process)->err();
      return nullptr;
    }
    // make_unique cannot reach the private constructor.
    auto recorder = std::unique_ptr<Recorder>(new Recorder);
    const std::string out = (*process)->out();
    // The number starts six characters on, after "READY ", and stoi stops at the first character
    // that is no digit: "READY 8123" gives 8123.
    recorder->port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("READY ") + 6)));
    recorder->process_ = std::move(*process);
    return recorder;
  }

  std::uint16_t port() const { return port_; }

  std::vector<json> requests() const {
    std::vector<json> found;
    std::istringstream lines(process_->out());
    for (std::string line; std::getline(lines, line);) {
      // Requests are the lines that start with a brace; others, such as the ready line, are
      // skipped.
      if (line.starts_with("{")) found.push_back(json::parse(line));
    }
    return found;
  }

  // The requests once there are at least `count`; fewer after the time is up.
  std::vector<json> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    fixtures::eventually([&] { return requests().size() >= count; }, limit, std::chrono::milliseconds(20));
    // Read again after the wait, so the result may hold more than `count` requests.
    return requests();
  }

 private:
  Recorder() = default;
  std::uint16_t port_ = 0;
  std::unique_ptr<fixtures::ServiceProcess> process_;
};

// An envelope's three lines.
struct Envelope {
  json header;
  json item;
  json event;
  // The event as sent, without the closing newline, so its size can be compared with the item's
  // length.
  std::string event_text;
};

inline Envelope parse_envelope(const std::string& body) {
  Envelope envelope;
  // For "{}\n[]\n{}\n" first is 2 and second is 5: the header is characters 0 to 1, the item 3 to
  // 4, and the event starts at 6.
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  envelope.header = json::parse(body.substr(0, first));
  envelope.item = json::parse(body.substr(first + 1, second - first - 1));
  envelope.event_text = body.substr(second + 1);
  if (envelope.event_text.ends_with('\n')) envelope.event_text.pop_back();
  envelope.event = json::parse(envelope.event_text);
  return envelope;
}

}  // namespace vellmor::crash_report_testing
