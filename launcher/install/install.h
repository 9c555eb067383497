// The installer of a new package version (install-update): the checks of an
// archive that comes from outside, the child programs it runs (sha256sum,
// xz, tar: on every player's system), and the update swap it performs under
// the rules that the launcher's repair relies on.
//
// Nothing here shows anything; install_update.cpp words the messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

enum class ListingResult { Complete, CutShort, Damaged };

// Reads a tar stream (GNU or ustar headers) from a descriptor up to its end
// marker and what follows it, skipping the members' data.
ListingResult ReadTarListing(int fd, std::vector<ArchiveMember>& members);

// Why a listing is not one of a Brindlecast package; empty when it is one:
// a single top folder holding everything, no name that climbs out or is
// absolute, only files, folders and links whose targets stay inside that
// folder, no set-user or set-group bits, no top-level entry that the update
// swap may not name, and a launcher and builder/contract.json.
std::string CheckPackageListing(const std::vector<ArchiveMember>& members, std::string& topFolder);

// A child program, its standard input read from inputFd (rewound first, or
// /dev/null when -1), its standard output into outputFd (or /dev/null when
// -1), its standard error kept for the caller. It dies with this process.
struct ToolRun {
  pid_t pid = -1;
  int errorFd = -1;
};
bool StartTool(const std::vector<std::string>& argv, int inputFd, int outputFd, ToolRun& child);
// Waits for it; true when it exited with 0. errorText receives what it wrote
// to standard error, trimmed.
bool FinishTool(ToolRun& child, std::string& errorText);
// The bytes a memory file received, read from its start in 4096-byte reads
// until cap is reached or nothing is left.
std::string ReadBack(int fd, std::size_t cap);
