/*
 * Creates, keeps and renders the credentials of the edge stack. prepare_edge_secrets decides
 * whether to reuse the values of an existing .env, to generate a new set or to refuse, and
 * render_env_template then fills a template from the resulting EdgeSecrets. The two JWT keys are
 * signed with JWT_SECRET, so a newly generated set has to be used as a whole. The random values
 * all come from random_bytes, and its failure is passed up as an error, never replaced by a weaker
 * source. admin_password_or_generate stands apart and settles the first administrator's password.
 */
#include "vellmor/edge_install/secrets.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/crypto/hmac.hpp"
#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/proto/hex.hpp"

namespace vellmor::edge_install {
namespace {

// In seconds: 10 × 365 × 86,400, with leap days not counted.
constexpr std::int64_t kTenYears = 315'360'000;
// 57 characters, without I, O, l, 0 and 1, which are easily mistaken for one another.
constexpr std::string_view kAdminAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // An empty request succeeds without a call; any result other than 1 means that the bytes must
  // not be used.
  if (count > 0 && ::RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    return make_unexpected(std::string("the system's random source failed"));
  }
  return bytes;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The URL-safe form that JWT needs: '+' and '/' are replaced and the '=' padding is dropped, so
// the text holds no character with a special meaning in a URL.
std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string text = unpadded(crypto::encode_base64(bytes));
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace

// The names double as the template's placeholders, so a new secret needs a row here before a
// template can use it. The pointers lead into this object, which must outlive the array and stay
// where it is.
std::array<std::pair<std::string_view, const std::string*>, 15> EdgeSecrets::fields() const {
  return {{{"JWT_SECRET", &JWT_SECRET},
           {"DB_PASSWORD", &DB_PASSWORD},
           {"ANON_KEY", &ANON_KEY},
           {"SERVICE_ROLE_KEY", &SERVICE_ROLE_KEY},
           {"REPORTING_API_KEY", &REPORTING_API_KEY},
           {"COMPOSE_PROFILES", &COMPOSE_PROFILES},
           {"BACNET_VENDOR_ID", &BACNET_VENDOR_ID},
           {"REALTIME_DB_ENC_KEY", &REALTIME_DB_ENC_KEY},
           {"CHIRPSTACK_ADMIN_PASSWORD", &CHIRPSTACK_ADMIN_PASSWORD},
           {"EDGE_BIND", &EDGE_BIND},
           {"MQTT_CHIRPSTACK_PASSWORD", &MQTT_CHIRPSTACK_PASSWORD},
           {"MQTT_GATEWAY_BRIDGE_PASSWORD", &MQTT_GATEWAY_BRIDGE_PASSWORD},
           {"MQTT_LORA_PASSWORD", &MQTT_LORA_PASSWORD},
           {"MQTT_MODBUS_PASSWORD", &MQTT_MODBUS_PASSWORD},
           {"MQTT_BACNET_PASSWORD", &MQTT_BACNET_PASSWORD}}};
}

// Gives two characters for each byte: 16 bytes become 32 characters.
expected<std::string, std::string> random_hex(std::size_t count) {
  return random_bytes(count).map([](const std::vector<std::uint8_t>& bytes) { return proto::hex_encode(bytes); });
}

// Builds header.claims.signature. The time is a parameter so that several tokens can share one and
// the result depends on the arguments alone.
expected<std::string, std::string> mint_supabase_jwt(std::string_view role, std::string_view secret,
                                                     std::int64_t issued_at) {
  std::string claims_text;
  try {
    // The ordered type keeps the claims in the order they are added here, where the plain one
    // would sort them by name.
    nlohmann::ordered_json claims;
    claims["role"] = std::string(role);
    claims["iss"] = "supabase";
    claims["iat"] = issued_at;
    // Issued at 1,000, a token expires at 315,361,000.
    claims["exp"] = issued_at + kTenYears;
    claims_text = claims.dump();
  } catch (const std::exception& failure) {
    return make_unexpected(std::string(failure.what()));
  }
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  // The signature covers exactly this text, dot included, so it must not change between here and
  // the return.
  std::string token = base64url(bytes_of(header)) + "." + base64url(bytes_of(claims_text));
  std::array<std::uint8_t, crypto::kSha256Size> signature{};
  if (auto signed_ = crypto::hmac_sha256(bytes_of(secret), bytes_of(token), signature); !signed_) {
    return make_unexpected(std::string(crypto::to_string(signed_.error())));
  }
  return token + "." + base64url(signature);
}

// Takes the time from the system clock; a clock set before 1970 gives 0 instead of a negative
// time.
expected<std::string, std::string> mint_supabase_jwt(std::string_view role, std::string_view secret) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return mint_supabase_jwt(role, secret, now.count() < 0 ? 0 : now.count());
}

expected<EdgeSecrets, std::string> generate_edge_secrets() {
  EdgeSecrets s;
  // Counts in bytes, while the field receives hex of twice that length: 32 gives 64 characters.
  // The field changes only on success.
  const auto fill = [](std::string& field, std::size_t bytes) -> expected<void, std::string> {
    auto hex = random_hex(bytes);
    if (!hex) return make_unexpected(hex.error());
    field = std::move(*hex);
    return {};
  };
  // Comes first because both tokens below are signed with it.
  if (auto done = fill(s.JWT_SECRET, 32); !done) return make_unexpected(done.error());
  if (auto done = fill(s.DB_PASSWORD, 16); !done) return make_unexpected(done.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Read once, so both tokens carry the same issue and expiry times.
  const std::int64_t issued_at = now.count() < 0 ? 0 : now.count();
  auto anon = mint_supabase_jwt("anon", s.JWT_SECRET, issued_at);
  if (!anon) return make_unexpected("Failed to encode anon JWT: " + anon.error());
  auto service = mint_supabase_jwt("service_role", s.JWT_SECRET, issued_at);
  if (!service) return make_unexpected("Failed to encode service_role JWT: " + service.error());
  s.ANON_KEY = std::move(*anon);
  s.SERVICE_ROLE_KEY = std::move(*service);
  if (auto done = fill(s.REPORTING_API_KEY, 16); !done) return make_unexpected(done.error());
  s.BACNET_VENDOR_ID = "0";
  if (auto done = fill(s.REALTIME_DB_ENC_KEY, 8); !done) return make_unexpected(done.error());
  if (auto done = fill(s.CHIRPSTACK_ADMIN_PASSWORD, 16); !done) return make_unexpected(done.error());
  // Loopback only: the address cannot be reached from other machines.
  s.EDGE_BIND = "127.0.0.1";
  // Each MQTT account gets a password of its own, so one can be changed without touching the
  // others.
  for (std::string* password : {&s.MQTT_CHIRPSTACK_PASSWORD, &s.MQTT_GATEWAY_BRIDGE_PASSWORD, &s.MQTT_LORA_PASSWORD,
                                &s.MQTT_MODBUS_PASSWORD, &s.MQTT_BACNET_PASSWORD}) {
    if (auto done = fill(*password, 16); !done) return make_unexpected(done.error());
  }
  return s;
}

// Returns the secrets without writing anything. An existing .env is reused, a missing or empty
// folder gets a new set, and a folder that holds other files but no .env is refused, because new
// passwords would not fit the database that may already exist.
expected<EdgeSecrets, std::string> prepare_edge_secrets(const std::filesystem::path& compose_dir) {
  const auto env_path = compose_dir / ".env";
  std::error_code ec;
  if (std::filesystem::is_regular_file(env_path, ec)) {
    // Reads at most 1 MiB and follows a link, so .env may point to a file kept elsewhere.
    auto text = files::read_file(env_path, 1024 * 1024, files::Links::Follow);
    if (!text) {
      return make_unexpected(
          fmt::format("Failed to read {}: {}", path_text(env_path), std::system_category().message(text.error().code)));
    }
    if (!json::valid_utf8(*text)) {
      return make_unexpected(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path_text(env_path)));
    }
    const auto env = parse_env_file(*text);
    // Tells a missing key from an empty one; non_empty below treats "KEY=" and an absent KEY
    // alike.
    const auto value = [&](std::string_view key) -> std::optional<std::string> {
      const auto found = env.find(key);
      if (found == env.end()) return std::nullopt;
      return std::string(found->second);
    };
    const auto non_empty = [&](std::string_view key) {
      auto found = value(key);
      return found && !found->empty() ? found : std::nullopt;
    };
    EdgeSecrets s;
    // These five are required. None is made anew, since running services and stored data may
    // depend on the old values; the first one missing ends the call and is named in the error.
    for (const auto& [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"JWT_SECRET", &s.JWT_SECRET},
             {"DB_PASSWORD", &s.DB_PASSWORD},
             {"ANON_KEY", &s.ANON_KEY},
             {"SERVICE_ROLE_KEY", &s.SERVICE_ROLE_KEY},
             {"REPORTING_API_KEY", &s.REPORTING_API_KEY}}) {
      auto kept = non_empty(key);
      if (!kept) {
        return make_unexpected(fmt::format("Existing {} is missing {}. Refusing to rotate database credentials.",
                                           path_text(env_path), key));
      }
      *field = std::move(*kept);
    }
    // Empty is a valid choice here, so it is kept as it stands and not handled as missing.
    s.COMPOSE_PROFILES = value("COMPOSE_PROFILES").value_or("");
    s.BACNET_VENDOR_ID = non_empty("BACNET_VENDOR_ID").value_or("0");
    // A missing key becomes the fixed default, not a random one, so repeated runs on the same .env
    // give the same value.
    s.REALTIME_DB_ENC_KEY = non_empty("REALTIME_DB_ENC_KEY").value_or(std::string(realtime_default_key));
    // Set to loopback whatever the existing .env says.
    s.EDGE_BIND = "127.0.0.1";
    // These may be filled in: an .env that lacks only MQTT_LORA_PASSWORD gets a fresh one for it
    // and keeps the other five. The caller has to store the result, or the next run would draw a
    // different value.
    for (const auto& [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"CHIRPSTACK_ADMIN_PASSWORD", &s.CHIRPSTACK_ADMIN_PASSWORD},
             {"MQTT_CHIRPSTACK_PASSWORD", &s.MQTT_CHIRPSTACK_PASSWORD},
             {"MQTT_GATEWAY_BRIDGE_PASSWORD", &s.MQTT_GATEWAY_BRIDGE_PASSWORD},
             {"MQTT_LORA_PASSWORD", &s.MQTT_LORA_PASSWORD},
             {"MQTT_MODBUS_PASSWORD", &s.MQTT_MODBUS_PASSWORD},
             {"MQTT_BACNET_PASSWORD", &s.MQTT_BACNET_PASSWORD}}) {
      if (auto kept = non_empty(key)) {
        *field = std::move(*kept);
        continue;
      }
      auto fresh = random_hex(16);
      if (!fresh) return make_unexpected(fresh.error());
      *field = std::move(*fresh);
    }
    return s;
  }
  std::filesystem::directory_iterator entries(compose_dir, ec);
  // A folder that does not exist yet sets the error code, and an empty one gives the end iterator
  // at once; both count as a first install.
  if (ec || entries == std::filesystem::directory_iterator()) return generate_edge_secrets();
  return make_unexpected(fmt::format(
      "Existing Edge configuration at {} has no .env file. Refusing to rotate database credentials; restore the "
      "original .env or reset the stack explicitly.",
      path_text(compose_dir)));
}

