/*
 * Gives the page access to the stored Edge Server list, the pinned certificates and this machine's
 * LAN addresses. Each command is a plain function that runs in place and calls edge_trust
 * directly, so its work is finished when it returns. Answers are JSON text, with null for a
 * completed change.
 */
#include "edge_registry_commands.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "vellmor/desktop/arguments.hpp"
#include "vellmor/edge_trust/edge_servers.hpp"

namespace vellmor::desktop {
namespace {

CommandAnswer edge_servers_read(const DesktopApp&, const CommandCall&) {
  auto doc = edge_trust::read_edge_servers();
  if (!doc) return make_unexpected(std::move(doc.error()));
  // Two layers: the outer one is a failed read, the inner one is the absence of a document.
  // Absence is no error, and the page gets null rather than an empty document.
  if (!*doc) return std::string("null");
  return edge_trust::edge_servers_doc_to_json(**doc);
}

CommandAnswer edge_servers_write(const DesktopApp&, const CommandCall& call) {
  ArgumentReader args(call);
  auto value = args.value("doc");
  if (!value) return make_unexpected(value.error());
  // The whole value is converted before anything is written, so a document of the wrong shape
  // leaves the stored one as it was. args.refusal ties the conversion message to the "doc"
  // argument, whereas a failed write below keeps its own text.
  auto doc = edge_trust::edge_servers_doc_from_json(*value);
  if (!doc) return make_unexpected(args.refusal("doc", doc.error()));
  if (auto written = edge_trust::write_edge_servers(std::move(*doc)); !written) {
    return make_unexpected(std::move(written.error()));
  }
  return std::string("null");
}

CommandAnswer edge_pinned_origins(const DesktopApp&, const CommandCall&) {
  // There is no refusal branch: whatever list comes back is serialized as it stands.
  return nlohmann::json(edge_trust::pinned_edge_origins()).dump();
}

CommandAnswer edge_forget_certificate(const DesktopApp&, const CommandCall& call) {
  ArgumentReader args(call);
  auto origin = args.text("origin");
  if (!origin) return make_unexpected(origin.error());
  // The origin is passed on as the page wrote it, with no normalizing here, so the page should
  // send one it got from edge_pinned_origins.
  if (auto forgotten = edge_trust::forget_edge_certificate(*origin); !forgotten) {
    return make_unexpected(std::move(forgotten.error()));
  }
  return std::string("null");
}

CommandAnswer lan_ipv4_addresses(const DesktopApp&, const CommandCall&) {
  return nlohmann::json(edge_trust::lan_ipv4_addresses()).dump();
}

// Nothing is looked for on the network: the page offers the addresses the person types.
CommandAnswer discover_edge_servers(const DesktopApp&, const CommandCall&) { return std::string("[]"); }

// The name in each entry is what the page calls, so renaming one breaks its callers even though
// the code still compiles.
constexpr std::array edge_registry_entries = {
    in_place_command("edge_servers_read", edge_servers_read),
    in_place_command("edge_servers_write", edge_servers_write),
    in_place_command("edge_pinned_origins", edge_pinned_origins),
    in_place_command("edge_forget_certificate", edge_forget_certificate),
    in_place_command("lan_ipv4_addresses", lan_ipv4_addresses),
    in_place_command("discover_edge_servers", discover_edge_servers),
};

}  // namespace

std::span<const CommandEntry> edge_registry_commands() { return edge_registry_entries; }

}  // namespace vellmor::desktop
