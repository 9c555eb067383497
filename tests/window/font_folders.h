// A test's own package and working folder for the font search: the
// launcher's PackageDir and working folder point into fresh folders, and no
// font is loaded yet; both are put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "core/state.h"
#include "support/support.h"
#include "window/window_internal.h"

namespace testing_window {

inline const std::filesystem::path kSystemDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class FontFolders : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::is_regular_file(kSystemDejaVu)) << "fonts-dejavu-core is not installed";
    savedCwd = std::filesystem::current_path();
    savedPackage = Startup.PackageDir;
    std::filesystem::create_directories(package.path / "fonts");
    std::filesystem::create_directories(work.path);
    std::filesystem::current_path(work.path);
    Startup.PackageDir = package.path;
    LauncherFont.fontLoaded = false;
    LauncherFont.path.clear();
  }
  void TearDown() override {
    std::filesystem::current_path(savedCwd);
    Startup.PackageDir = savedPackage;
  }
  testing_support::TempDir package, work;
  std::filesystem::path savedCwd, savedPackage;
};

} // namespace testing_window
