/*
 * Reads JSON replies into records and checks what the readers accept. Required fields must be
 * present with the right type, optional ones may be missing or null, and unknown keys are skipped.
 * Values are not judged here; the sensor link does that with what it gets.
 */
#include "vellmor/edge_commission/site_rows.hpp"

#include <gtest/gtest.h>

namespace vellmor::edge {
namespace {

TEST(SiteRowsTest, UserObjects) {
  auto only_id = read_edge_user(R"({"id":"u-1"})");
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->id, "u-1");
  EXPECT_FALSE(only_id->email);
  auto full = read_edge_user(R"({"id":" u-2 ","email":"a@example.org","aud":"authenticated"})");
  ASSERT_TRUE(full);
  // The reader does not trim; the link itself refuses an id that is blank.
  EXPECT_EQ(full->id, " u-2 ");
  EXPECT_EQ(full->email, "a@example.org");
  EXPECT_FALSE(read_edge_user(R"({"id":"u","email":null})")->email);
  // A repeated key is an error, even with two well-formed values, instead of the last one winning.
  for (const char* bad : {R"({"email":"a@example.org"})", R"({"id":7})", R"({"id":"u","email":1})",
                          R"({"id":"a","id":"b"})", R"(["u"])", "not json", ""}) {
    EXPECT_FALSE(read_edge_user(bad)) << bad;
  }
  // The link puts "invalid user response: " in front of this text.
  EXPECT_EQ(read_edge_user(R"({"email":"x"})").error(), "missing field 'id'");
}

TEST(SiteRowsTest, SensorLinkObjects) {
  auto link = read_edge_sensor_link(
      R"({"status":"linked","name":null,"owner_user_id":"u","organization_id":"o","extra":{"a":[1]}})");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, "linked");
  EXPECT_FALSE(link->name);
  EXPECT_EQ(link->owner_user_id, "u");
  EXPECT_EQ(link->organization_id, "o");
  for (const char* bad : {R"({"name":"n"})", R"({"status":1})", R"({"status":"linked","organization_id":5})",
                          R"({"status":"linked","status":"linked"})", R"([{"status":"linked"}])"}) {
    EXPECT_FALSE(read_edge_sensor_link(bad)) << bad;
  }
}

TEST(SiteRowsTest, InventoryRows) {
  // A null org_id and a missing lora_dev_eui both read as absent.
  auto rows = read_inventory_rows(
      R"([{"device_id":"F1A2B3E4","serial":"F1A2B3E4","lora_dev_eui":"0200000000a2b3e4","org_id":null,"site_id":null,"mode":"x"},
          {"device_id":"D","serial":"S"}])");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].lora_dev_eui, "0200000000a2b3e4");
  EXPECT_FALSE((*rows)[0].org_id);
  EXPECT_FALSE((*rows)[0].site_id);
  EXPECT_FALSE((*rows)[1].lora_dev_eui);
  // An empty array is a good answer without rows, whereas null is refused below.
  EXPECT_TRUE(read_inventory_rows("[]")->empty());
  // A numeric serial is not converted to text, and one bad element, such as the "x" after a good
  // row, fails the whole list.
  for (const char* bad : {R"([{"device_id":"D","serial":4059116516}])", R"([{"device_id":"D"}])",
                          R"({"device_id":"D","serial":"S"})", R"([{"device_id":"D","serial":"S","org_id":1}])",
                          R"([{"device_id":"D","serial":"S"},"x"])", "null"}) {
    EXPECT_FALSE(read_inventory_rows(bad)) << bad;
  }
}

TEST(SiteRowsTest, InventoryBodyHasItsFixedKeys) {
  // Firmware version, hardware revision and mode are constants, not arguments. The comparison is
  // of exact text, so the order of the keys counts too.
  EXPECT_EQ(inventory_body("F1A2B3E4", "F1A2B3E4", "0200000000a2b3e4"),
            R"({"device_id":"F1A2B3E4","firmware_version":"0.0.0","hardware_rev":"RevA",)"
            R"("lora_dev_eui":"0200000000a2b3e4","mode":"unknown","serial":"F1A2B3E4"})");
}

}  // namespace
}  // namespace vellmor::edge
