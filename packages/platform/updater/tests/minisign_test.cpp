/*
 * Tests the reading and verifying of minisign files against keys and signatures made by the
 * minisign tool itself, which must be installed. The fixture makes two key pairs and a data file;
 * the helpers above it swap single lines or bytes of a real signature, and outcome() parses and
 * verifies the result and reduces it to one error kind or none. Tables of cases then state which
 * kind each alteration must give, and the last test fixes the exact wording of the parse errors.
 */
#include "vellmor/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "release_host.hpp"

namespace vellmor::updater {
namespace minisign_test {

using namespace updater_testing;
using Kind = MinisignError::Kind;

// The span points into the string, which must outlive it; a temporary would leave it dangling once
// the full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Line `index` of a .minisig text replaced by `line`.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // getline drops the line feeds and the loop below puts one after each line, so the result ends
  // in a line feed even if the input did not.
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // at() throws for an index past the last line, so a wrong index in a test cannot pass unnoticed.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Lines count from 0: in a signature file 0 is the untrusted comment, 1 the signature, 2 the
// trusted comment and 3 the global signature.
std::string line_of(const std::string& file, std::size_t index) {
  std::stringstream in(file);
  std::string line;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, line);
  return line;
}

// The signature line re-encoded with its bytes changed by `change`.
std::string with_signature_bytes(const std::string& file,
                                 const std::function<void(std::vector<std::uint8_t>&)>& change) {
  // The decoded line has 74 bytes: two for the algorithm, eight for the key id, then the 64 of the
  // signature. The cases below pick their offsets from this layout.
  auto raw = crypto::decode_base64(line_of(file, 1));
  EXPECT_TRUE(raw);
  change(*raw);
  return with_line(file, 1, crypto::encode_base64(*raw));
}

class MinisignTest : public ::testing::Test {
 protected:
  // Must stay the first member: the keys and the data path below are built inside this folder, and
  // as members are destroyed in reverse order it is removed last.
  TempDir dir;
  MinisignKey signer{dir.path(), "signer"};
  MinisignKey other{dir.path(), "other"};
  // Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17 and so on, with byte 37 wrapping from 262 to
  // 6. The content is the same in each run, while the keys are new for each test.
  const std::string data = [] {
    std::string bytes(70'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
  }();
  fs::path data_file = dir.path() / "package";

  // write_bytes uses a fatal assertion; failing here in SetUp keeps the test body from running
  // without its data file.
  void SetUp() override { write_bytes(data_file, data); }

  // A key that does not parse is recorded as a failure and replaced by an empty one, so the helper
  // can still return a value.
  PublicKey key_of(const MinisignKey& key) {
    auto parsed = parse_public_key(key.configured());
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed.value_or(PublicKey{});
  }

  // The outcome of verifying `data` with the signature text, parsed from its base64 as update
  // documents carry it: none when it verified.
  std::optional<Kind> outcome(const PublicKey& key, const std::string& signature_file, const std::string& signed_data) {
    auto signature = parse_signature(base64_of(signature_file));
    // Parse errors and verify errors end in the same optional, so one table can expect Malformed
    // beside InvalidSignature.
    if (!signature) return signature.error().kind;
    auto verified = verify(key, *signature, bytes_of(signed_data));
    if (!verified) return verified.error().kind;
    return std::nullopt;
  }
};

TEST_F(MinisignTest, TheConfiguredKeyReadsAsMinisignWroteIt) {
  const std::string file = signer.public_file();
  const std::string configured = signer.configured();
  // 152 characters, or fewer when the key id has leading zeros (minisign writes it without them).
  EXPECT_LE(configured.size(), 152U);
  // The file is 113 bytes: a comment line of 56, with 16 digits of key id, and a key line of 57.
  // Base64 turns that into 38 groups of four, 152 characters. With a single digit of key id 98
  // bytes remain, which gives 33 groups, or 132.
  EXPECT_GE(configured.size(), 132U);
  auto key = parse_public_key(configured);
  ASSERT_TRUE(key) << key.error().text;
  // minisign names the key id in the file's comment; so must we.
  EXPECT_NE(file.find("minisign public key " + key_id_text(key->key_id)), std::string::npos) << file;
  // White space around the configured text (a pasted setting) is ignored; the .pub text reads the same.
  EXPECT_TRUE(parse_public_key("  " + configured + "\n"));
  auto direct = parse_public_key_file(file);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->key, key->key);
}

TEST_F(MinisignTest, SignaturesOfMinisignVerifyAndEveryAlterationIsRefused) {
  const PublicKey key = key_of(signer);
  const PublicKey other_key = key_of(other);
  // The other key's bytes under the signer's id: the id check passes, the signature must not.
  PublicKey impostor = other_key;
  impostor.key_id = key.key_id;

  // A prehashed signature covers a hash of the data and a legacy one the data itself, so each case
  // runs through both ways of verifying.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = signer.sign(data_file, legacy, "timestamp:1765000000\tfile:vellmor-desktop");
    auto parsed = parse_signature_file(signature);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->key_id, key.key_id);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1765000000\tfile:vellmor-desktop");

