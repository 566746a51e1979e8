/*
 * Tests how a commission body is read, without a server or database. One test checks accepted
 * bodies and their defaults; the other checks that unreadable bodies get the right status and text
 * prefix.
 */
#include <string>

#include <gtest/gtest.h>

#include "vellmor/edge_commission/routes.hpp"

namespace vellmor::edge {
namespace {

constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";
constexpr const char* kData = "Failed to deserialize the JSON body into the target type: ";

TEST(CommissionRequestTest, ReadsEveryKey) {
  // The body includes application_id, which the reader must ignore rather than refuse. The serial
  // is above the signed 32-bit range.
  auto full = read_commission_request(
      R"({"serial_number":2701132776,"dev_eui":"70b3d57ed00003e8","app_key":"k","name":"n","force_rotate":true,)"
      R"("device_profile_name":"p","link_access_token":"t","application_id":"ignored"})");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->serial_number, 2701132776);
  EXPECT_EQ(full->dev_eui, "70b3d57ed00003e8");
  EXPECT_EQ(full->app_key, "k");
  EXPECT_EQ(full->name, "n");
  EXPECT_TRUE(full->force_rotate);
  EXPECT_EQ(full->device_profile_name, "p");
  EXPECT_EQ(full->link_access_token, "t");

  // A null app_key or name reads the same as an absent one. The negative serial and empty DevEUI
  // show that this step checks types, not meaning.
  auto least = read_commission_request(R"({"serial_number":-3,"dev_eui":"","app_key":null,"name":null})");
  ASSERT_TRUE(least) << least.error().text;
  EXPECT_EQ(least->serial_number, -3);  // the handler refuses it with its own text
  EXPECT_FALSE(least->app_key || least->name || least->device_profile_name || least->link_access_token);
  EXPECT_FALSE(least->force_rotate);

  // This is the largest signed 64-bit value; the refusal table has the next one up.
  auto widest = read_commission_request(R"({"serial_number":9223372036854775807,"dev_eui":"x"})");
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->serial_number, INT64_MAX);
}

TEST(CommissionRequestTest, RefusesBodiesItCannotRead) {
  struct Case {
    const char* body;
    unsigned status;
  };
  // Text that is not valid JSON gives 400: empty, cut off, trailing words or a bad UTF-8 byte.
  // Valid JSON of the wrong shape gives 422. That includes 1.0 for the serial, a repeated
  // serial_number, and null for force_rotate, although null is fine for app_key.
  const Case cases[] = {
      {"", 400},
      {"{", 400},
      {R"({"serial_number":1,"dev_eui":"x"} trailing)", 400},
      {"{\"serial_number\":1,\"dev_eui\":\"\xff\"}", 400},
      {R"([1,2])", 422},
      {R"("text")", 422},
      {R"({"dev_eui":"x"})", 422},
      {R"({"serial_number":1})", 422},
      {R"({"serial_number":"1","dev_eui":"x"})", 422},
      {R"({"serial_number":1.0,"dev_eui":"x"})", 422},
      {R"({"serial_number":null,"dev_eui":"x"})", 422},
      {R"({"serial_number":9223372036854775808,"dev_eui":"x"})", 422},
      {R"({"serial_number":18446744073709551616,"dev_eui":"x"})", 422},
      {R"({"serial_number":1,"dev_eui":7})", 422},
      {R"({"serial_number":1,"dev_eui":null})", 422},
      {R"({"serial_number":1,"dev_eui":"x","force_rotate":"true"})", 422},
      {R"({"serial_number":1,"dev_eui":"x","force_rotate":null})", 422},
      {R"({"serial_number":1,"dev_eui":"x","app_key":5})", 422},
      {R"({"serial_number":1,"dev_eui":"x","link_access_token":{}})", 422},
      {R"({"serial_number":1,"dev_eui":"x","serial_number":2})", 422},
  };
  for (const auto& c : cases) {
    auto read = read_commission_request(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body;
    const std::string prefix = c.status == 400 ? kSyntax : kData;
    EXPECT_EQ(read.error().text.rfind(prefix, 0), 0u) << read.error().text;
    // Some detail must follow the prefix, but its wording is left open.
    EXPECT_GT(read.error().text.size(), prefix.size()) << c.body;
  }
}

}  // namespace
}  // namespace vellmor::edge
