// BVLC and NPDU unwrapping of arbitrary datagrams: the APDU lies inside the datagram, and an
// answer routed back to a request's source unwraps to the same APDU.
#include <cstdint>
#include <cstdlib>

#include "vellmor/bacnet_stack/framing.hpp"

using namespace vellmor::bacnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes datagram(data, size);
  auto npdu = parse_bvlc_npdu(datagram);
  if (!npdu) return 0;
  if (npdu->apdu.empty() || npdu->apdu.data() < data || npdu->apdu.data() + npdu->apdu.size() != data + size) {
    std::abort();
  }
  if (!npdu->source || npdu->apdu.size() > 60000) return 0;
  Octets answer = encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu, npdu->source);
  answer.insert(answer.end(), npdu->apdu.begin(), npdu->apdu.end());
  patch_bvlc_length(answer);
  auto again = parse_bvlc_npdu(answer);
  if (!again || again->source || again->apdu.size() != npdu->apdu.size()) std::abort();
  return 0;
}
