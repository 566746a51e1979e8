#pragma once

// The desktop's commands as one registry: each entry is a command's name, how it runs and its
// handler, and each command module contributes its own entries. A name without an entry is an
// unknown command.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"

namespace vellmor::desktop {

struct DesktopApp;

enum class CommandRuns : std::uint8_t {
  InPlace,  // answered before the dispatcher returns, on the thread that delivered the call
  Task,     // answered by a task of the runtime, on a strand of its own
};

// The call's resolve is the dispatcher's: a handler answers by returning.
using InPlaceHandler = CommandAnswer (*)(const DesktopApp& app, const CommandCall& call);
// `app` and `call` live as long as the task.
using TaskHandler = boost::asio::awaitable<CommandAnswer> (*)(const DesktopApp& app, CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandRuns runs = CommandRuns::Task;
  InPlaceHandler in_place = nullptr;  // the handler of an in-place command
  TaskHandler task = nullptr;         // the handler of a task command
};

constexpr CommandEntry in_place_command(std::string_view name, InPlaceHandler handler) {
  return {name, CommandRuns::InPlace, handler, nullptr};
}
constexpr CommandEntry task_command(std::string_view name, TaskHandler handler) {
  return {name, CommandRuns::Task, nullptr, handler};
}

class CommandRegistry {
 public:
  // The modules' entries in the given order. Throws std::invalid_argument for a name given twice
  // or an entry without the handler its way of running needs.
  explicit CommandRegistry(std::initializer_list<std::span<const CommandEntry>> modules);

  // The entry of exactly this name, or null.
  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace vellmor::desktop
