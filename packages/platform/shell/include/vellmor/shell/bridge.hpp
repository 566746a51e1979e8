#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellmor::shell {

// The page a call came from (one load of the main view), as the shell knows it.
struct PageLink;

// The answer to one command of the page: resolve or reject its Promise, exactly once, from any
// thread, now or later. The answer is carried out on the GUI thread. A reply dropped unanswered
// rejects the call, so that no Promise of the page waits forever.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  // True for the first answer; later ones are ignored.
  bool resolve(nlohmann::json value);
  bool reject(std::string message);
  // Rejects with a structured error, a JSON value, in place of a sentence.
  bool reject_value(nlohmann::json error);

 private:
  std::shared_ptr<State> state_;
};

// A channel the page passed as an argument (`window.vellmor.channel(onMessage)`): later messages
// to that page for that call, from any thread, delivered in order. It outlives the call; copies
// send on the same channel.
class Channel {
 public:
  struct State;
  explicit Channel(std::shared_ptr<const State> state);

  // False once the page that made it is gone (navigated, reloaded, closed) or the shell has
  // ended: the message is then dropped.
  bool send(nlohmann::json message) const;

 private:
  std::shared_ptr<const State> state_;
};

// One command call of the page, accepted only from the top frame of the asset origin. Its
// arguments were read strictly (duplicate keys refused, integers kept apart from floats, at most
// 64 levels and 16 MiB); a call whose text failed that was answered "invalid args for command
// `{name}`: {reader's error}" and never comes here.
struct Invocation {
  std::string name;
  nlohmann::json args;  // what the page passed, an object when it passed nothing
  Reply reply;

  // The channel under args[key], when the page passed one there.
  std::optional<Channel> channel(std::string_view key) const;

  std::shared_ptr<const PageLink> from;
};

}  // namespace vellmor::shell
