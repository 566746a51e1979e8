// The image's partition table and its bytes as the card writer reads them, against tables that
// sfdisk and sgdisk made and ones made by hand, and gzip files that gzip itself wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_install/boot_partition.hpp"
#include "vellmor/edge_install/gateway_sd.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

// Checks how the head of a disk image is turned into the byte offset and size of its FAT boot
// partition, how a file name decides the image kind, and how ImageReader delivers plain or
// unpacked bytes. GatewayImage has sfdisk or sgdisk write a table into an empty image and passes
// its head to locate_boot_partition, while hand-made heads cover edges such as bad counts and
// cut-off headers. ImageBytes builds gzip files with the real gzip and reads them back in several
// chunk sizes. The shell tools have to be installed, since a failing command fails the test.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::vector<std::uint8_t> head_of(const fs::path& image, std::size_t limit = image_head_bytes) {
  std::ifstream in(image, std::ios::binary);
  std::vector<std::uint8_t> bytes(limit);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
  // Trimmed to what was read, so an image shorter than the limit gives a shorter head and not one
  // padded with zeros.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Writes the lowest byte first: 4096 at width 4 becomes 00 10 00 00. The vector is not grown, so
// at + width must lie within it.
void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

class GatewayImage : public ::testing::Test {
 protected:
  fixtures::TempDir dir_{"gateway-image"};
  fs::path image_ = dir_.path() / "card.img";

  expected<BootPartitionLocation, std::string> table(const std::string& tool, const std::string& script) {
    // Removing the file first gives 8 MiB of zeros each time, so no table from an earlier case
    // survives at either end of the image.
    sh(fmt::format("rm -f '{0}' && truncate -s 8M '{0}'", image_.string()));
    if (tool == "sfdisk") {
      // The scripts hold a backslash and an n, which printf turns into line ends. The script is
      // printf's format string, so a percent sign in it would be read as a conversion.
      sh(fmt::format("printf '{}' | sfdisk -q '{}' >/dev/null", script, image_.string()));
    } else {
      sh(fmt::format("sgdisk -o {} '{}' >/dev/null", script, image_.string()));
    }
    return locate_boot_partition(head_of(image_));
  }
};

TEST_F(GatewayImage, TablesOfTheRealToolsAreRead) {
  struct Case {
    std::string tool, script;
    expected<BootPartitionLocation, std::string> found;
  };
  // Tables count in 512-byte sectors and the result is in bytes: at(2048, 4096) means offset
  // 1048576 and size 2097152.
  const auto at = [](std::uint64_t first, std::uint64_t sectors) {
    return expected<BootPartitionLocation, std::string>(BootPartitionLocation{first * 512, sectors * 512});
  };
  const auto none = make_unexpected(std::string("The image has no FAT boot partition."));
  // sfdisk takes a size but sgdisk takes an inclusive last sector, so 2048:6143 is 4096 sectors.
  const Case cases[] = {
      {"sfdisk", "label: dos\\nstart=2048, size=4096, type=c\\nstart=6144, type=83\\n", at(2048, 4096)},
      // The first FAT type in entry order, whatever comes before it.
      {"sfdisk", "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=1024, type=e\\n", at(4096, 1024)},
      {"sfdisk", "label: dos\\nstart=2048, size=2048, type=ef\\n", at(2048, 2048)},
      {"sfdisk", "label: dos\\nstart=2048, size=2048, type=83\\n", none},
      {"sgdisk", "-n 1:2048:6143 -t 1:EF00", at(2048, 4096)},
      {"sgdisk", "-n 1:2048:4095 -t 1:8300 -n 2:4096:8191 -t 2:0700", at(4096, 4096)},
      // Both boot types: the lower entry wins.
      {"sgdisk", "-n 1:2048:4095 -t 1:0700 -n 2:4096:8191 -t 2:EF00", at(2048, 2048)},
      {"sgdisk", "-n 1:2048:4095 -t 1:8300", none},
  };
  for (const auto& c : cases) EXPECT_EQ(table(c.tool, c.script), c.found) << c.tool << " " << c.script;
}

// A hybrid table: an MBR FAT entry beside the protective one is not looked at.
TEST_F(GatewayImage, AProtectiveEntryMeansGptEvenBesideAFatEntry) {
  ASSERT_EQ(table("sgdisk", "-n 1:2048:4095 -t 1:8300 -n 2:4096:8191 -t 2:8300"),
            make_unexpected(std::string("The image has no FAT boot partition.")));
  auto head = head_of(image_);
  // MBR entry 1 as a FAT partition over the second GPT partition.
  const std::size_t entry = 446 + 16;
  // MBR entries are 16 bytes each from offset 446, so the second starts at 462, with its type at
  // +4, first sector at +8 and sector count at +12. The first entry keeps the protective type.
  head[entry + 4] = 0x0c;
  put_le(head, entry + 8, 4096, 4);
  put_le(head, entry + 12, 4096, 4);
  // Read as an MBR, this head would give sector 4096. The error shows that the GPT alone decides.
  EXPECT_EQ(locate_boot_partition(head), make_unexpected(std::string("The image has no FAT boot partition.")));
}

