/*
 * Computes SHA-256 digests incrementally. update() passes whole 64-byte blocks straight to a
 * compression function and buffers any tail, and finalBytes() pads the message and reads the
 * digest out of the eight state words. Each hasher picks its compression function once, in the
 * constructor: portable C++, or code using the x86 SHA instructions when cpuid reports them. Both
 * work on the same state layout and block runs, so the digest does not depend on which one ran.
 * sha256File streams a file through one hasher in 1 MiB reads.
 */
#include "inventory/sha256.h"
#include "platform/utf8_path.h"

#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TARNIX_SHA_X86 1
#endif

namespace tarnix {
namespace {

// Round constants, one per round: the portable loop adds kRound[t] in round t, and the hardware
// macro loads four at a time from kRound + 4 * group.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The eight state words that every new hasher starts from, copied in by the constructor.
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Rotate right; it is only called with n from 2 to 25, so the shift by 32 - n stays below 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds count consecutive 64-byte blocks into state, one after another; blocks must hold count *
// 64 bytes.
void compressPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      const std::uint8_t* p = blocks + 4 * t;
      // Message words are read big-endian on any host: the bytes 00 01 02 03 give the word
      // 0x00010203.
      w[t] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    // Expands the 16 loaded words to 64, each built from four earlier words.
    for (int t = 16; t < 64; ++t) {
      std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + s1 + ch + kRound[t] + w[t];
      std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the working variables back into the state is what chains one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef TARNIX_SHA_X86

// Four rounds: the message words plus constants in k, two rounds per instruction.
#define TARNIX_SHA_ROUNDS(msg, group)                                                             \
  do {                                                                                            \
    __m128i wk = _mm_add_epi32(msg, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * (group)))); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                                 \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));                        \
  } while (0)

// Next four message words from the previous sixteen (w0 oldest).
#define TARNIX_SHA_SCHEDULE(w0, w1, w2, w3) \
  w0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3)

// Same contract as compressPortable. The target attribute lets this function use those instruction
// sets on its own, so it may only run where detectHardware found all of them.
__attribute__((target("sha,sse4.1,ssse3"))) void compressHardware(std::uint32_t* state,
                                                                    const std::uint8_t* blocks,
                                                                    std::size_t count) {
  // The byteSwap mask puts each 32-bit lane of the loaded message in big-endian order, as the
  // shifts of the portable loop do.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    // Kept for the feed-forward addition after the 64 rounds.
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    const __m128i* p = reinterpret_cast<const __m128i*>(blocks);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(p + 0), byteSwap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), byteSwap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), byteSwap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), byteSwap);
    // Rounds 0 to 15 use the block's own words; the loop below derives each further four words in
    // place of the oldest register.
    TARNIX_SHA_ROUNDS(w0, 0);
    TARNIX_SHA_ROUNDS(w1, 1);
    TARNIX_SHA_ROUNDS(w2, 2);
    TARNIX_SHA_ROUNDS(w3, 3);
    // Groups 4 to 15, four per pass, make 12 more groups of four rounds, 64 rounds in all. The
    // argument order rotates so that the first argument is always the oldest register, the one
    // overwritten.
    for (int group = 4; group < 16; group += 4) {
      TARNIX_SHA_SCHEDULE(w0, w1, w2, w3);
      TARNIX_SHA_ROUNDS(w0, group);
      TARNIX_SHA_SCHEDULE(w1, w2, w3, w0);
      TARNIX_SHA_ROUNDS(w1, group + 1);
      TARNIX_SHA_SCHEDULE(w2, w3, w0, w1);
      TARNIX_SHA_ROUNDS(w2, group + 2);
      TARNIX_SHA_SCHEDULE(w3, w0, w1, w2);
      TARNIX_SHA_ROUNDS(w3, group + 3);
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);     // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);    // DCHG
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0); // DCBA
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);    // HGFE
  // The state is stored back in A to H order, the same layout compressPortable uses.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

