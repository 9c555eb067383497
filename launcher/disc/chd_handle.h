// The libchdr handles of the disc reader: each reads its CHD file through a
// stream of its own that keeps its position and reads ahead with pread.
// The reader opens one for itself and one for each read-ahead worker.
#pragma once

#include <chd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A libchdr handle that reads its file through a ChdStream of its own over
// a close-on-exec descriptor.
struct ChdStream;
struct ChdHandle {
  ChdStream* stream = nullptr;
  chd_file* chd = nullptr;
};

// One refill of a stream serves many compressed hunks.
inline constexpr std::size_t kStreamBufferBytes = 262144;

// Opens the CHD at path; with expectedHunkBytes other than 0, a file whose
// hunks are of another size (replaced since the reader opened it) is refused.
bool OpenChdHandle(const std::string& path, ChdHandle& handle, std::uint32_t expectedHunkBytes = 0);
void CloseChdHandle(ChdHandle& handle);

// Opens a regular file or block device read-only and close-on-exec, without
// waiting on a FIFO put under the name; the descriptor, or -1.
int OpenImageDescriptor(const std::string& path);
