/*
 * Turns lsblk's JSON into a list of disks and decides which of them may be overwritten.
 * read_block_devices fills each disk from its JSON object, and disk_identity then hashes the
 * stable fields into a fingerprint. The caller hands that fingerprint back to select_target_disk,
 * which compares it with a fresh listing before it tests eligibility. The same eligibility test
 * filters the JSON list of removable disks, so a disk that is refused as a target is not offered
 * either. Fields of the wrong type mostly read as absent, false or zero and do not fail the whole
 * listing.
 */
#include "vellmor/edge_install/block_devices.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_install/run_tool.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge_install {
namespace {

constexpr std::string_view disks_target = "vellmor_edge_install::gateway_disks";

using Json = nlohmann::json;

// Missing, null, non-string and blank values all give nullopt, so callers have one absent case to
// handle and a returned text is never empty.
std::optional<std::string> text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto trimmed = json::trim_unicode_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// lsblk prints flags as JSON booleans or as "0" and "1" strings depending on its version, so both
// forms are read. Other values count as false.
bool flag_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == 1;
  if (found->is_number_integer()) return found->get<std::int64_t>() == 1;
  if (found->is_string()) {
    const auto& text = found->get_ref<const std::string&>();
    return text == "1" || text == "true";
  }
  return false;
}

// Accepts a JSON number or a decimal string: " +42 " gives 42. Negative, overflowing or partly
// numeric values such as "42G" give 0, which check_disk_eligibility later reads as a disk without
// media.
std::uint64_t count_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  if (!found->is_string()) return 0;
  std::string_view text = json::trim_unicode_white_space(found->get_ref<const std::string&>());
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Reads both the single "mountpoint" and the "mountpoints" array. The single one comes first, and
// callers that want one mount point take the front. Null entries in the array are skipped.
std::vector<std::string> mount_points_of(const Json& object) {
  std::vector<std::string> points;
  if (auto point = text_of(object, "mountpoint")) points.push_back(std::move(*point));
  const auto list = object.find("mountpoints");
  if (list != object.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      const auto trimmed = json::trim_unicode_white_space(entry.get_ref<const std::string&>());
      if (!trimmed.empty()) points.emplace_back(trimmed);
    }
  }
  return points;
}

// Matches whole paths, so "/home" counts and "/media/card" does not. Only /System/Volumes is
// matched as a prefix.
bool is_system_mount(std::string_view point) {
  constexpr std::string_view system[] = {"/", "/boot", "/boot/efi", "/usr", "/var", "/home", "[SWAP]"};
  for (auto candidate : system) {
    if (point == candidate) return true;
  }
  return point.size() >= 15 && point.starts_with("/System/Volumes");
}

// Depth-first: an object's own mount points before its children's. The reader's depth limit
// bounds the recursion.
std::optional<std::string> find_system_mount(const Json& object) {
  for (auto& point : mount_points_of(object)) {
    if (is_system_mount(point)) return point;
  }
  // A volume inside an encrypted or LVM partition is a child of that partition, not of the disk,
  // so looking at the disk's direct children alone would miss a mounted root.
  const auto children = object.find("children");
  if (children != object.end() && children->is_array()) {
    for (const auto& child : *children) {
      if (!child.is_object()) continue;
      if (auto found = find_system_mount(child)) return found;
    }
  }
  return std::nullopt;
}

