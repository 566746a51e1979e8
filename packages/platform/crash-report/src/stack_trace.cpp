/*
 * Captures the calling thread's stack with backtrace and resolves each address through dladdr into
 * function, module and load base. An address that cannot be resolved is kept with empty names.
 */
#include "stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace vellmor::crash_report::detail {
std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::vector<Frame> current_stack(std::size_t skip) {
  void* addresses[max_frames];
  const int count = ::backtrace(addresses, max_frames);
  std::vector<Frame> frames;
  // Entry 0 is current_stack itself, hence the extra one: skip 0 starts at entry 1, the caller,
  // and skip 1 at its caller.
  for (int i = static_cast<int>(skip) + 1; i < count; ++i) {
    Frame frame;
    frame.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    Dl_info info{};
    // A return address points past the call; one byte back is still inside the caller.
    if (::dladdr(reinterpret_cast<void*>(frame.address - (i > 0 ? 1 : 0)), &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
      frame.module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

void prepare_unwinder() {
  void* addresses[2];
  (void)::backtrace(addresses, 2);
}

}  // namespace vellmor::crash_report::detail
