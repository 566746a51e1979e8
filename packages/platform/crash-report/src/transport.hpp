#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "vellmor/crash_report/client.hpp"

namespace vellmor::crash_report::detail {

struct Delivery {
  long status = 0;    // the service's answer; 0 when none came
  std::string error;  // libcurl's reason when no answer came

  bool answered() const { return status != 0; }
  bool accepted() const { return status >= 200 && status <= 299; }
};

// libcurl's process-wide set-up, which reads the environment: done on the thread that creates
// the client, never on its worker.
void prepare_transport();

// POSTs one envelope to the DSN's envelope address on the calling thread, through `proxy` (set
// on the handle, so libcurl reads no variable of its own; empty: none), verifying the peer's
// certificate and host name. Ends early once `abort` is set.
Delivery deliver(const Settings& settings, const std::string& proxy, std::string_view envelope,
                 std::chrono::milliseconds timeout, const std::atomic<bool>& abort);

}  // namespace vellmor::crash_report::detail