// Fed as the fingerprint's definition orders it: texts end in 0xFF, numbers are 8 bytes
// little-endian, an optional text is 8 bytes of 0 or 1 and then the text.
class IdentityBytes {
 public:
  // The byte 0xFF does not occur in UTF-8, so it marks the end clearly: "ab" then "c" feeds other
  // bytes than "a" then "bc".
  void text(std::string_view value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    bytes_.push_back(0xFF);
  }
  // Shifting the bytes out by hand makes the fingerprint the same on hosts of either byte order.
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void optional_text(const std::optional<std::string>& value) {
    number(value ? 1 : 0);
    if (value) text(*value);
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The disk's name, size, model, transport and partitions must be filled in before this call. Mount
// points and labels are left out, so mounting or unmounting a partition does not change the
// identity. A change to the fields or their order changes the identity of every disk.
std::string disk_identity(const BlockDevice& disk, const Json& entry) {
  IdentityBytes feed;
  feed.text(disk.name);
  feed.number(disk.size);
  feed.text(disk.model);
  feed.optional_text(disk.transport);
  std::string serial_wwn;
  // Serial "A1" and WWN "0x5" feed as "A1/0x5". One alone feeds without the slash, and neither
  // feeds as an absent text.
  for (const char* key : {"serial", "wwn"}) {
    if (auto value = text_of(entry, key)) {
      if (!serial_wwn.empty()) serial_wwn += "/";
      serial_wwn += *value;
    }
  }
  feed.optional_text(serial_wwn.empty() ? std::nullopt : std::optional(serial_wwn));
  for (const auto& partition : disk.partitions) {
    feed.text(partition.name);
    feed.number(partition.size);
    feed.optional_text(partition.fs_type);
  }
  return fmt::format("{:016x}", siphash13(feed.bytes()));
}

// Builds text for the log only, such as "sdb1 268435456 vfat, sdb2 1024 -", where the dash stands
// for no file system.
std::string describe_partitions(const std::vector<BlockPartition>& partitions) {
  std::string text;
  for (const auto& partition : partitions) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {} {}", partition.name, partition.size, partition.fs_type.value_or("-"));
  }
  return text;
}

// b must lie between 1 and 63, because a shift by 64 bits is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// SipHash with one round for each 8-byte word and three at the end. Words are assembled byte by
// byte in little-endian order, so the result does not depend on the host or on the alignment of
// the data.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(data[at + i]) << (8 * i);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the low byte of the length on top and the 0 to 7 leftover bytes below. For
  // 11 bytes, whole is 8, three bytes fill the low 24 bits and 11 sits in the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const std::vector<std::string>& lsblk_arguments() {
  // The -b option matters: sizes must arrive in plain bytes, since count_of turns a rounded text
  // such as "58G" into 0. The column names are the keys that read_block_devices looks up, in lower
  // case.
  static const std::vector<std::string> arguments{
      "-J", "-b", "-o", "NAME,PATH,SIZE,MODEL,SERIAL,WWN,RM,HOTPLUG,RO,TYPE,MOUNTPOINT,FSTYPE,LABEL,TRAN"};
  return arguments;
}

// Fails only when the text does not parse or has no "blockdevices" array. A single entry without a
// name, or of a type not wanted here, is skipped.
expected<std::vector<BlockDevice>, std::string> read_block_devices(std::string_view lsblk_json) {
  json::StrictOptions options;
  options.refuse_duplicates_in = [](std::string_view) { return false; };
  auto parsed = json::parse_strict(lsblk_json, options);
  if (!parsed) return make_unexpected("cannot read lsblk output: " + parsed.error().to_string());
  const Json& root = *parsed;
  const auto list = root.is_object() ? root.find("blockdevices") : root.end();
  if (!root.is_object() || list == root.end() || !list->is_array()) {
    return make_unexpected(std::string("lsblk output has no blockdevices"));
  }
  std::vector<BlockDevice> disks;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = text_of(entry, "name");
    if (!name) continue;
    const std::string type = text_of(entry, "type").value_or("");
    BlockDevice disk;
    // Loop, zram and ram devices stay in the list with a mark, so choosing one gets a clear
    // refusal and not "not in the disk list". Other entries whose type is not "disk" are dropped.
    disk.virtual_disk =
        type == "loop" || name->starts_with("loop") || name->starts_with("zram") || name->starts_with("ram");
    if (!disk.virtual_disk && type != "disk") continue;
    // Either flag is enough. internal is simply the opposite, and it makes check_disk_eligibility
    // refuse the disk.
    disk.removable = flag_of(entry, "rm") || flag_of(entry, "hotplug");
    disk.internal = !disk.removable;
    const auto children = entry.find("children");
    if (children != entry.end() && children->is_array()) {
      for (const Json& child : *children) {
        if (!child.is_object() || text_of(child, "type") != std::optional<std::string>("part")) continue;
        auto child_name = text_of(child, "name");
        if (!child_name) continue;
        BlockPartition partition;
        // The fallback path uses the name, so it must be built before the name is moved away on
        // the next line. The same order holds for the disk itself below.
        partition.path = text_of(child, "path").value_or("/dev/" + *child_name);
        partition.name = std::move(*child_name);
        partition.size = count_of(child, "size");
        partition.fs_type = text_of(child, "fstype");
        partition.label = text_of(child, "label");
        auto points = mount_points_of(child);
        if (!points.empty()) partition.mount_point = std::move(points.front());
        disk.partitions.push_back(std::move(partition));
      }
    }
    disk.path = text_of(entry, "path").value_or("/dev/" + *name);
    disk.name = std::move(*name);
    disk.size = count_of(entry, "size");
    disk.model = text_of(entry, "model").value_or("Unknown disk");
    disk.transport = text_of(entry, "tran");
    // Must come after the fields and partitions above are filled in, because they all go into the
    // hash.
    disk.identity = disk_identity(disk, entry);
    disk.writable = !flag_of(entry, "ro");
    // Searches the raw JSON, since disk.partitions holds only direct children of type "part" and
    // would hide mounts nested deeper.
    disk.system_mount = find_system_mount(entry);
    disks.push_back(std::move(disk));
  }
  return disks;
}

