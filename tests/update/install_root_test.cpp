// Where the running launcher belongs: the package folder, or the package
// above update/previous, and its own file even without /proc.
#include "update/install_root.h"

#include "support/forked_child.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::RunInChild;

// Under its real name, as getcwd shows it.
struct Scratch {
  testing_support::TempDir temp;
  fs::path path = fs::canonical(temp.path);
};

TEST(InstallRoot, IsTwoLevelsUpOnlyForUpdatePrevious) {
  EXPECT_EQ(FindInstallRoot("/games/brnd/update/previous"), "/games/brnd");
  EXPECT_EQ(FindInstallRoot("/games/brnd/previous"), "/games/brnd/previous");
  EXPECT_EQ(FindInstallRoot("/games/brnd/update"), "/games/brnd/update");
  EXPECT_EQ(FindInstallRoot("."), ".");
  EXPECT_EQ(FindInstallRoot("/games/brnd/myupdate/previous"), "/games/brnd/myupdate/previous");
  EXPECT_EQ(FindInstallRoot("/update/previous"), "/");
}

// Without /proc the launcher cannot read its own file and stands in "brnd"
// in the working folder: placed there at once, as an absolute path, so that
// the package folder does not follow the later change into the data folder.
TEST(FindLauncherExe, WithoutProcItIsTheWorkingFolderAbsolute) {
  Scratch scratch;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int status = RunInChild([&] {
    close(pipeFds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || chdir(scratch.path.c_str()) != 0)
      return 2;
    const std::string exe = FindLauncherExe().string();
    return write(pipeFds[1], exe.data(), exe.size()) == static_cast<ssize_t>(exe.size()) ? 0 : 3;
  });
  close(pipeFds[1]);
  std::string seen;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
  close(pipeFds[0]);
  ASSERT_EQ(status, 0) << "no private mount namespace with its own /proc";
  EXPECT_EQ(seen, (scratch.path / "brnd").string());
  EXPECT_EQ(fs::path(seen).parent_path(), scratch.path);
}

} // namespace
