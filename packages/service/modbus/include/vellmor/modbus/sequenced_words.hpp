#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vellmor::modbus {

// Words that readers copy out without taking a lock. A writer (one at a time, serialised by its
// caller) makes the sequence odd while it stores; a reader whose copy overlapped a change copies
// again, so it waits on a writer for at most the few words that writer stores.
class SequencedWords {
 public:
  explicit SequencedWords(std::size_t count)
      : size_(count), words_(std::make_unique<std::atomic<std::uint16_t>[]>(count)) {}

  std::size_t size() const { return size_; }

  // The words from `first` into `out`, all as of one moment; words past the end read 0.
  void read(std::size_t first, std::span<std::uint16_t> out) const;

  // One change: its stores become visible to readers together, when it ends.
  class Change {
   public:
    explicit Change(SequencedWords& words);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    void store(std::size_t at, std::uint16_t value) { words_.words_[at].store(value, std::memory_order_relaxed); }

   private:
    SequencedWords& words_;
    std::uint64_t sequence_;
  };

  // For the writer only: no change can be under way while it looks.
  std::uint16_t load(std::size_t at) const { return words_[at].load(std::memory_order_relaxed); }

 private:
  const std::size_t size_;
  std::unique_ptr<std::atomic<std::uint16_t>[]> words_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace vellmor::modbus
