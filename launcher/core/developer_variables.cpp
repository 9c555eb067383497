// Whether the environment holds a developer BRND_ variable (logs, traces,
// dumps, test modes, forced settings of the game and the launcher). A run
// with one of them set is a developer's run, and the launcher then leaves
// the player's remembered settings alone.
//
// The answer is taken once, on first use, and kept for the whole process.
#include "core/developer_variables.h"

#include <algorithm>
#include <iterator>
#include <string_view>

// Decides whether the process runs with a developer setting in its environment, by walking the
// entries of environ and testing each name against a compile-time table. The walk hands one raw
// entry at a time to the single-entry test, which cuts off the value, requires the common prefix,
// and then accepts either the test prefix or an exact table match. The walk stops at the first
// hit, and its result sits in a function-local static, the one piece of state kept here. The
// single-entry test keeps nothing, so it can be asked about any entry at any time.
extern char** environ;

namespace {

// Without the "BRND_" prefix, sorted by byte value for the binary search.
// Any name beginning "TEST_" counts as well, listed or not.
// One packed list rather than one name per line.
// clang-format off
constexpr std::string_view DeveloperVariableNames[] = {
    "AA_OFF_AT", "ADPCMLOG", "ADPCM_AUDIT", "ANGRYLOG", "ANIMLOG", "ANIMREG", "AREATRACE", "AUTOLOG",
    "BENCH_NOPRESENT", "BOSS_KILL", "BOSS_KILL_FORCE", "BOSS_RIDE", "BOSS_RIDE_GRID", "BOSS_RIDE_LOCAL",
    "BOSS_TEST", "BOSS_TEST_DRAW", "BOSS_TEST_FREECAM", "BOSS_TEST_PREFLUSH", "CAMCALLS", "CHDSTAT",
    "CHEATLOG", "CHIPDUMP", "CLDSTAT", "CODECHECK", "COLDUMP", "COLV_CBLOG", "COLV_GRPTEST", "COLV_LOG",
    "COMPOSITE_VERIFY", "CRASH_TEST", "CUTCOL_LOG", "CUTLOG", "DISCSEARCH_ONLY", "DISC_HASH", "DISPTRACE",
    "DPI_LEGACY", "DRAWSTATE_STAT", "DUMP", "EDITHIDE_LOG", "EXIT_AT", "F12_AT", "F12_VB", "FAKEWINDOW",
    "FARLOG", "FATAL_DUMP", "FC_DUMPREG", "FIGHTLOG", "FINDWORD", "FLOWLOG", "FNCOUNT", "FOGLOG", "FOGTEST",
    "FPSLOG", "FPS_AT", "FRAMELOG", "FRAMELOG_WANDER", "FRAMETIMES", "FRAME_METRICS", "FRAME_TRACE",
    "FREECAM_TEST", "FSRLOG", "GCLOG", "GEYSER_LOG", "GFRAMES", "GIF_FORMATS", "GIF_FORMAT_END",
    "GIF_FORMAT_FROM", "GPUPROF", "GPUPROF_N", "GPUSTAT", "GPUWATCH", "GPU_DISASM", "GSDUMP", "GSDUMP_PATH",
    "HEAPLIST", "HIDDENWINDOW", "HIMEMCHECK", "HORSEAI", "HORSEFORCE", "HORSEOFS", "HORSETEST", "HOSTPROF",
    "HOSTPROF_GIF", "HOSTPROF_SUBMIT", "HOSTPROF_VIF", "HOSTPROF_VU", "HOSTPROF_WORKER", "HUDLOG", "HW_ADLOG",
    "HW_ALOG", "HW_COMPOSE_LOG", "HW_CPUPROF", "HW_DEBUG", "HW_DEBUG_FRAME", "HW_DEBUG_OWNERS",
    "HW_DIAG_NOUP", "HW_DUMPT", "HW_FOGTEST", "HW_PIPELOG", "HW_PIXWATCH", "HW_PRESENTLOG", "HW_PROF_COARSE",
    "HW_RECLOG", "HW_RESCALE_TEST", "HW_RESOLUTION_CHECK", "HW_STATS", "HW_STOPDRAW", "HW_SVDIAG",
    "HW_SWSTAT", "HW_TEXCAP", "HW_TEXSTATS", "HW_TRACE", "HW_ZSTAT", "I1LOG", "I1_SYMDUMP", "INSTANCE_TEST",
    "LAUNCHER_LOG", "LAUNCHER_SHOT", "LCSFLOG", "LINEAR_CHECKPOINT", "LINEAR_STATS", "LINEAR_VERIFY",
    "LINEAR_VERIFY_MIN", "LINEAR_VERIFY_SKIP", "LOADLOG", "LWSLOG", "MCLOG", "MEMORY_LOG", "MENU_AT",
    "MENU_CHECK", "MENU_CHECK_SIZES", "MENU_NAV", "METRICS_END", "METRICS_FROM", "MODELLOG", "MPGLOG",
    "NMODUMP", "NMODUMPALL", "NMOLOG", "NOCHEATS", "NOHOSTPAD", "NOWINDOW", "OVERLAY_VERIFY", "PACELOG",
    "PAD", "PAD2", "PAD_ANCHOR", "PAD_CAMERA", "PAD_TRACE", "PATHLOG", "PATH_TOPE", "PIXLOG", "POSTLOG",
    "PRESENT_SHOT", "PRIMLOG", "PRIMLOG_V", "PROCGATE_FAIL", "PROF", "PROF_ALL", "PROF_RET", "PSTAT",
    "PTCLLOG", "PTNAUDIT", "PTNLOG", "QSLOAD", "QSSAVE", "RAM32", "RAMDUMP", "RASTER_BOX", "RASTER_CURSOR",
    "RASTER_SIZE", "RASTER_VERIFY_ALL", "RECVLOG", "REDIRLOG", "REGIONMAP", "REPLAY_ASYNC", "REPLAY_FB",
    "REPLAY_REPEAT", "REPLAY_STOP", "RESIZE_AT", "RSTAT", "SAMPLE", "SCRRANDLOG", "SDLPAD_TEST", "SHOT",
    "SHOTDIR", "SHOT_EVERY", "SHOT_FB", "SHOT_MENU", "SHOT_RAW", "SLOWLOG", "SNAPBIGCHECK", "SNAPCHECK",
    "SOFTFLOAT_CHECK", "SOLARLOG", "SPU2DUMP", "SPU2WATCH", "STAGELOG", "STATE_AUDIT", "STICK0", "STORY_DEAD",
    "STRIP_PROFILE", "SUBJUMPLOG", "SUBLOG", "TEST_CONFIG", "TEST_GAMEPLAY", "TEST_NOVULKAN", "TEST_STEAMADD",
    "TEX1STAT", "THREADPROF", "THREADPROF_DIR", "THREADPROF_VB", "TOOLS_CALL", "TPMAP", "TRACE_C0",
    "TRACE_DETAIL", "TRACE_END", "TRACE_FN", "TRACE_FROM", "TRACE_INTC", "TRACE_MEM", "TRACE_SD",
    "TRACE_SEMA", "TRACE_TH", "TRACK", "TRACK_GP", "TRIDBG", "TRXDUMP", "TRXLOG", "UPDATE_AUTO", "UPDATE_CUT",
    "UPDATE_URL", "UPDBG", "UPDBG_FROM", "UPDBG_MAX", "UPDBG_TO", "VIBLOG", "VIFSTAT", "VIF_CHECK",
    "VISIBLE_TEST", "VK_AA_DIAGNOSTIC", "VK_BATCH_AUDIT", "VK_BATCH_AUDIT_FROM", "VK_BATCH_AUDIT_TO",
    "VK_CAPTURE_MAX", "VK_CAPTURE_PREP", "VK_CAPTURE_SKIP", "VK_COMPOSE_CHECK", "VK_DRAW_CAPTURE",
    "VK_NATIVE_AUDIT", "VK_NATIVE_AUDIT_FROM", "VK_NATIVE_AUDIT_TO", "VK_OUTPUT_CHECK", "VK_PIXEL_LIST_AUDIT",
    "VK_PROFILE", "VK_PROFILE_FROM", "VK_PROFILE_STRIDE", "VK_PROFILE_TO", "VK_RANGE_AUDIT",
    "VK_RANGE_PROFILE", "VK_RESIDENT_EFFECT_AUDIT", "VK_RESIDENT_SCREEN_AUDIT", "VK_RESOLVE_AUDIT",
    "VRAMMAP_AT", "VU0SLOWSTAT", "VU0_CHECK", "VU0_VERIFY", "VU0_VERIFY_STRIDE", "VU1_BENCH_ITERATIONS",
    "VU1_CAPTURE_ALL", "VU1_CAPTURE_FROM", "VU1_CAPTURE_TO", "VU1_DUMP", "VU1_ENTRYSTAT", "VU1_FLOW",
    "VU1_FLOW_FROM", "VU1_FLOW_TO", "VU1_VERIFY", "VU1_VERIFY_CAPTURE", "VU1_VERIFY_DUMP", "VU1_VERIFY_LIMIT",
    "VU1_VERIFY_STRIDE", "VUS_COPY_STATS", "VUS_STRIDE_STATS", "WAITPROF", "WATCH", "WAV", "WORLDDIAG",
    "WWATCH", "ZFOGLOG",
};
// clang-format on

static_assert(std::size(DeveloperVariableNames) == 290);
// The binary search below gives right answers only on sorted data, so a name put in the wrong
// place stops the build instead of going unfound. Underscore sorts after digits and capital
// letters: "PAD2" comes before "PAD_ANCHOR", and "FRAMETIMES" before "FRAME_METRICS".
static_assert(std::ranges::is_sorted(DeveloperVariableNames));

// Stripped before the lookup, so a table entry that included it would never match.
constexpr std::string_view kPrefix = "BRND_";
constexpr std::string_view kTestPrefix = "TEST_";

} // namespace

