// Throughput of the sealed USB-RS485 frame path on a wired firmware update, beside the bare
// ChaCha20-Poly1305 cipher on the same payloads.
//
// Each iteration sends a whole 1,572,864-byte image in 1020-byte chunks, each prefixed with
// its u32 LE offset (a 1024-byte image-chunk payload, opcode 0x21), and reads one answer per
// chunk.
//
// Full path, per chunk: encode_wired_frame_into (header, seal with the host key, COBS, 0x00)
// then decode_wired_frame of the controller's answer (unCOBS, parse, open with the response
// key). Each of the two sets up a cipher context of its own and releases it, cleansed, when the
// frame is done, so no key outlives the frame; that setup is part of the figure. The decoder
// only accepts type-2 frames sealed with the response key, so the answers are sealed once
// before timing, the way the controller would seal them. Each answer echoes
// the chunk's 1024-byte payload: a real chunk answer is short, but echoing keeps the cipher
// work of both paths identical (one seal and one open of the same bytes per chunk). Each
// answer is first copied into a receive buffer, as the port read would put it there.
//
// Bare path, per chunk: the same offset prefixing and a raw EVP seal in place of those 1024
// bytes with a 20-byte AAD, then the answer's sealed bytes (kept unstuffed) copied into a
// scratch buffer and opened there: the same cipher passes over the same bytes, each answer
// copied once from memory as in the full path, on one reused context that keeps the keys, with
// no framing.
//
// BM_FullOverBare alternates one pass of each and reports bare time / full time as "ratio";
// it is steadier than comparing the two separate runs on a busy machine. Goal: >= 0.8.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vellmor/crypto/chacha20_poly1305.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/cobs.hpp"
#include "vellmor/proto/session_keys.hpp"
#include "vellmor/proto/wired_frame.hpp"

namespace {

using namespace vellmor::proto;

constexpr std::size_t kImageSize = 1'572'864;
constexpr std::size_t kChunkSize = 1020;
constexpr std::size_t kChunkPayload = 4 + kChunkSize;
constexpr std::uint32_t kSessionTag = 0x5EED0001;

std::size_t chunk_count() { return (kImageSize + kChunkSize - 1) / kChunkSize; }

// Offset (u32 LE) then the chunk's bytes; returns the payload length.
std::size_t build_chunk_payload(const std::vector<std::uint8_t>& image, std::size_t index,
                                std::array<std::uint8_t, kChunkPayload>& out) {
  const std::size_t offset = index * kChunkSize;
  const std::size_t len = std::min(kChunkSize, image.size() - offset);
  put_u32_le(out.data(), static_cast<std::uint32_t>(offset));
  std::memcpy(out.data() + 4, image.data() + offset, len);
  return 4 + len;
}

struct Setup {
  std::vector<std::uint8_t> image;
  SessionKeys keys;
  std::vector<std::vector<std::uint8_t>> answers;         // stuffed, without the delimiter
  std::vector<std::vector<std::uint8_t>> sealed_answers;  // the same answers before stuffing
};

SessionKeys bench_session_keys() {
  std::array<std::uint8_t, kLinkKeySize> link{};
  for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<std::uint8_t>(0xA0 + i);
  SessionHello hello;
  hello.challenge_echo.fill(0x11);
  hello.controller_nonce.fill(0x22);
  hello.session_id = 0x33;
  return derive_session_keys(link, hello).value();
}

// The controller's answer to a chunk, sealed: type 2, same opcode, tag and request id.
std::vector<std::uint8_t> controller_answer(const SessionKeys& keys, std::uint64_t request_id, Bytes payload) {
  std::vector<std::uint8_t> sealed(kWiredMinSealedSize + payload.size());
  std::uint8_t* p = sealed.data();
  p[0] = 'V';
  p[1] = 'M';
  p[2] = kWiredVersion;
  p[3] = kWiredFrameResponse;
  p[4] = kWiredOpcodeOtaChunk;
  p[5] = 0;
  put_u32_le(p + 6, kSessionTag);
  put_u64_le(p + 10, request_id);
  put_u16_le(p + 18, static_cast<std::uint16_t>(payload.size()));
  std::memcpy(p + kWiredHeaderSize, payload.data(), payload.size());
  (void)vellmor::crypto::chacha20_poly1305_seal(
      keys.controller_to_host_response, vellmor::crypto::ChaCha20Poly1305::Nonce(p + 6, 12), Bytes(p, 20),
      MutableBytes(p + 20, payload.size()), std::span<std::uint8_t, 16>(p + 20 + payload.size(), 16));
  return sealed;
}

std::vector<std::uint8_t> stuffed(Bytes sealed) {
  std::vector<std::uint8_t> out(cobs_max_encoded_size(sealed.size()));
  out.resize(cobs_encode(sealed, out).value());
  return out;
}

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    out.image.resize(kImageSize);
    std::mt19937_64 rng(20261215);
    for (auto& b : out.image) b = static_cast<std::uint8_t>(rng());
    out.keys = bench_session_keys();
    std::array<std::uint8_t, kChunkPayload> payload{};
    for (std::size_t c = 0; c < chunk_count(); ++c) {
      const std::size_t len = build_chunk_payload(out.image, c, payload);
      out.sealed_answers.push_back(controller_answer(out.keys, c + 1, Bytes(payload.data(), len)));
      out.answers.push_back(stuffed(out.sealed_answers.back()));
    }
    return out;
  }();
  return s;
}

