#pragma once

// The testdata folder as the tests use it, here and in the daemon's process tests: copied, with
// @DIR@ in the .toml files replaced by the copy's path and credentials private to the user unless
// their name ends in -644; each invalid file's .expect holds the error chain it must give.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vellmor::edge::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

inline void copy_config_testdata(const std::filesystem::path& source, const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  fs::copy(source, into, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(into)) {
    const auto& path = entry.path();
    if (path.extension() == ".toml") {
      auto text = slurp(path);
      replace_all(text, "@DIR@", into.string());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      ::chmod(path.c_str(), 0600);
    } else if (path.extension() == ".json") {
      ::chmod(path.c_str(), path.stem().string().ends_with("-644") ? 0644 : 0600);
    }
  }
}

// One chain element per line; "\n" inside an element stands for a line feed, "\\" for a backslash.
inline std::vector<std::string> read_expectation(const std::filesystem::path& path, const std::string& dir) {
  std::vector<std::string> chain;
  std::istringstream lines(slurp(path));
  for (std::string line; std::getline(lines, line);) {
    std::string element;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == '\\')) {
        element += line[i + 1] == 'n' ? '\n' : '\\';
        ++i;
      } else {
        element += line[i];
      }
    }
    replace_all(element, "@DIR@", dir);
    chain.push_back(std::move(element));
  }
  return chain;
}

}  // namespace vellmor::edge::testing
