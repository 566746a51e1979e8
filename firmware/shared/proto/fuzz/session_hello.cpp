// Hello answers from the controller; a decoded answer re-encodes to the same 41 bytes and
// keys the session.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vellmor/proto/session_hello.hpp"
#include "vellmor/proto/session_keys.hpp"

using namespace vellmor::proto;

// Feeds one input through decoding, encoding and key derivation in turn, aborting at the first
// broken rule so the fuzzer keeps that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hello = decode_session_hello(Bytes(data, size));
  if (!hello) {
    // Every refusal, a wrong length included, must carry this one error.
    if (hello.error() != WireError::invalid_value()) std::abort();
    return 0;
  }
  const auto wire = encode_session_hello(*hello);
  // Comparing sizes first keeps memcmp inside the input.
  if (size != wire.size() || std::memcmp(wire.data(), data, size) != 0) std::abort();
  if (hello->session_id == 0) std::abort();

  std::array<std::uint8_t, kLinkKeySize> link{};
  // Non-zero bytes make the check below meaningful: derivation must wipe the caller's key.
  link.fill(0x5C);
  auto keys = derive_session_keys(link, *hello);
  if (!keys || !keys->established) std::abort();
  if (std::any_of(link.begin(), link.end(), [](std::uint8_t b) { return b != 0; })) std::abort();
  return 0;
}
