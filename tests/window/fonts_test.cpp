// Where the launcher's font comes from: the package's fonts folder (which
// carries DejaVu Sans) first, then ./fonts, then the folders of the common
// distributions; unusable files are passed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/state.h"
#include "support/support.h"
#include "window/font_folders.h"
#include "window/window_internal.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using testing_window::kSystemDejaVu;

// Whether path lies in the system's font folders, where the table at the end
// checks the order.
bool IsSystemFont(const fs::path& path) { return path.string().starts_with("/usr/share/fonts/"); }

// A package folder and a working folder of the test's own, and no font yet.
class FontSearch : public testing_window::FontFolders {
protected:
  void PutFont(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(kSystemDejaVu, path, fs::copy_options::overwrite_existing);
  }
};

TEST_F(FontSearch, ThePackagesFontWinsOverEveryOther) {
  PutFont(package.path / "fonts/NotoSans-Regular.ttf");
  PutFont(package.path / "fonts/DejaVuSans.ttf");
  PutFont(work.path / "fonts/NotoSans-Regular.ttf");
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded);
  EXPECT_EQ(LauncherFont.path, package.path / "fonts/NotoSans-Regular.ttf");
}

TEST_F(FontSearch, TheWorkingFoldersFontsComeBeforeTheSystems) {
  PutFont(work.path / "fonts/DejaVuSans.ttf");
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded);
  EXPECT_EQ(LauncherFont.path, "fonts/DejaVuSans.ttf");
}

TEST_F(FontSearch, EmptyAndBrokenFilesArePassedOver) {
  WriteFile(package.path / "fonts/NotoSans-Regular.ttf", "");
  WriteFile(package.path / "fonts/DejaVuSans.ttf", "This is not a font, only some text.");
  fs::create_directories(work.path / "fonts");
  // A TrueType header whose tables are missing.
  WriteFile(work.path / "fonts/NotoSans-Regular.ttf",
            std::string("\0\1\0\0\0\0\0\0\0\0\0\0", 12) + std::string(64, 'x'));
  WriteFile(work.path / "fonts/DejaVuSans.ttf", "tru");
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded);
  EXPECT_TRUE(IsSystemFont(LauncherFont.path)) << LauncherFont.path;
}

TEST_F(FontSearch, ASystemFontIsFoundAndMeasuresText) {
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded);
  EXPECT_TRUE(IsSystemFont(LauncherFont.path)) << LauncherFont.path;
  EXPECT_GT(MeasureText("Brindlecast", 28), 100);
}

TEST_F(FontSearch, ThePackageCarriesDejaVuSansWithItsLicence) {
  Startup.PackageDir = BRND_TEST_PACKAGE_DIR;
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded);
  EXPECT_EQ(LauncherFont.path, fs::path(BRND_TEST_PACKAGE_DIR) / "fonts/DejaVuSans.ttf");
  const std::string licence = ReadFile(fs::path(BRND_TEST_PACKAGE_DIR) / "fonts/DejaVuSans-LICENSE.txt");
  EXPECT_NE(licence.find("DejaVu"), std::string::npos);
  EXPECT_NE(licence.find("Bitstream Vera"), std::string::npos);
}

// The font a launcher finds when the system's /usr/share/fonts holds only
// the given files (copies of DejaVu Sans), in a mount namespace of its own.
std::string FoundWith(const std::vector<std::string>& files) {
  TempDir work;
  // The copies come from outside what the new /usr/share/fonts hides.
  fs::copy_file(kSystemDejaVu, work.path / "font.ttf");
  std::string command = "mount -t tmpfs tmpfs /usr/share/fonts";
  for (const std::string& file : files)
    command +=
        " && mkdir -p " + ShellWord(fs::path(file).parent_path().string()) + " && cp font.ttf " + ShellWord(file);
  command += " && exec " + ShellWord(BRND_TEST_WINDOW_DRIVER) + " font";
  ProcessOptions options;
  options.workingDir = work.path;
  const ProcessResult result = RunProcess({"unshare", "-m", "sh", "-c", command}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

TEST(SystemFonts, EachDistributionsFolderIsSearchedAfterTheListedOnes) {
  const ProcessResult probe = RunProcess({"unshare", "-m", "true"});
  ASSERT_EQ(probe.exitCode, 0) << "This test needs a private mount namespace (unshare -m, as root): " << probe.err;
  struct Case {
    std::vector<std::string> files;
    std::string found;
  };
  const Case cases[] = {
      {{}, "none"},
      {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {{"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"}, "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"},
      {{"/usr/share/fonts/google-noto/NotoSans-Regular.ttf"}, "/usr/share/fonts/google-noto/NotoSans-Regular.ttf"},
      {{"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"}, "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"},
      {{"/usr/share/fonts/dejavu/DejaVuSans.ttf"}, "/usr/share/fonts/dejavu/DejaVuSans.ttf"},
      {{"/usr/share/fonts/truetype/DejaVuSans.ttf"}, "/usr/share/fonts/truetype/DejaVuSans.ttf"},
      {{"/usr/share/fonts/TTF/DejaVuSans.ttf"}, "/usr/share/fonts/TTF/DejaVuSans.ttf"},
      {{"/usr/share/fonts/noto/NotoSans-Regular.ttf"}, "/usr/share/fonts/noto/NotoSans-Regular.ttf"},
      // In one folder Noto Sans comes before DejaVu Sans.
      {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/NotoSans-Regular.ttf"},
       "/usr/share/fonts/truetype/dejavu/NotoSans-Regular.ttf"},
      // The folders named first keep their place before the new ones.
      {{"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
       "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {{"/usr/share/fonts/truetype/DejaVuSans.ttf", "/usr/share/fonts/google-noto/NotoSans-Regular.ttf"},
       "/usr/share/fonts/google-noto/NotoSans-Regular.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    EXPECT_EQ(FoundWith(c.files), "font " + c.found + "\n");
  }
}

} // namespace
