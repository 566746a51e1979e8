/*
 * Gives the Edge stack its administrator: an account in the auth service, a profile row and an
 * organization, plus a first password kept where the desktop can show it later. HTTP requests
 * carry the stack's service key, while keyring and file work runs on the caller's blocking
 * executor. ensure_edge_administrator looks the account up, settles and stores the password, and
 * only then creates the account, so an interrupted run can be repeated. default_admin_credentials
 * hands the password out while the account must still change it, and erases the stored copies once
 * that is done. An optional development user from the environment is added last.
 */
#include "vellmor/edge_install/admin_account.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/http/headers.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/keyring/keyring.hpp"

namespace vellmor::edge_install {

namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;

// Used both as per_page and as the measure of a full page, so the two must stay the same number.
// With 450 users the pages hold 200, 200 and 50, and the short third page ends the search.
constexpr std::size_t kUsersPerPage = 200;

// Paths are appended with their own leading slash, so a base ending in one or more slashes must
// lose them or the URL would hold a double slash.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Redirects count as failures here, as do all other statuses outside 200-299.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Ids go into query filters: only a UUID may, anything else could widen the filter.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12. Only this shape is
    // checked, not the version or variant digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The ids of accounts pass through this check before they are joined into a query string. The
// contains test must precede the lookup, because operator[] on a const JSON object is undefined
// for a missing key.
expected<std::string, std::string> user_record_id(const Json& record) {
  if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) {
    return make_unexpected(std::string("GoTrue user record has no id"));
  }
  auto id = record["id"].get<std::string>();
  if (!is_uuid(id)) return make_unexpected("GoTrue user id " + id + " is not a UUID");
  return id;
}

// The same time-out bounds the connection and the whole request. One worker is enough because the
// functions here await each request before sending the next.
expected<http::HttpClient, std::string> make_client(const AdminAccountSettings& settings) {
  http::ClientOptions options;
  options.request_timeout = settings.timeout;
  options.connect_timeout = settings.timeout;
  options.workers = 1;
  auto client = http::HttpClient::create(options);
  if (!client) return make_unexpected("HTTP client error: " + client.error().to_string());
  return std::move(*client);
}

// The service key goes out in both headers. An empty optional, which is what the GET callers pass
// as {}, sends no body and no content type, whereas a JSON null would be sent as the text "null".
http::ClientRequest keyed(std::string method, std::string url, const StackGateway& gateway, std::optional<Json> body) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.set("apikey", gateway.service_key);
  request.headers.set("Authorization", "Bearer " + gateway.service_key);
  if (body) {
    request.headers.set("Content-Type", "application/json");
    request.body = body->dump();
  }
  return request;
}

// Tells three outcomes apart: the matching record, an empty optional when the list ended without a
// match, and an error when that could not be established. The difference matters because
// ensure_edge_administrator creates an account on an empty answer. The parameters are references,
// so they must live until the coroutine has finished.
awaitable<expected<std::optional<Json>, std::string>> find_user(http::HttpClient& client, const StackGateway& gateway,
                                                               const std::string& email,
                                                               const AdminAccountSettings& settings) {
  const std::string base = trimmed_base(gateway.base_url);
  for (unsigned page = 1; page <= settings.max_pages; ++page) {
    auto reply = co_await client.request(keyed(
        "GET", fmt::format("{}/auth/v1/admin/users?page={}&per_page={}", base, page, kUsersPerPage), gateway, {}));
    if (!reply) co_return make_unexpected("Failed to list users: " + reply.error().to_string());
    if (!is_success(reply->status)) {
      co_return make_unexpected(fmt::format("Failed to list users ({}): {}", reply->status, reply->body));
    }
    // With exceptions switched off, malformed text gives a discarded value, which has to be tested
    // before any other use.
    auto body = Json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) co_return make_unexpected(std::string("Failed to parse user list: not JSON"));
    const Json* users = body.is_object() && body.contains("users") ? &body["users"] : nullptr;
    // JSON without a users array ends the search as "not found", not as an error.
    if (users == nullptr || !users->is_array()) co_return std::optional<Json>();
    for (const auto& user : *users) {
      // Addresses are compared without regard to case, so "Admin@x" matches "admin@x".
      if (user.is_object() && user.contains("email") && user["email"].is_string() &&
          http::iequals(user["email"].get<std::string>(), email)) {
        // The record is copied because body, which owns it, ends with this pass of the loop.
        co_return std::optional<Json>(user);
      }
    }
    if (users->size() < kUsersPerPage) co_return std::optional<Json>();
  }
  // Reached when every permitted page was full and none matched. With max_pages at 2, a server
  // holding 400 other users ends here: the account might be on a later page, so "not found" would
  // be a guess.
  co_return make_unexpected(std::string("Too many users on the Edge Server to list."));
}

