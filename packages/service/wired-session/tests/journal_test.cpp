/*
 * These tests check how commands are compared, which controller identities are accepted, and how
 * one pending mutation is kept in the keyring between runs. A PendingCommandState must first go
 * through load_pending_mutation; a reserve call then draws a token and writes the journal entry,
 * and a second state loaded from that entry has to behave like the first. The fixture writes
 * entries with the in-process keyring client and reads them back through the peer, so the stored
 * bytes are checked from outside the code under test. Expected error texts are compared in full,
 * so a changed message fails here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/protocol/config_body.hpp"
#include "vellmor/wired_session/execution.hpp"
#include "wired_test_support.hpp"

namespace journal_test {

using namespace vellmor;
using namespace vellmor::wired_session;
using namespace vellmor::wired_session::testing;
using nlohmann::json;

// A parse failure is recorded without stopping the test, and the caller goes on with a null value.
json strict(const std::string& text) {
  auto parsed = vellmor::json::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json();
}

TEST(JournalCommandEquality, FollowsTheStrictReadersNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"type":"output_on","payload":{"ch":1}})", R"({"payload":{"ch":1},"type":"output_on"})", true},
      {R"({"x":1})", R"({"x":1.0})", false},
      {R"({"x":1.0})", R"({"x":1.00})", true},
      {R"({"x":1.5})", R"({"x":15e-1})", true},
      {R"({"x":18446744073709551615})", R"({"x":-1})", false},
      {R"({"x":0})", R"({"x":-0})", true},
      {R"({"x":[1,2]})", R"({"x":[2,1]})", false},
      {R"({"x":{}})", R"({"x":[]})", false},
      {R"({"x":null})", R"({})", false},
      {R"({"x":"a"})", R"({"x":"a "})", false},
      {R"({"x":true})", R"({"x":1})", false},
  };
  // Both argument orders are tried, because a comparison that branches on the left type could give
  // different answers.
  for (const auto& c : cases) {
    EXPECT_EQ(same_command(strict(c.a), strict(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(same_command(strict(c.b), strict(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

// An id holds 1 to 128 characters. Letters of both cases, digits, '-' and '_' pass, while blanks,
// dots and non-ASCII bytes are refused.
TEST(JournalTarget, DeviceIdsAndSerials) {
  const std::string longest(128, 'a');
  EXPECT_TRUE(validate_wired_target(longest, 0xFFFFFFFF));
  EXPECT_TRUE(validate_wired_target("VELLMOR-KYZ-CDEF_x", 0));
  for (const std::string& id : {std::string(), longest + "a", std::string(" VELLMOR"), std::string("VELLMOR-KYZ CDEF"),
                               std::string("KYZ.1"), std::string("K\xc3\xa4")}) {
    auto checked = validate_wired_target(id, 1);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().to_string(), "configuration error: Controller identity is invalid");
  }
  // The serial parameter is wider than 32 bits, so 0x100000000 arrives whole and is refused
  // instead of being cut down to 0, which is a valid serial.
  auto serial = validate_wired_target("VELLMOR-KYZ-CDEF", 0x1'0000'0000ull);
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().to_string(), "configuration error: Controller serial is invalid");
}

std::string hex_of(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// The sample command for transfers. An execution entry that carries it is refused, so it also
// serves as the wrong kind of command in the table below.
json config_set() {
  return strict(R"({"type":"config_set","payload":{"capabilities":{"can_level":false,"can_onoff":true,)"
                R"("can_pulse":false,"transport":"direct"},"device_type":"relay","load_kind":"heater",)"
                R"("accessory_type":"","label":"Heat","ch":2}})");
}

// Gives the encoded body as a JSON array of byte values, ready to be pasted into a journal text.
// If encoding fails, "[]" keeps that text parseable and the recorded failure points at the
// encoder.
std::string body_text(const json& command) {
  auto body = protocol::encode_config_body(command, std::nullopt);
  EXPECT_TRUE(body) << body.error();
  return body ? json(*body).dump() : std::string("[]");
}

class PendingJournal : public WiredFixture {
 protected:
  // Our own client here: a secret of 65537 bytes is past what a command line carries to the peer.
  void store_journal(const std::string& text) {
    // The ASSERT macros return only from this helper, so a failed store marks the test as failed
    // but its caller carries on.
    auto entry = keyring::Entry::open(std::string(pending_mutation_service), std::string(pending_mutation_account));
    ASSERT_TRUE(entry) << entry.error().message;
    // The explicit length lets an empty text be stored as a zero-length secret, which is a
    // different case from having no entry.
    auto stored = entry->store_secret(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // The peer answers "0" when there is no entry, and "1 " followed by the secret in hex when there
  // is one.
  std::string stored() { return read_with_peer(pending_mutation_service, pending_mutation_account); }
};

// Loading does more than parse: the entry's target, kind, token or transfer id, and body must
// still fit the command stored beside them.
TEST_F(PendingJournal, StoredEntriesAreAcceptedOnlyWhenTheyStillDescribeTheirCommand) {
  const std::string output_on = R"({"type":"output_on","payload":{"ch":1}})";
  const std::string body = body_text(config_set());
  const std::string invalid = "configuration error: the controller pending-mutation journal is invalid";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: accepted
  };
  // The serial 4054568431 is 0xF1ABCDEF, and its low 16 bits give the CDEF that ends the device
  // id; CDEE and lower-case cdef are therefore refused. An id with a blank and an unknown command
  // type keep their own error texts, while the other refusals share one. Transfer ids and body
  // bytes must fit in a byte, so 256 fails for both. The body [1,2] is made of valid bytes, yet
  // fails because it is not what the encoder produces for that command.
  const std::vector<Case> cases = {
      {"execution", R"({"kind":"execution","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,"command":)" +
                        output_on + R"(,"command_token":77})", ""},
      {"keys in any order, unknown keys", R"({"command_token":77,"note":1,"command":)" + output_on +
                                              R"(,"serial_number":4054568431,"device_id":"VELLMOR-KYZ-CDEF","kind":"execution"})", ""},
      {"transfer without a version", R"({"kind":"transfer","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                                     R"("command":)" + config_set().dump() + R"(,"canonical_body":)" + body +
                                         R"(,"transfer_id":9})", ""},
      {"empty", "", invalid},
      {"too long", std::string(65537, ' '), invalid},
      {"not JSON", "journal", invalid},
      {"trailing text", R"({"kind":"execution"} x)", invalid},
      {"lower-case digits", R"({"kind":"execution","device_id":"VELLMOR-KYZ-cdef","serial_number":4054568431,"command":)" +
                                output_on + R"(,"command_token":77})", invalid},
      {"another controller's name", R"({"kind":"execution","device_id":"VELLMOR-KYZ-CDEE","serial_number":4054568431,"command":)" +
                                        output_on + R"(,"command_token":77})", invalid},
      {"blank in the id", R"({"kind":"execution","device_id":"VELLMOR KYZ","serial_number":4054568431,"command":)" +
                              output_on + R"(,"command_token":77})", "configuration error: Controller identity is invalid"},
      {"token 0", R"({"kind":"execution","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,"command":)" +
                      output_on + R"(,"command_token":0})", invalid},
      {"execution of a transfer", R"({"kind":"execution","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                                  R"("command":)" + config_set().dump() + R"(,"command_token":77})", invalid},
      {"unknown command", R"({"kind":"execution","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                          R"("command":{"type":"warp"},"command_token":77})", "invalid packet: 'warp' is not a Controller command"},
      {"transfer id 256", R"({"kind":"transfer","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                          R"("command":)" + config_set().dump() + R"(,"canonical_body":)" + body + R"(,"transfer_id":256})", invalid},
      {"body byte 256", R"({"kind":"transfer","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                        R"("command":)" + config_set().dump() + R"(,"canonical_body":[256],"transfer_id":9})", invalid},
      {"body the encoder does not make", R"({"kind":"transfer","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                                         R"("command":)" + config_set().dump() + R"(,"canonical_body":[1,2],"transfer_id":9})", invalid},
      {"version the command does not name", R"({"kind":"transfer","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                                            R"("command":)" + config_set().dump() + R"(,"canonical_body":)" + body +
                                                R"(,"transfer_id":9,"requested_version":4})", invalid},
  };
  for (const auto& c : cases) {
    store_journal(c.text);
    // A fresh state for each row, so that nothing loaded from an earlier entry can satisfy the
    // checks.
    PendingCommandState state;
    auto loaded = load_pending_mutation(state, settings);
    if (c.expected.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
      // loaded and journal are separate facts: with no entry stored, loading also succeeds and
      // sets loaded, but journal stays empty.
      EXPECT_TRUE(state.loaded) << c.name;
      EXPECT_TRUE(state.journal) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().to_string(), c.expected) << c.name;
      EXPECT_FALSE(state.loaded) << c.name;
      // Nothing here deletes what it cannot read.
      EXPECT_EQ(stored().substr(0, 2), "1 ") << c.name;
    }
  }
}

TEST_F(PendingJournal, AJournalTooLargeToStoreIsNeverWritten) {
  PendingCommandState state;
  ASSERT_TRUE(load_pending_mutation(state, settings));
  EXPECT_TRUE(state.loaded);
  // The note alone takes 65536 bytes, so the JSON around it pushes the journal text past that
  // size.
  json command = {{"type", "output_on"}, {"payload", {{"ch", 1}}}, {"note", std::string(65536, 'x')}};
  auto reserved = reserve_execution_token(state, kDeviceId, kSerial, command, settings);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().to_string(), "configuration error: the controller pending-mutation journal is too large");
  // After the failed reservation neither the state nor the keyring may hold an entry; otherwise
  // later commands would be blocked by a mutation that was never sent.
  EXPECT_FALSE(state.journal);
  EXPECT_EQ(stored(), "0");
}

TEST_F(PendingJournal, ReservationsReuseTheDrawnTokenOnlyForTheExactCommand) {
  PendingCommandState state;
  ASSERT_TRUE(load_pending_mutation(state, settings));
  const json on = strict(R"({"type":"output_on","payload":{"ch":1}})");
  auto token = reserve_execution_token(state, kDeviceId, kSerial, on, settings);
  ASSERT_TRUE(token) << token.error().to_string();
  // Zero cannot be drawn, since a journal with token 0 is refused when loaded.
  EXPECT_NE(*token, 0u);
  EXPECT_EQ(stored(), "1 " + hex_of(journal_text(*state.journal)));
  // The outer keys come in a fixed order, while the command's keys are sorted by nlohmann, so
  // payload precedes type although the input had them reversed. Doubled braces are fmt's escape
  // for single ones.
  EXPECT_EQ(journal_text(*state.journal),
            fmt::format(R"({{"kind":"execution","device_id":"VELLMOR-KYZ-CDEF","serial_number":4054568431,)"
                        R"("command":{{"payload":{{"ch":1}},"type":"output_on"}},"command_token":{}}})",
                        *token));
  // A new process reads the same entry back.
  PendingCommandState restarted;
  ASSERT_TRUE(load_pending_mutation(restarted, settings));
  // The same command with its keys swapped gets the drawn token back, so a repeat after a restart
  // carries the same token as the first try.
  auto again = reserve_execution_token(restarted, kDeviceId, kSerial,
                                       strict(R"({"payload":{"ch":1},"type":"output_on"})"), settings);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  const std::string refusal = "invalid packet: " + std::string(unknown_outcome_refusal);
  // The first differs from the pending command only in 1.0 against 1, which same_command treats as
  // different.
  const json others[] = {strict(R"({"type":"output_on","payload":{"ch":1.0}})"),
                         strict(R"({"type":"output_off","payload":{"ch":1}})")};
  for (const auto& other : others) {
    auto refused = reserve_execution_token(restarted, kDeviceId, kSerial, other, settings);
    ASSERT_FALSE(refused) << other.dump();
    EXPECT_EQ(refused.error().to_string(), refusal);
  }
  // The command is identical here, but the id and serial belong to another controller, so the
  // target is part of the match.
  auto other_controller = reserve_execution_token(restarted, "VELLMOR-KYZ-0042", 0xF1000042, on, settings);
  ASSERT_FALSE(other_controller);
  EXPECT_EQ(other_controller.error().to_string(), refusal);
  // While the outcome is unknown, read-only work and transfers are refused as well, with the same
  // text.
  auto read_only = check_read_only_allowed(restarted);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().to_string(), refusal);
  auto transfer = reserve_transfer_id(restarted, kDeviceId, kSerial, config_set(), {1}, std::nullopt, settings);
  ASSERT_FALSE(transfer);
  EXPECT_EQ(transfer.error().to_string(), refusal);
}

}  // namespace journal_test