// The entry must not be null, since a string view measures it up to its terminating zero. For
// "BRND_DUMP=1" the name is "BRND_DUMP", the suffix "DUMP", and the table has it; "BRND_DUMPS=1"
// matches nothing and answers false.
bool IsDeveloperVariable(const char* entry) {
  std::string_view name = entry;
  // Without an equals sign, find gives npos and substr keeps the whole text, so a bare name works
  // too. The value plays no part: "BRND_PAD=" and "BRND_PAD=0" both count as set.
  name = name.substr(0, name.find('='));
  // Most of an ordinary environment leaves here, before any search. The comparison is
  // case-sensitive.
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view suffix = name.substr(kPrefix.size());
  // Only a leading "TEST_" counts here; a name such as "SDLPAD_TEST" still depends on its table
  // entry.
  if (suffix.starts_with(kTestPrefix)) return true;
  // The whole suffix must equal an entry, so a longer or shorter relative of a listed name is not
  // enough. Halving 290 names takes about nine comparisons.
  return std::ranges::binary_search(DeveloperVariableNames, suffix);
}

// The initialiser of the static runs once even when several threads ask together; the others wait
// for its result. A variable set or removed after that does not change the answer.
bool HasDeveloperVariables() {
  static const bool answer = [] {
    // The array ends with a null pointer, and environ itself can be null once the environment has
    // been cleared; both cases end the loop and give false.
    for (char** entry = environ; entry && *entry; ++entry)
      if (IsDeveloperVariable(*entry)) return true;
    return false;
  }();
  return answer;
}