// Shared by the profile and organization requests. The label completes the sentence "Failed to
// ...", so it must start with a verb in its base form.
awaitable<expected<Json, std::string>> admin_request(http::HttpClient& client, http::ClientRequest request,
                                                     const std::string& label) {
  request.headers.set("Content-Type", "application/json");
  auto reply = co_await client.request(std::move(request));
  if (!reply) co_return make_unexpected(fmt::format("Failed to {}: {}", label, reply.error().to_string()));
  if (!is_success(reply->status)) {
    co_return make_unexpected(fmt::format("Failed to {} ({}): {}", label, reply->status, reply->body));
  }
  // Requests made with return=minimal are answered without a body, which is success here and
  // becomes a JSON null. A caller that needs rows must therefore cope with null, as first_id does.
  if (reply->body.find_first_not_of(" \t\r\n") == std::string::npos) co_return Json();
  auto body = Json::parse(reply->body, nullptr, false);
  if (body.is_discarded()) co_return make_unexpected(fmt::format("Failed to parse response to {}: not JSON", label));
  co_return body;
}

// Runs fn on the blocking executor while the calling coroutine is suspended, then resumes that
// coroutine on its own executor, so a slow keyring does not hold up network work. Functions passed
// in should capture copies, so that the work does not depend on references into a suspended
// caller.
template <typename Fn>
auto on_pool(boost::asio::any_io_executor blocking, Fn fn) -> awaitable<decltype(fn())> {
  co_return co_await boost::asio::co_spawn(
      blocking, [fn = std::move(fn)]() -> awaitable<decltype(fn())> { co_return fn(); }, boost::asio::use_awaitable);
}

// The compose folder's path is the account name within the service, so stacks in different folders
// have separate passwords. The path is used as spelled: "/a/b" and "/a/b/" name two entries.
expected<keyring::Entry, std::string> admin_entry(const std::filesystem::path& compose_dir) {
  auto entry = keyring::Entry::open(std::string(kAdminPasswordService), compose_dir.string());
  if (!entry) return make_unexpected("Cannot open the keyring entry: " + entry.error().message);
  return std::move(*entry);
}

std::string text_of(const keyring::SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

// The span borrows from text, which must outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The blocking half of read_admin_credentials.
expected<std::optional<std::string>, std::string> read_stored_password(const std::filesystem::path& compose_dir,
                                                                       const std::string& email) {
  // A keyring that cannot be opened is no error at this point, because the credentials file may
  // still hold the password.
  auto entry = admin_entry(compose_dir);
  bool keyring_answers = false;
  if (entry) {
    auto secret = entry->read_secret();
    if (secret) return std::optional<std::string>(text_of(*secret));
    // True only when the keyring was reached and reported no entry. Any other read error leaves it
    // false, and the file's password is then returned without being moved.
    keyring_answers = secret.error().kind == keyring::KeyringError::Kind::NoEntry;
  }
  const auto file = compose_dir / kAdminCredentialsFile;
  auto text = files::read_file(file, 64 * 1024);
  if (!text) {
    // Neither a keyring entry nor a file means that no password is stored, which is a normal
    // answer. Other read failures are reported, so that they are not mistaken for a missing
    // password.
    if (text.error().not_found()) return std::optional<std::string>();
    return make_unexpected(fmt::format("Failed to read {}: {}", file.string(), text.error().to_string()));
  }
  auto parsed = vellmor::json::parse_strict(*text);
  if (!parsed) return make_unexpected(fmt::format("Failed to parse {}: {}", file.string(), parsed.error().to_string()));
  auto member = [&](const char* name) -> const Json* {
    return parsed->is_object() && parsed->contains(name) && (*parsed)[name].is_string() ? &(*parsed)[name] : nullptr;
  };
  if (member("email") == nullptr || member("password") == nullptr) {
    return make_unexpected(fmt::format("Failed to parse {}: email and password must be texts", file.string()));
  }
  auto password = member("password")->get<std::string>();
  // A file written for another address, or holding an empty password, counts as nothing stored and
  // stays where it is.
  if (member("email")->get<std::string>() != email || password.empty()) return std::optional<std::string>();
  // A password stays on disk in clear only while the keyring cannot hold it.
  if (keyring_answers && entry->store_secret(bytes_of(password))) {
    // The file may be the only other copy, so it is removed only after the keyring has returned
    // exactly the same text.
    auto back = entry->read_secret();
    std::error_code ignored;  // a file left behind is moved again next time
    if (back && text_of(*back) == password) std::filesystem::remove(file, ignored);
  }
  return std::optional<std::string>(std::move(password));
}

}  // namespace

