#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vellmor/http/headers.hpp"

namespace vellmor::http {

enum class Version : std::uint8_t { Http10, Http11, Http2 };

// Values that layers attach to a request for the layers and handlers below them, one per type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& slot : slots_) {
      if (slot.type() == typeid(T)) {
        slot = std::move(value);
        return;
      }
    }
    slots_.emplace_back(std::move(value));
  }

  template <class T>
  T* get() {
    for (auto& slot : slots_) {
      if (auto* value = std::any_cast<T>(&slot)) return value;
    }
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& slot : slots_) {
      if (const auto* value = std::any_cast<T>(&slot)) return value;
    }
    return nullptr;
  }

  // Moves the value out and removes it.
  template <class T>
  std::optional<T> take() {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (auto* value = std::any_cast<T>(&*it)) {
        std::optional<T> out(std::move(*value));
        slots_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::any> slots_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target (HTTP/2: :path), e.g. "/api/v1/data?x=1"
  Headers headers;
  std::string body;  // the whole body, as bytes
  Version version = Version::Http11;
  boost::asio::ip::tcp::endpoint peer;  // the connection's remote address, as the kernel reports it
  Extensions extensions;

  // The target up to the first "?".
  std::string_view path() const noexcept {
    const std::string_view t = target;
    return t.substr(0, t.find('?'));
  }
  // The target after the first "?", without it; empty when there is none.
  std::string_view query() const noexcept {
    const std::string_view t = target;
    const auto at = t.find('?');
    return at == std::string_view::npos ? std::string_view() : t.substr(at + 1);
  }
  bool has_query() const noexcept { return target.find('?') != std::string::npos; }
};

}  // namespace vellmor::http
