/*
 * Classifies URIs and event names by their text alone, holding no state: default_navigation allows
 * about, data, blob and asset URIs, while openable_externally picks the four schemes that may
 * leave the application.
 */
#include "vellmor/shell/origin.hpp"

namespace vellmor::shell {

bool is_asset_uri(std::string_view uri) {
  // The origin followed by the path's first slash: "vellmor://localhost.evil/",
  // "vellmor://localhost:1/" and "vellmor://localhost@evil/" all stop at the character after it.
  return uri.size() > asset_origin.size() && uri.starts_with(asset_origin) && uri[asset_origin.size()] == '/';
}

std::string_view uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = uri[i];
    bool letter = (c >= 'a' && c <= 'z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return {};
  }
  return uri.substr(0, colon);
}

Navigation default_navigation(std::string_view uri) {
  auto scheme = uri_scheme(uri);
  if (scheme == "about" || scheme == "data" || scheme == "blob" || is_asset_uri(uri)) return Navigation::Allow;
  return Navigation::Refuse;
}

bool openable_externally(std::string_view uri) {
  auto scheme = uri_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool valid_event_name(std::string_view name) {
  // An empty name is refused here, since the loop would let it through.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vellmor::shell