// Answers the single record matching the email, not a list. The client lives in this coroutine's
// frame, which is why the search is awaited here and not handed back unfinished.
awaitable<expected<std::optional<Json>, std::string>> list_gotrue_users(const StackGateway& gateway,
                                                                        const std::string& email,
                                                                        AdminAccountSettings settings) {
  auto client = make_client(settings);
  if (!client) co_return make_unexpected(client.error());
  co_return co_await find_user(*client, gateway, email, settings);
}

awaitable<expected<std::optional<std::string>, std::string>> read_admin_credentials(
    const std::filesystem::path& compose_dir, boost::asio::any_io_executor blocking, AdminAccountSettings settings) {
  co_return co_await on_pool(blocking, [compose_dir, email = settings.email] { return read_stored_password(compose_dir, email); });
}

// There is no fallback to the credentials file: when the keyring refuses, the caller gets an error
// and can stop before it creates an account.
awaitable<expected<void, std::string>> write_admin_credentials(const std::filesystem::path& compose_dir,
                                                               const std::string& password,
                                                               boost::asio::any_io_executor blocking) {
  co_return co_await on_pool(blocking, [compose_dir, password]() -> expected<void, std::string> {
    auto entry = admin_entry(compose_dir);
    if (!entry) return make_unexpected(entry.error());
    auto stored = entry->store_secret(bytes_of(password));
    if (!stored) return make_unexpected("Cannot keep the administrator's password in the keyring: " + stored.error().message);
    return {};
  });
}

// A read is the probe, so nothing is changed. A missing entry counts as success because the
// keyring had to respond to say so. It does not prove that a later store will work.
awaitable<expected<void, std::string>> admin_keyring_answers(const std::filesystem::path& compose_dir,
                                                             boost::asio::any_io_executor blocking) {
  co_return co_await on_pool(blocking, [compose_dir]() -> expected<void, std::string> {
    auto entry = admin_entry(compose_dir);
    if (!entry) return make_unexpected(entry.error());
    auto secret = entry->read_secret();
    if (!secret && secret.error().kind != keyring::KeyringError::Kind::NoEntry) {
      return make_unexpected("Cannot reach the keyring: " + secret.error().message);
    }
    return {};
  });
}

