// Wireshark's BACnet dissectors read the datagrams our encoders build; what they print must be
// what we meant to encode.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vellmor/bacnet_stack/apdu.hpp"
#include "vellmor/bacnet_stack/items.hpp"
#include "vellmor/bacnet_stack/units.hpp"

namespace vellmor::bacnet {
namespace {

namespace fs = std::filesystem;

// High octet first, the network order of the IPv4 and UDP headers.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Low octet first, for the pcap headers. The magic number written this way tells the reader the
// byte order of the other header fields; the frames themselves are unaffected.
void put32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Ethernet, IPv4 and UDP (port 47808 both ways) around one datagram.
std::vector<std::uint8_t> frame(const Octets& datagram) {
  // Broadcast destination, a locally administered source address, then EtherType 0x0800 for IPv4.
  std::vector<std::uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
  const auto ip_length = static_cast<std::uint16_t>(20 + 8 + datagram.size());
  std::vector<std::uint8_t> ip = {0x45, 0x00};
  put16(ip, ip_length);
  // TTL 64, protocol 17 (UDP), then the two checksum octets at index 10 and 11. They must be zero
  // while the sum below is taken.
  ip.insert(ip.end(), {0x00, 0x00, 0x00, 0x00, 64, 17, 0x00, 0x00, 192, 168, 1, 10, 192, 168, 1, 20});
  // The header checksum is the inverted ones' complement sum of the ten 16-bit words, with carries
  // folded back in. For a 21-octet datagram the total length is 0x0031 and the sum 0x208b0, which
  // folds to 0x08b2 and gives 0xf74d.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ip.size(); i += 2) sum += static_cast<std::uint32_t>((ip[i] << 8) | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  ip[10] = static_cast<std::uint8_t>(checksum >> 8);
  ip[11] = static_cast<std::uint8_t>(checksum);
  f.insert(f.end(), ip.begin(), ip.end());
  // The port is what makes tshark pass the payload to its BACnet dissectors.
  put16(f, 47808);
  put16(f, 47808);
  // The UDP length includes its own 8-octet header.
  put16(f, static_cast<std::uint16_t>(8 + datagram.size()));
  put16(f, 0);  // no UDP checksum
  f.insert(f.end(), datagram.begin(), datagram.end());
  return f;
}

// The classic pcap format: global header, then one record per frame.
void write_pcap(const fs::path& path, const std::vector<Octets>& datagrams) {
  std::vector<std::uint8_t> out;
  put32_le(out, 0xa1b2c3d4);
  out.insert(out.end(), {0x02, 0x00, 0x04, 0x00});  // version 2.4
  put32_le(out, 0);                                  // time zone
  put32_le(out, 0);                                  // accuracy
  put32_le(out, 65535);                              // snap length
  put32_le(out, 1);                                  // Ethernet
  // Records are one second apart with zero microseconds, so the times rise in file order.
  std::uint32_t second = 1'700'000'000;
  for (const auto& datagram : datagrams) {
    const auto f = frame(datagram);
    put32_le(out, second++);
    put32_le(out, 0);
    // Captured length, then original length; they are equal because no frame is cut.
    put32_le(out, static_cast<std::uint32_t>(f.size()));
    put32_le(out, static_cast<std::uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before tshark opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                               static_cast<std::streamsize>(out.size()));
}

// Returns what the command printed, or an empty string when no pipe could be opened. A bad exit
// status is recorded with EXPECT, since a fatal assertion cannot be used in a function that
// returns a value; the caller still gets the output.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // pclose waits for the command and returns a wait status, which has to be unpacked before the
  // exit code can be compared.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  return output;
}

// dissect() uses this list twice, for the -e options and for naming the columns, so the order here
// is the column order. The last two fields are empty when the dissector has no complaint.
const char* const kFields[] = {
    "bvlc.function",           "bacnet.control",           "bacnet.dnet",
    "bacnet.dadr_eth",         "bacnet.hopc",         "bacapp.type",              "bacapp.invoke_id",
    "bacapp.confirmed_service", "bacapp.unconfirmed_service", "bacapp.objectType", "bacapp.instance_number",
    "bacapp.property_identifier", "bacapp.vendor_identifier", "bacapp.present_value.real", "bacapp.error_class",
    "bacapp.error_code",       "bacapp.reject_reason", "bacapp.abort_reason",      "bacapp.SRV",
    "_ws.malformed",           "_ws.expert",
};

// Gives each test its own directory for the capture file and two ways to read it back: dissect()
// for single field values, verbose() for the full printed text.
class TsharkAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ is taken
    // from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "bacnet-tshark-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Not skipped: a machine without tshark fails here (scripts/install-deps installs it).
    ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
  }
  // Runs even when an assertion in SetUp fails, so the directory also goes on a machine without
  // tshark.
  void TearDown() override { fs::remove_all(dir_); }

