#pragma once

#include <cerrno>
#include <string>

namespace vellmor::files {

// A failed file-system call: which one, on what, and the errno it gave.
struct FileError {
  std::string operation;    // "open", "create", "write", "fsync", "rename", "read", …
  std::string path;
  int code = 0;             // errno
  std::string destination;  // the second path of a rename, else empty

  bool not_found() const { return code == ENOENT; }

  // "rename /x/y.tmp to /x/y: Permission denied", "open /x/y: No such file or directory"
  std::string to_string() const;

  friend bool operator==(const FileError&, const FileError&) = default;
};

}  // namespace vellmor::files
