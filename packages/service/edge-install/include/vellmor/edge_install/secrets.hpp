#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

// The secrets of one Edge stack, each also a key of its .env, in the file's order.
struct EdgeSecrets {
  std::string JWT_SECRET;
  std::string DB_PASSWORD;
  std::string ANON_KEY;
  std::string SERVICE_ROLE_KEY;
  std::string REPORTING_API_KEY;
  std::string COMPOSE_PROFILES;
  std::string BACNET_VENDOR_ID;
  std::string REALTIME_DB_ENC_KEY;
  std::string CHIRPSTACK_ADMIN_PASSWORD;
  std::string EDGE_BIND;
  std::string MQTT_CHIRPSTACK_PASSWORD;
  std::string MQTT_GATEWAY_BRIDGE_PASSWORD;
  std::string MQTT_LORA_PASSWORD;
  std::string MQTT_MODBUS_PASSWORD;
  std::string MQTT_BACNET_PASSWORD;

  // (key, value) of the fifteen fields, in order.
  std::array<std::pair<std::string_view, const std::string*>, 15> fields() const;

  friend bool operator==(const EdgeSecrets&, const EdgeSecrets&) = default;
};

// The realtime service's own key, which the stack used while its .env carried none.
inline constexpr std::string_view realtime_default_key = "supabaserealtime";

// 2n lower-case hex digits of n bytes from the system's secure random source.
expected<std::string, std::string> random_hex(std::size_t bytes);

// An HS256 JSON Web Token {"role", "iss": "supabase", "iat": now, "exp": iat + ten years},
// keyed with the secret's text.
expected<std::string, std::string> mint_supabase_jwt(std::string_view role, std::string_view secret,
                                                     std::int64_t issued_at);
expected<std::string, std::string> mint_supabase_jwt(std::string_view role, std::string_view secret);

// Fresh secrets for a first install.
expected<EdgeSecrets, std::string> generate_edge_secrets();

// The secrets of the stack in `compose_dir`: kept from its .env (refusing one that lacks a
// secret the database was made with), fresh for an empty or missing folder, refused for a
// folder that holds files but no .env.
expected<EdgeSecrets, std::string> prepare_edge_secrets(const std::filesystem::path& compose_dir);

// Fills the "{{KEY}}" placeholders of the secrets and of CHIRPSTACK_ADMIN_HASH_B64 in one pass
// from left to right: a substituted value is never read again, so a value holding a placeholder
// keeps it. Other text stays as it is.
expected<std::string, std::string> render_env_template(std::string_view text, const EdgeSecrets& secrets);

// The network server's stored form of the administrator password, base64 of
// "$pbkdf2-sha512$i=10000,l=64$<salt>$<hash>" with a new salt each time.
expected<std::string, std::string> chirpstack_admin_hash_b64(std::string_view password);

struct AdminPassword {
  std::string password;
  bool newly_generated = false;
};

// None when the administrator exists; else the stored password, or 24 characters drawn
// uniformly from an alphabet without look-alike characters.
expected<std::optional<AdminPassword>, std::string> admin_password_or_generate(
    bool administrator_exists, std::optional<std::string> stored_password);

}  // namespace vellmor::edge_install
