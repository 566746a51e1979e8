/*
 * Cuts the socket's byte stream into MQTT packets, one for each call of next(). Unread bytes lie
 * in buffer_ between begin_ and end_: fill() adds to them, and consuming a field or packet moves
 * begin_ forward. A packet within the size limit is buffered whole and then decoded. A larger
 * PUBLISH is read field by field and its payload dropped, while any other packet above the limit
 * is a protocol error. The calls share this window, so one next() must finish before another
 * starts.
 */
#include "packet_reader.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/mqtt/topic.hpp"

namespace vellmor::mqtt {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kInitialBuffer = 4096;

vellmor::unexpected<Error> protocol_error(std::string_view text) {
  return make_unexpected(Error{ErrorKind::Protocol, fmt::format("protocol error: {}", text)});
}

}  // namespace

// The buffer starts at the packet limit or 4096 bytes, whichever is smaller, but has room for a
// fixed header: a limit of 1000 gives 1000 bytes, one of 100000 gives 4096. The socket is held by
// reference and must outlive the reader.
PacketReader::PacketReader(asio::ip::tcp::socket& socket, std::size_t max_packet_size, std::string peer)
    : socket_(socket),
      max_packet_size_(max_packet_size),
      peer_(std::move(peer)),
      buffer_(std::min(kInitialBuffer, std::max<std::size_t>(max_packet_size, kMaxFixedHeaderSize))) {}

Error PacketReader::lost(const boost::system::error_code& error) const {
  if (error == asio::error::eof) return Error{ErrorKind::ConnectionLost, "connection closed by the broker"};
  return Error{ErrorKind::ConnectionLost, fmt::format("connection to {} lost: {}", peer_, error.message())};
}

// Makes at least count unread bytes available and may read beyond them into the next packet. It
// can move or resize the buffer, so spans taken earlier are invalid afterwards.
asio::awaitable<expected<void, Error>> PacketReader::fill(std::size_t count) {
  while (end_ - begin_ < count) {
    // With 4096 bytes, begin_ at 4000, end_ at 4090 and a count of 200, the 90 unread bytes move
    // to the front and no growth is needed.
    if (buffer_.size() - begin_ < count) {
      // Move the partial packet to the front, and grow only as far as this packet needs.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < count) buffer_.resize(count);
    }
    boost::system::error_code error;
    // There is always room after end_ here; a read into an empty buffer would return 0 bytes and
    // the loop would not advance.
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(buffer_.data() + end_, buffer_.size() - end_), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return make_unexpected(lost(error));
    end_ += n;
  }
  co_return expected<void, Error>{};
}

// Drops count bytes with the buffer as scratch space, so it does not grow however large the
// payload is. Bytes read past the end stay in the window for the next packet.
asio::awaitable<expected<void, Error>> PacketReader::skip(std::size_t count) {
  for (;;) {
    const std::size_t available = end_ - begin_;
    if (available >= count) {
      begin_ += count;
      co_return expected<void, Error>{};
    }
    count -= available;
    begin_ = end_ = 0;
    boost::system::error_code error;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                           asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return make_unexpected(lost(error));
    end_ = n;
  }
}

asio::awaitable<expected<std::uint16_t, Error>> PacketReader::read_u16() {
  if (auto filled = co_await fill(2); !filled) co_return make_unexpected(filled.error());
  const auto value = static_cast<std::uint16_t>((buffer_[begin_] << 8) | buffer_[begin_ + 1]);
  begin_ += 2;
  co_return value;
}

asio::awaitable<expected<Incoming, Error>> PacketReader::next() {
  FixedHeader header;
  for (;;) {
    auto decoded = decode_fixed_header(buffered());
    if (!decoded) co_return protocol_error(decoded.error().message);
    if (*decoded) {
      header = **decoded;
      break;
    }
    // The header is not complete yet. Asking for just one more byte avoids waiting for data that
    // may not come: a PINGRESP is only 2 bytes long.
    if (auto filled = co_await fill(end_ - begin_ + 1); !filled) co_return make_unexpected(filled.error());
  }
  // Decided from the header alone, before fill() would grow the buffer to the announced size.
  if (header.packet_size() > max_packet_size_) {
    if (header.type == PacketType::Publish) co_return co_await read_oversize_publish(header);
    co_return protocol_error(fmt::format("incoming {} of {} bytes exceeds the packet size limit of {} bytes",
                                         to_string(header.type), header.packet_size(), max_packet_size_));
  }
  if (auto filled = co_await fill(header.packet_size()); !filled) co_return make_unexpected(filled.error());
  auto packet = decode_body(header, buffered().subspan(header.header_size, header.remaining_length));
  begin_ += header.packet_size();
  // An empty window returns to the front, which spares fill() a later move.
  if (begin_ == end_) begin_ = end_ = 0;
  if (!packet) co_return protocol_error(packet.error().message);
  co_return Incoming(std::move(*packet));
}

asio::awaitable<expected<Incoming, Error>> PacketReader::read_oversize_publish(const FixedHeader& header) {
  const auto flags = decode_publish_flags(header.flags);
  if (!flags) co_return protocol_error(flags.error().message);
  OversizePublish publish;
  publish.qos = flags->qos;
  publish.retain = flags->retain;
  publish.dup = flags->dup;
  publish.size = header.packet_size();
  begin_ += header.header_size;
  // Counts the bytes of this packet still unread. Each field is checked against it before being
  // subtracted, so it cannot wrap below 0. With 5000 bytes, a 10-byte topic and QoS 1, 5000 - 2 -
  // 10 - 2 leaves 4986 to skip.
  std::size_t left = header.remaining_length;

  if (left < 2) co_return protocol_error("malformed PUBLISH: truncated in the topic name");
  auto topic_length = co_await read_u16();
  if (!topic_length) co_return make_unexpected(topic_length.error());
  left -= 2;
  if (*topic_length > left) co_return protocol_error("malformed PUBLISH: truncated in the topic name");
  // A topic longer than the whole packet limit is skipped rather than buffered, and publish.topic
  // is left unset.
  if (*topic_length <= max_packet_size_) {
    if (auto filled = co_await fill(*topic_length); !filled) co_return make_unexpected(filled.error());
    std::string topic(reinterpret_cast<const char*>(buffer_.data() + begin_), *topic_length);
    begin_ += *topic_length;
    if (auto problem = check_topic_name(topic)) {
      co_return protocol_error(fmt::format("malformed PUBLISH: topic name {}", *problem));
    }
    publish.topic = std::move(topic);
  } else if (auto skipped = co_await skip(*topic_length); !skipped) {
    co_return make_unexpected(skipped.error());
  }
  left -= *topic_length;

  if (publish.qos != QoS::AtMostOnce) {
    if (left < 2) co_return protocol_error("malformed PUBLISH: truncated in the packet identifier");
    auto id = co_await read_u16();
    if (!id) co_return make_unexpected(id.error());
    if (*id == 0) co_return protocol_error("malformed PUBLISH: packet identifier is 0");
    publish.packet_id = *id;
    left -= 2;
  }
  if (auto skipped = co_await skip(left); !skipped) co_return make_unexpected(skipped.error());
  if (begin_ == end_) begin_ = end_ = 0;
  co_return Incoming(std::move(publish));
}

}  // namespace vellmor::mqtt
