/*
 * Turns the endpoint a person typed into connection details, and decides when a server's
 * certificate may be pinned. A connect checks the endpoint, takes the given key or fetches one
 * from the server's edge-info.json, and looks at certificates only when that fetch failed because
 * of one. It then probes what the server presents and either reports a change, asks for trust, or
 * pins this computer's own Edge and fetches once more. Confirming a certificate by hand is a
 * separate call that probes again before it saves the pin.
 */
#include "vellmor/edge_trust/connect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ascii.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge_trust {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::string_view log_target = "vellmor_edge_trust::connect";
// In bytes, 64 KiB; a body of exactly 65536 bytes still passes.
constexpr std::size_t kDiscoveryLimit = 65536;

// These two texts are codes with fingerprints appended, not sentences to show: the fixed prefix
// tells a caller which case it has.
std::string needs_trust(const std::string& presented) { return "edge-trust:needs-trust:" + presented; }
std::string changed(const std::string& pinned, const std::string& presented) {
  return "edge-trust:changed:" + pinned + ":" + presented;
}

// Only a prefix for the client's own error text, so a time-out reads "operation timed out: ..." in
// the crash message. None of the prefixes contains a mark that is_certificate_error looks for, so
// they cannot change its result.
std::string_view kind_description(http::ClientError::Kind kind) {
  switch (kind) {
    case http::ClientError::Kind::Connect: return "error trying to connect:";
    case http::ClientError::Kind::Timeout: return "operation timed out:";
    case http::ClientError::Kind::InvalidRequest: return "builder error:";
    default: return "error sending request:";
  }
}

