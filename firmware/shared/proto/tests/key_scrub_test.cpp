// No copy of a session key outlives its use: not in OpenSSL's heap after a frame, not in a
// destroyed key set, not on the stack of a derivation.

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/proto/session_keys.hpp"
#include "vellmor/proto/wired_frame.hpp"
#include "wired_test_support.hpp"

namespace vellmor::proto {
namespace {

bool holds(const std::uint8_t* block, std::size_t size, Bytes secret) {
  return std::search(block, block + size, secret.begin(), secret.end()) != block + size;
}

// Every block OpenSSL allocates, so a test can look for a key in the ones still live and learn
// whether one was released while it still held a key.
class OpenSslHeap {
 public:
  static OpenSslHeap& instance() {
    static auto* heap = new OpenSslHeap;  // outlives OpenSSL's own clean-up at exit
    return *heap;
  }

  // Watches these secrets from now on and forgets earlier releases.
  void watch(std::vector<std::vector<std::uint8_t>> secrets) {
    std::lock_guard lock(mutex_);
    secrets_ = std::move(secrets);
    released_holding_ = false;
  }

  bool live_block_holds_a_secret() {
    std::lock_guard lock(mutex_);
    for (const auto& [block, size] : live_) {
      if (holds_secret(static_cast<const std::uint8_t*>(block), size)) return true;
    }
    return false;
  }

  bool released_a_block_holding_a_secret() {
    std::lock_guard lock(mutex_);
    return released_holding_;
  }

  static void* allocate(std::size_t size, const char*, int) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) instance().track(block, size);
    return block;
  }

  static void* reallocate(void* block, std::size_t size, const char* file, int line) {
    if (block == nullptr) return allocate(size, file, line);
    if (size == 0) {
      release(block, file, line);
      return nullptr;
    }
    OpenSslHeap& heap = instance();
    std::lock_guard lock(heap.mutex_);
    // A move leaves the old bytes behind unwiped, like a release.
    const auto it = heap.live_.find(block);
    if (it != heap.live_.end() && heap.holds_secret(static_cast<const std::uint8_t*>(block), it->second))
      heap.released_holding_ = true;
    void* moved = std::realloc(block, size);
    if (moved != nullptr) {
      if (it != heap.live_.end()) heap.live_.erase(it);
      heap.live_[moved] = size;
    }
    return moved;
  }

  static void release(void* block, const char*, int) {
    if (block == nullptr) return;
    OpenSslHeap& heap = instance();
    {
      std::lock_guard lock(heap.mutex_);
      const auto it = heap.live_.find(block);
      if (it != heap.live_.end()) {
        if (heap.holds_secret(static_cast<const std::uint8_t*>(block), it->second)) heap.released_holding_ = true;
        heap.live_.erase(it);
      }
    }
    std::free(block);
  }

 private:
  void track(void* block, std::size_t size) {
    std::lock_guard lock(mutex_);
    live_[block] = size;
  }

