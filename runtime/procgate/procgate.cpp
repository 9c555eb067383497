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
#include "processor_features.h"

#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const char kProcessorMessage[] =
    "Brindlecast needs a processor with AVX2 (Intel Core 4th generation \"Haswell\", 2013, or newer; "
    "AMD Ryzen, or AMD \"Excavator\" from 2015, or newer).\n\n"
    "This processor does not support it, so the game cannot run on this computer.";

// The processor's answers, each read only where the processor says it
// has it.
__attribute__((always_inline)) inline ProcessorValues ReadProcessorValues() {
  ProcessorValues values;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  values.maxLeaf = __get_cpuid_max(0, nullptr);
  if (values.maxLeaf == 0 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return values;
  values.leaf1Ecx = ecx;
  if (ecx & kLeaf1EcxOsxsave) {
    unsigned xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(values.xcr0), "=d"(xcr0High) : "c"(0));
  }
  if (values.maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    values.leaf7Ebx = ebx;
  }
  // clang's cpuid.h answers an int here, gcc's an unsigned.
  values.maxExtendedLeaf = unsigned(__get_cpuid_max(0x80000000u, nullptr));
  if (values.maxExtendedLeaf >= 0x80000001u) {
    __cpuid(0x80000001u, eax, ebx, ecx, edx);
    values.extended1Ecx = ecx;
  }
  return values;
}

#ifdef BRND_PROCGATE_HANDS_OVER_BOX
// The C library hands a constructor the program's arguments, which the
// program that shows the box is given.
__attribute__((constructor(101))) void cpu_check(int, char** argv, char**) {
#else
__attribute__((constructor(101))) void cpu_check() {
#endif
  const char* forced = getenv("BRND_PROCGATE_FAIL");
  if (!(forced && atoi(forced) != 0) && HasRequiredFeatures(ReadProcessorValues())) return;

#ifdef BRND_PROCGATE_HANDS_OVER_BOX
  HandOverFailureBox(BRND_PROCGATE_HANDS_OVER_BOX, argv);
#endif
  fprintf(stderr, "Brindlecast: %s\n", kProcessorMessage);
  fflush(stderr);
#ifndef BRND_PROCGATE_HANDS_OVER_BOX
  ShowFailureBox("Brindlecast", kProcessorMessage);
#endif
  _Exit(ExitUnsuitableProcessor);
}

} // namespace