TEST_F(GatewayImage, HandMadeTablesAtTheirEdges) {
  const auto no_table = make_unexpected(std::string("The image has no partition table."));
  std::vector<std::uint8_t> mbr(512, 0);
  // The two signature bytes end the sector. Without them the head counts as having no table, as
  // the 0x54 variant below shows.
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  // The first FAT entry has no sectors: the next one is taken.
  mbr[446 + 4] = 0x0c;
  put_le(mbr, 446 + 8, 2048, 4);
  mbr[446 + 16 + 4] = 0x0b;
  put_le(mbr, 446 + 16 + 8, 8192, 4);
  put_le(mbr, 446 + 16 + 12, 100, 4);
  // The second entry starts at sector 8192, byte 4194304, and its 100 sectors are 51200 bytes.
  EXPECT_EQ(locate_boot_partition(mbr), (BootPartitionLocation{8192 * 512, 100 * 512}));
  EXPECT_EQ(locate_boot_partition(std::span(mbr).first(511)), no_table);
  auto unsigned_ = mbr;
  unsigned_[510] = 0x54;
  EXPECT_EQ(locate_boot_partition(unsigned_), no_table);

  // A GPT by hand: protective entry, header at 512, entries wherever the header says.
  std::vector<std::uint8_t> gpt(image_head_bytes, 0);
  gpt[510] = 0x55;
  gpt[511] = 0xaa;
  gpt[446 + 4] = 0xee;
  std::copy_n("EFI PART", 8, gpt.begin() + 512);
  // The header begins at byte 512, so these are its fields at +72 for the array's first sector,
  // +80 for the entry count and +84 for the entry size. The checksum fields stay zero and such
  // heads are still accepted below, so a match does not depend on them.
  const auto header = [&](std::uint64_t array, std::uint64_t count, std::uint64_t size) {
    auto copy = gpt;
    put_le(copy, 584, array, 8);
    put_le(copy, 592, count, 4);
    put_le(copy, 596, size, 4);
    return copy;
  };
  const std::uint8_t efi[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
  // An entry has its type in the first 16 bytes, its first sector at +32 and its last at +40. The
  // bytes are taken by value, so calls can be nested and the source head stays as it was.
  auto with_entry = [&](std::vector<std::uint8_t> bytes, std::size_t at, std::uint64_t first, std::uint64_t last) {
    std::copy_n(efi, 16, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    put_le(bytes, at + 32, first, 8);
    put_le(bytes, at + 40, last, 8);
    return bytes;
  };
  // Array sector 2 is byte 1024. The last sector is inclusive, so 40 to 79 is 40 sectors.
  EXPECT_EQ(locate_boot_partition(with_entry(header(2, 4, 128), 1024, 40, 79)), (BootPartitionLocation{40 * 512, 40 * 512}));
  // Empty or reversed ranges pass over to the next entry; odd entry sizes are honoured.
  auto two = with_entry(with_entry(header(2, 4, 256), 1024, 0, 10), 1024 + 256, 90, 89);
  EXPECT_EQ(locate_boot_partition(two), make_unexpected(std::string("The image has no FAT boot partition.")));
  // The third entry is at 1536, and equal first and last sectors make a partition of one sector,
  // 512 bytes.
  EXPECT_EQ(locate_boot_partition(with_entry(two, 1024 + 512, 100, 100)), (BootPartitionLocation{100 * 512, 512}));
  // Header fields out of range, an array past the head, a head too short for the header.
  EXPECT_EQ(locate_boot_partition(header(2, 0, 128)), no_table);
  EXPECT_EQ(locate_boot_partition(header(2, 1025, 128)), no_table);
  EXPECT_EQ(locate_boot_partition(header(2, 4, 127)), no_table);
  EXPECT_EQ(locate_boot_partition(header(2, 4, 4097)), no_table);
  // 2^55 times 512 is 2^64, which wraps to 0 in 64 bits. Without a guard against that, the array
  // would seem to start inside the head.
  EXPECT_EQ(locate_boot_partition(header(std::uint64_t{1} << 55, 4, 128)), no_table);
  EXPECT_EQ(locate_boot_partition(header(2048, 4, 128)), no_table);
  // Four entries from sector 2047 end at byte 1048576, which still fits, so the error is about the
  // missing partition. A fifth would end at 1048704, past the head, and the table is then rejected
  // as a whole.
  EXPECT_EQ(locate_boot_partition(header(2047, 4, 128)), make_unexpected(std::string("The image has no FAT boot partition.")));
  EXPECT_EQ(locate_boot_partition(header(2047, 5, 128)), no_table);
  const auto short_head = header(2, 4, 128);
  // The header's sector ends at byte 1024, so a head of 1023 bytes is one short.
  EXPECT_EQ(locate_boot_partition(std::span(short_head).first(1023)), no_table);
}

TEST(GatewayImageKind, TheNameTellsTheKind) {
  // Case does not matter, and .gz counts only after .img or .wic, which is why os.gz and os.tar.gz
  // are refused below.
  EXPECT_EQ(gateway_image_kind("/x/os.img").value(), ImageKind::Plain);
  EXPECT_EQ(gateway_image_kind("os.WIC").value(), ImageKind::Plain);
  EXPECT_EQ(gateway_image_kind("/x/os.IMG.GZ").value(), ImageKind::Gzip);
  EXPECT_EQ(gateway_image_kind("os.wic.gz").value(), ImageKind::Gzip);
  for (const char* name : {"os.iso", "os.gz", "os.tar.gz", "/x/", "", "os.img.xz"}) {
    EXPECT_EQ(gateway_image_kind(name).error(), "Select a .img, .img.gz, .wic or .wic.gz image.") << name;
  }
}

class ImageBytes : public ::testing::Test {
 protected:
  fixtures::TempDir dir_{"gateway-image-bytes"};

  // The bytes follow from index and seed alone, so a failure repeats with the same data.
  fs::path part(const std::string& name, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761U + seed) >> 13);
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return dir_.path() / name;
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static expected<std::string, std::string> read_all(const fs::path& path, ImageKind kind, std::size_t chunk) {
    // Declared before the reader that is given its address, so it outlives the reader.
    std::atomic<std::uint64_t> counted{0};
    auto reader = ImageReader::open(path, kind, &counted);
    if (!reader) return make_unexpected(reader.error());
    std::string out;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
      auto got = reader->read(buffer);
      if (!got) return make_unexpected(got.error());
      out.append(reinterpret_cast<const char*>(buffer.data()), *got);
      // A read shorter than the buffer is taken as the end, so the reader must fill the buffer
      // whenever more data remains, also across gzip members. When the data is an exact multiple
      // of the chunk, one more read returning 0 ends the loop.
      if (*got < chunk) break;
    }
    // The count is of bytes in the file and not of unpacked bytes, so it must reach the file size
    // even for gzip.
    if (counted.load() != fs::file_size(path)) return make_unexpected(std::string("counted ") + std::to_string(counted.load()));
    return out;
  }
};

