/*
 * Computes SipHash with selectable round counts and uses it to turn an object key into a
 * repeatable number. ObjectRegistry takes the low 32 bits of that number as the starting point for
 * seeded assignments.
 */
#include "vellmor/bacnet_stack/siphash.hpp"

#include <bit>
#include <vector>

namespace vellmor::bacnet {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Reads at most 8 bytes, lowest first: 01 02 gives 0x0201.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> message, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(load_le(message.data() + at, 8), c_rounds);
  // At most 7 bytes are left over, so the top byte is free for the length modulo 256. For 13
  // bytes, whole is 8 and the tail holds 5.
  const std::uint64_t last = (static_cast<std::uint64_t>(message.size() & 0xFF) << 56) |
                             load_le(message.data() + whole, message.size() - whole);
  s.compress(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t object_key_hash(std::string_view key) {
  std::vector<std::uint8_t> message(key.begin(), key.end());
  // Part of the hashed message: changing it or the round counts moves the starting number of new
  // keys.
  message.push_back(0xFF);
  return siphash(message, 0, 0, 1, 3);
}

}  // namespace vellmor::bacnet
