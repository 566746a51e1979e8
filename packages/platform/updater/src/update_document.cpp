/*
 * Turns the release host's JSON into an UpdateDocument, or into a text that says which member is
 * wrong. Parsing stops at the first fault, so a caller gets a complete document or none. The text
 * helpers take a `where` prefix, which lets the top level and the platform entries share them and
 * still name the exact place.
 */
#include "vellmor/updater/update_document.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::updater {
namespace {

using Json = nlohmann::json;

// The document is a few hundred bytes; nothing in it nests deeper than three levels.
constexpr std::size_t max_depth = 8;

unexpected<std::string> document_failure(std::string text) { return make_unexpected(std::move(text)); }

// An optional text member; an error when it is there but not text.
expected<std::string, std::string> optional_text(const Json& object, const char* key, std::string_view where) {
  const auto found = object.find(key);
  // A missing member reads as empty text, so callers can't tell it from one that is present but
  // empty. A JSON null is neither and is refused below.
  if (found == object.end()) return std::string();
  if (!found->is_string()) return document_failure(fmt::format("{}\"{}\" is not text", where, key));
  return found->get<std::string>();
}

expected<std::string, std::string> required_text(const Json& object, const char* key, std::string_view where) {
  // Presence has to be tested here, as optional_text would turn a missing member into empty text.
  // An empty string counts as present.
  if (!object.contains(key)) return document_failure(fmt::format("{}\"{}\" is missing", where, key));
  return optional_text(object, key, where);
}

}  // namespace

const PlatformPackage* UpdateDocument::package_for(std::string_view platform) const {
  for (const auto& [name, package] : platforms) {
    // The pointer leads into this document's own list and is valid only while the document lives
    // and its platforms stay unchanged; null means there is no package for that name.
    if (name == platform) return &package;
  }
  return nullptr;
}

expected<UpdateDocument, std::string> parse_update_document(std::string_view text) {
  vellmor::json::StrictOptions options;
  options.max_depth = max_depth;
  auto parsed = vellmor::json::parse_strict(text, options);
  if (!parsed) return document_failure(fmt::format("not JSON: {}", parsed.error().to_string()));
  const Json& root = *parsed;
  if (!root.is_object()) return document_failure("not a JSON object");

  UpdateDocument document;
  auto version = required_text(root, "version", "");
  if (!version) return document_failure(std::move(version.error()));
  // Parsed before the text is moved into version_text, which keeps the version exactly as the
  // document wrote it.
  auto read_version = parse_version(*version);
  if (!read_version) return document_failure(std::move(read_version.error()));
  document.version = std::move(*read_version);
  document.version_text = std::move(*version);

  auto notes = optional_text(root, "notes", "");
  if (!notes) return document_failure(std::move(notes.error()));
  document.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date", "");
  if (!pub_date) return document_failure(std::move(pub_date.error()));
  document.pub_date = std::move(*pub_date);

  const auto platforms = root.find("platforms");
  if (platforms == root.end()) return document_failure("\"platforms\" is missing");
  if (!platforms->is_object()) return document_failure("\"platforms\" is not an object");
  // Every entry is checked, including those for other platforms, so one malformed entry refuses
  // the whole document. An empty object is accepted and leaves no packages.
  for (const auto& [name, entry] : platforms->items()) {
    // With this prefix a missing member reads, for example, "platforms"."linux-x86_64": "url" is
    // missing.
    const std::string where = fmt::format("\"platforms\".\"{}\": ", name);
    if (!entry.is_object()) return document_failure(fmt::format("\"platforms\".\"{}\" is not an object", name));
    auto signature = required_text(entry, "signature", where);
    if (!signature) return document_failure(std::move(signature.error()));
    auto url = required_text(entry, "url", where);
    if (!url) return document_failure(std::move(url.error()));
    document.platforms.emplace_back(name, PlatformPackage{std::move(*signature), std::move(*url)});
  }
  return document;
}

}  // namespace vellmor::updater