// Works on the error's wording, since the error kinds used here do not single out certificates.
// The text is lowered first, so "Certificate verify failed" matches "certificate". A wording
// without any of these marks is treated as an ordinary connection failure, and connect_to_edge
// then never probes.
bool is_certificate_error(const std::string& text) {
  const std::string lower = detail::ascii_lowered(text);
  for (const char* mark : {"certificate", "unknown issuer", "invalid peer", "does not match the pin"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A plain client with the system's trust, for a server that has no pin yet.
expected<std::shared_ptr<http::HttpClient>, std::string> system_trust_client(std::chrono::seconds request_timeout) {
  auto client = http::HttpClient::create(edge_client_options(request_timeout, kDiscoveryLimit));
  if (!client) return make_unexpected(std::string("Cannot initialize Edge discovery client"));
  return std::make_shared<http::HttpClient>(std::move(*client));
}

}  // namespace

std::string EdgeConnectionInfo::to_json() const {
  nlohmann::ordered_json out;
  out["supabaseUrl"] = supabase_url;
  out["anonKey"] = anon_key;
  out["timescaleApiUrl"] = timescale_api_url;
  return out.dump();
}

// Splits the failure in two: the crash message keeps the technical cause, while the returned text
// names only the address. It returns a plain string, so callers wrap it as their error themselves.
std::string edge_connect_failure(CommandShell& shell, const std::string& base, const std::string& error) {
  shell.report_crash_message(fmt::format("edge connect failed: {}: {}", base, error));
  return fmt::format("Cannot reach edge server at {}. Is it running?", base);
}

// The arguments are held by reference across the request, so they must live until the coroutine
// ends; connect_to_edge awaits it in place with its own locals. Only a certificate failure sets
// the flag in DiscoveryFailure, and its text stays raw because the caller still has to decide what
// it means.
asio::awaitable<expected<std::string, DiscoveryFailure>> discover_edge_endpoints(CommandShell& shell,
                                                                                http::HttpClient& client,
                                                                                const WebUrl& endpoint,
                                                                                const std::string& base) {
  const auto fail = [](std::string text, bool certificate = false) {
    return make_unexpected(DiscoveryFailure{certificate, std::move(text)});
  };
  auto document = parse_web_url(endpoint.serialize() + "edge-info.json");
  if (!document) co_return fail("Cannot build Edge discovery URL");
  http::ClientRequest request;
  request.url = document->serialize();
  auto answer = co_await client.request(std::move(request));
  if (!answer) {
    if (answer.error().kind == http::ClientError::Kind::TooLarge) co_return fail("Edge discovery response is too large");
    std::string text = fmt::format("{} {}", kind_description(answer.error().kind), answer.error().text);
    if (is_certificate_error(text)) co_return fail(std::move(text), true);
    co_return fail(edge_connect_failure(shell, base, text));
  }
  // With edge_client_options redirects are not followed, so a 302 also ends here, as "302 Found".
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(fmt::format("Edge server at {} responded with {}. Please provide the anon key manually.", base,
                               status_with_reason(answer->status)));
  }
  // Checked here too, so that the limit holds whatever limit the given client was made with.
  if (answer->body.size() > kDiscoveryLimit) co_return fail("Edge discovery response is too large");
  json::StrictOptions options;
  // Returns false for every object, so a repeated key does not make the document invalid.
  options.refuse_duplicates_in = [](std::string_view) { return false; };
  auto parsed = json::parse_strict(answer->body, options);
  if (!parsed) co_return fail("Invalid response from edge server: " + parsed.error().to_string());
  // The order matters: the [] operator would insert a missing key, and get<std::string>() throws
  // on a value that is not a string.
  if (!parsed->is_object() || !parsed->contains("anonKey") || !(*parsed)["anonKey"].is_string()) {
    co_return fail("anonKey not found in edge-info response. Please provide it manually.");
  }
  co_return (*parsed)["anonKey"].get<std::string>();
}

asio::awaitable<expected<EdgeConnectionInfo, std::string>> connect_to_edge(CommandShell& shell, std::string endpoint_text,
                                                                           std::optional<std::string> anon_key,
                                                                           ConnectTimeouts timeouts) {
  auto endpoint = validate_edge_endpoint(endpoint_text);
  if (!endpoint) co_return make_unexpected(std::move(endpoint.error()));
  if (!is_allowed_edge_host(*endpoint)) co_return make_unexpected(edge_host_refusal());
  const std::string base = edge_endpoint_base(*endpoint);
  // Both sources of a key, the caller and the server, pass through this check, so a malformed
  // discovered key is refused like a typed one.
  const auto answer = [&](std::string key) -> expected<EdgeConnectionInfo, std::string> {
    if (auto valid = validate_anon_key(key); !valid) return make_unexpected(std::move(valid.error()));
    return EdgeConnectionInfo{base, std::move(key), base};
  };
  // An empty key counts as none and leads to discovery. With a key given, nothing is sent to the
  // server and no pin is read or saved.
  if (anon_key && !anon_key->empty()) co_return answer(std::move(*anon_key));

  const std::string origin = edge_origin_string(*endpoint);
  const auto pin = pinned_fingerprint_for_origin(origin);
  auto client = pin ? build_pinned_edge_client(*pin, timeouts.discovery, kDiscoveryLimit)
                    : system_trust_client(timeouts.discovery);
  if (!client) co_return make_unexpected(std::move(client.error()));
  auto discovered = co_await discover_edge_endpoints(shell, **client, *endpoint, base);
  if (discovered) co_return answer(std::move(*discovered));
  // Going on is only worthwhile for a certificate failure; an unreachable server, a bad status or
  // a bad document ends here with its text ready to show.
  if (!discovered.error().certificate) co_return make_unexpected(std::move(discovered.error().text));
  const std::string discovery_error = std::move(discovered.error().text);

  auto presented = co_await probe_edge_certificate(*endpoint, timeouts.probe);
  std::optional<std::string> local;
  // The local identity is consulted only without a pin, so a pinned origin whose certificate
  // changed is never pinned anew without the person.
  if (!pin && presented) local = co_await match_local_edge_identity(*endpoint, timeouts.local);

  if (!presented) co_return make_unexpected(edge_connect_failure(shell, base, discovery_error));
  if (pin && *presented != *pin) {
    shell.report_crash_message(fmt::format("edge certificate changed: {}", base));
    co_return make_unexpected(changed(*pin, *presented));
  }
  // The pinned certificate is the one presented, so the certificate did not change and the failure
  // is reported as an ordinary one.
  if (pin) co_return make_unexpected(edge_connect_failure(shell, base, discovery_error));
  // Nothing is saved on this path; the pin comes only from a later trust_edge_certificate call
  // with this fingerprint.
  if (!local || *local != *presented) co_return make_unexpected(needs_trust(*presented));

  // The Edge Server of this computer proved who it is: pinned without asking.
  const auto store = edge_pin_store_path();
  if (!store) co_return make_unexpected(store.error());
  // Saved before the second discovery, so the pin stays even when that attempt fails.
  if (auto saved = save_edge_pin(*store, origin, *presented); !saved) co_return make_unexpected(saved.error());
  log::info(log_target, "pinned the Edge certificate on this machine", {{"origin", origin}});
  auto pinned = build_pinned_edge_client(*presented, timeouts.discovery, kDiscoveryLimit);
  if (!pinned) co_return make_unexpected(std::move(pinned.error()));
  auto again = co_await discover_edge_endpoints(shell, **pinned, *endpoint, base);
  if (again) co_return answer(std::move(*again));
  // A second certificate failure is reported as a connection failure and not probed again, which
  // bounds the work to one retry.
  if (again.error().certificate) co_return make_unexpected(edge_connect_failure(shell, base, again.error().text));
  co_return make_unexpected(std::move(again.error().text));
}

asio::awaitable<expected<void, std::string>> trust_edge_certificate(std::string endpoint_text, std::string fingerprint,
                                                                    TlsConnectTimeouts timeouts) {
  auto endpoint = validate_edge_endpoint(endpoint_text);
  if (!endpoint) co_return make_unexpected(std::move(endpoint.error()));
  if (endpoint->scheme != "https") co_return make_unexpected(std::string("Only HTTPS Edges use a certificate"));
  if (!is_allowed_edge_host(*endpoint)) co_return make_unexpected(edge_host_refusal());
  // The comparison below is on exact strings, so the person's spelling is normalized first.
  const auto confirmed = normalize_fingerprint(fingerprint);
  if (!confirmed) co_return make_unexpected(std::string("Edge certificate fingerprint is not valid"));
  // The server is asked again instead of relying on what an earlier connect saw: the pin is saved
  // only if the confirmed certificate is the one presented now.
  auto presented = co_await probe_edge_certificate(*endpoint, timeouts);
  if (!presented) co_return make_unexpected(std::move(presented.error()));
  // Here the first fingerprint is the one the person confirmed, not a stored pin.
  if (*presented != *confirmed) co_return make_unexpected(changed(*confirmed, *presented));
  const std::string origin = edge_origin_string(*endpoint);
  const auto store = edge_pin_store_path();
  if (!store) co_return make_unexpected(store.error());
  if (auto saved = save_edge_pin(*store, origin, *confirmed); !saved) co_return make_unexpected(saved.error());
  log::info(log_target, "pinned the Edge certificate the person confirmed", {{"origin", origin}});
  co_return expected<void, std::string>();
}

}  // namespace vellmor::edge_trust
