// Tag headers and items of arbitrary input: reads stay inside the input, and every header
// that decodes (tag 0..14, not opening or closing) re-encodes to a header that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vellmor/bacnet_stack/tags.hpp"

using namespace vellmor::bacnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  std::size_t position = 0;
  while (position < size) {
    const std::size_t before = position;
    auto tag = decode_tag(input, position);
    if (position > size || position == before) std::abort();
    if (!tag) break;
    if (tag->tag_number > 14 || tag->is_opening || tag->is_closing) continue;
    std::vector<std::uint8_t> buffer(6, 0);
    vellmor::proto::ByteWriter w(buffer);
    if (!encode_tag_header(w, tag->tag_number, tag->is_context ? 1 : 0, tag->length_value)) std::abort();
    std::size_t again_at = 0;
    auto again = decode_tag(Bytes(buffer.data(), w.pos()), again_at);
    if (!again || *again != *tag || again_at != w.pos()) std::abort();
  }

  vellmor::proto::ByteCursor in(input);
  while (in.remaining() > 0) {
    const std::size_t before = in.pos();
    auto item = read_tagged_item(in);
    if (!item) break;
    if (in.pos() <= before || item->content.size() > size) std::abort();
    if (!item->tag.is_context && (item->tag.tag_number == kTagUnsigned || item->tag.tag_number == kTagEnumerated)) {
      auto value = decode_unsigned_content(item->content);
      if (value.has_value() != (!item->content.empty() && item->content.size() <= 4)) std::abort();
    }
  }
  return 0;
}