  // One map of field -> printed value per datagram, in order.
  std::vector<std::map<std::string, std::string>> dissect(const std::vector<Octets>& datagrams) {
    const fs::path pcap = dir_ / "bacnet.pcap";
    write_pcap(pcap, datagrams);
    // HOME points at the test's directory so that settings in the real home directory are not
    // picked up. -n turns off name lookups, and occurrence=a prints every value of a repeated
    // field, joined by commas.
    std::string command = "HOME=" + dir_.string() + " tshark -n -r " + pcap.string() +
                          " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const char* field : kFields) command += std::string(" -e ") + field;
    command += " 2>/dev/null";
    std::istringstream lines(run(command));
    std::vector<std::map<std::string, std::string>> out;
    for (std::string line; std::getline(lines, line);) {
      std::map<std::string, std::string> row;
      std::size_t start = 0;
      for (const char* field : kFields) {
        // Without a further tab the rest of the line is the value, and start moves to the line's
        // end. Fields after that read as empty strings, so at() finds every name in kFields.
        const std::size_t tab = line.find('\t', start);
        row[field] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        start = tab == std::string::npos ? line.size() : tab + 1;
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // The text of all datagrams comes back as one string, so a search in it does not tell which
  // datagram matched.
  std::string verbose(const std::vector<Octets>& datagrams) {
    const fs::path pcap = dir_ / "verbose.pcap";
    write_pcap(pcap, datagrams);
    return run("HOME=" + dir_.string() + " tshark -n -r " + pcap.string() + " -V 2>/dev/null");
  }

  fs::path dir_;
};

TEST_F(TsharkAgreement, AnswersDecodeToWhatWasEncoded) {
  const NetworkAddress routed{9, {0x0a, 0x00, 0x00, 0x02, 0xba, 0xc0}};
  const auto rows = dissect({
      encode_i_am(3145729, 260),
      encode_read_property_ack(17, 0, 5, 85, std::nullopt, encode_application_real(21.5F)),
      encode_error_pdu(18, service::kReadProperty, 2, 32),
      encode_reject(19),
      encode_abort(20),
      encode_reject(21, routed),
  });
  // Must be fatal, because the rows are indexed by position below.
  ASSERT_EQ(rows.size(), 6U);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("_ws.malformed"), "") << row.at("bacapp.type");
    EXPECT_EQ(row.at("_ws.expert"), "") << row.at("bacapp.type");
  }

  // The I-Am goes out as a broadcast (0x0b), while the acknowledgement below is a unicast (0x0a).
  const auto& i_am = rows[0];
  EXPECT_EQ(i_am.at("bvlc.function"), "0x0b");
  EXPECT_EQ(i_am.at("bacapp.type"), "1");
  EXPECT_EQ(i_am.at("bacapp.unconfirmed_service"), "0");
  EXPECT_EQ(i_am.at("bacapp.objectType"), "8");
  EXPECT_EQ(i_am.at("bacapp.instance_number"), "3145729");
  EXPECT_EQ(i_am.at("bacapp.vendor_identifier"), "260");

  const auto& ack = rows[1];
  EXPECT_EQ(ack.at("bvlc.function"), "0x0a");
  EXPECT_EQ(ack.at("bacapp.type"), "3");
  EXPECT_EQ(ack.at("bacapp.invoke_id"), "17");
  EXPECT_EQ(ack.at("bacapp.confirmed_service"), "12");
  EXPECT_EQ(ack.at("bacapp.objectType"), "0");
  EXPECT_EQ(ack.at("bacapp.instance_number"), "5");
  EXPECT_EQ(ack.at("bacapp.property_identifier"), "85");
  EXPECT_EQ(ack.at("bacapp.present_value.real"), "21.5");

  const auto& error = rows[2];
  EXPECT_EQ(error.at("bacapp.type"), "5");
  EXPECT_EQ(error.at("bacapp.invoke_id"), "18");
  EXPECT_EQ(error.at("bacapp.confirmed_service"), "12");
  EXPECT_EQ(error.at("bacapp.error_class"), "2");
  EXPECT_EQ(error.at("bacapp.error_code"), "32");

  // The call passes just the invoke ID; reason 9 comes from the encoder, as do reason 4 and the
  // server flag of the abort below.
  const auto& reject = rows[3];
  EXPECT_EQ(reject.at("bacapp.type"), "6");
  EXPECT_EQ(reject.at("bacapp.invoke_id"), "19");
  EXPECT_EQ(reject.at("bacapp.reject_reason"), "9");
  EXPECT_EQ(reject.at("bacnet.control"), "0x00");

  const auto& abort = rows[4];
  EXPECT_EQ(abort.at("bacapp.type"), "7");
  EXPECT_EQ(abort.at("bacapp.invoke_id"), "20");
  EXPECT_EQ(abort.at("bacapp.abort_reason"), "4");
  EXPECT_EQ(abort.at("bacapp.SRV"), "1");

  // The same kind of reject, now with a destination: control bit 0x20 announces the network
  // number, address and hop count that the plain reject (0x00) leaves out.
  const auto& back = rows[5];
  EXPECT_EQ(back.at("bacnet.control"), "0x20");
  EXPECT_EQ(back.at("bacnet.dnet"), "9");
  EXPECT_EQ(back.at("bacnet.dadr_eth"), "0a:00:00:02:ba:c0");
  EXPECT_EQ(back.at("bacnet.hopc"), "255");
  EXPECT_EQ(back.at("bacapp.reject_reason"), "9");
}

TEST_F(TsharkAgreement, LengthsAndItemsReadBack) {
  PrioritySlots slots{};
  // One filled slot among fifteen nulls, so the dissector has to step over nulls on both sides of
  // the real.
  slots[7] = 42.5F;
  const auto text = verbose({
      encode_i_am(3145729, 260),
      encode_reject(21, NetworkAddress{9, {0x0a, 0x00, 0x00, 0x02, 0xba, 0xc0}}),
      encode_read_property_ack(2, 8, 3145729, 77, std::nullopt, encode_application_character_string("Vellmor-BACnet")),
      encode_read_property_ack(3, 1, 4, 87, std::nullopt, encode_ao_priority_array(slots)),
      encode_read_property_ack(4, 8, 3145729, 97, std::nullopt,
                               encode_application_bit_string({false, false, false, false, false, true})),
  });
  // The dissector prints the BVLC header length, then the datagram length it read from it.
  EXPECT_NE(text.find("BVLC-Length: 4 of 21 bytes"), std::string::npos) << text;
  // The routed reject: 4 octets of BVLC, 12 of network header with the six-octet address, and 3 of
  // reject PDU.
  EXPECT_NE(text.find("BVLC-Length: 4 of 19 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("Vellmor-BACnet"), std::string::npos) << text;
  EXPECT_NE(text.find("42.5"), std::string::npos) << text;
  // The bit at index 5 is the one set. This name appears only if the bits are packed from the high
  // end.
  EXPECT_NE(text.find("subscribeCOV = TRUE"), std::string::npos) << text;
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
}

TEST_F(TsharkAgreement, UnitsOfTheStandardFields) {
  // Debian's Wireshark names units up to 47822; millisiemens-per-centimeter came later, so only
  // its number is checked.
  const struct {
    const char* field;
    const char* printed;
  } cases[] = {
      {"vpd", "units:  Kilopascals (54)"},          {"co2", "units:  Parts Per Million (96)"},
      {"soil_vwc", "units:  Percent (98)"},         {"air_temp", "units:  Degrees Fahrenheit (64)"},
      {"humidity", "units:  Relative Humidity (29)"}, {"rssi", "units:  No Units (95)"},
      {"pore_ec", "(47910)"},
  };
  // One acknowledgement of property 117 per field, all read in a single tshark run.
  std::vector<Octets> datagrams;
  for (const auto& c : cases) {
    datagrams.push_back(encode_read_property_ack(1, 0, 7, 117, std::nullopt,
                                                 encode_application_enumerated(bacnet_unit_for_field(c.field))));
  }
  const auto text = verbose(datagrams);
  for (const auto& c : cases) EXPECT_NE(text.find(c.printed), std::string::npos) << c.field;
  // Not the kelvin-per-hour unit that 181 would be.
  EXPECT_EQ(text.find("degrees-Kelvin-per-hour"), std::string::npos);
}

}  // namespace
}  // namespace vellmor::bacnet
