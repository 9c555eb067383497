// The processor check's decision over the values CPUID and XGETBV give:
// every bit the game's code needs, cleared in turn from a processor that has
// everything, refuses it; so does a processor without the leaves that hold
// them. The bits are those of Intel's and AMD's manuals.
#include "procgate/processor_features.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A processor with every feature bit set, and one with only the needed ones.
ProcessorValues Everything() { return {0x20, ~0u, ~0u, ~0u, 0x80000008u, ~0u}; }

ProcessorValues OnlyTheNeeded() {
  ProcessorValues values;
  values.maxLeaf = 7;
  values.leaf1Ecx = 1u << 12 | 1u << 22 | 1u << 27 | 1u << 28 | 1u << 29;
  values.leaf7Ebx = 1u << 3 | 1u << 5 | 1u << 8;
  values.xcr0 = 1u << 1 | 1u << 2;
  values.maxExtendedLeaf = 0x80000001u;
  values.extended1Ecx = 1u << 5;
  return values;
}

TEST(ProcessorFeatures, EachRequiredBitClearedRefusesTheProcessor) {
  const struct {
    const char* name;
    unsigned ProcessorValues::*reg;
    unsigned bit;
  } needed[] = {
      {"FMA", &ProcessorValues::leaf1Ecx, 1u << 12},          {"MOVBE", &ProcessorValues::leaf1Ecx, 1u << 22},
      {"OSXSAVE", &ProcessorValues::leaf1Ecx, 1u << 27},      {"AVX", &ProcessorValues::leaf1Ecx, 1u << 28},
      {"F16C", &ProcessorValues::leaf1Ecx, 1u << 29},         {"BMI1", &ProcessorValues::leaf7Ebx, 1u << 3},
      {"AVX2", &ProcessorValues::leaf7Ebx, 1u << 5},          {"BMI2", &ProcessorValues::leaf7Ebx, 1u << 8},
      {"SSE state in XCR0", &ProcessorValues::xcr0, 1u << 1}, {"AVX state in XCR0", &ProcessorValues::xcr0, 1u << 2},
      {"LZCNT", &ProcessorValues::extended1Ecx, 1u << 5},
  };
  for (const ProcessorValues& full : {Everything(), OnlyTheNeeded()}) {
    EXPECT_TRUE(HasRequiredFeatures(full));
    for (const auto& c : needed) {
      SCOPED_TRACE(std::string(c.name) + " cleared");
      ProcessorValues without = full;
      without.*c.reg &= ~c.bit;
      EXPECT_FALSE(HasRequiredFeatures(without));
    }
  }
}

// Bits of a leaf the processor does not have are not there, whatever the
// register held.
TEST(ProcessorFeatures, LeavesBeyondTheProcessorsHighestCountForNothing) {
  const struct {
    const char* name;
    unsigned ProcessorValues::*leaf;
    unsigned value;
  } cases[] = {
      {"no leaf 7", &ProcessorValues::maxLeaf, 6},
      {"no standard leaves", &ProcessorValues::maxLeaf, 0},
      {"no extended leaf 0x80000001", &ProcessorValues::maxExtendedLeaf, 0x80000000u},
      {"no extended leaves", &ProcessorValues::maxExtendedLeaf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorValues values = Everything();
    values.*c.leaf = c.value;
    EXPECT_FALSE(HasRequiredFeatures(values));
  }
}

} // namespace