// One pass of the image through the sealed frame path.
class FullPath {
 public:
  explicit FullPath(const Setup& s) : s_(s) {}

  // Empty on success, else the first failure.
  std::string pass() {
    for (std::size_t c = 0; c < chunk_count(); ++c) {
      const std::size_t len = build_chunk_payload(s_.image, c, payload_);
      header_.request_id = c + 1;
      auto sent = encode_wired_frame_into(s_.keys, header_, Bytes(payload_.data(), len), frame_);
      if (!sent) return sent.error().to_string();
      benchmark::DoNotOptimize(frame_.data());
      // The answer arrives: the port read copies it into the receive buffer.
      const auto& arrived = s_.answers[c];
      std::memcpy(received_.data(), arrived.data(), arrived.size());
      auto answer = decode_wired_frame(s_.keys, Bytes(received_.data(), arrived.size()), scratch_);
      if (!answer) return answer.error().to_string();
      benchmark::DoNotOptimize(answer->payload.data());
    }
    benchmark::ClobberMemory();
    return {};
  }

 private:
  const Setup& s_;
  std::array<std::uint8_t, kChunkPayload> payload_;
  WiredFrameBuffer frame_;
  WiredFrameBuffer received_;
  WiredScratch scratch_;
  WiredFrameHeader header_{kWiredFrameRequest, kWiredOpcodeOtaChunk, 0, kSessionTag, 0};
};

