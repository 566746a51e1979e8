#pragma once

// The system keyring: the Secret Service on the session bus, reached through libsecret. An entry
// is named by a service and an account in the default collection, with the attributes "service"
// and "account" as libsecret's password API and secret-tool name items, so other tools on the
// machine read and write the same entries.
//
// Every call blocks on D-Bus, and on an unlock prompt when the keyring is locked: callers run
// them on the blocking pool, never on an event loop or the GUI thread. Calls may come from any
// thread; they run one at a time.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::keyring {

struct KeyringError {
  enum class Kind : std::uint8_t {
    NoEntry,  // nothing is stored under this service and account
    Failure,  // the keyring was not reached, timed out, is locked or refused the call
  };
  Kind kind = Kind::Failure;
  // The keyring's own text (libsecret's or the bus's), or ours where it gave none; never
  // any part of a secret. Callers put it inside their own sentences.
  std::string message;

  const std::string& to_string() const { return message; }
};

// Bytes of a secret, overwritten with zeros when they go (moved-from values hold nothing).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Zeros the bytes and leaves the value empty.
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

struct KeyringSettings {
  // The longest one call may take, an unlock prompt answered by the user included.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// One entry of the keyring. Cheap to make and copy: nothing is contacted until a call.
class Entry {
 public:
  // Fails (kind Failure) when the service or the account is empty or not UTF-8, which the
  // Secret Service cannot carry.
  static expected<Entry, KeyringError> open(std::string service, std::string account, KeyringSettings settings = {});

  // The stored secret exactly as stored; kind NoEntry when there is none.
  expected<SecretBytes, KeyringError> read_secret() const;
  // Stores the secret, replacing the entry's previous one.
  expected<void, KeyringError> store_secret(std::span<const std::uint8_t> secret) const;
  // Removes the entry; an entry that does not exist is not an error.
  expected<void, KeyringError> delete_secret() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  Entry(std::string service, std::string account, KeyringSettings settings);

  std::string service_;
  std::string account_;
  KeyringSettings settings_;
};

}  // namespace vellmor::keyring
