/*
 * Finds the running program's file through Linux's /proc, and starts a program in place of the
 * current process. The path has to be read before the file is replaced, and kept for the later
 * relaunch.
 */
#include "vellmor/updater/program_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vellmor::updater {

expected<std::filesystem::path, std::string> running_program() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_unexpected("the program's own file cannot be read: " + error.message());
  constexpr std::string_view deleted = " (deleted)";
  // Linux appends this suffix to the link's target once the file is unlinked, so the text is no
  // longer a usable path.
  if (program.string().ends_with(deleted)) {
    return make_unexpected(std::string("the program's own file has been removed or replaced"));
  }
  return program;
}

expected<void, std::string> relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // execv wants non-const pointers but doesn't change the strings. They still belong to `args`,
  // and the list has to end with a null pointer.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return make_unexpected("the new program could not be started: " +
                         std::error_code(errno, std::generic_category()).message());
}

}  // namespace vellmor::updater
