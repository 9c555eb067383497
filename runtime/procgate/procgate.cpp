// The processor check, run before main by the launcher and by the prepared
// game. The game is native code for x86-64 with AVX2 and its companions
// (FMA, F16C, MOVBE, BMI1, BMI2, LZCNT); on an older processor it would die
// on its first such instruction with no explanation, so this refuses to go on
// with a plain message and exit status 3.
//
// The object holds one constructor and no global symbols: it takes effect
// only when linked as an object file of its own. It uses only the C library
// and the dynamic loader (SDL's message box is loaded at run time, if there).
#include "core/exit_codes.h"
#include "failure_box.h"

#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const char kProcessorMessage[] =
    "Brindlecast needs a processor with AVX2 (Intel Core 4th generation \"Haswell\", 2013, or newer; "
    "AMD Ryzen, or AMD \"Excavator\" from 2015, or newer).\n\n"
    "This processor does not support it, so the game cannot run on this computer.";

constexpr unsigned kLeaf1EcxNeeded = 0x38401000u; // FMA, MOVBE, OSXSAVE, AVX, F16C
constexpr unsigned kLeaf7EbxNeeded = 0x128u;      // BMI1, AVX2, BMI2
constexpr unsigned kXcr0Needed = 6u;              // SSE and AVX register state
constexpr unsigned kLzcntBit = 1u << 5;

__attribute__((always_inline)) inline bool cpu_ok() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  if (maxLeaf == 0) return false;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & kLeaf1EcxNeeded) != kLeaf1EcxNeeded) return false;
  // XGETBV is defined only once OSXSAVE is known to be set.
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if (maxLeaf < 7) return false;
  if ((xcr0Low & kXcr0Needed) != kXcr0Needed) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((ebx & kLeaf7EbxNeeded) != kLeaf7EbxNeeded) return false;
  // clang's cpuid.h answers an int here, gcc's an unsigned.
  if (unsigned(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000001u) return false;
  __cpuid(0x80000001u, eax, ebx, ecx, edx);
  return (ecx & kLzcntBit) != 0;
}

__attribute__((constructor(101))) void cpu_check() {
  const char* forced = getenv("BRND_PROCGATE_FAIL");
  if (!(forced && atoi(forced) != 0) && cpu_ok()) return;

  fprintf(stderr, "Brindlecast: %s\n", kProcessorMessage);
  fflush(stderr);
  ShowFailureBox("Brindlecast", kProcessorMessage);
  _Exit(ExitUnsuitableProcessor);
}

} // namespace