// Runs lsblk on each call, so callers that list again see disks that were swapped, removed or
// repartitioned in between.
expected<std::vector<BlockDevice>, std::string> list_block_devices() {
  auto output = run_tool("lsblk", lsblk_arguments());
  if (!output) return make_unexpected(std::move(output.error()));
  return read_block_devices(*output);
}

// Returns the reason for refusal, or nullopt when the disk may be written. The first test that
// hits decides the message, so a system disk is named as such before it is called internal.
std::optional<std::string> check_disk_eligibility(const BlockDevice& disk) {
  const std::string& path = disk.path;
  if (disk.virtual_disk) return path + " is a virtual disk.";
  if (disk.system_mount) return path + " holds a system volume mounted at " + *disk.system_mount + ".";
  if (disk.internal) return path + " is an internal disk.";
  if (disk.size == 0) return path + " has no media. Insert the SD card.";
  // The limit is 2^38 = 274877906944 bytes, and a disk of exactly that size still passes.
  if (disk.size > (std::uint64_t{1} << 38)) return path + " is larger than 256 GB.";
  if (!disk.writable) return path + " is read-only. Check the lock switch on the card.";
  return std::nullopt;
}

// Accepts a full path or a bare name, and returns a copy, so the result does not depend on the
// list.
expected<BlockDevice, std::string> select_target_disk(const std::vector<BlockDevice>& disks, std::string_view device,
                                                     std::string_view identity) {
  const BlockDevice* found = nullptr;
  for (const auto& disk : disks) {
    if (disk.path == device || disk.name == device) {
      found = &disk;
      break;
    }
  }
  if (found == nullptr) {
    return make_unexpected(std::string(device) + " is not in the disk list. Refresh the list, then try again.");
  }
  // The system can give the same device name to another card, so a matching name is not enough.
  // This test comes first, so a swapped disk is reported as changed and not by its eligibility.
  if (found->identity != identity) {
    log::warn(disks_target, "disk identity changed",
              {{"device", found->path},
               {"size", found->size},
               {"model", found->model},
               {"bus", found->transport.value_or("")},
               {"partitions", describe_partitions(found->partitions)}});
    return make_unexpected(std::string(device) +
                           " changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
  }
  if (auto refused = check_disk_eligibility(*found)) return make_unexpected(std::move(*refused));
  return *found;
}

// Lists only disks that pass check_disk_eligibility. Absent optional values are written as null,
// so each object has the same keys in the same order.
std::string removable_disks_json(const std::vector<BlockDevice>& disks) {
  using Ordered = nlohmann::ordered_json;
  const auto optional = [](const std::optional<std::string>& value) { return value ? Ordered(*value) : Ordered(); };
  Ordered list = Ordered::array();
  for (const auto& disk : disks) {
    if (check_disk_eligibility(disk)) continue;
    Ordered partitions = Ordered::array();
    for (const auto& partition : disk.partitions) {
      partitions.push_back(Ordered{{"id", partition.name},
                                   {"devicePath", partition.path},
                                   {"sizeBytes", partition.size},
                                   {"content", optional(partition.fs_type)},
                                   {"label", optional(partition.label)},
                                   {"mountPoint", optional(partition.mount_point)}});
    }
    list.push_back(Ordered{{"id", disk.name},
                           {"devicePath", disk.path},
                           {"sizeBytes", disk.size},
                           {"model", disk.model},
                           {"bus", optional(disk.transport)},
                           {"partitions", std::move(partitions)},
                           {"identity", disk.identity}});
  }
  // Invalid UTF-8, for instance in a label, is replaced here. The default handler would throw.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vellmor::edge_install
