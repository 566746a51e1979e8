#include "vellmor/edge_trust/client_cache.hpp"

#include <map>
#include <mutex>

#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/edge_trust/pinned_client.hpp"

namespace vellmor::edge_trust {
namespace {

using namespace std::chrono_literals;

struct CachedEdgeClient {
  std::string fingerprint;
  std::shared_ptr<http::HttpClient> client;
};

struct ClientCache {
  std::mutex mutex;
  std::map<std::string, CachedEdgeClient, std::less<>> entries;
};

ClientCache& cache() {
  static ClientCache instance;
  return instance;
}

}  // namespace

expected<std::shared_ptr<http::HttpClient>, std::string> cached_pinned_edge_client(const std::string& origin) {
  // An unreadable store is an error, never "no pin": the caller would fall back to other trust.
  const auto read = read_pinned_fingerprint(origin);
  if (!read) return make_unexpected(read.error());
  const auto& pin = *read;
  if (!pin) return std::shared_ptr<http::HttpClient>();
  auto& shared = cache();
  // Held throughout, so one origin's client is built at most once at a time.
  std::lock_guard lock(shared.mutex);
  if (const auto found = shared.entries.find(origin); found != shared.entries.end() && found->second.fingerprint == *pin) {
    return found->second.client;
  }
  auto built = build_pinned_edge_client(*pin, 120s);
  if (!built) return make_unexpected(std::move(built.error()));
  shared.entries.insert_or_assign(origin, CachedEdgeClient{*pin, *built});
  return std::move(*built);
}

void evict_cached_edge_client(std::string_view origin) {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  if (const auto found = shared.entries.find(origin); found != shared.entries.end()) shared.entries.erase(found);
}

}  // namespace vellmor::edge_trust