    std::string tampered = data;
    // Flips one bit of byte 35,000 and keeps the length, so nothing but the content can give the
    // change away.
    tampered[tampered.size() / 2] ^= 0x01;
    // Ed25519 is deterministic: the same data and key give the same signature line, under another
    // trusted comment with another global signature.
    const std::string resigned = signer.sign(data_file, legacy, "timestamp:1\tfile:other");
    ASSERT_EQ(line_of(resigned, 1), line_of(signature, 1));
    std::string flipped_comment = signature;
    // Both texts are 14 characters long, so the file keeps its shape and still parses; the global
    // signature no longer fits the comment.
    flipped_comment.replace(flipped_comment.find("timestamp:1765"), 14, "timestamp:1766");

    struct Case {
      const char* name;
      // A reference to one of the keys above, which outlive the table.
      const PublicKey& key;
      std::string signature;
      std::string data;
      std::optional<Kind> expected;
    };
    // The kinds also fix the order of the checks. A changed signature byte breaks the global
    // signature too, yet InvalidSignature is expected, so the data must be checked before the
    // trusted comment. A foreign key id must be reported before either.
    const Case cases[] = {
        {"as made", key, signature, data, std::nullopt},
        {"with CR LF line ends", key, with_line(signature, 0, "untrusted comment: x\r"), data, std::nullopt},
        {"one byte of the data changed", key, signature, tampered, Kind::InvalidSignature},
        {"the data cut by a byte", key, signature, data.substr(0, data.size() - 1), Kind::InvalidSignature},
        {"another key", other_key, signature, data, Kind::KeyIdMismatch},
        {"another key under the signer's id", impostor, signature, data, Kind::InvalidSignature},
        {"the trusted comment changed", key, flipped_comment, data, Kind::InvalidTrustedComment},
        {"a signature byte changed", key, with_signature_bytes(signature, [](auto& raw) { raw[40] ^= 0x80; }), data,
         Kind::InvalidSignature},
        {"the key id in the signature changed", key, with_signature_bytes(signature, [](auto& raw) { raw[2] ^= 0x01; }),
         data, Kind::KeyIdMismatch},
        // Read as the other algorithm, the same signature must fail.
        {"the algorithm switched", key,
         with_signature_bytes(signature, [](auto& raw) { raw[1] = raw[1] == 'D' ? 'd' : 'D'; }), data,
         Kind::InvalidSignature},
        {"an unknown algorithm", key, with_signature_bytes(signature, [](auto& raw) { raw[1] = 'X'; }), data,
         Kind::UnsupportedAlgorithm},
        {"the global signature of another trusted comment", key, with_line(signature, 3, line_of(resigned, 3)), data,
         Kind::InvalidTrustedComment},
        {"another trusted comment with its own global signature", key,
         with_line(with_line(signature, 2, line_of(resigned, 2)), 3, line_of(resigned, 3)), data, std::nullopt},
        {"no trusted comment prefix", key, with_line(signature, 2, "timestamp:1765000000"), data, Kind::Malformed},
        {"no untrusted comment prefix", key, with_line(signature, 0, "comment: x"), data, Kind::Malformed},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(outcome(c.key, c.signature, c.data), c.expected) << c.name;
    }

