// The package's desktop integration: the desktop entry, icon and AppStream
// metainfo as the validators of freedesktop and AppStream see them, and the
// menu entry that install-desktop-entry makes, started the way a menu starts
// it (GLib's gio launch) from package folders with awkward names.
#include "support/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::ShellWord;
using testing_support::TempDir;

const std::string kId = "io.github.brindlecast.Brindlecast";
const fs::path kPackage = BRND_TEST_PACKAGE_DIR;
const fs::path kEntryName = kId + ".desktop";
const fs::path kEntryInPackage = kPackage / "share/applications" / kEntryName;
const fs::path kMetainfoInPackage = kPackage / "share/metainfo" / (kId + ".metainfo.xml");
const int kIconSizes[] = {48, 64, 128, 256};
fs::path PngIcon(int size) {
  const std::string side = std::to_string(size);
  return fs::path("icons/hicolor") / (side + "x" + side) / "apps" / (kId + ".png");
}
const fs::path kPngIcon = PngIcon(256);
const fs::path kSvgIcon = fs::path("icons/hicolor/scalable/apps") / (kId + ".svg");

TEST(DesktopFiles, PassTheFreedesktopAndAppStreamValidators) {
  const ProcessResult entry = RunProcess({"desktop-file-validate", kEntryInPackage.string()});
  EXPECT_EQ(entry.exitCode, 0) << entry.out << entry.err;
  EXPECT_EQ(entry.out + entry.err, "");

  const ProcessResult metainfo =
      RunProcess({"appstreamcli", "validate", "--pedantic", "--no-net", "--no-color", kMetainfoInPackage.string()});
  EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out << metainfo.err;
  // Errors and warnings both fail; infos and pedantic notes do not.
  std::istringstream lines(metainfo.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
  // Newer validators than this machine's warn without these.
  const std::string text = testing_support::ReadFile(kMetainfoInPackage);
  for (const char* tag :
       {"<url type=\"homepage\">https://", "<url type=\"bugtracker\">https://", "<content_attribute "})
    EXPECT_NE(text.find(tag), std::string::npos) << "the metainfo has no " << tag;
}

// A dock matches the launcher's window (WM_CLASS and app_id are the
// application id) to the entry, which software centres find by the same id.
TEST(DesktopFiles, EntryAndMetainfoNameTheApplicationIdAndThisVersion) {
  const std::string entry = testing_support::ReadFile(kEntryInPackage);
  EXPECT_NE(entry.find("\nStartupWMClass=" + kId + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + kId + "\n"), std::string::npos) << entry;
  const std::string metainfo = testing_support::ReadFile(kMetainfoInPackage);
  EXPECT_NE(metainfo.find("<id>" + kId + "</id>"), std::string::npos);
  EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + kEntryName.string() + "</launchable>"),
            std::string::npos);
  // The newest release entry is the version being built.
  const std::size_t release = metainfo.find("<release ");
  ASSERT_NE(release, std::string::npos);
  EXPECT_EQ(metainfo.substr(release, metainfo.find('>', release) - release).find(" version=\"" BRND_VERSION "\""),
            std::string("<release").size())
      << metainfo.substr(release, 80);
}

TEST(DesktopFiles, IconsAreSquarePngsOfEachSizeDrawnFromTheSvg) {
  for (const int size : kIconSizes) {
    SCOPED_TRACE(size);
    const std::string png = testing_support::ReadFile(kPackage / "share" / PngIcon(size));
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const auto bigEndian = [&](std::size_t at) {
      return (unsigned(std::uint8_t(png[at])) << 24) | (unsigned(std::uint8_t(png[at + 1])) << 16) |
             (unsigned(std::uint8_t(png[at + 2])) << 8) | unsigned(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(bigEndian(16), unsigned(size));
    EXPECT_EQ(bigEndian(20), unsigned(size));
  }
  EXPECT_TRUE(testing_support::ReadFile(kPackage / "share" / kSvgIcon).find("<svg") != std::string::npos);
}

// A player's copy of the package under a folder of the given name: hard
// links to the built package's files where the file system allows them.
fs::path PlayersPackage(const TempDir& root, const std::string& name) {
  const fs::path folder = root.path / name;
  testing_support::CopyShippedPackage(folder, testing_support::PackageCopy::HardLinks);
  return folder;
}

ProcessResult InstallEntry(const fs::path& package, const std::map<std::string, std::optional<std::string>>& env,
                           const std::vector<std::string>& args = {}) {
  ProcessOptions options;
  options.clearEnv = true;
  options.envEdit = env;
  options.envEdit["PATH"] = testing_support::ToolsPath();
  std::vector<std::string> argv = {(package / "install-desktop-entry").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, options);
}

// Whether a process is running the given program (a zombie no longer is).
bool ProgramRuns(const fs::path& program) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    char target[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && fs::path(std::string(target, std::size_t(length))) == program) found = true;
  }
  closedir(proc);
  return found;
}