// One pass of the same payloads through bare EVP calls.
class BarePath {
 public:
  explicit BarePath(const Setup& s)
      : s_(s),
        cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)),
        ctx_(EVP_CIPHER_CTX_new()) {
    ready_ = cipher_ != nullptr && ctx_ != nullptr &&
             EVP_CipherInit_ex2(ctx_, cipher_, nullptr, nullptr, 1, nullptr) == 1;
    put_u32_le(aad_.data() + 6, kSessionTag);
  }
  ~BarePath() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  BarePath(const BarePath&) = delete;
  BarePath& operator=(const BarePath&) = delete;

  std::string pass() {
    if (!ready_) return "cipher setup failed";
    const std::uint8_t* key = s_.keys.host_to_controller.data();
    const std::uint8_t* answer_key = s_.keys.controller_to_host_response.data();
    std::uint8_t tail[16];
    int n = 0;
    for (std::size_t c = 0; c < chunk_count(); ++c) {
      const std::size_t len = build_chunk_payload(s_.image, c, payload_);
      const int ilen = static_cast<int>(len);
      put_u64_le(aad_.data() + 10, c + 1);
      put_u16_le(aad_.data() + 18, static_cast<std::uint16_t>(len));
      bool ok = EVP_CipherInit_ex2(ctx_, nullptr, key, aad_.data() + 6, 1, nullptr) == 1 &&
                EVP_CipherUpdate(ctx_, nullptr, &n, aad_.data(), 20) == 1 &&
                EVP_CipherUpdate(ctx_, payload_.data(), &n, payload_.data(), ilen) == 1 &&
                EVP_CipherFinal_ex(ctx_, tail, &n) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag_.data()) == 1;
      benchmark::DoNotOptimize(payload_.data());
      const auto& answer = s_.sealed_answers[c];
      std::memcpy(scratch_.data(), answer.data(), answer.size());
      std::uint8_t* a = scratch_.data();
      ok = ok && EVP_CipherInit_ex2(ctx_, nullptr, answer_key, a + 6, 0, nullptr) == 1 &&
           EVP_CipherUpdate(ctx_, nullptr, &n, a, 20) == 1 &&
           EVP_CipherUpdate(ctx_, a + 20, &n, a + 20, ilen) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, a + 20 + len) == 1 &&
           EVP_CipherFinal_ex(ctx_, tail, &n) == 1;
      if (!ok) return "bare seal/open failed";
      benchmark::DoNotOptimize(scratch_.data());
    }
    benchmark::ClobberMemory();
    return {};
  }

 private:
  const Setup& s_;
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  bool ready_ = false;
  std::array<std::uint8_t, kChunkPayload> payload_;
  WiredScratch scratch_;
  std::array<std::uint8_t, 20> aad_{'V', 'M', 1, 1, kWiredOpcodeOtaChunk, 0};
  std::array<std::uint8_t, 16> tag_;
};

template <class Path>
void run_passes(benchmark::State& state) {
  Path path(setup());
  for (auto _ : state) {
    if (auto failure = path.pass(); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kImageSize));
}

void BM_SealedFrameRoundTrip(benchmark::State& state) { run_passes<FullPath>(state); }
void BM_BareChaCha20Poly1305(benchmark::State& state) { run_passes<BarePath>(state); }

// Both paths in alternation, each pass timed on its own: other load on the machine then hits
// both alike, so the ratio is steadier than one taken from two separate runs.
void BM_FullOverBare(benchmark::State& state) {
  FullPath full(setup());
  BarePath bare(setup());
  using clock = std::chrono::steady_clock;
  clock::duration full_time{}, bare_time{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    auto f = full.pass();
    const auto t1 = clock::now();
    auto b = bare.pass();
    const auto t2 = clock::now();
    if (!f.empty() || !b.empty()) {
      state.SkipWithError((f.empty() ? b : f).c_str());
      return;
    }
    full_time += t1 - t0;
    bare_time += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(bare_time) / std::chrono::duration<double>(full_time);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(kImageSize));
}

BENCHMARK(BM_SealedFrameRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareChaCha20Poly1305)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullOverBare)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints as usual and keeps each benchmark's rate and ratio for the summary lines (the median
// when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      for (const char* name : {"bytes_per_second", "ratio"}) {
        const auto it = r.counters.find(name);
        if (it != r.counters.end()) values_[r.run_name.function_name + "/" + name] = it->second.value;
      }
    }
  }
  std::optional<double> value(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto full = reporter.value("BM_SealedFrameRoundTrip/bytes_per_second");
  const auto bare = reporter.value("BM_BareChaCha20Poly1305/bytes_per_second");
  if (full && bare && *bare > 0) {
    std::printf("separate runs: sealed frame path %.1f MiB/s, bare cipher %.1f MiB/s, full/bare %.3f\n",
                *full / 1048576.0, *bare / 1048576.0, *full / *bare);
  }
  if (const auto ratio = reporter.value("BM_FullOverBare/ratio")) {
    std::printf("alternating passes: full/bare throughput ratio %.3f (goal >= 0.800)\n", *ratio);
  }
  return 0;
}
