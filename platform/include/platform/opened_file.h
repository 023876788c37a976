// A file opened once for reading, without following a link at its last component and without
// blocking on a FIFO, and checked to be a regular file. Its ReadPath names that very file for
// readers that take a path (the digest, the archive readers), whatever happens to its
// directory entry afterwards: swapping the entry for a link or a FIFO changes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace tally::platform {

class OpenedFile {
 public:
  // An error for a link, a FIFO, a device, a folder or a file that cannot be opened; its
  // message says which.
  static Result<OpenedFile> OpenRegular(const std::string& path);

  // Takes over `handle`, a descriptor this process was given already open (the archive handed
  // to the process that unpacks it), with the same checks. Linux only.
  static Result<OpenedFile> Adopt(intptr_t handle);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // A path that opens the same file as this object holds, as long as it lives.
  const std::string& ReadPath() const { return read_path_; }
  // The descriptor (Linux) or handle (Windows), still owned by this object.
  intptr_t handle() const { return handle_; }
  // The size when it was opened.
  int64_t size() const { return size_; }
  // Reads up to `size` bytes at `offset` through the handle itself (no second open); fewer
  // only at the end of the file, 0 past it.
  Result<size_t> ReadAt(int64_t offset, void* buffer, size_t size) const;

 private:
  OpenedFile(intptr_t handle, std::string read_path, int64_t size)
      : handle_(handle), read_path_(std::move(read_path)), size_(size) {}
  void Release();

  intptr_t handle_ = -1;  // the descriptor, or the Windows handle
  std::string read_path_;
  int64_t size_ = 0;
};

}  // namespace tally::platform
