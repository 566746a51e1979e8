#pragma once

// The server's handling of one received datagram, apart from the socket: the per-source rate
// limit, the BBMD functions, the unwrapping, the dispatch to the services and where each answer
// goes. The server task sends what this returns and runs the COV check after a request that may
// have changed what COV reports.

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <unordered_map>
#include <vector>

#include "vellmor/bacnet_stack/bbmd.hpp"
#include "vellmor/bacnet_stack/cov.hpp"
#include "vellmor/bacnet_stack/log_summary.hpp"
#include "vellmor/bacnet_stack/registry.hpp"
#include "vellmor/bacnet_stack/services.hpp"

namespace vellmor::bacnet {

// At most `limit` datagrams per source address and one-second window. Dropped datagrams are
// counted and reported once per source and window (when the window has ended), so a flood never
// becomes a flood of log lines.
class RateLimiter {
 public:
  explicit RateLimiter(std::uint32_t limit = 100) : limit_(limit) {}

  bool admit(const IpAddress& source, MonotonicTime now);
  // Forgets sources quiet for 10 seconds (reporting what they had dropped).
  void prune(MonotonicTime now);
  std::size_t size() const { return windows_.size(); }

 private:
  void report(const IpAddress& source, std::uint64_t count) const;

  std::uint32_t limit_;
  SourceWindows windows_{std::chrono::seconds(1)};
};

// (object type, instance) of an output.
using OutputKey = std::pair<std::uint16_t, std::uint32_t>;

struct ServerState {
  const BacnetServerSettings& settings;
  ObjectRegistry& registry;
  CovTable& cov;
  BbmdState& bbmd;
  UdpSource broadcast;   // 255.255.255.255 at the local port
  UdpSource advertised;  // our own address, as a relayed I-Am's originator
  WriteDenialLogs* write_denials = nullptr;
  // Outputs whose command is with the worker; none: no write waits.
  const std::set<OutputKey>* busy_outputs = nullptr;
};

// A write waiting for the command worker, with where its answer must go.
struct PendingAnswer {
  PendingWrite write;
  UdpSource destination;
  std::optional<NetworkAddress> route;
  std::uint8_t invoke_id = 0;
};

// A write on a busy output, held until that output's command is answered: judged then, it sees
// the priority array as every earlier acknowledged write left it.
struct WaitingWrite {
  Octets apdu;
  UdpSource destination;
  std::optional<NetworkAddress> route;
  std::uint8_t invoke_id = 0;
  OutputKey output;
};

struct Dispatched {
  std::vector<Outgoing> sends;
  std::optional<PendingAnswer> pending;
  std::optional<WaitingWrite> waiting;
  bool answered = false;
  bool cov_due = false;  // a subscription or a write was answered: run the COV check
};

Dispatched dispatch_datagram(ServerState& state, Bytes datagram, const UdpSource& source, MonotonicTime now);

// Writes the counts of the log summaries whose windows have ended; the server does it every tick.
void flush_log_summaries(ServerState& state, MonotonicTime now);
// Handles a held write now (it may have to wait again, when its output is busy once more).
Dispatched resume_write(ServerState& state, const WaitingWrite& write, MonotonicTime now);

// The answer to a write once the worker has spoken.
Outgoing finish_pending_write(ServerState& state, const PendingAnswer& pending, const CommandOutcome& outcome);

}  // namespace vellmor::bacnet
