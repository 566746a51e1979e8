/*
 * Turns the argument list into settings to run with, a text to print, or an error text with status
 * 2. CLI11 does the parsing, after a check of its own for flags given a value. Help is answered
 * before version, and both before any settings are handed back.
 */
#include "vellmor/edge_daemon/cli.hpp"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace vellmor::edge {

namespace {

constexpr const char* radio_lock_short = "Process-shared BLE adapter lock";
constexpr const char* radio_lock_long =
    "Process-shared BLE adapter lock.\n\nSystem services should place this in a writable state directory.";

}  // namespace

CliParse parse_cli(const std::vector<std::string>& args) {
  CLI::App app{"Edge Server BLE sync daemon", daemon_name};
  // Removes CLI11's built-in help flag, which would end the parse with an exception that the catch
  // below turns into an error. The plain flag defined further down takes its place.
  app.set_help_flag();
  bool help_requested = false;
  bool version_requested = false;
  std::string config;
  std::string sync_state_dir;
  std::string radio_lock_path;
  Cli cli;

  auto* config_option = app.add_option("-c,--config", config, "Path to the TOML configuration file")->type_name("CONFIG");
  app.add_flag("--check-config", cli.check_config, "Validate the configuration and exit without starting the service")
      ->disable_flag_override();
  auto* state_option = app.add_option("--sync-state-dir", sync_state_dir,
                                      "Durable BLE retry state. Defaults to the user's XDG state directory")
                           ->type_name("SYNC_STATE_DIR");
  auto* lock_option =
      app.add_option("--radio-lock-path", radio_lock_path, radio_lock_short)->type_name("RADIO_LOCK_PATH");
  app.add_flag("--foreground", cli.foreground, "Run in foreground (don't daemonize)")->disable_flag_override();
  app.add_flag("-h,--help", help_requested, "Print help")->disable_flag_override();
  app.add_flag("-V,--version", version_requested, "Print version")->disable_flag_override();

  CliParse parse;
  const auto refuse = [&parse](const std::string& message) {
    parse.status = 2;
    parse.err = fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message,
                            daemon_name);
    return parse;
  };
  // CLI11 takes "--flag=true" for a flag; a flag takes no value at all here.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    // The "=" is part of the match, so "--help=yes" is refused with value 'yes' for '--help',
    // while "--helper" is left for CLI11 to judge.
    for (const char* flag : {"--check-config=", "--foreground=", "--help=", "--version="}) {
      if (args[i].starts_with(flag)) {
        return refuse(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                  args[i].substr(std::string_view(flag).size()),
                                  std::string_view(flag).substr(0, std::string_view(flag).size() - 1)));
      }
    }
  }
  // CLI11 wants the arguments without the program path, last first.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }
  if (help_requested) {
    bool long_help = false;
    // Only "--help" spelled out gives the long text; "-h" keeps the short one. The description has
    // to change before app.help() builds the output.
    for (std::size_t i = 1; i < args.size(); ++i) long_help = long_help || args[i] == "--help";
    if (long_help) lock_option->description(radio_lock_long);
    parse.out = app.help();
    return parse;
  }
  if (version_requested) {
    parse.out = fmt::format("{} {}\n", daemon_name, daemon_version);
    return parse;
  }
  // The count tells an option that was given from one left out, whose field stays as Cli sets it,
  // so the caller can apply its own default.
  if (config_option->count() > 0) cli.config = std::filesystem::path(config);
  if (state_option->count() > 0) cli.sync_state_dir = std::filesystem::path(sync_state_dir);
  if (lock_option->count() > 0) cli.radio_lock_path = std::filesystem::path(radio_lock_path);
  parse.cli = std::move(cli);
  return parse;
}

}  // namespace vellmor::edge