// Safe to repeat: an existing account keeps its password, an existing profile row is not inserted
// again, and an existing organization is reused. The first failing step ends the run and leaves
// the earlier ones in place. The referenced arguments must outlive the coroutine.
awaitable<expected<void, std::string>> ensure_edge_administrator(const StackGateway& gateway,
                                                                 const std::filesystem::path& compose_dir,
                                                                 boost::asio::any_io_executor blocking,
                                                                 AdminAccountSettings settings) {
  auto client = make_client(settings);
  if (!client) co_return make_unexpected(client.error());
  const std::string base = trimmed_base(gateway.base_url);
  auto found = co_await find_user(*client, gateway, settings.email, settings);
  if (!found) co_return make_unexpected(found.error());
  auto stored = co_await read_admin_credentials(compose_dir, blocking, settings);
  if (!stored) co_return make_unexpected(stored.error());
  // Yields no password when the account exists, so *password may be dereferenced only in the
  // branch that creates one.
  auto password = admin_password_or_generate(found->has_value(), *stored);
  if (!password) co_return make_unexpected(password.error());

  std::string id;
  if (found->has_value()) {
    auto known = user_record_id(**found);
    if (!known) co_return make_unexpected(known.error());
    id = *known;
  } else {
    // The account is never created with a password the desktop could not keep.
    if ((*password)->newly_generated) {
      // If the creation below fails, the next run finds this password in the keyring and uses it
      // again.
      auto kept = co_await write_admin_credentials(compose_dir, (*password)->password, blocking);
      if (!kept) co_return make_unexpected(kept.error());
    }
    // must_change_password is the flag default_admin_credentials reads later to decide whether the
    // password may still be shown. email_confirm marks the address as confirmed, so no
    // confirmation mail has to be answered.
    Json body{{"email", settings.email},
              {"password", (*password)->password},
              {"email_confirm", true},
              {"user_metadata", {{"display_name", "Administrator"}, {"must_change_password", true}}}};
    auto reply = co_await client->request(keyed("POST", base + "/auth/v1/admin/users", gateway, body));
    if (!reply) co_return make_unexpected("Failed to create the administrator: " + reply.error().to_string());
    if (is_success(reply->status)) {
      auto record = Json::parse(reply->body, nullptr, false);
      if (record.is_discarded()) co_return make_unexpected(std::string("Failed to parse the administrator record: not JSON"));
      auto created = user_record_id(record);
      if (!created) co_return make_unexpected(created.error());
      id = *created;
    } else if (reply->status == 422) {
      // Status 422 is taken to mean that the address is already registered, for instance by
      // another run since the first lookup. The second search supplies the id, and finding nobody
      // is then an error.
      auto again = co_await find_user(*client, gateway, settings.email, settings);
      if (!again) co_return make_unexpected(again.error());
      if (!again->has_value()) co_return make_unexpected(std::string("GoTrue refused the administrator but has no such user"));
      auto known = user_record_id(**again);
      if (!known) co_return make_unexpected(known.error());
      id = *known;
    } else {
      co_return make_unexpected(fmt::format("GoTrue did not create the administrator ({}): {}", reply->status, reply->body));
    }
  }

  auto profile = keyed("POST", base + "/rest/v1/users?on_conflict=id", gateway,
                       Json{{"id", id}, {"email", settings.email}, {"display_name", "Administrator"}, {"role", "admin"}});
  // With ignore-duplicates, a row that already has this id is left untouched. The PATCH at the end
  // sets the role on such a row.
  profile.headers.set("Prefer", "resolution=ignore-duplicates,return=minimal");
  if (auto done = co_await admin_request(*client, std::move(profile), "create the administrator profile"); !done) {
    co_return make_unexpected(done.error());
  }
  // Takes the oldest organization this user created, so repeated runs settle on the same one even
  // when there are several. The id goes into the filter unescaped, which relies on the UUID check
  // made earlier.
  auto lookup = co_await admin_request(
      *client,
      keyed("GET", base + "/rest/v1/organizations?created_by=eq." + id + "&select=id&order=created_at.asc&limit=1", gateway, {}),
      "look up the administrator organization");
  if (!lookup) co_return make_unexpected(lookup.error());
  // Null, an empty array and a row without a text id all give nullopt. After the lookup this means
  // "create one"; after the creation it is an error.
  auto first_id = [](const Json& rows) -> std::optional<std::string> {
    if (rows.is_array() && !rows.empty() && rows[0].is_object() && rows[0].contains("id") && rows[0]["id"].is_string()) {
      return rows[0]["id"].get<std::string>();
    }
    return std::nullopt;
  };
  auto organization = first_id(*lookup);
  if (!organization) {
    auto create = keyed("POST", base + "/rest/v1/organizations", gateway, Json{{"name", "Vellmor Edge"}, {"created_by", id}});
    // Asks for the inserted row in the reply. Without it the body could be empty and the new id
    // would be unknown.
    create.headers.set("Prefer", "return=representation");
    auto created = co_await admin_request(*client, std::move(create), "create the administrator organization");
    if (!created) co_return make_unexpected(created.error());
    organization = first_id(*created);
    if (!organization) co_return make_unexpected(std::string("The new organization has no id"));
  }
  // Sent on every run, so it also restores the admin role and the organization on a profile that
  // existed before with other values.
  auto join = keyed("PATCH", base + "/rest/v1/users?id=eq." + id, gateway, Json{{"role", "admin"}, {"organization_id", *organization}});
  join.headers.set("Prefer", "return=minimal");
  if (auto done = co_await admin_request(*client, std::move(join), "make the administrator an organization admin"); !done) {
    co_return make_unexpected(done.error());
  }

  // Comes after the administrator is complete, but an incomplete development user configuration
  // still makes the whole call fail.
  auto dev = dev_test_user_settings();
  if (!dev) co_return make_unexpected(dev.error());
  if (!*dev) co_return expected<void, std::string>{};
  co_return co_await ensure_dev_test_user(gateway, **dev, settings);
}

