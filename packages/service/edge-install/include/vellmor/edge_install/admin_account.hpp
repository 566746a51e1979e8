#pragma once

// The Edge Server's administrator in the stack's authentication service, reached through its
// REST gateway with the stack's service key, and the initial password the desktop keeps in the
// keyring until the administrator has changed it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

inline constexpr std::string_view kAdminPasswordService = "app.vellmor.desktop.edge-admin-password";
inline constexpr std::string_view kAdminCredentialsFile = "admin-credentials.json";

struct AdminAccountSettings {
  std::string email = "admin@vellmor-edge.local";
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // Full pages of users without the administrator are not followed past this many.
  unsigned max_pages = 100;
};

// The stack's gateway: its base URL (trailing "/" ignored) and service key.
struct StackGateway {
  std::string base_url;
  std::string service_key;
};

// The user record whose e-mail equals `email` ignoring ASCII case, pages of 200; none when absent.
boost::asio::awaitable<expected<std::optional<nlohmann::json>, std::string>> list_gotrue_users(
    const StackGateway& gateway, const std::string& email, AdminAccountSettings settings = {});

// The keyring calls block, so they run on `blocking` (a pool, never the caller's loop).
// Keyring first; else admin-credentials.json of the folder, which is moved into the keyring
// (and deleted only once the keyring gives it back) when the keyring answers.
boost::asio::awaitable<expected<std::optional<std::string>, std::string>> read_admin_credentials(
    const std::filesystem::path& compose_dir, boost::asio::any_io_executor blocking, AdminAccountSettings settings = {});
boost::asio::awaitable<expected<void, std::string>> write_admin_credentials(const std::filesystem::path& compose_dir,
                                                                           const std::string& password,
                                                                           boost::asio::any_io_executor blocking);

// Whether the keyring answers for the administrator's entry (holding it or not), before an
// install goes past what can be taken back: "Cannot reach the keyring: {}" otherwise.
boost::asio::awaitable<expected<void, std::string>> admin_keyring_answers(const std::filesystem::path& compose_dir,
                                                                         boost::asio::any_io_executor blocking);

// Makes sure the administrator, its profile row and its organization exist; a new
// administrator's password is in the keyring before the account is created.
boost::asio::awaitable<expected<void, std::string>> ensure_edge_administrator(const StackGateway& gateway,
                                                                             const std::filesystem::path& compose_dir,
                                                                             boost::asio::any_io_executor blocking,
                                                                             AdminAccountSettings settings = {});

// {"username","email","password","mustChange"} for the stack installed in `compose_dir`; once
// the administrator has set its own password the stored one is forgotten.
boost::asio::awaitable<expected<nlohmann::ordered_json, std::string>> default_admin_credentials(
    const std::filesystem::path& compose_dir, boost::asio::any_io_executor blocking, AdminAccountSettings settings = {});

struct DevTestUser {
  std::string email;
  std::string password;
};

// From VELLMOR_ENABLE_DEV_TEST_USER and its two companions; none when not enabled.
expected<std::optional<DevTestUser>, std::string> dev_test_user_settings();
boost::asio::awaitable<expected<void, std::string>> ensure_dev_test_user(const StackGateway& gateway,
                                                                        const DevTestUser& user,
                                                                        AdminAccountSettings settings = {});

}  // namespace vellmor::edge_install