    // Cut anywhere, the file is refused; it never verifies.
    for (std::size_t length = 0; length + 1 < signature.size(); length += 7) {
      // The cut is made in the file's text and then encoded, so the base64 stays valid and the
      // refusal must come from the reading of the lines.
      auto cut = parse_signature(base64_of(signature.substr(0, length)));
      if (!cut) {
        EXPECT_EQ(cut.error().kind, Kind::Malformed) << length;
        EXPECT_FALSE(cut.error().text.empty());
        continue;
      }
      // Only the final line feed may go.
      ADD_FAILURE() << "a signature cut to " << length << " of " << signature.size() << " bytes was read";
    }
    EXPECT_TRUE(parse_signature(base64_of(signature.substr(0, signature.size() - 1))));
  }
}

TEST_F(MinisignTest, MalformedTextsAreRefusedWithPlainReasons) {
  const std::string pub = signer.public_file();
  const std::string signature = signer.sign(data_file);
  struct Case {
    const char* name;
    // Selects the parser: parse_public_key when true, parse_signature when false.
    bool key;  // a key text, else a signature text
    std::string base64_text;
    std::string text;
  };
  // The texts are compared whole, so rewording a parser message means changing it here. "key line
  // cut" drops the line feed and 8 of the 56 key characters; the 48 left decode to 36 bytes. "key
  // without comment" has one line as well but is refused for its start, so that check must come
  // before the line count.
  const Case cases[] = {
      {"empty key", true, "", "the public key file is empty"},
      {"key not base64", true, "not base64!",
       "the public key file is not valid base64: invalid base64 symbol 0x20 at offset 3"},
      {"key cut to its comment", true, base64_of(pub.substr(0, pub.find('\n') + 1)),
       "the public key file has 1 lines, not 2"},
      {"key line cut", true, base64_of(pub.substr(0, pub.size() - 9) + "\n"), "the public key is 36 bytes, not 42"},
      {"key with a third line", true, base64_of(pub + "more\n"), "the public key file has 3 lines, not 2"},
      {"key without comment", true, base64_of(pub.substr(pub.find('\n') + 1)),
       "the public key file does not start with an untrusted comment"},
      {"key as the bare key line", true, pub.substr(pub.find('\n') + 1, 56),
       "the public key file does not start with an untrusted comment"},
      {"a signature for a key", true, base64_of(signature), "the public key file has 4 lines, not 2"},
      {"a key for a signature", false, base64_of(pub), "the signature file has 2 lines, not 4"},
      {"signature not base64", false, "%%%%",
       "the signature file is not valid base64: invalid base64 symbol '%' at offset 0"},
      {"signature too long", false, std::string(40'000, 'A'), "the signature file is longer than 16384 bytes"},
      {"signature line of a key", false, base64_of(with_line(signature, 1, pub.substr(pub.find('\n') + 1, 56))),
       "the signature is 42 bytes, not 74"},
  };
  for (const Case& c : cases) {
    // A text that parses by mistake gives an empty string, which matches none of the expected
    // reasons, so the case fails.
    const std::string got = c.key
                                ? (parse_public_key(c.base64_text) ? "" : parse_public_key(c.base64_text).error().text)
                                : (parse_signature(c.base64_text) ? "" : parse_signature(c.base64_text).error().text);
    EXPECT_EQ(got, c.text) << c.name;
  }
}

}  // namespace minisign_test
}  // namespace vellmor::updater