// Answers the password only while the account must still change it. The field is null when nothing
// was stored, with mustChange still true, and null with mustChange false once the password has
// been changed.
awaitable<expected<nlohmann::ordered_json, std::string>> default_admin_credentials(const std::filesystem::path& compose_dir,
                                                                                  boost::asio::any_io_executor blocking,
                                                                                  AdminAccountSettings settings) {
  std::error_code ec;
  // The error_code overloads do not throw, so a folder that cannot be examined is reported as not
  // installed, just like a missing file.
  if (!std::filesystem::is_regular_file(compose_dir / "docker-compose.yml", ec) ||
      !std::filesystem::is_regular_file(compose_dir / ".env", ec)) {
    co_return make_unexpected(std::string("The local Edge stack is not installed"));
  }
  const auto env_path = compose_dir / ".env";
  auto env_text = files::read_file(env_path, 1024 * 1024, files::Links::Follow);
  if (!env_text) co_return make_unexpected(fmt::format("Failed to read {}: {}", env_path.string(), env_text.error().to_string()));
  // The map's views point into env_text, so that string must stay alive and unchanged while env,
  // key and port are in use.
  const auto env = parse_env_file(*env_text);
  const auto key = env.find("SERVICE_ROLE_KEY");
  if (key == env.end() || key->second.empty()) co_return make_unexpected(env_path.string() + " has no SERVICE_ROLE_KEY");
  const auto port = env.find("KONG_HTTP_PORT");
  // KONG_HTTP_PORT=9000 leads to port 9000 on the loopback address; a missing or empty value gives
  // 8000. Key and port are copied into strings here, so gateway does not depend on the file's
  // text.
  const StackGateway gateway{"http://127.0.0.1:" + std::string(port != env.end() && !port->second.empty() ? port->second : "8000"),
                             std::string(key->second)};
  auto found = co_await list_gotrue_users(gateway, settings.email, settings);
  if (!found) co_return make_unexpected(found.error());
  if (!found->has_value()) {
    co_return make_unexpected(fmt::format(
        "This Edge has no {} account. Install or upgrade the Edge Server to create it.", settings.email));
  }
  nlohmann::ordered_json answer{{"username", "admin"}, {"email", settings.email}, {"password", nullptr}, {"mustChange", false}};
  const Json& record = **found;
  // Only the JSON boolean true counts: the text "true" or the number 1 compares unequal. A missing
  // flag is read as "already changed" and leads to the removal below.
  const bool must_change = record.contains("user_metadata") && record["user_metadata"].is_object() &&
                           record["user_metadata"].contains("must_change_password") &&
                           record["user_metadata"]["must_change_password"] == true;
  if (must_change) {
    auto stored = co_await read_admin_credentials(compose_dir, blocking, settings);
    if (!stored) co_return make_unexpected(stored.error());
    if (*stored) answer["password"] = **stored;
    answer["mustChange"] = true;
    co_return answer;
  }
  // Once the account no longer has to change its password, the stored first password is of no use
  // and both copies are dropped. A keyring failure is ignored, but a file that cannot be removed
  // is reported because it holds the password in clear. A missing file is not an error for remove.
  auto forgotten = co_await on_pool(blocking, [compose_dir]() -> expected<void, std::string> {
    if (auto entry = admin_entry(compose_dir)) (void)entry->delete_secret();
    const auto file = compose_dir / kAdminCredentialsFile;
    std::error_code remove_error;
    std::filesystem::remove(file, remove_error);
    if (remove_error) return make_unexpected(fmt::format("Failed to remove {}: {}", file.string(), remove_error.message()));
    return {};
  });
  if (!forgotten) co_return make_unexpected(forgotten.error());
  co_return answer;
}

