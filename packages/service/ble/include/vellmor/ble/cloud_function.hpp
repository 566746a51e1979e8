#pragma once

// The address of a cloud function and the bounds of what its answers may bring in: shared by
// every caller that sends the user's token to one.

#include <cstddef>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::ble {

inline constexpr std::string_view cloud_functions_domain = "cloudfunctions.net";
inline constexpr std::size_t cloud_answer_cap = 64 * 1024;
inline constexpr std::size_t cloud_echo_cap = 512;

// https://{region}-{project}.{domain}/{function}, the project and the region each checked against
// its pattern first (project: 6 to 30 of a-z, 0-9 and "-", starting with a letter, not ending
// with "-"; region: letters, "-" and a trailing number, like us-central1), so that neither can
// move the token to another host. Blank region: us-central1.
expected<std::string, std::string> cloud_function_url(std::string_view project_id, std::string_view region,
                                                      std::string_view function_name,
                                                      std::string_view domain = cloud_functions_domain);
// A URL the token may be sent to: https, or http to a loopback host (for tests and local
// stacks), and no user-info.
expected<void, std::string> check_function_url(std::string_view url);

}  // namespace vellmor::ble
