// The build lookups' places, taken from the start-up state when asked.
#include "prepare/prepare.h"

#include "core/state.h"

BuildPlaces CurrentBuildPlaces() {
  return {Startup.GameCacheDir, Startup.ExpectedBuildKey, Startup.PackageDir, Startup.LauncherExe};
}
