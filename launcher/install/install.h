// The installer of a new package version (install-update): the checks of an
// archive that comes from outside, the child programs it runs (sha256sum,
// xz, tar: on every player's system), and the update swap it performs under
// the rules that the launcher's repair relies on.
//
// Nothing here shows anything; install_update.cpp words the messages.
#pragma once

#include "process/child_process.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

// One member of a tar archive as its headers describe it, long names
// resolved.
struct ArchiveMember {
  std::string name; // without the trailing "/" of a folder
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, or another tar type
  std::string linkTarget;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};

// Refused: accept said no to a member; NotPassedOn: the forward descriptor
// took no more (its reader is gone).
enum class ListingResult { Complete, CutShort, Damaged, Refused, NotPassedOn };

// Reads a tar stream (GNU or ustar headers) from a descriptor up to its end
// marker and what follows it. Without a forward descriptor the members' data
// is skipped. With one, the stream is passed on to it member by member, each
// only once accept took it, so that its reader sees nothing accept refused.
ListingResult ReadTarListing(int fd, std::vector<ArchiveMember>& members, int forwardFd = -1,
                             const std::function<bool(const ArchiveMember&)>& accept = {});

// The checks of a listing, member by member in the archive's order: what a
// member may be depends on what came before it.
struct PackageCheck {
  std::string topFolder;
  bool topListed = false, launcher = false, contract = false;
  std::set<std::string> links;     // the links listed so far
  std::set<std::string> traversed; // folders that names and link targets passed through
};
// Why a member cannot be in a Brindlecast package; empty when it can: under
// the single top folder, no name that climbs out or is absolute, only files,
// folders and links, no set-user or set-group bits, nothing under a
// top-level name that the update swap may not name, links whose targets
// stay inside that folder and never through another link, and no name that
// leads through a link.
std::string CheckPackageMember(PackageCheck& check, const ArchiveMember& member);
// What the whole listing lacks, once every member passed: the top folder
// itself, a launcher and builder/contract.json. Empty when nothing.
std::string CheckPackageEnd(const PackageCheck& check);

// The SHA-256 that a checksum file in sha256sum's form gives for the file
// name, in lower case; "" when no line names it. Lines read "<64 hex
// digits>  <name>" (or " *<name>").
std::string ListedChecksum(const std::string& sums, const std::string& name);

// --- Checks of the archive, before anything is written -----------------------

// What the checksum file beside the archive says of it: the archive's own
// <archive>.sha256 is read first, else the SHA256SUMS beside it.
enum class ChecksumVerdict {
  Matches,     // the archive has the checksum that source gives
  Differs,     // it has another: it is damaged or cut short
  NotComputed, // sha256sum could not tell; errors says why
  NotListed,   // a SHA256SUMS that does not name it, as another release's
  NoFile,      // neither file gives a checksum for it
};
struct ChecksumCheck {
  ChecksumVerdict verdict = ChecksumVerdict::NoFile;
  std::string source;              // the checksum file's name, for Matches and Differs
  bool ownFileSaysNothing = false; // <archive>.sha256 is there but gives no checksum for it
  std::string errors;
};
ChecksumCheck CheckArchiveChecksum(const std::filesystem::path& archive, int archiveFd);

// The size of the tar stream in the archive, as xz's index gives it without
// decompressing anything; 0 when xz cannot tell.
std::uint64_t UnpackedSize(int archiveFd);

// --- Checks of the unpacked package, before anything moves -------------------

// Whether the unpacked package's launcher can run here with what the
// package holds. A launcher that names the preparing program in its own
// file hands every start but a ready one over to it, so the package must
// hold that program, runnable here; an older launcher does its whole work
// alone and needs none.
enum class PreparingProgramVerdict {
  NotNeeded,          // the launcher does not name it
  Runnable,           // named, and a regular file that can run here
  Missing,            // named, and not in the package
  NotAFile,           // named, and a link, a folder or another kind of entry
  NotRunnable,        // named, and a file that is no x86-64 Linux program
  LauncherUnreadable, // the launcher could not be read; errno says why
};
PreparingProgramVerdict CheckPreparingProgram(const std::filesystem::path& staging);

// --- Opened from the desktop: no terminal and no archive named ---------------

// kdialog, else zenity, from the absolute folders of PATH; empty when
// there is neither or no display to show them on.
std::string FindDialogProgram();
// Asks the question in the dialog program: the player's answer, or NotShown
// when the program could not be started or was ended by a signal.
enum class DialogAnswer { Yes, No, NotShown };
DialogAnswer AskInDialog(const std::string& program, const std::string& question);
// Shows the text until the player closes it.
void ShowInDialog(const std::string& program, const std::string& text, bool error);
// The desktop's Downloads folder (XDG_DOWNLOAD_DIR in user-dirs.dirs), else
// ~/Downloads; empty without an absolute HOME.
std::filesystem::path DownloadsFolder();
struct ReleaseArchive {
  std::filesystem::path path; // empty when none was found
  std::string version;        // as its file name gives it
};
// The release archive (brindlecast-<version>-linux-x86_64.tar.xz) of the
// highest version in these folders that has its checksum file beside it:
// its own .sha256, or a SHA256SUMS that lists it.
ReleaseArchive FindNewestRelease(const std::vector<std::filesystem::path>& folders);

// A child program, its standard input read from inputFd (a file rewound
// first, a pipe as it is, or /dev/null when -1), its standard output into outputFd (or /dev/null when
// -1), its standard error kept for the caller. It dies with this process.
struct ToolRun {
  ChildProcess process;
  bool found = false; // the program is installed
};
bool StartTool(const std::vector<std::string>& argv, int inputFd, int outputFd, ToolRun& child);
// Waits for it; true when it exited with 0. errorText receives what it wrote
// to standard error, trimmed.
bool FinishTool(ToolRun& child, std::string& errorText);
// The bytes a memory file received, read from its start in 4096-byte reads
// until cap is reached or nothing is left.
std::string ReadBack(int fd, std::size_t cap);