// Derives the hash with PBKDF2-SHA512 and encodes the finished record in base64 once more. That
// also hides its '$' signs, which Compose would otherwise read as variables in an env file.
expected<std::string, std::string> chirpstack_admin_hash_b64(std::string_view password) {
  // A new salt for each call, so the same password gives a different text every time and results
  // cannot be compared as strings.
  auto salt = random_bytes(16);
  if (!salt) return make_unexpected(salt.error());
  std::array<std::uint8_t, 64> derived{};
  if (::PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt->data(),
                          static_cast<int>(salt->size()), 10000, ::EVP_sha512(), static_cast<int>(derived.size()),
                          derived.data()) != 1) {
    return make_unexpected(std::string("cannot derive the administrator password's hash"));
  }
  // The iteration count and length in this prefix must match the arguments above, as a verifier
  // repeats the derivation from them. Without padding the salt takes 22 characters and the derived
  // key 86.
  const std::string stored = "$pbkdf2-sha512$i=10000,l=64$" + unpadded(crypto::encode_base64(*salt)) + "$" +
                             unpadded(crypto::encode_base64(derived));
  return crypto::encode_base64(bytes_of(stored));
}

// Replaces each {{KEY}} whose name is known and copies everything else unchanged. Inserted values
// go straight to the output and are not scanned again, so braces inside a value do no harm.
expected<std::string, std::string> render_env_template(std::string_view text, const EdgeSecrets& secrets) {
  auto hash = chirpstack_admin_hash_b64(secrets.CHIRPSTACK_ADMIN_PASSWORD);
  if (!hash) return make_unexpected(hash.error());
  const auto fields = secrets.fields();
  const auto value_of = [&](std::string_view key) -> const std::string* {
    // Not a field of EdgeSecrets: it is derived for this rendering only.
    if (key == "CHIRPSTACK_ADMIN_HASH_B64") return &*hash;
    for (const auto& [name, value] : fields) {
      if (name == key) return value;
    }
    // Names must match exactly; "{{ DB_PASSWORD }}" with spaces is unknown and stays in the text.
    return nullptr;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // In "A={{DB_PASSWORD}}" the opening is found at 2 and the closing at 15, the name is the 11
    // characters from 4, and the scan goes on at 17.
    const auto open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open + 2);
    // An opening without a closing cannot be a placeholder, so the rest is copied below as it is.
    if (close == std::string_view::npos) break;
    const std::string* value = value_of(text.substr(open + 2, close - open - 2));
    if (value == nullptr) {
      // Not ours: kept, and the scan goes on inside it ("{{{{KEY}}" still fills the inner one).
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text.substr(at, open - at));
    out.append(*value);
    at = close + 2;
  }
  // Adds what follows the last replacement, or the whole text when nothing was replaced.
  out.append(text.substr(at));
  return out;
}

