#include "fatal_handlers.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "crash_record.hpp"
#include "stack_trace.hpp"

namespace vellmor::crash_report::detail {
namespace {

constexpr std::array fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// How long a dying process waits for its report.
constexpr auto terminate_send_bound = std::chrono::seconds(3);

std::terminate_handler previous_terminate = nullptr;
bool installed = false;
bool signals_installed = false;
std::array<struct sigaction, fatal_signals.size()> previous_actions{};
stack_t previous_stack{};
bool own_stack = false;
// Room for the handler when the fault was a stack overflow.
alignas(16) char alternate_stack[64 * 1024];

void default_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

std::uintptr_t faulting_address(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Only system calls from here on: the process may be in any state.
void on_fatal_signal(int signal, siginfo_t*, void* context) {
  void* frames[max_frames + 1];
  int count = ::backtrace(frames + 1, max_frames);
  // The trace starts in this handler; the interrupted code starts at the faulting address.
  void** first = frames + 1;
  const std::uintptr_t pc = faulting_address(context);
  int start = -1;
  for (int i = 0; i < count && pc != 0; ++i) {
    if (reinterpret_cast<std::uintptr_t>(first[i]) == pc) {
      start = i;
      break;
    }
  }
  if (start >= 0) {
    write_crash_record(signal, first + start, count - start);
  } else if (pc != 0 && count > 0) {
    // Without its own frame in the trace, the address stands in for this handler's.
    first[0] = reinterpret_cast<void*>(pc);
    write_crash_record(signal, first, count);
  } else {
    write_crash_record(signal, first, count);
  }
  // Raised again with the default action once this handler returns: the process ends as the
  // signal says (and dumps core where it would have).
  default_action(signal);
  ::raise(signal);
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    try {
      ExceptionReport report;
      report.mechanism = "terminate";
      if (std::exception_ptr current = std::current_exception()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        report.type = type != nullptr ? demangle(type->name()) : "unknown exception";
        try {
          std::rethrow_exception(current);
        } catch (const std::exception& e) {
          report.value = e.what();
        } catch (...) {
        }
      } else {
        report.type = "std::terminate";
        report.value = "terminate called without an active exception";
      }
      report.frames = current_stack(0);
      if (auto client = current_client_if_free()) {
        (void)client->send_now(Level::Fatal, std::move(report), terminate_send_bound);
      }
    } catch (...) {
      // Nothing may stop the process from ending.
    }
  }
  // Reported already: the abort that follows is no second crash to record.
  forget_crash_record();
  default_action(SIGABRT);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

void install_fatal_handlers(bool records) {
  if (installed) remove_fatal_handlers();
  prepare_unwinder();
  previous_terminate = std::set_terminate(on_terminate);
  installed = true;
  if (!records) return;

  stack_t current{};
  own_stack = false;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    own_stack = ::sigaltstack(&stack, &previous_stack) == 0;
  }
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(fatal_signals[i], &action, &previous_actions[i]);
  }
  signals_installed = true;
}

void remove_fatal_handlers() {
  if (!installed) return;
  forget_crash_record();
  if (signals_installed) {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) ::sigaction(fatal_signals[i], &previous_actions[i], nullptr);
    if (own_stack) ::sigaltstack(&previous_stack, nullptr);
    signals_installed = false;
  }
  std::set_terminate(previous_terminate);
  previous_terminate = nullptr;
  installed = false;
}

}  // namespace vellmor::crash_report::detail
