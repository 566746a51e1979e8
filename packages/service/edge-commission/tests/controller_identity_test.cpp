/*
 * Table-driven checks of the steps of a Controller registration that need no gateway. The first
 * test feeds serial and DevEUI pairs to check_controller_identity, the second gives an identity
 * and a set of found rows to classify_inventory_rows, and the third pins the HTTP status and text
 * of InventoryError values. In the first two, success and failure share one expected string per
 * case, so a case that takes the wrong branch fails on the comparison.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/edge_commission/controller_inventory.hpp"

namespace vellmor::edge {
namespace {

TEST(ControllerIdentityTest, SerialMustMatchItsFactoryDevEui) {
  // The last three DevEUI bytes behind the prefix F1 give the expected serial:
  // 02-00-00-00-00-F1-A2-B3 ends in F1A2B3, so F1F1A2B3 is accepted and F1F1A2B4 is not. The cases
  // also fix the order of the checks: 4294967296 is one above the 32-bit maximum and is reported
  // before the malformed DevEUI beside it, and A10003E8 is refused as not a Controller although
  // its low bytes 0003E8 match.
  struct Case {
    std::uint64_t serial;
    std::string dev_eui;
    std::string want;  // the DevEUI of the identity, or the error text
  };
  const Case cases[] = {
      {0xF1F1A2B3, "02-00-00-00-00-F1-A2-B3", "0200000000f1a2b3"},
      {0xF1F1A2B3, "02:00:00:00:00:f1:a2:b3", "0200000000f1a2b3"},
      {0xF1000000, "0000000000000000", "0000000000000000"},
      {0xF1F1A2B4, "02-00-00-00-00-F1-A2-B3",
       "invalid Controller inventory identity: Controller serial F1F1A2B4 does not match DevEUI 0200000000f1a2b3 "
       "(expected F1F1A2B3)"},
      {4294967296, "not even hex", "invalid Controller inventory identity: Controller serial number must fit an unsigned 32-bit value"},
      {0xA10003E8, "02000000000003e8", "invalid Controller inventory identity: serial A10003E8 is not a Controller"},
      {0x00000001, "0200000000000001", "invalid Controller inventory identity: serial 00000001 is not a Controller"},
      {0xF1F1A2B3, "0200000000F1A2B", "invalid Controller inventory identity: DevEUI must contain exactly 16 hexadecimal characters"},
      {0xF1F1A2B3, "0200000000F1A2B30", "invalid Controller inventory identity: DevEUI must contain exactly 16 hexadecimal characters"},
      {0xF1F1A2B3, "0200000000F1A2BG", "invalid Controller inventory identity: DevEUI must contain exactly 16 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    auto identity = check_controller_identity(c.serial, c.dev_eui);
    if (identity) {
      EXPECT_EQ(identity->lora_dev_eui, c.want) << c.dev_eui;
      // The identity holds the serial as eight upper-case hex digits, while its DevEUI is lower
      // case without separators.
      EXPECT_EQ(identity->device_id, fmt::format("{:08X}", c.serial));
      EXPECT_EQ(identity->serial, identity->device_id);
    } else {
      EXPECT_EQ(identity.error().to_string(), c.want) << c.serial;
      EXPECT_EQ(identity.error().http_status_code(), 400u);
    }
  }
}

TEST(ControllerIdentityTest, RowsAreClassifiedExactly) {
  const ControllerIdentity id{"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3"};
  using Row = ExistingInventoryRow;
  // The device id is compared with case and the DevEUI without: f1f1a2b3 is a conflict,
  // 0200000000F1A2B3 still counts as present. An identity mismatch is reported ahead of ownership,
  // since F1000001 with org "o" gets the requested/found text. A second row makes a conflict even
  // when the first one matches exactly.
  struct Case {
    std::vector<Row> rows;
    std::string want;  // "present", "absent" or the conflict detail
  };
  const Case cases[] = {
      {{}, "absent"},
      {{Row{"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3", {}, {}}}, "present"},
      {{Row{"F1F1A2B3", "F1F1A2B3", "0200000000F1A2B3", {}, {}}}, "present"},
      {{Row{"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3", "org-1", {}}},
       "F1F1A2B3 / F1F1A2B3 is already owned; factory inventory registration requires both org_id and site_id to be NULL"},
      {{Row{"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3", {}, "site-1"}},
       "F1F1A2B3 / F1F1A2B3 is already owned; factory inventory registration requires both org_id and site_id to be NULL"},
      {{Row{"F1F1A2B3", "F1F1A2B3", {}, {}, {}}},
       "F1F1A2B3 / F1F1A2B3 is missing its factory DevEUI; explicitly reset the incomplete inventory row before "
       "registration"},
      {{Row{"F1F1A2B3", "F1F1A2B3", "0300000000f1a2b3", {}, {}}}, "F1F1A2B3 / F1F1A2B3 already maps to DevEUI 0300000000f1a2b3"},
      {{Row{"f1f1a2b3", "F1F1A2B3", "0200000000f1a2b3", {}, {}}},
       "requested F1F1A2B3 / F1F1A2B3 / 0200000000f1a2b3, found f1f1a2b3 / F1F1A2B3 / 0200000000f1a2b3 / org=<none> / "
       "site=<none>"},
      {{Row{"F1000001", "F1000001", "0200000000f1a2b3", "o", {}}},
       "requested F1F1A2B3 / F1F1A2B3 / 0200000000f1a2b3, found F1000001 / F1000001 / 0200000000f1a2b3 / org=o / "
       "site=<none>"},
      {{Row{"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3", {}, {}}, Row{"X", "Y", {}, {}, "s"}},
       "requested F1F1A2B3 / F1F1A2B3 / 0200000000f1a2b3, found F1F1A2B3 / F1F1A2B3 / 0200000000f1a2b3 / org=<none> / "
       "site=<none>, X / Y / <none> / org=<none> / site=s"},
  };
  for (const auto& c : cases) {
    auto got = classify_inventory_rows(id, c.rows);
    std::string text;
    if (got) {
      text = *got == InventoryPresence::Present ? "present" : "absent";
    } else {
      EXPECT_EQ(got.error().kind, InventoryError::Kind::IdentityConflict);
      EXPECT_EQ(got.error().http_status_code(), 409u);
      // The detail is compared without the "Controller inventory identity conflict: " prefix,
      // which to_string() adds.
      text = got.error().detail;
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(ControllerIdentityTest, ErrorTextsAndStatuses) {
  struct Case {
    InventoryError error;
    unsigned status;
    std::string text;
  };
  // A status from the gateway stays in the text and is not passed on: its 404 reaches the caller
  // as 502, like the other upstream failures, while 401 and 409 are kept for the session and for
  // identity conflicts.
  const Case cases[] = {
      {InventoryError::request_failed("Couldn't connect"), 502, "Supabase inventory request failed: Couldn't connect"},
      {InventoryError::http_status(404, "{}"), 502, "Supabase inventory returned HTTP 404: {}"},
      {InventoryError::not_confirmed("x"), 502, "Supabase did not confirm the Controller inventory write: x"},
      {InventoryError::session_rejected("y"), 401, "Edge session rejected: y"},
      {InventoryError::conflict("z"), 409, "Controller inventory identity conflict: z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.http_status_code(), c.status);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

}  // namespace
}  // namespace vellmor::edge