// An empty optional means the feature is off, and the other two variables are then not looked at.
// Once it is on, an unset or unusable value is an error, so a half-made configuration is noticed.
expected<std::optional<DevTestUser>, std::string> dev_test_user_settings() {
  const char* enabled = std::getenv("VELLMOR_ENABLE_DEV_TEST_USER");
  const std::string_view flag = enabled != nullptr ? enabled : "";
  // Only these five spellings switch it on; "True" or "on" leaves it off.
  if (flag != "true" && flag != "TRUE" && flag != "yes" && flag != "YES" && flag != "1") return std::optional<DevTestUser>();
  const char* email = std::getenv("VELLMOR_DEV_TEST_USER_EMAIL");
  if (email == nullptr) {
    return make_unexpected(std::string("VELLMOR_DEV_TEST_USER_EMAIL is required when the dev test user is enabled"));
  }
  const char* password = std::getenv("VELLMOR_DEV_TEST_USER_PASSWORD");
  if (password == nullptr) {
    return make_unexpected(std::string("VELLMOR_DEV_TEST_USER_PASSWORD is required when the dev test user is enabled"));
  }
  if (std::string_view(email).find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) {
    return make_unexpected(std::string("VELLMOR_DEV_TEST_USER_EMAIL cannot be empty"));
  }
  // size counts bytes, so a letter outside ASCII counts more than once in UTF-8.
  if (std::string_view(password).size() < 16) {
    return make_unexpected(std::string("VELLMOR_DEV_TEST_USER_PASSWORD must contain at least 16 characters"));
  }
  return std::optional<DevTestUser>(DevTestUser{email, password});
}

// Tries the creation first and searches only after a 422, the reverse of the administrator's
// order. An account that already exists keeps its password; only its profile is written again.
awaitable<expected<void, std::string>> ensure_dev_test_user(const StackGateway& gateway, const DevTestUser& user,
                                                            AdminAccountSettings settings) {
  auto client = make_client(settings);
  if (!client) co_return make_unexpected(client.error());
  const std::string base = trimmed_base(gateway.base_url);
  Json body{{"email", user.email},
            {"password", user.password},
            {"email_confirm", true},
            {"user_metadata", {{"display_name", "Development User"}}}};
  auto reply = co_await client->request(keyed("POST", base + "/auth/v1/admin/users", gateway, body));
  if (!reply) co_return make_unexpected("Failed to create development user: " + reply.error().to_string());
  std::string id;
  if (is_success(reply->status)) {
    auto record = Json::parse(reply->body, nullptr, false);
    if (record.is_discarded()) co_return make_unexpected(std::string("Failed to parse development user response: not JSON"));
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) {
      co_return make_unexpected(std::string("Development user response did not include an id"));
    }
    id = record["id"].get<std::string>();
    if (!is_uuid(id)) co_return make_unexpected("GoTrue user id " + id + " is not a UUID");
  } else if (reply->status == 422) {
    auto found = co_await find_user(*client, gateway, user.email, settings);
    if (!found) co_return make_unexpected(found.error());
    if (!found->has_value()) co_return make_unexpected("User '" + user.email + "' not found");
    auto known = user_record_id(**found);
    if (!known) co_return make_unexpected(known.error());
    id = *known;
  } else {
    co_return make_unexpected(fmt::format("GoTrue returned {}: {}", reply->status, reply->body));
  }
  auto profile = keyed("POST", base + "/rest/v1/users?on_conflict=id", gateway,
                       Json{{"id", id}, {"email", user.email}, {"display_name", "Development User"}, {"role", "associate"}});
  // With merge-duplicates, an existing row is overwritten, so each run puts the role back to
  // "associate" even if it was raised meanwhile. The administrator's ignore-duplicates would leave
  // such a role standing.
  profile.headers.set("Prefer", "resolution=merge-duplicates");
  auto done = co_await client->request(std::move(profile));
  if (!done) co_return make_unexpected("Failed to create development user profile: " + done.error().to_string());
  // Only the status is examined, so the reply's body need not be JSON.
  if (!is_success(done->status)) {
    co_return make_unexpected(fmt::format("Failed to enforce non-admin development profile ({}): {}", done->status, done->body));
  }
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::edge_install
