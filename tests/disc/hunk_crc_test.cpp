// libchdr's hunk check: the CRC16 that chd_read compares with each hunk's
// map entry, as the library that the package carries computes it (through
// its static archive, where the function is visible), against the CRC
// computed one bit at a time from its definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#ifdef BRND_CHDR_STATIC_ARCHIVE
extern "C" std::uint16_t crc16(const void* data, std::uint32_t length);
#endif

namespace {

// CRC-16/CCITT: polynomial 0x1021, register 0xffff at the start, most
// significant bit first, no final xor.
std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t byte) {
  crc ^= std::uint16_t(byte << 8);
  for (int bit = 0; bit < 8; ++bit) crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  return crc;
}

std::uint16_t CrcOneBitAtATime(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xffff;
  for (std::size_t i = 0; i < length; ++i) crc = CrcStep(crc, data[i]);
  return crc;
}

constexpr std::size_t kMaxLength = 64 * 1024;

class HunkCrc : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef BRND_CHDR_STATIC_ARCHIVE
    FAIL() << "This test checks the CRC16 of the libchdr that scripts/fetch-libchdr builds (its static archive), "
              "and this build uses the system's libchdr, whose CRC16 it cannot reach.";
#endif
  }
  static std::uint16_t LibraryCrc(const std::uint8_t* data, std::size_t length) {
#ifdef BRND_CHDR_STATIC_ARCHIVE
    return crc16(data, std::uint32_t(length));
#else
    (void)data;
    (void)length;
    return 0;
#endif
  }
};

TEST_F(HunkCrc, KnownAnswer) {
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CrcOneBitAtATime(digits, sizeof digits), 0x29b1);
  EXPECT_EQ(LibraryCrc(digits, sizeof digits), 0x29b1);
}

// Every length from 0 to 64 KiB of one random buffer: the prefixes' CRCs
// come from a single pass of the bit-wise CRC.
TEST_F(HunkCrc, EveryLengthOfARandomBufferMatches) {
  std::mt19937 random(17);
  std::vector<std::uint8_t> buffer(kMaxLength);
  for (auto& byte : buffer) byte = std::uint8_t(random());
  std::uint16_t expected = 0xffff;
  for (std::size_t length = 0; length <= kMaxLength; ++length) {
    ASSERT_EQ(LibraryCrc(buffer.data(), length), expected) << "length " << length;
    if (length < kMaxLength) expected = CrcStep(expected, buffer[length]);
  }
}

// Random starts and lengths in buffers of random bytes, zeros and 0xff
// bytes, the last two of the kinds that a disc's padding holds.
TEST_F(HunkCrc, RandomPiecesOfRandomAndUniformBuffersMatch) {
  std::mt19937 random(29);
  for (int fill : {-1, 0x00, 0xff}) {
    std::vector<std::uint8_t> buffer(kMaxLength + 8);
    for (auto& byte : buffer) byte = std::uint8_t(fill < 0 ? random() : unsigned(fill));
    for (int piece = 0; piece < 300; ++piece) {
      const std::size_t start = random() % 8, length = random() % (kMaxLength + 1);
      ASSERT_EQ(LibraryCrc(buffer.data() + start, length), CrcOneBitAtATime(buffer.data() + start, length))
          << "fill " << fill << ", start " << start << ", length " << length;
    }
  }
}

} // namespace
