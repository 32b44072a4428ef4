/*
 * Checks the Sha256 class against fixed digests and OpenSSL's SHA256 on each engine available: the
 * portable one always, the hardware one only when hardwareAvailable() says so. It also checks
 * sha256File against the sha256sum tool. patterned() gives the same pseudo-random bytes for the
 * same seed, so any failing length or piece size can be rerun exactly.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "inventory/sha256.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarnix {
namespace {

using Engine = Sha256::Engine;

std::string hashOf(const std::string& data, Engine engine) {
  Sha256 h(engine);
  h.update(data.data(), data.size());
  return h.finalHex();
}

// Reference digest from OpenSSL, written as lowercase hex with the high nibble first to match
// finalHex().
std::string referenceHash(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::vector<Engine> engines() {
  std::vector<Engine> list = {Engine::Portable};
  if (Sha256::hardwareAvailable()) list.push_back(Engine::Hardware);
  return list;
}

std::string patterned(std::size_t length, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(length, '\0');
  // Keeps the low 8 bits of each 32-bit draw, one byte per character.
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(Sha256, KnownVectorsOnEveryEngine) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (Engine engine : engines()) {
    for (const auto& c : cases) {
      EXPECT_EQ(hashOf(c.input, engine), c.digest) << "length " << c.input.size();
    }
  }
}

TEST(Sha256, HardwareEngineIsChosenWhenPresent) {
  Sha256 automatic;
  EXPECT_EQ(automatic.engine(), Sha256::hardwareAvailable() ? Engine::Hardware : Engine::Portable);
  EXPECT_EQ(Sha256(Engine::Portable).engine(), Engine::Portable);
  if (!Sha256::hardwareAvailable()) GTEST_SKIP() << "no SHA instructions on this processor";
  EXPECT_EQ(Sha256(Engine::Hardware).engine(), Engine::Hardware);
}

TEST(Sha256, LengthsAroundThePaddingBoundariesMatchOpenSsl) {
  for (Engine engine : engines()) {
    // Lengths 0 to 200 cross each point where padding changes. From 56 bytes into a block, the
    // 0x80 byte and the 8-byte length no longer fit and a second block is added; this recurs at
    // 120 and 184.
    for (std::size_t length = 0; length <= 200; ++length) {
      std::string data = patterned(length, static_cast<unsigned>(length));
      ASSERT_EQ(hashOf(data, engine), referenceHash(data)) << "length " << length;
    }
  }
}

TEST(Sha256, PiecewiseUpdatesGiveTheSameDigest) {
  std::string data = patterned(5000, 7);
  std::string expected = referenceHash(data);
  for (Engine engine : engines()) {
    // Piece sizes around 55, 56, 63, 64 and 65 end updates just before, on and after a 64-byte
    // block edge, and 4999 leaves a last piece of 1 byte.
    for (std::size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 1000, 4999}) {
      Sha256 h(engine);
      for (std::size_t at = 0; at < data.size(); at += piece) h.update(data.data() + at, std::min(piece, data.size() - at));
      EXPECT_EQ(h.finalHex(), expected) << "pieces of " << piece;
    }
  }
}

TEST(Sha256File, MatchesSha256sumAcrossChunkBorders) {
  test::TempDir dir;
  std::string path = dir.file("data.bin");
  // Three MiB plus 12345 bytes, so the file does not end on a MiB border.
  test::writeFile(path, patterned(3 * 1048576 + 12345, 42));
  std::string hash = sha256File(path);
  auto tool = platform::captureCommand("sha256sum", {path});
  if (!tool) GTEST_SKIP() << "sha256sum is not installed";
  // sha256sum prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(hash, tool->output.substr(0, 64));

  test::writeFile(dir.file("empty"), "");
  EXPECT_EQ(sha256File(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, UnreadablePathsGiveEmptyText) {
  test::TempDir dir;
  EXPECT_EQ(sha256File(dir.file("missing")), "");
  // A missing file and a folder both give an empty string, not a digest.
  EXPECT_EQ(sha256File(dir.path()), "");  // a folder
}

}  // namespace
}  // namespace tarnix
