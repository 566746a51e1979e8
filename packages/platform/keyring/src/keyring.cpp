#include "vellmor/keyring/keyring.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "vellmor/crypto/secure_wipe.hpp"

namespace vellmor::keyring {

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  crypto::secure_wipe(bytes_);
  bytes_.clear();
}

namespace {

using Kind = KeyringError::Kind;

struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Libsecret's own returned copy of a secret: zeroed before it is released.
void wipe_value(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  if (data != nullptr) crypto::secure_wipe({reinterpret_cast<std::uint8_t*>(const_cast<gchar*>(data)), length});
}

// Items as libsecret's password API and secret-tool leave them; the schema's name is not
// matched, so items that another tool stored under the same attributes are found too.
const SecretSchema& entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

KeyringError failure(std::string message) { return {Kind::Failure, std::move(message)}; }

// Cancels the call's cancellable once the time-out has passed, unless the call ended first.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, timeout, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Deadline() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() {
    const std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

// libsecret does not promise that its calls may overlap from several threads.
std::mutex& call_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One call against the Secret Service: a service proxy of its own, so a keyring daemon that
// restarted (or, in tests, a different session bus) is found afresh, and a private main
// context, so that nothing of the call lands on the GUI thread's loop.
template <class T, class Call>
expected<T, KeyringError> with_service(const KeyringSettings& settings, Call&& call) {
  const std::lock_guard serial(call_mutex());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const std::unique_ptr<GCancellable, GObjectFree> cancellable(g_cancellable_new());
  expected<T, KeyringError> result = make_unexpected(failure("the system keyring failed"));
  {
    Deadline deadline(cancellable.get(), settings.timeout);
    GError* raw = nullptr;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                                cancellable.get(), &raw));
    if (service) result = call(service.get(), cancellable.get(), &raw);
    const std::unique_ptr<GError, ErrorFree> error(raw);
    if (error) {
      g_dbus_error_strip_remote_error(error.get());
      result = make_unexpected(failure(error->message));
    }
    // A call that completed as the time ran out keeps its result.
    if (!result && deadline.expired()) {
      result = make_unexpected(failure(fmt::format("the system keyring did not answer within {} ms",
                                                   settings.timeout.count())));
    }
  }
  // GDBus frees what the proxy's signal subscriptions held from idle callbacks on the context
  // they were made on: run them before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

bool is_utf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// The attribute values point into the entry's strings, which outlive the call.
Attributes entry_attributes(const std::string& service, const std::string& account) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

constexpr const char* locked_text = "the system keyring is locked";

// Every item under the entry's names, unlocked first; a locked one left is a failure, since the
// Secret Service would pass over it in silence.
expected<ItemList, KeyringError> unlocked_items(SecretService* service, GHashTable* attributes,
                                                GCancellable* cancellable, GError** error) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  ItemList items(secret_service_search_sync(service, &entry_schema(), attributes, flags, cancellable, error));
  if (*error != nullptr) return make_unexpected(failure({}));
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return make_unexpected(failure(locked_text));
  }
  return items;
}

// Items that other tools stored under the same service and account may carry other attributes
// besides, which the Secret Service's own replacement does not match: the first such item takes
// the new secret and the others go, so that a read finds the new secret whichever it picks.
expected<void, KeyringError> replace_items(SecretService* service, GHashTable* attributes, const std::string& label,
                                           SecretValue* value, GCancellable* cancellable, GError** error) {
  auto items = unlocked_items(service, attributes, cancellable, error);
  if (!items) return make_unexpected(items.error());
  if (!*items) {
    if (!secret_service_store_sync(service, &entry_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                   cancellable, error)) {
      return make_unexpected(failure(*error == nullptr ? "the system keyring refused the secret" : ""));
    }
    return {};
  }
  if (!secret_item_set_secret_sync(static_cast<SecretItem*>(items->get()->data), value, cancellable, error)) {
    return make_unexpected(failure({}));
  }
  for (GList* node = items->get()->next; node != nullptr; node = node->next) {
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), cancellable, error)) {
      return make_unexpected(failure({}));
    }
  }
  return {};
}

}  // namespace

Entry::Entry(std::string service, std::string account, KeyringSettings settings)
    : service_(std::move(service)), account_(std::move(account)), settings_(settings) {}

expected<Entry, KeyringError> Entry::open(std::string service, std::string account, KeyringSettings settings) {
  if (service.empty() || account.empty()) {
    return make_unexpected(failure("a keyring entry needs a service and an account"));
  }
  if (!is_utf8(service) || !is_utf8(account)) {
    return make_unexpected(failure("a keyring entry's service and account must be UTF-8 text"));
  }
  return Entry(std::move(service), std::move(account), settings);
}

expected<SecretBytes, KeyringError> Entry::read_secret() const {
  const auto attributes = entry_attributes(service_, account_);
  return with_service<SecretBytes>(
      settings_, [&](SecretService* service, GCancellable* cancellable, GError** error) -> expected<SecretBytes, KeyringError> {
        // A search rather than a lookup: a lookup whose unlock prompt was dismissed answers
        // "nothing", which must not read as an absent entry.
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        const ItemList items(
            secret_service_search_sync(service, &entry_schema(), attributes.get(), flags, cancellable, error));
        if (*error != nullptr) return make_unexpected(failure({}));
        if (!items) return make_unexpected(KeyringError{Kind::NoEntry, "no matching entry in the system keyring"});
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) return make_unexpected(failure(locked_text));
        const ValuePtr value(secret_item_get_secret(item));
        if (!value) return make_unexpected(failure("the system keyring returned no secret"));
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        SecretBytes secret({reinterpret_cast<const std::uint8_t*>(data), length});
        wipe_value(value.get());
        return secret;
      });
}

expected<void, KeyringError> Entry::store_secret(std::span<const std::uint8_t> secret) const {
  const auto attributes = entry_attributes(service_, account_);
  const std::string label = fmt::format("{} {}", service_, account_);
  return with_service<void>(
      settings_, [&](SecretService* service, GCancellable* cancellable, GError** error) -> expected<void, KeyringError> {
        const ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream"));
        auto stored = replace_items(service, attributes.get(), label, value.get(), cancellable, error);
        wipe_value(value.get());
        return stored;
      });
}

expected<void, KeyringError> Entry::delete_secret() const {
  const auto attributes = entry_attributes(service_, account_);
  return with_service<void>(
      settings_, [&](SecretService* service, GCancellable* cancellable, GError** error) -> expected<void, KeyringError> {
        // Not the Secret Service's clear, which passes over locked items and reports success.
        const auto items = unlocked_items(service, attributes.get(), cancellable, error);
        if (!items) return make_unexpected(items.error());
        for (GList* node = items->get(); node != nullptr; node = node->next) {
          if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), cancellable, error)) {
            return make_unexpected(failure({}));
          }
        }
        return {};
      });
}

}  // namespace vellmor::keyring
