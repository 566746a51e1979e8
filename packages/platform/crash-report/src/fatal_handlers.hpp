#pragma once

#include <filesystem>

#include "vellmor/crash_report/client.hpp"

namespace vellmor::crash_report::detail {

// The process-wide client that the free functions and the fatal handlers reach; null when none.
std::shared_ptr<Client> current_client();
// The same without waiting, for a process that is ending: null while another holds the lock.
std::shared_ptr<Client> current_client_if_free();

// std::terminate reports through current_client(); the fatal signals, when `records` holds a
// prepared crash record, leave it for the next start. The previous handlers are kept.
void install_fatal_handlers(bool records);
// Puts the previous handlers back.
void remove_fatal_handlers();

}  // namespace vellmor::crash_report::detail