TEST(InstallDesktopEntry, MenuEntryStartsThePackagesLauncherInThePackageFolder) {
  for (const char* name :
       {"Spiele für Ärger/Brindlecast 0.1 'ünd' Co", "quotes \"$HOME\" `x` back\\slash/Brindlecast"}) {
    SCOPED_TRACE(name);
    TempDir root;
    const fs::path package = fs::canonical(PlayersPackage(root, name));
    const fs::path home = root.path / "home", dataHome = root.path / "xdg";
    fs::create_directories(home);
    const ProcessResult install =
        InstallEntry(package, {{"HOME", home.string()}, {"XDG_DATA_HOME", dataHome.string()}});
    ASSERT_EQ(install.exitCode, 0) << install.err;
    const fs::path entry = dataHome / "applications" / kEntryName;
    ASSERT_TRUE(fs::is_regular_file(entry));
    for (const int size : kIconSizes)
      EXPECT_EQ(testing_support::ReadFile(dataHome / PngIcon(size)),
                testing_support::ReadFile(kPackage / "share" / PngIcon(size)))
          << size;
    EXPECT_EQ(testing_support::ReadFile(dataHome / kSvgIcon), testing_support::ReadFile(kPackage / "share" / kSvgIcon));
    const ProcessResult valid = RunProcess({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");

    // Started from the menu, on the console and with no disc anywhere: the
    // launcher looks for the disc and gives up, having made its data
    // folders beside the package, not in the home folder.
    const fs::path nowhere = root.path / "no-discs";
    fs::create_directories(nowhere);
    ProcessOptions menu;
    menu.clearEnv = true;
    menu.envEdit = {{"PATH", testing_support::ToolsPath()},
                    {"HOME", home.string()},
                    {"BRND_HIDDENWINDOW", "1"},
                    {"BRND_DISCSEARCH_ONLY", nowhere.string()}};
    menu.workingDir = root.path;
    const ProcessResult launch = RunProcess({"gio", "launch", entry.string()}, menu);
    ASSERT_EQ(launch.exitCode, 0) << launch.err;
    const fs::path launcher = package / "launcher";
    testing_support::WaitUntil([&] { return fs::is_directory(package / "disc") && !ProgramRuns(launcher); }, 60000, 50);
    EXPECT_FALSE(ProgramRuns(launcher));
    EXPECT_TRUE(fs::is_directory(package / "data/game-cache"));
    EXPECT_TRUE(fs::is_directory(package / "disc"));
    // (GLib makes ~/.cache for itself.)
    for (const char* entryName : {"data", "disc", ".local/share/Brindlecast"}) {
      EXPECT_FALSE(fs::exists(home / entryName)) << entryName;
      EXPECT_FALSE(fs::exists(root.path / entryName)) << entryName;
    }

    // --remove takes away what it wrote and nothing else.
    testing_support::WriteFile(dataHome / "applications/other.desktop", "[Desktop Entry]\n");
    const ProcessResult remove =
        InstallEntry(package, {{"HOME", home.string()}, {"XDG_DATA_HOME", dataHome.string()}}, {"--remove"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(dataHome / kSvgIcon));
    EXPECT_TRUE(fs::exists(dataHome / "applications/other.desktop"));
    // The icon folders it made are empty now, and gone.
    EXPECT_FALSE(fs::exists(dataHome / "icons"));
  }
}

TEST(InstallDesktopEntry, WritesUnderHomeWhenXdgDataHomeIsUnsetEmptyOrRelative) {
  TempDir root;
  const fs::path package = PlayersPackage(root, "Brindlecast");
  for (const std::optional<std::string>& dataHome :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/share")}) {
    SCOPED_TRACE(dataHome ? "\"" + *dataHome + "\"" : "unset");
    const fs::path home = root.path / "home";
    fs::remove_all(home);
    fs::create_directories(home);
    const ProcessResult install = InstallEntry(package, {{"HOME", home.string()}, {"XDG_DATA_HOME", dataHome}});
    EXPECT_EQ(install.exitCode, 0) << install.err;
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/applications" / kEntryName));
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share" / kPngIcon));
    EXPECT_FALSE(fs::exists(root.path / "relative"));
  }
}

// Links planted beside the files it writes (at names a temporary file might
// take, or at the files' own names) lead nowhere: the player's file behind
// each stays as it was, and each link is at most replaced by the real file.
TEST(InstallDesktopEntry, WritesNothingThroughLinksPlantedBesideItsFiles) {
  TempDir root;
  const fs::path package = PlayersPackage(root, "Brindlecast");
  const fs::path home = root.path / "home", dataHome = root.path / "xdg";
  const fs::path entry = dataHome / "applications" / kEntryName;
  const fs::path planted[] = {entry.string() + ".new", (dataHome / kPngIcon).string() + ".new",
                              (dataHome / kSvgIcon).string() + ".new", entry, dataHome / kSvgIcon};
  fs::create_directories(home);
  std::vector<fs::path> secrets;
  for (const fs::path& link : planted) {
    const fs::path secret = root.path / ("secret-" + std::to_string(secrets.size()));
    testing_support::WriteFile(secret, "the player's own words\n", 0600);
    fs::create_directories(link.parent_path());
    fs::create_symlink(secret, link);
    secrets.push_back(secret);
  }

  const ProcessResult install = InstallEntry(package, {{"HOME", home.string()}, {"XDG_DATA_HOME", dataHome.string()}});
  ASSERT_EQ(install.exitCode, 0) << install.err;
  for (const fs::path& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(testing_support::ReadFile(secret), "the player's own words\n");
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const fs::path& file : {entry, dataHome / kPngIcon, dataHome / kSvgIcon}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
    // No temporary file is left beside it (the list of the folders it made
    // lies beside the entry).
    for (const fs::directory_entry& sibling : fs::directory_iterator(file.parent_path()))
      EXPECT_TRUE(sibling.path() == file || sibling.path().extension() == ".new" ||
                  sibling.path().filename() == "." + kId + ".folders")
          << sibling.path();
  }
  EXPECT_EQ(testing_support::ReadFile(dataHome / kSvgIcon), testing_support::ReadFile(kPackage / "share" / kSvgIcon));
}

// --remove takes away the folders that the install made once they are
// empty, and leaves those the player had and those another program filled.
TEST(InstallDesktopEntry, RemoveTakesAwayOnlyTheFoldersItMadeThatAreLeftEmpty) {
  TempDir root;
  const fs::path package = PlayersPackage(root, "Brindlecast");
  const struct {
    const char* what;
    std::vector<std::string> before; // folders under the home that exist first
    const char* filledLater;         // a file another program puts in, or nullptr
    std::vector<std::string> left;   // folders under the home afterwards
  } cases[] = {
      {"a fresh home", {}, nullptr, {}},
      {"the player's empty menu and icon folders",
       {".local/share/applications", ".local/share/icons/hicolor"},
       nullptr,
       {".local", ".local/share", ".local/share/applications", ".local/share/icons", ".local/share/icons/hicolor"}},
      {"another icon in a folder it made",
       {},
       ".local/share/icons/hicolor/48x48/apps/other.png",
       {".local", ".local/share", ".local/share/icons", ".local/share/icons/hicolor",
        ".local/share/icons/hicolor/48x48", ".local/share/icons/hicolor/48x48/apps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = root.path / "home";
    fs::remove_all(home);
    fs::create_directories(home);
    for (const std::string& folder : c.before) fs::create_directories(home / folder);
    const std::map<std::string, std::optional<std::string>> env = {{"HOME", home.string()}};
    ASSERT_EQ(InstallEntry(package, env).exitCode, 0);
    // Installed twice, as after moving the package: the first run's folders
    // still count as its own.
    ASSERT_EQ(InstallEntry(package, env).exitCode, 0);
    if (c.filledLater) testing_support::WriteFile(home / c.filledLater, "");
    const ProcessResult remove = InstallEntry(package, env, {"--remove"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home))
      if (entry.is_directory()) left.push_back(fs::relative(entry.path(), home).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// Earlier versions wrote brindlecast.desktop. Installing or removing the
// entry takes such an entry away, so the menu never shows two; a file of
// that name that the script did not make stays.
TEST(InstallDesktopEntry, TakesAwayTheEntryAnEarlierVersionWrote) {
  TempDir root;
  const fs::path package = PlayersPackage(root, "Brindlecast");
  const fs::path home = root.path / "home", applications = home / ".local/share/applications";
  const std::string earlier = "[Desktop Entry]\nType=Application\nName=Brindlecast\nIcon=" + kId +
                              "\nExec=\"/home/p/old place/launcher\"\nPath=/home/p/old place\n";
  const std::string players = "[Desktop Entry]\nType=Application\nName=My Brindlecast\nExec=/usr/bin/true\n";
  const struct {
    const char* what;
    std::string old;
    std::vector<std::string> args;
    bool oldStays;
  } cases[] = {
      {"installing over an earlier version's entry", earlier, {}, false},
      {"removing after an earlier version's entry", earlier, {"--remove"}, false},
      {"installing beside the player's own file", players, {}, true},
      {"removing beside the player's own file", players, {"--remove"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home);
    testing_support::WriteFile(applications / "brindlecast.desktop", c.old);
    const ProcessResult run = InstallEntry(package, {{"HOME", home.string()}}, c.args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(fs::exists(applications / "brindlecast.desktop"), c.oldStays);
    EXPECT_EQ(fs::exists(applications / kEntryName), c.args.empty());
  }
}

TEST(InstallDesktopEntry, RefusesFolderNamesThatAMenuEntryCannotHold) {
  const struct {
    std::string name;
    std::string says;
  } cases[] = {
      {"line\nbreak", "control character"},
      {"100% Brindlecast", "holds a %"},
      {std::string("latin1 \xe4rger"), "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path package = PlayersPackage(root, c.name);
    const fs::path home = root.path / "home";
    fs::create_directories(home);
    const ProcessResult install = InstallEntry(package, {{"HOME", home.string()}});
    EXPECT_EQ(install.exitCode, 1);
    EXPECT_TRUE(install.err.starts_with("install-desktop-entry: the package folder's name ")) << install.err;
    EXPECT_NE(install.err.find(c.says), std::string::npos) << install.err;
    EXPECT_TRUE(fs::is_empty(home));
  }
}

} // namespace