#undef TARNIX_SHA_ROUNDS
#undef TARNIX_SHA_SCHEDULE

// All three features are needed because compressHardware is compiled for sha, sse4.1 and ssse3. A
// processor without cpuid leaf 7 counts as lacking SHA.
bool detectHardware() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c & (1u << 9)) != 0;
  bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#else

bool detectHardware() { return false; }

#endif

}  // namespace

// The cpuid probe runs once per process; later calls return the cached answer.
bool Sha256::hardwareAvailable() {
  static const bool available = detectHardware();
  return available;
}

Sha256::Sha256(Engine engine) {
  std::memcpy(state_, kInitial, sizeof state_);
  std::memset(buffer_, 0, sizeof buffer_);
  // Automatic and Hardware both choose the instructions when they are available; only Portable
  // forces the portable code.
  bool hardware = engine != Engine::Portable && hardwareAvailable();
#ifdef TARNIX_SHA_X86
  compress_ = hardware ? compressHardware : compressPortable;
#else
  // Off x86 no hardware path exists, so engine_ reports Portable whatever was asked.
  hardware = false;
  compress_ = compressPortable;
#endif
  engine_ = hardware ? Engine::Hardware : Engine::Portable;
}

// Bytes are consumed in order: first the partial buffer is topped up, then whole blocks go
// straight from the caller's data, then the tail is buffered, so fill_ is below 64 on return.
// Example: with fill_ 10 and 100 new bytes, 54 complete the buffer, which is compressed, and the
// remaining 46 are buffered with fill_ 46.
void Sha256::update(const void* data, std::size_t length) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
  bits_ += static_cast<std::uint64_t>(length) * 8;
  if (fill_ > 0) {
    std::size_t take = std::min(length, sizeof buffer_ - fill_);
    std::memcpy(buffer_ + fill_, p, take);
    fill_ += take;
    p += take;
    length -= take;
    // The new bytes did not fill the buffer, so there is nothing to compress yet.
    if (fill_ < sizeof buffer_) return;
    compress_(state_, buffer_, 1);
    fill_ = 0;
  }
  if (length >= 64) {
    std::size_t blocks = length / 64;
    compress_(state_, p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
  if (length > 0) {
    std::memcpy(buffer_, p, length);
    fill_ = length;
  }
}

std::array<std::uint8_t, 32> Sha256::finalBytes() {
  // Copied before padding because the update calls below add the padding's bits to bits_.
  std::uint64_t bits = bits_;
  std::uint8_t pad[72] = {0x80};
  // Pad to 56 bytes modulo 64, then the bit count in big-endian order.
  std::size_t padLength = (fill_ < 56) ? 56 - fill_ : 120 - fill_;
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  // With fill_ 0 the pad is 56 bytes (0x80, then zeros), and with the 8 length bytes exactly one
  // block is compressed. With fill_ 60 the pad is 60 bytes, and 60 + 60 + 8 = 128 ends two blocks.
  // The 72-byte pad covers the longest case, 64 bytes at fill_ 56.
  update(pad, padLength);
  update(length, 8);
  std::array<std::uint8_t, 32> out{};
  // Each state word is written big-endian, giving 32 bytes.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return out;
}

// Two digits per byte, high nibble first.
std::string Sha256::finalHex() {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : finalBytes()) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Returns empty when openFile gives no handle; the deleter closes the handle on every return.
std::string sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openFile(path, "rb"), std::fclose);
  if (!file) return {};
  constexpr std::size_t kChunk = 1048576;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  Sha256 hasher;
  for (;;) {
    std::size_t n = std::fread(buffer.get(), 1, kChunk, file.get());
    if (n > 0) hasher.update(buffer.get(), n);
    // A short read ends the loop whether it came from end of file or from an error; ferror below
    // tells the two apart. An empty file yields the digest of no bytes.
    if (n < kChunk) break;
  }
  if (std::ferror(file.get())) return {};
  return hasher.finalHex();
}

}  // namespace tarnix
