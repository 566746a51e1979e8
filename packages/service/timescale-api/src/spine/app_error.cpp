/*
 * Turns an AppError into text: the Database and Redis alternatives ask their inner error for it,
 * and the others return their own text field.
 */
#include "vellmor/timescale_api/spine/app_error.hpp"

#include <type_traits>

namespace vellmor::timescale_api {

std::string AppError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Database> || std::is_same_v<T, Redis>) {
          return e.error.to_string();
        } else {
          return e.text;
        }
      },
      v_);
}

}  // namespace vellmor::timescale_api
