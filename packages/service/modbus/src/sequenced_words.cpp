/*
 * Lets readers copy a run of words as of one moment without a lock. A Change makes the sequence
 * odd while it lives and even again when it ends; a reader retries until it sees the same even
 * number before and after its copy.
 */
#include "vellmor/modbus/sequenced_words.hpp"

#include <algorithm>

namespace vellmor::modbus {
namespace {

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void SequencedWords::read(std::size_t first, std::span<std::uint16_t> out) const {
  // The test also keeps the subtraction from wrapping. With 10 words, first 8 and room for 4, two
  // are copied and the last two are zero.
  const std::size_t available = first < size_ ? std::min(out.size(), size_ - first) : 0;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(available), out.end(), 0);
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      pause();
      continue;
    }
    // May mix old and new words during a change; such a copy is thrown away below.
    for (std::size_t i = 0; i < available; ++i) out[i] = words_[first + i].load(std::memory_order_relaxed);
    // Orders the copy before the second look at the sequence.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return;
  }
}

// Plain load and store, so callers must allow one Change at a time. A sequence of 4 becomes 5 here
// and 6 at the end.
SequencedWords::Change::Change(SequencedWords& words)
    : words_(words), sequence_(words.sequence_.load(std::memory_order_relaxed)) {
  words_.sequence_.store(sequence_ + 1, std::memory_order_relaxed);
  // Orders the odd mark before the stores.
  std::atomic_thread_fence(std::memory_order_release);
}

// Release order makes the new words visible to a reader that sees the even number.
SequencedWords::Change::~Change() { words_.sequence_.store(sequence_ + 2, std::memory_order_release); }

}  // namespace vellmor::modbus
