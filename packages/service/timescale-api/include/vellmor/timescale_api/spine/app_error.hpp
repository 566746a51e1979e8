#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "vellmor/pg/error.hpp"
#include "vellmor/redis/error.hpp"

namespace vellmor::timescale_api {

// The error of start-up and of the handlers. Handlers turn it into a reply; `to_string` is the
// text such a reply carries, so it never holds a key, a password or a URL with user-info.
class AppError {
 public:
  enum class Kind : std::uint8_t { Config, Database, Redis, Upstream, Invalid, Other };

  struct Config {
    std::string text;
  };
  struct Database {
    pg::Error error;  // a Server error carries the database server's own message
  };
  struct Redis {
    redis::Error error;
  };
  struct Upstream {
    std::string text;  // an HTTP-client failure, already described
  };
  struct Invalid {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  using Variant = std::variant<Config, Database, Redis, Upstream, Invalid, Other>;

  AppError(Config e) : v_(std::move(e)) {}
  AppError(Database e) : v_(std::move(e)) {}
  AppError(Redis e) : v_(std::move(e)) {}
  AppError(Upstream e) : v_(std::move(e)) {}
  AppError(Invalid e) : v_(std::move(e)) {}
  AppError(Other e) : v_(std::move(e)) {}
  AppError(pg::Error e) : v_(Database{std::move(e)}) {}
  AppError(redis::Error e) : v_(Redis{std::move(e)}) {}

  static AppError config(std::string text) { return Config{std::move(text)}; }
  static AppError upstream(std::string text) { return Upstream{std::move(text)}; }
  static AppError invalid(std::string text) { return Invalid{std::move(text)}; }
  static AppError other(std::string text) { return Other{std::move(text)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  // The database error of a Database error; nullptr for every other kind.
  const pg::Error* database_error() const {
    const auto* db = std::get_if<Database>(&v_);
    return db != nullptr ? &db->error : nullptr;
  }

  // The display text: the carried text, the database error's message (for a server error the
  // server's message unchanged) or the Redis error's description.
  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace vellmor::timescale_api