// Several members, as pigz and bgzip write them, decode to the whole; bytes after the last
// member that are not gzip are an error, as is a member cut short.
TEST_F(ImageBytes, GzipMembersFollowEachOther) {
  const auto a = part("a", 3 * 1024 * 1024 + 5, 1);
  const auto b = part("b", 70'000, 2);
  const fs::path image = dir_.path() / "os.img.gz";
  // The third member is made from empty input: it adds no data but still has to be read through to
  // its end.
  sh(fmt::format("cd '{}' && gzip -c a > os.img.gz && gzip -1c b >> os.img.gz && : | gzip -c >> os.img.gz",
                 dir_.path().string()));
  const std::string whole = slurp(a) + slurp(b);
  // The whole is 3215733 bytes. 4 MiB takes it in one read, 4096 needs many, and 70001 puts the
  // read boundaries at uneven places.
  for (std::size_t chunk : {std::size_t{4 * 1024 * 1024}, std::size_t{4096}, std::size_t{70'001}}) {
    auto read = read_all(image, ImageKind::Gzip, chunk);
    ASSERT_TRUE(read) << read.error();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read.value() == whole) << chunk;
  }
  EXPECT_EQ(read_all(a, ImageKind::Plain, 4096).value(), slurp(a));

  sh(fmt::format("cd '{}' && cp os.img.gz trailing.img.gz && printf 'junk' >> trailing.img.gz", dir_.path().string()));
  auto trailing = read_all(dir_.path() / "trailing.img.gz", ImageKind::Gzip, 4 * 1024 * 1024);
  ASSERT_FALSE(trailing);
  // rfind from position 0 is a prefix test; the text after it is left open.
  EXPECT_EQ(trailing.error().rfind("invalid gzip data: ", 0), 0U) << trailing.error();

  const auto size = fs::file_size(image);
  fs::copy_file(image, dir_.path() / "short.img.gz");
  // A gzip member ends with an 8-byte trailer, so cutting 9 bytes also takes the last byte of the
  // empty member's compressed data. All real content has been unpacked by then, and the cut must
  // still be reported.
  fs::resize_file(dir_.path() / "short.img.gz", size - 9);
  EXPECT_EQ(read_all(dir_.path() / "short.img.gz", ImageKind::Gzip, 4096).error(), "gzip data ends early");
  // A missing file is reported by open itself, before any read.
  EXPECT_EQ(ImageReader::open(dir_.path() / "none.img", ImageKind::Plain).error(),
            "Cannot open the image: No such file or directory");
}

}  // namespace
}  // namespace vellmor::edge_install
