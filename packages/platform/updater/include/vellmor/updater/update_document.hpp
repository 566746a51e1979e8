#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/updater/version.hpp"

namespace vellmor::updater {

struct PlatformPackage {
  std::string signature;  // base64 of the package's .minisig file
  std::string url;
};

// The release host's description of the latest release:
// {"version":"5.6.0","notes":"...","pub_date":"2026-12-01T10:00:00Z",
//  "platforms":{"linux-x86_64":{"signature":"...","url":"https://..."}}}
// "version" and "platforms" are required, "notes" and "pub_date" optional; other members are
// ignored, so that a document may describe more than this program reads.
struct UpdateDocument {
  Version version;
  std::string version_text;
  std::string notes;
  std::string pub_date;  // as the release host wrote it (an RFC 3339 date-time), or empty
  std::vector<std::pair<std::string, PlatformPackage>> platforms;

  const PlatformPackage* package_for(std::string_view platform) const;
};

// Read strictly (duplicate keys, wrong types and malformed values are refused); the error says
// what is wrong, e.g. "\"platforms\" is not an object".
expected<UpdateDocument, std::string> parse_update_document(std::string_view text);

}  // namespace vellmor::updater
