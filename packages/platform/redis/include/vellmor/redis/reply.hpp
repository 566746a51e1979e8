#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellmor::redis {

enum class ReplyType : std::uint8_t { Nil, String, Status, Integer, Array, Error };

// One reply, owned. A top-level error reply never gets here (it becomes an Error of kind
// Server); error replies nested in an array stay elements of type Error.
struct Reply {
  ReplyType type = ReplyType::Nil;
  std::string text;            // String (binary-safe), Status, Error
  std::int64_t integer = 0;    // Integer
  std::vector<Reply> elements; // Array
};

}  // namespace vellmor::redis
