#pragma once

// SHA-256 (FIPS 180-4), incremental. Uses the processor's SHA instructions
// when it has them and portable code otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnix {

class Sha256 {
 public:
  enum class Engine { Automatic, Portable, Hardware };

  // Hardware falls back to Portable when the processor lacks the instructions.
  explicit Sha256(Engine engine = Engine::Automatic);

  void update(const void* data, std::size_t length);
  // The digest of everything given so far; the hasher is then spent.
  std::array<std::uint8_t, 32> finalBytes();
  // 64 lowercase hex digits.
  std::string finalHex();

  // Whether this processor has the SHA instructions used by Engine::Hardware.
  static bool hardwareAvailable();
  // The engine in use: Portable or Hardware.
  Engine engine() const { return engine_; }

 private:
  using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t fill_ = 0;
  std::uint64_t bits_ = 0;
  Engine engine_;
  Compress compress_;
};

// SHA-256 of a file's bytes read in 1 MiB chunks; empty when it cannot be opened
// or a read fails.
std::string sha256File(const std::string& path);

}  // namespace tarnix
