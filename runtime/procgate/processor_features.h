// What the processor check asks of the processor, decided from the values
// that CPUID and XGETBV give, so that the decision can be tried on any
// processor's values (each required bit cleared in turn) and not only on
// the one that runs it. Inline and internal: the procgate object still
// defines no symbol of its own besides its check.
#pragma once

namespace {

// The registers the check reads. A leaf the processor lacks, or XGETBV
// without OSXSAVE, is read as 0.
struct ProcessorValues {
  unsigned maxLeaf = 0;         // CPUID 0: EAX, the highest standard leaf
  unsigned leaf1Ecx = 0;        // CPUID 1: ECX
  unsigned leaf7Ebx = 0;        // CPUID 7, subleaf 0: EBX
  unsigned xcr0 = 0;            // XGETBV 0: the low half of XCR0
  unsigned maxExtendedLeaf = 0; // CPUID 0x80000000: EAX, the highest extended leaf
  unsigned extended1Ecx = 0;    // CPUID 0x80000001: ECX
};

// Set when the system uses XSAVE: only then is XGETBV defined.
constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxNeeded = 0x38401000u; // FMA, MOVBE, OSXSAVE, AVX, F16C
constexpr unsigned kLeaf7EbxNeeded = 0x128u;      // BMI1, AVX2, BMI2
constexpr unsigned kXcr0Needed = 6u;              // SSE and AVX register state saved by the system
constexpr unsigned kExtended1EcxNeeded = 1u << 5; // LZCNT

// True when the processor runs the game's code: AVX2 and its companions, and
// a system that saves the AVX registers.
__attribute__((always_inline)) constexpr bool HasRequiredFeatures(const ProcessorValues& values) {
  return values.maxLeaf >= 7 && (values.leaf1Ecx & kLeaf1EcxNeeded) == kLeaf1EcxNeeded &&
         (values.xcr0 & kXcr0Needed) == kXcr0Needed && (values.leaf7Ebx & kLeaf7EbxNeeded) == kLeaf7EbxNeeded &&
         values.maxExtendedLeaf >= 0x80000001u && (values.extended1Ecx & kExtended1EcxNeeded) == kExtended1EcxNeeded;
}

} // namespace