  bool holds_secret(const std::uint8_t* block, std::size_t size) const {
    return std::any_of(secrets_.begin(), secrets_.end(),
                       [&](const std::vector<std::uint8_t>& secret) { return holds(block, size, secret); });
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;
  std::vector<std::vector<std::uint8_t>> secrets_;
  bool released_holding_ = false;
};

// Before main, so that every OpenSSL allocation of the process goes through the tracker.
const bool kHeapTracked =
    CRYPTO_set_mem_functions(OpenSslHeap::allocate, OpenSslHeap::reallocate, OpenSslHeap::release) == 1;

std::array<std::uint8_t, kLinkKeySize> link_key() {
  std::array<std::uint8_t, kLinkKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
  return key;
}

SessionHello hello() {
  SessionHello h;
  h.challenge_echo.fill(0x5A);
  h.controller_nonce.fill(0xA5);
  h.session_id = 0x1122334455667788u;
  return h;
}

std::vector<std::vector<std::uint8_t>> secrets_of(const SessionKeys& keys) {
  return {{keys.host_to_controller.begin(), keys.host_to_controller.end()},
          {keys.controller_to_host_response.begin(), keys.controller_to_host_response.end()},
          {keys.controller_to_host_event.begin(), keys.controller_to_host_event.end()}};
}

TEST(KeyScrub, NoKeyStaysInTheCipherContextAfterAFrame) {
  ASSERT_TRUE(kHeapTracked) << "OpenSSL allocated before the tracker was installed";
  auto link = link_key();
  const auto keys = derive_session_keys(link, hello()).value();
  const WiredFrameHeader header{kWiredFrameRequest, 0x10, 0, 0x01020304, 42};
  const std::vector<std::uint8_t> payload(300, 0x33);

  // The controller's answer, sealed on the test thread's context, which then forgets its key.
  WiredFrameHeader answer_header = header;
  answer_header.frame_type = kWiredFrameResponse;
  const auto answer = test::controller_response(keys, answer_header, payload);
  crypto::chacha20_poly1305_forget_thread_key();

  OpenSslHeap::instance().watch(secrets_of(keys));
  auto frame = encode_wired_frame(keys, header, payload);
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_FALSE(OpenSslHeap::instance().live_block_holds_a_secret()) << "after sealing a request";

  WiredScratch scratch{};
  auto opened = decode_wired_frame(keys, answer, scratch);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(std::vector<std::uint8_t>(opened->payload.begin(), opened->payload.end()), payload);
  EXPECT_FALSE(OpenSslHeap::instance().live_block_holds_a_secret()) << "after opening a response";
  EXPECT_FALSE(OpenSslHeap::instance().released_a_block_holding_a_secret());
}

TEST(KeyScrub, DestroyedKeySetLeavesZeroedStorage) {
  auto link = link_key();
  const auto derived = derive_session_keys(link, hello());
  ASSERT_TRUE(derived.has_value());

  alignas(SessionKeys) std::array<std::uint8_t, sizeof(SessionKeys)> storage{};
  auto* keys = new (storage.data()) SessionKeys(*derived);
  ASSERT_TRUE(keys->established);
  keys->~SessionKeys();
  EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](std::uint8_t b) { return b == 0; }));
}

// A derivation on a thread whose stack the test owns: once the caller has wiped the set it got,
// neither the stack nor OpenSSL's heap may hold any of the keys.
struct StackRun {
  std::array<std::uint8_t, kLinkKeySize> link{};
  std::vector<std::vector<std::uint8_t>> secrets;
  std::uint8_t* stack = nullptr;
  std::size_t stack_size = 0;
  bool derived = false;
  bool found_on_stack = false;
};

// Reads dead frames and redzones, which the address sanitizer would report; compares byte by
// byte because its memcmp interceptor checks regardless.
__attribute__((no_sanitize("address"))) bool stack_holds(const StackRun& run) {
  for (const auto& secret : run.secrets) {
    for (std::size_t i = 0; i + secret.size() <= run.stack_size; ++i) {
      std::size_t same = 0;
      while (same < secret.size() && run.stack[i + same] == secret[same]) ++same;
      if (same == secret.size()) return true;
    }
  }
  return false;
}

void* derive_on_own_stack(void* arg) {
  auto& run = *static_cast<StackRun*>(arg);
  {
    auto keys = derive_session_keys(run.link, hello());
    run.derived = keys.has_value();
    // The caller's duty, done without deep calls that would overwrite the frames below.
    if (keys) {
      crypto::secure_wipe(keys->host_to_controller);
      crypto::secure_wipe(keys->controller_to_host_response);
      crypto::secure_wipe(keys->controller_to_host_event);
    }
  }
  // Scanned on this thread: its exit would overwrite the dead frames.
  run.found_on_stack = stack_holds(run);
  return nullptr;
}

TEST(KeyScrub, DerivationLeavesNoCopyBehind) {
  ASSERT_TRUE(kHeapTracked) << "OpenSSL allocated before the tracker was installed";
  StackRun run;
  run.link = link_key();
  {
    auto reference_link = link_key();
    const auto reference = derive_session_keys(reference_link, hello()).value();
    run.secrets = secrets_of(reference);
  }
  run.secrets.emplace_back(run.link.begin(), run.link.end());
  OpenSslHeap::instance().watch(run.secrets);

  run.stack_size = 1 << 20;
  void* stack = mmap(nullptr, run.stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  run.stack = static_cast<std::uint8_t*>(stack);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, run.stack_size), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, derive_on_own_stack, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  munmap(stack, run.stack_size);

  EXPECT_TRUE(run.derived);
  EXPECT_FALSE(run.found_on_stack) << "a key or the link key is left on the derivation's stack";
  EXPECT_FALSE(OpenSslHeap::instance().live_block_holds_a_secret());
  EXPECT_FALSE(OpenSslHeap::instance().released_a_block_holding_a_secret());
}

}  // namespace
}  // namespace vellmor::proto
