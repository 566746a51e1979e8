/*
 * Reads a card image, plain or gzip-compressed, as one stream of uncompressed bytes.
 * gateway_image_kind picks the kind from the file name, ImageReader::open sets up the descriptor
 * and, for gzip, the decoder, and read then fills the caller's buffer. For a buffer that is not
 * empty, a count below its size means the end of the image. The optional counter grows by bytes
 * taken from the file, compressed ones for gzip, so it can be set against file_length for
 * progress.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vellmor/edge_install/gateway_sd.hpp"

namespace vellmor::edge_install {

namespace {

bool ends_with(const std::string& text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

expected<ImageKind, std::string> gateway_image_kind(const std::filesystem::path& image) {
  std::string name = image.filename().string();
  for (char& c : name) {
    // Only ASCII letters are lowered, whatever the locale: "CARD.IMG.GZ" is matched as
    // "card.img.gz".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ends_with(name, ".img") || ends_with(name, ".wic")) return ImageKind::Plain;
  if (ends_with(name, ".img.gz") || ends_with(name, ".wic.gz")) return ImageKind::Gzip;
  return make_unexpected(std::string("Select a .img, .img.gz, .wic or .wic.gz image."));
}

// Owns the descriptor and the decoder. zlib's internal state points back at its z_stream, so the
// struct stays at one heap address while the ImageReader around it is moved.
struct ImageReader::Impl {
  int fd = -1;
  ImageKind kind = ImageKind::Plain;
  // Not owned: when set, the counter must outlive the reader.
  std::atomic<std::uint64_t>* source_read = nullptr;
  z_stream stream{};
  // Set only after inflateInit2 succeeded, so the destructor never ends a stream that was not
  // started.
  bool inflating = false;
  bool member_open = false;  // inside a gzip member, its end not yet seen
  bool file_ended = false;
  std::vector<std::uint8_t> input;

  ~Impl() {
    if (inflating) inflateEnd(&stream);
    if (fd >= 0) ::close(fd);
  }

  // A single read, repeated only when a signal interrupts it; 0 means the end of the file.
  expected<std::size_t, std::string> read_file(std::uint8_t* out, std::size_t size) {
    for (;;) {
      const ssize_t got = ::read(fd, out, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return make_unexpected(std::string(std::strerror(errno)));
      // Relaxed order is enough: the total is only a number and publishes no other data.
      if (source_read != nullptr) source_read->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      return static_cast<std::size_t>(got);
    }
  }

  expected<std::size_t, std::string> read_plain(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    // One read may return less than asked, so the loop goes on until the buffer is full or the
    // file ends.
    while (filled < out.size()) {
      auto got = read_file(out.data() + filled, out.size() - filled);
      if (!got) return got;
      if (*got == 0) break;
      filled += *got;
    }
    return filled;
  }

  // Members follow each other while input remains; whatever follows the last member must be
  // another member, or the image is refused rather than written short.
  expected<std::size_t, std::string> read_gzip(std::span<std::uint8_t> out) {
    // The output side is set anew for each call, while unread input and the member state carry
    // over, so a member may span many calls.
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    while (stream.avail_out > 0) {
      // Refilled only once all input is used up, because the read overwrites the same buffer.
      if (stream.avail_in == 0 && !file_ended) {
        auto got = read_file(input.data(), input.size());
        if (!got) return make_unexpected(std::move(got.error()));
        if (*got == 0) {
          file_ended = true;
        } else {
          stream.next_in = input.data();
          stream.avail_in = static_cast<uInt>(*got);
        }
      }
      // The end of the file is normal between members and an error inside one.
      if (stream.avail_in == 0 && file_ended) {
        if (member_open) return make_unexpected(std::string("gzip data ends early"));
        break;
      }
      // The reset waits until more input is at hand. Done right at a member's end, it would mark a
      // new member as open and make the normal end of the file look like a cut one.
      if (!member_open) {
        inflateReset(&stream);
        member_open = true;
      }
      const int code = inflate(&stream, Z_NO_FLUSH);
      // Input left in the buffer is kept: the next round resets the decoder and reads it as the
      // start of another member.
      if (code == Z_STREAM_END) {
        member_open = false;
        continue;
      }
      // This code means that no progress was possible; with the input used up it only calls for a
      // refill, not for a refusal.
      if (code == Z_BUF_ERROR && stream.avail_in == 0) continue;
      if (code != Z_OK) {
        return make_unexpected(std::string("invalid gzip data: ") + (stream.msg != nullptr ? stream.msg : zError(code)));
      }
    }
    return out.size() - stream.avail_out;
  }
};

ImageReader::ImageReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImageReader::ImageReader(ImageReader&&) noexcept = default;
ImageReader& ImageReader::operator=(ImageReader&&) noexcept = default;
ImageReader::~ImageReader() = default;

expected<ImageReader, std::string> ImageReader::open(const std::filesystem::path& image, ImageKind kind,
                                                     std::atomic<std::uint64_t>* source_read) {
  auto impl = std::make_unique<Impl>();
  impl->kind = kind;
  impl->source_read = source_read;
  // From here on each failing return lets the Impl destructor close the descriptor.
  impl->fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return make_unexpected("Cannot open the image: " + std::string(std::strerror(errno)));
  if (kind == ImageKind::Gzip) {
    // 16 + 15: gzip framing only, the largest window.
    if (inflateInit2(&impl->stream, 16 + MAX_WBITS) != Z_OK) {
      return make_unexpected(std::string("Cannot open the image: cannot start the gzip decoder"));
    }
    impl->inflating = true;
    impl->input.resize(32 * 1024);
  }
  return ImageReader(std::move(impl));
}

expected<std::size_t, std::string> ImageReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  return impl_->kind == ImageKind::Gzip ? impl_->read_gzip(out) : impl_->read_plain(out);
}

// The size on disk, so the compressed size for a gzip image, or 0 when it cannot be read.
std::uint64_t ImageReader::file_length() const {
  struct stat status {};
  if (::fstat(impl_->fd, &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace vellmor::edge_install
