// Disc image access: the one open DiscImage (ISO or CHD), read by 2048-byte
// sector; ISO 9660 lookup; identification of the disc; extraction of the
// game's code files.
//
// Open, close and every sector read take DiscLock. The image stays open
// between callers; CloseDiscImage must run before the process ends normally.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

bool OpenDiscImage(const std::string& path);
// Whether OpenDiscImage reads the path as a CHD image (by its extension).
bool IsChdPath(const std::string& path);
// Empty while CHD images can be read here; otherwise why the library that
// reads them could not be loaded.
std::string ChdReaderProblem();
void CloseDiscImage();
bool ReadSectors(std::uint32_t firstSector, std::uint32_t count, void* buffer);

// ISO 9660. FindIsoFile gives a file's extent, and the launcher reads
// through it: SYSTEM.CNF only as far as its start, the extracted files
// streamed. ReadIsoFile reads a whole file into memory at once; the launcher
// never does, the tests and fuzz targets check with it what a disc holds.
bool FindIsoFile(std::string_view path, std::uint32_t& firstSector, std::uint32_t& length);
bool ReadIsoFile(std::string_view path, std::vector<std::uint8_t>& bytes);

// Identification.
inline constexpr std::string_view SupportedBootName = "SCUS_913.70";
std::string ReadBootFileName();
bool CheckDiscImage(const std::string& path);
std::string WrongDiscMessage();

// Extraction into destFolder; message is set only on failure.
bool ExtractGameFiles(const std::filesystem::path& destFolder, std::string& message);
