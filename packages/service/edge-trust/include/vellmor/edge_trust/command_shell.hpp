#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// The application's managed state as the Edge commands use it: the BLE service slot, empty until
// start-up has made the service, whose storage target the BLE sync upload reads.
class ServiceState {
 public:
  virtual ~ServiceState() = default;
  // Runs `update` on the service's storage target while holding the slot's lock; false at once,
  // without running it, while the slot is empty. The lock is held for the update only.
  virtual bool update_storage_target(const std::function<void(edge::StorageConfig&)>& update) = 0;
};

// A native message dialog with two buttons of custom labels.
struct MessageDialog {
  std::string title;  // in place of the application's name, even when empty
  std::string message;
  std::string confirm_label;
  std::string cancel_label = "Cancel";
};

enum class DialogChoice : unsigned char { Confirm, Cancel, Closed };

// What the Edge commands need of the desktop's window shell; the shell implements it.
class CommandShell {
 public:
  virtual ~CommandShell() = default;
  virtual ServiceState& managed_state() = 0;
  // Shows the dialog and waits until it is closed, holding no thread meanwhile. May throw.
  virtual boost::asio::awaitable<DialogChoice> ask_message_dialog(MessageDialog dialog) = 0;
  // The crash-report client's message; never blocks, does nothing when crash reporting is off.
  virtual void report_crash_message(std::string message) = 0;
};

// The application's one managed state.
ServiceState& service_state(CommandShell& shell);

// Asks the person; success only when the confirm button was chosen. Else "operation cancelled
// in the native confirmation dialog", or "native confirmation dialog failed" when the dialog
// ended without an answer. Other commands run while the dialog is open.
boost::asio::awaitable<expected<void, std::string>> confirm_in_native_dialog(CommandShell& shell, std::string_view title,
                                                                            std::string_view message,
                                                                            std::string_view confirm_label);

}  // namespace vellmor::edge_trust
