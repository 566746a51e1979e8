/*
 * Runs Entry against real keyring sessions and checks each result both through Entry itself and
 * through a second client in a Python process. The KeyringEntry tests share one unlocked session
 * and stay apart by using different account names. The tests for a missing service, a missing bus,
 * a paused keyring and a locked one arrange their own conditions, because they would disturb the
 * others. Secrets pass to and from the second client as hex text.
 */
#include "vellmor/keyring/keyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vellmor/fixtures/keyring_session.hpp"

namespace keyring_test {

using namespace std::chrono_literals;
using vellmor::fixtures::KeyringSession;
using vellmor::fixtures::KeyringSessionOptions;
using vellmor::fixtures::ServiceProcess;
using vellmor::keyring::Entry;
using vellmor::keyring::KeyringError;
using vellmor::keyring::KeyringSettings;
using Bytes = std::vector<std::uint8_t>;
using Kind = KeyringError::Kind;

const std::string service_name = "app.vellmor.test.keyring";

// Two lowercase digits for each byte, the form in which the second client takes and prints
// secrets; zero bytes could not travel in a command argument.
std::string hex(const Bytes& bytes) {
  std::string text;
  for (const auto b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

Bytes as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A failed read is recorded as a test failure before the empty result is returned, so it cannot
// pass for a stored empty secret.
Bytes read_bytes(const Entry& entry) {
  auto secret = entry.read_secret();
  if (!secret) {
    ADD_FAILURE() << "read of " << entry.account() << " failed: " << secret.error().message;
    return {};
  }
  return {secret->bytes().begin(), secret->bytes().end()};
}

Entry entry(const std::string& account, const std::string& service = service_name, KeyringSettings settings = {}) {
  auto opened = Entry::open(service, account, settings);
  EXPECT_TRUE(opened) << opened.error().message;
  return std::move(*opened);
}

// The secretstorage client: its standard output, trimmed.
std::string peer(const KeyringSession& session, std::vector<std::string> args) {
  // The script's path has to come first, since python3 takes the arguments after it as the
  // script's own.
  args.insert(args.begin(), VELLMOR_SECRETSTORAGE_PEER);
  auto process = ServiceProcess::start({"/usr/bin/python3", args, session.environment()});
  if (!process) {
    ADD_FAILURE() << process.error();
    return {};
  }
  const auto status = (*process)->wait_exit(60s);
  // A non-fatal check: the output is still returned, so the caller's comparison also shows what
  // the client printed.
  EXPECT_EQ(status, 0) << (*process)->err();
  auto out = (*process)->out();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One unlocked keyring for the tests that only store and read, each under accounts of its own.
class KeyringEntry : public ::testing::Test {
 protected:
  // Runs once for the suite. When the session does not start, session_ stays null and SetUp then
  // stops each test before its body.
  static void SetUpTestSuite() {
    auto started = KeyringSession::start();
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override { ASSERT_NE(session_, nullptr); }

  static std::unique_ptr<KeyringSession> session_;
};

std::unique_ptr<KeyringSession> KeyringEntry::session_;

Bytes every_byte_value() {
  Bytes bytes(256);
  // Fills 0x00 to 0xff in order; the counter is one byte wide and wraps only after the last
  // element is written.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST_F(KeyringEntry, StoredBytesReadBackExactly) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // All cases go through the same entry in turn, so each also replaces the one before: the short
  // JSON text follows 65536 bytes, and a leftover tail would show. Zero bytes check that the
  // length is carried rather than found by a terminator. The last case checks that an empty secret
  // is an entry, not a missing one.
  const std::vector<Case> cases = {
      {"a link key with zeros and high bytes",
       {0x00, 0xff, 0x80, 0x00, 0x7f, 0xfe, 0x00, 0x00, 0xc3, 0x28, 0x01, 0x00, 0xa0, 0xa1, 0xff, 0x00}},
      {"16 zero bytes", Bytes(16, 0x00)},
      {"one zero byte", {0x00}},
      {"every byte value", every_byte_value()},
      {"a 65536-byte journal", Bytes(65536, 0xe9)},
      {"JSON text", as_bytes(R"({"kind":"execution","command_token":7})")},
      {"nothing", {}},
  };
  const auto e = entry("bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(e.store_secret(c.bytes));
    EXPECT_EQ(read_bytes(e), c.bytes);
  }
}

// The second client answers a read with the number of matching items and then the secret in hex,
// here "1 7365636f6e64", and with just "0" when nothing matches.
TEST_F(KeyringEntry, StoringReplacesTheEntry) {
  const auto e = entry("replaced");
  ASSERT_TRUE(e.store_secret(as_bytes("first value, longer than the second")));
  ASSERT_TRUE(e.store_secret(as_bytes("second")));
  EXPECT_EQ(read_bytes(e), as_bytes("second"));
  // One item, not two: another client sees only the new secret.
  EXPECT_EQ(peer(*session_, {"read", service_name, "replaced"}), "1 " + hex(as_bytes("second")));
}

TEST_F(KeyringEntry, AnotherClientReadsAndWritesTheSameEntries) {
  const Bytes key = {0x00, 0x11, 0xff, 0x00, 0x80, 0x7f, 0x00, 0xee, 0x01, 0x02, 0x00, 0x00, 0xfd, 0xfe, 0xff, 0x00};
  // Written by secretstorage, read by us.
  peer(*session_, {"store", service_name, "KYZ-F10000AB", hex(key)});
  EXPECT_EQ(read_bytes(entry("KYZ-F10000AB")), key);

  // Written by us, read by secretstorage.
  const Bytes journal = as_bytes(R"({"kind":"transfer","canonical_body":[0,255]})");
  ASSERT_TRUE(entry("active").store_secret(journal));
  EXPECT_EQ(peer(*session_, {"read", service_name, "active"}), "1 " + hex(journal));

  // Our replacement of secretstorage's item is the one item left.
  ASSERT_TRUE(entry("KYZ-F10000AB").store_secret(Bytes(16, 0x5a)));
  EXPECT_EQ(peer(*session_, {"read", service_name, "KYZ-F10000AB"}), "1 " + hex(Bytes(16, 0x5a)));
}

TEST_F(KeyringEntry, MissingEntryIsNoEntry) {
  // The search succeeds with an empty list here, which read_secret reports as NoEntry; an error
  // from the search would give Failure.
  const auto secret = entry("never-stored").read_secret();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, Kind::NoEntry);
  EXPECT_FALSE(secret.error().message.empty());
}

TEST_F(KeyringEntry, DeletedEntryIsGoneAndDeletingAgainSucceeds) {
  const auto e = entry("deleted");
  ASSERT_TRUE(e.store_secret(as_bytes("journal")));
  ASSERT_TRUE(e.delete_secret());
  const auto secret = e.read_secret();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, Kind::NoEntry);
  EXPECT_EQ(peer(*session_, {"read", service_name, "deleted"}), "0");
  // With no item left, delete_secret walks an empty list and succeeds; an account that was never
  // stored takes the same path.
  EXPECT_TRUE(e.delete_secret());
  EXPECT_TRUE(entry("never-existed").delete_secret());
}

TEST_F(KeyringEntry, DeleteRemovesEveryMatchingItem) {
  // Two items under the same names, which a client that does not replace can leave.
  peer(*session_, {"store", service_name, "twice", "01"});
  peer(*session_, {"store", service_name, "twice", "02", "second"});
  // Guards the setup: the extra argument must have made a second item, or the deletion below would
  // prove nothing about duplicates.
  ASSERT_EQ(peer(*session_, {"count", service_name, "twice"}), "2");

  ASSERT_TRUE(entry("twice").delete_secret());
  EXPECT_EQ(peer(*session_, {"read", service_name, "twice"}), "0");
}

// replace_items gives the first item the new secret and deletes the rest, so two items become one.
// Reading through both clients shows that neither old value, 01 or 02, can still be found.
TEST_F(KeyringEntry, StoringOverOtherClientsItemsLeavesOneWithTheNewSecret) {
  peer(*session_, {"store", service_name, "shared", "01"});
  peer(*session_, {"store", service_name, "shared", "02", "second"});
  ASSERT_EQ(peer(*session_, {"count", service_name, "shared"}), "2");

  ASSERT_TRUE(entry("shared").store_secret(as_bytes("ours")));
  EXPECT_EQ(peer(*session_, {"read", service_name, "shared"}), "1 " + hex(as_bytes("ours")));
  EXPECT_EQ(read_bytes(entry("shared")), as_bytes("ours"));
}

TEST_F(KeyringEntry, AccountsAndServicesAreKeptApart) {
  const auto a = entry("KYZ-F1000001");
  const auto b = entry("KYZ-F1000002");
  // Shares its account with a and differs only in the service, while b shares the service and
  // differs in the account. Deleting a must therefore match on both names to leave the other two
  // in place.
  const auto other_service = entry("KYZ-F1000001", service_name + ".other");
  ASSERT_TRUE(a.store_secret(as_bytes("key one")));
  ASSERT_TRUE(b.store_secret(as_bytes("key two")));
  ASSERT_TRUE(other_service.store_secret(as_bytes("elsewhere")));
  EXPECT_EQ(read_bytes(a), as_bytes("key one"));
  EXPECT_EQ(read_bytes(b), as_bytes("key two"));
  EXPECT_EQ(read_bytes(other_service), as_bytes("elsewhere"));

  ASSERT_TRUE(a.delete_secret());
  EXPECT_EQ(a.read_secret().error().kind, Kind::NoEntry);
  EXPECT_EQ(read_bytes(b), as_bytes("key two"));
  EXPECT_EQ(read_bytes(other_service), as_bytes("elsewhere"));
}

TEST_F(KeyringEntry, CallsFromSeveralThreadsEachGetTheirOwnEntry) {
  constexpr int threads = 4;
  constexpr int rounds = 5;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The main thread reads the slots after the joins.
  std::vector<std::string> failures(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &failures] {
      auto e = Entry::open(service_name, fmt::format("thread-{}", t));
      for (int round = 0; round < rounds && e; ++round) {
        // The value names its thread and round, so both another thread's secret and one from an
        // earlier round are told apart.
        const Bytes value = as_bytes(fmt::format("thread {} round {}", t, round));
        if (auto stored = e->store_secret(value); !stored) {
          failures[t] = stored.error().message;
          return;
        }
        auto secret = e->read_secret();
        if (!secret || Bytes(secret->bytes().begin(), secret->bytes().end()) != value) {
          failures[t] = secret ? "read another value" : secret.error().message;
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Needs no session: open checks the names before anything is contacted.
TEST(KeyringEntryNames, EmptyOrNonUtf8NamesAreRefused) {
  struct Case {
    std::string service;
    std::string account;
  };
  const std::vector<Case> cases = {
      {"", "active"},
      {service_name, ""},
      {"app.\xff", "active"},
      {service_name, "KYZ-\xc3"},
  };
  for (const auto& c : cases) {
    const auto opened = Entry::open(c.service, c.account);
    ASSERT_FALSE(opened) << c.service << " / " << c.account;
    EXPECT_EQ(opened.error().kind, Kind::Failure);
  }
  // The same lead byte 0xc3 that was refused above is accepted once its continuation byte 0xa9
  // completes the character.
  EXPECT_TRUE(Entry::open(service_name, "KYZ-\xc3\xa9"));
}

TEST(KeyringWithoutService, EveryCallFailsWithTheBusText) {
  auto bus = KeyringSession::start(KeyringSessionOptions{.secret_service = false});
  ASSERT_TRUE(bus) << bus.error();
  const auto e = entry("active");
  const auto read = e.read_secret();
  const auto stored = e.store_secret(as_bytes("x"));
  const auto deleted = e.delete_secret();
  // A call that succeeded contributes a null pointer, which the assertion in the loop catches
  // before the error is looked at.
  for (const KeyringError* error : {read ? nullptr : &read.error(), stored ? nullptr : &stored.error(),
                                    deleted ? nullptr : &deleted.error()}) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, Kind::Failure);
    // The bus's own sentence, without GDBus's "GDBus.Error:<name>: " wrapping.
    EXPECT_EQ(error->message, "The name org.freedesktop.secrets was not provided by any .service files");
  }
}

TEST(KeyringWithoutService, NoSessionBusIsAFailure) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. An unset
  // variable is kept apart from an empty one, so that it can be unset again.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellmor-keyring-bus", 1);
  const auto read = entry("active").read_secret();
  // The address is put back before the assertions, since a fatal one returns at once and would
  // leave later tests with the unusable bus.
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::Failure);
  EXPECT_NE(read.error().message.find("Could not connect"), std::string::npos) << read.error().message;
}

TEST(KeyringUnanswered, CallsEndAtTheTimeOutAndLaterCallsWork) {
  auto session = KeyringSession::start();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(entry("active").store_secret(as_bytes("pending")));
  // The same entry as the one stored above, but with a short time-out; the store before it and the
  // read at the end use the default of 120 seconds.
  const auto e = entry("active", service_name, KeyringSettings{.timeout = 500ms});

  (*session)->pause_keyring();
  const auto started = std::chrono::steady_clock::now();
  const auto read = e.read_secret();
  const auto stored = e.store_secret(as_bytes("other"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  (*session)->resume_keyring();

  ASSERT_FALSE(read);
  ASSERT_FALSE(stored);
  for (const auto* error : {&read.error(), &stored.error()}) {
    EXPECT_EQ(error->kind, Kind::Failure);
    // with_service puts this text in place of the cancelled call's own error when its deadline has
    // expired.
    EXPECT_EQ(error->message, "the system keyring did not answer within 500 ms");
  }
  // Two calls of 500 ms should take about a second. The bound leaves room for a slow machine, yet
  // lies far below the default time-out, so it shows that the setting was used.
  EXPECT_LT(elapsed, 20s);
  // The secret is still the first one: the store that timed out did not replace it.
  EXPECT_EQ(read_bytes(entry("active")), as_bytes("pending"));
}

TEST(KeyringLocked, ALockedEntryIsAFailureNotAnAbsence) {
  auto session = KeyringSession::start();
  ASSERT_TRUE(session) << session.error();
  // Bounds the wait for an unlock prompt. Running into it would give the time-out message instead,
  // so the exact text checked below shows that the calls found the item still locked.
  const auto e = entry("active", service_name, KeyringSettings{.timeout = 10s});
  ASSERT_TRUE(e.store_secret(as_bytes("pending journal")));
  // Locked with no one to answer the unlock prompt.
  peer(**session, {"lock"});

  const auto read = e.read_secret();
  const auto stored = e.store_secret(as_bytes("replacement"));
  const auto deleted = e.delete_secret();
  // A call that succeeded is entered as a default KeyringError, whose kind is Failure as well; its
  // empty message is what makes the comparison fail.
  for (const auto& [name, error] : {std::pair{"read", read ? KeyringError{} : read.error()},
                                    std::pair{"store", stored ? KeyringError{} : stored.error()},
                                    std::pair{"delete", deleted ? KeyringError{} : deleted.error()}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error.kind, Kind::Failure);
    EXPECT_EQ(error.message, "the system keyring is locked");
  }
  EXPECT_FALSE(read);
  EXPECT_FALSE(stored);
  EXPECT_FALSE(deleted);
  // The locked item must still be there: the refused delete and store have removed nothing.
  EXPECT_EQ(peer(**session, {"count", service_name, "active"}), "1");

  // A new entry cannot be made in the locked collection either; the refusal is the keyring's.
  const auto created = entry("other").store_secret(as_bytes("x"));
  // No item matches "other", so the store gets past the locked check and fails only when it
  // creates the item. The wording is therefore not fixed, and only its presence is checked.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, Kind::Failure);
  EXPECT_FALSE(created.error().message.empty());
}

}  // namespace keyring_test
