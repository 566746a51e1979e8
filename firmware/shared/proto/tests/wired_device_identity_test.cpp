/*
 * Checks the rules that a device identity must meet, starting from two valid identities, one
 * provisioned and one not. Each table row changes one field of a fresh copy, so its result
 * isolates one rule. A provisioned identity needs its fields filled in and consistent with each
 * other, while an unprovisioned one must leave them at zero.
 */
#include "vellmor/proto/wired_device_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vellmor::proto {
namespace {

WiredDeviceIdentity provisioned() {
  WiredDeviceIdentity id;
  id.device_id = "KYZ-1A2B";
  id.provisioned = true;
  id.mode = 1;
  id.hw_rev = 3;
  // The low three bytes, 12 34 56, reappear as the last three of dev_eui. Change one without the
  // other and validation fails.
  id.serial = 0xF1123456;
  id.dev_eui = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x12, 0x34, 0x56};
  id.fw_version = 0x00010203;
  return id;
}

// Mode, hw_rev, serial and dev_eui keep their defaults, which must be zero for this to be valid.
// The firmware version is still required.
WiredDeviceIdentity unprovisioned() {
  WiredDeviceIdentity id;
  id.device_id = "KYZ-NEW";
  id.fw_version = 7;
  return id;
}

struct IdentityCase {
  const char* name;
  // A factory and not a value, so each row edits its own copy and can't affect the next.
  std::function<WiredDeviceIdentity()> make;
  bool valid;
};

TEST(WiredDeviceIdentity, Rules) {
  // The id limits are tested from both sides: 16 characters pass and 17 fail; '!' (0x21) and '~'
  // (0x7E) pass, while space (0x20) and DEL (0x7F) fail. Serial 0xF1123457 fails because dev_eui
  // still ends in 34 56.
  const IdentityCase cases[] = {
      {"provisioned", provisioned, true},
      {"unprovisioned", unprovisioned, true},
      {"id of 16", [] { auto i = provisioned(); i.device_id = std::string(16, 'K'); return i; }, true},
      {"id edge characters", [] { auto i = provisioned(); i.device_id = "!~"; return i; }, true},
      {"id of 17", [] { auto i = provisioned(); i.device_id = std::string(17, 'K'); return i; }, false},
      {"empty id", [] { auto i = provisioned(); i.device_id.clear(); return i; }, false},
      {"id with space", [] { auto i = provisioned(); i.device_id = "KYZ 1"; return i; }, false},
      {"id with DEL", [] { auto i = provisioned(); i.device_id = "KYZ\x7f"; return i; }, false},
      {"id with non-ASCII", [] { auto i = provisioned(); i.device_id = "KYZ\xC3\xA9"; return i; }, false},
      {"fw 0", [] { auto i = provisioned(); i.fw_version = 0; return i; }, false},
      {"unprovisioned fw 0", [] { auto i = unprovisioned(); i.fw_version = 0; return i; }, false},
      {"serial top byte F2", [] { auto i = provisioned(); i.serial = 0xF2123456; return i; }, false},
      {"serial low digits", [] { auto i = provisioned(); i.serial = 0xF1123457; return i; }, false},
      {"eui byte 4 is free", [] { auto i = provisioned(); i.dev_eui[4] = 0xFF; return i; }, true},
      {"mode 2", [] { auto i = provisioned(); i.mode = 2; return i; }, false},
      {"hw_rev 0", [] { auto i = provisioned(); i.hw_rev = 0; return i; }, false},
      {"unprovisioned mode", [] { auto i = unprovisioned(); i.mode = 1; return i; }, false},
      {"unprovisioned hw_rev", [] { auto i = unprovisioned(); i.hw_rev = 1; return i; }, false},
      {"unprovisioned serial", [] { auto i = unprovisioned(); i.serial = 0xF1000000; return i; }, false},
  };
  for (const auto& c : cases) {
    auto r = validate_wired_device_identity(c.make());
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), WireError::invalid_value()) << c.name;
    }
  }
}

TEST(WiredDeviceIdentity, UnprovisionedRefusesAnyNonZeroDevEuiByte) {
  // One byte is set at a time, so a check that skips any position fails with that index.
  for (std::size_t i = 0; i < 8; ++i) {
    auto id = unprovisioned();
    id.dev_eui[i] = 0x01;
    EXPECT_FALSE(validate_wired_device_identity(id)) << i;
  }
}

}  // namespace
}  // namespace vellmor::proto
