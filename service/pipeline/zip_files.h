// Archive extraction: every settled file is unpacked as an archive (7z, RAR, or ZIP for any
// other extension) into a folder named like the archive below the extraction folder. Entries
// whose path would leave the extraction folder fail the whole archive. Only regular files and
// folders are written: links and special entries are logged and left out.
//
// Thread-safety: several extractions may run at once; they share only the extraction folder
// setting, which each one reads once at its start.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "service/model/file_records.h"
#include "service/system/preferences.h"

namespace tally::pipeline {

// The extension of a path: the text from the last dot after the last slash or backslash, dot
// included, letter case kept; empty when there is none.
std::string FileExt(std::string_view path);

class Decompressor {
 public:
  // `base_dir` is the service's base directory: the extraction folder is base_dir/.tmp until
  // the registry value "tempFolder" names an existing folder. `prefs` must outlive this object.
  Decompressor(sys::Preferences& prefs, const std::string& base_dir);

  // Unpacks the file at `path` with the reader its lower-cased extension chooses. The list of
  // files written, in archive order; on any failure an error (logged here) and no list, though
  // files written before the failing entry stay on disk.
  Result<std::vector<model::UnzipedFileInfo>> DecompressFile(const std::string& path);

  // One archive kind each; DecompressFile chooses among them.
  Result<std::vector<model::UnzipedFileInfo>> UnzipFile(const std::string& path);
  Result<std::vector<model::UnzipedFileInfo>> UnRarFile(const std::string& path);
  Result<std::vector<model::UnzipedFileInfo>> Unzip7z(const std::string& path);

  // The extraction folder in force.
  std::string templatePath() const;

 private:
  // Brings the extraction folder up to date from the registry and returns it.
  std::string initTempDir();

  sys::Preferences& prefs_;
  mutable std::mutex mu_;  // guards templatePath_
  std::string templatePath_;
};

}  // namespace tally::pipeline
