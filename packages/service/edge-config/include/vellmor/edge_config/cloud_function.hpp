#pragma once

#include <string>
#include <string_view>

namespace vellmor::edge {

// The cloud link's ingest function of a cloud project, in its default region.
std::string cloud_link_function_url(std::string_view project_id);

}  // namespace vellmor::edge
