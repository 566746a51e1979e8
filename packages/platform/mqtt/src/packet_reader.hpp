#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/mqtt/client.hpp"
#include "vellmor/mqtt/codec.hpp"

namespace vellmor::mqtt {

using Incoming = std::variant<Packet, OversizePublish>;

// Reads whole packets from the socket into a buffer that never grows beyond the packet size
// limit. A larger PUBLISH is read past: only its topic name (when it fits the limit) and
// packet identifier are kept.
class PacketReader {
 public:
  PacketReader(boost::asio::ip::tcp::socket& socket, std::size_t max_packet_size, std::string peer);

  boost::asio::awaitable<expected<Incoming, Error>> next();

 private:
  std::span<const std::uint8_t> buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  // Until at least `count` bytes are buffered.
  boost::asio::awaitable<expected<void, Error>> fill(std::size_t count);
  // Drops the next `count` bytes, buffered or not yet read.
  boost::asio::awaitable<expected<void, Error>> skip(std::size_t count);
  boost::asio::awaitable<expected<std::uint16_t, Error>> read_u16();
  boost::asio::awaitable<expected<Incoming, Error>> read_oversize_publish(const FixedHeader& header);
  Error lost(const boost::system::error_code& error) const;

  boost::asio::ip::tcp::socket& socket_;
  std::size_t max_packet_size_;
  std::string peer_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vellmor::mqtt