// An existing administrator needs no password, so the result is empty. A stored password is used
// as it is, and otherwise one of 24 characters is drawn. The flag beside the password is true only
// for a newly drawn one.
expected<std::optional<AdminPassword>, std::string> admin_password_or_generate(
    bool administrator_exists, std::optional<std::string> stored_password) {
  if (administrator_exists) return std::optional<AdminPassword>();
  if (stored_password) return std::optional<AdminPassword>(AdminPassword{std::move(*stored_password), false});
  std::string password;
  // Bytes at or above the largest multiple of the alphabet's size are drawn again: no modulo bias.
  constexpr unsigned kLimit = 256 - 256 % kAdminAlphabet.size();
  // One draw of 32 bytes usually yields enough accepted ones; if not, the loop draws again and
  // keeps what it has.
  while (password.size() < 24) {
    auto bytes = random_bytes(32);
    if (!bytes) return make_unexpected(bytes.error());
    for (const auto byte : *bytes) {
      // With 57 characters the limit is 228, four full rounds. Byte 227 gives index 56, the last
      // character, and 228 is skipped; if it were kept, the first 28 characters would come up more
      // often than the rest.
      if (byte < kLimit && password.size() < 24) password += kAdminAlphabet[byte % kAdminAlphabet.size()];
    }
  }
  return std::optional<AdminPassword>(AdminPassword{std::move(password), true});
}

}  // namespace vellmor::edge_install
