// What archive extraction needs from the operating system: private folders to unpack into,
// files created safely in them, and entry names read as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace tally::platform {

// Permission bits an extracted file may carry: read, write and execute for owner, group and
// others, except write for others; never set-user-id, set-group-id or sticky.
inline constexpr uint32_t kExtractPermMask = 0775;

// One file being written. Closed by Close or, ignoring errors, by destruction.
class ExtractFile {
 public:
  virtual ~ExtractFile() = default;
  virtual Status Write(const void* data, size_t size) = 0;
  virtual Status Close() = 0;
};

// Creates `path` for writing, or truncates the file there, without following a symbolic link
// at its place (a link there is an error, never written through). A new file gets
// `perm & kExtractPermMask`; an existing file keeps its bits less those outside the mask.
Result<std::unique_ptr<ExtractFile>> CreateExtractFile(const std::string& path, uint32_t perm);

// The same below one open folder (`folder`, a descriptor) for a process that cannot reach the
// folder by its path: `relative` names the file from there, and no link is followed at any
// step. Linux only (the process that unpacks archives).
Result<std::unique_ptr<ExtractFile>> CreateExtractFileBelow(intptr_t folder,
                                                            const std::string& relative,
                                                            uint32_t perm);

// Makes the folder `relative` and the folders above it below the open folder `folder`
// (0777 less the umask), never through a link. Linux only.
Status MakeFoldersBelow(intptr_t folder, const std::string& relative);

// Makes `dir` (its parent must exist) as a folder only this process's user can enter: created
// 0700 when missing. One already there must be a real folder (a symbolic link is refused, not
// followed), owned by this process's user and writable by no one else; its mode is then
// narrowed to 0700. Anyone else who could write in it could put a link where the next file or
// folder goes, so such a folder is refused with an error that says why.
Status MakePrivateFolder(const std::string& dir);

// Removes `dir` and everything below it. Links inside are removed, never followed; a missing
// `dir` is not an error.
Status RemoveFolderTree(const std::string& dir);

// While the returned object lives, text conversions on the calling thread use UTF-8 as the
// local character set, so archive libraries hand out entry names as UTF-8 whatever the
// process's locale. Destroying it restores the thread's previous setting.
class ScopedUtf8Text {
 public:
  virtual ~ScopedUtf8Text() = default;
};
std::unique_ptr<ScopedUtf8Text> UseUtf8TextOnThisThread();

// The character set ZIP entry names without the UTF-8 flag are read in (the code page Chinese
// Windows writes them in), as the archive library of this system names it: "GB18030" for
// iconv; on Windows its code page 54936, or GBK's 936 (GB18030's two-byte part) where the
// system lacks 54936.
const char* LegacyZipNameCharset();

}  // namespace tally::platform
