// Where the launcher's font comes from: the package's fonts folder first,
// then ./fonts, then the system's folders; unusable files are passed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/core.h"
#include "support/support.h"
#include "window/window.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const fs::path kSystemDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The first system candidate that exists, in the launcher's order.
fs::path FirstSystemFont() {
  for (const char* folder : {"/usr/share/fonts/noto", "/usr/share/fonts/TTF", "/usr/share/fonts/truetype/dejavu"})
    for (const char* name : {"NotoSans-Regular.ttf", "DejaVuSans.ttf"})
      if (fs::is_regular_file(fs::path(folder) / name)) return fs::path(folder) / name;
  return {};
}

// A package folder and a working folder of the test's own, and no font yet.
class FontSearch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kSystemDejaVu)) << "fonts-dejavu-core is not installed";
    savedCwd = fs::current_path();
    savedPackage = Startup.PackageDir;
    fs::create_directories(package.path / "fonts");
    fs::create_directories(work.path);
    fs::current_path(work.path);
    Startup.PackageDir = package.path;
    LauncherFont.FontLoaded = false;
    LauncherFont.path.clear();
  }
  void TearDown() override {
    fs::current_path(savedCwd);
    Startup.PackageDir = savedPackage;
  }
  void PutFont(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(kSystemDejaVu, path, fs::copy_options::overwrite_existing);
  }
  TempDir package, work;
  fs::path savedCwd, savedPackage;
};

TEST_F(FontSearch, ThePackagesFontWinsOverEveryOther) {
  PutFont(package.path / "fonts/NotoSans-Regular.ttf");
  PutFont(package.path / "fonts/DejaVuSans.ttf");
  PutFont(work.path / "fonts/NotoSans-Regular.ttf");
  LoadFont();
  ASSERT_TRUE(LauncherFont.FontLoaded);
  EXPECT_EQ(LauncherFont.path, package.path / "fonts/NotoSans-Regular.ttf");
}

TEST_F(FontSearch, TheWorkingFoldersFontsComeBeforeTheSystems) {
  PutFont(work.path / "fonts/DejaVuSans.ttf");
  LoadFont();
  ASSERT_TRUE(LauncherFont.FontLoaded);
  EXPECT_EQ(LauncherFont.path, "fonts/DejaVuSans.ttf");
}

TEST_F(FontSearch, EmptyAndBrokenFilesArePassedOver) {
  WriteFile(package.path / "fonts/NotoSans-Regular.ttf", "");
  WriteFile(package.path / "fonts/DejaVuSans.ttf", "This is not a font, only some text.");
  fs::create_directories(work.path / "fonts");
  // A TrueType header whose tables are missing.
  WriteFile(work.path / "fonts/NotoSans-Regular.ttf", std::string("\0\1\0\0\0\0\0\0\0\0\0\0", 12) + std::string(64, 'x'));
  WriteFile(work.path / "fonts/DejaVuSans.ttf", "tru");
  LoadFont();
  ASSERT_TRUE(LauncherFont.FontLoaded);
  EXPECT_EQ(LauncherFont.path, FirstSystemFont());
}

TEST_F(FontSearch, DejaVuIsFoundInItsSystemFolder) {
  if (FirstSystemFont() != kSystemDejaVu) GTEST_SKIP() << "a Noto font comes first on this system";
  LoadFont();
  ASSERT_TRUE(LauncherFont.FontLoaded);
  EXPECT_EQ(LauncherFont.path, kSystemDejaVu);
  EXPECT_GT(MeasureText("Brindlecast", 28), 100);
}

} // namespace
