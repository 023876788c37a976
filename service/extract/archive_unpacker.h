// Archive extraction: every settled file is unpacked as an archive (7z, RAR, or ZIP for any
// other extension) into a folder of its own, "<archive id>-<file name>", below the extraction
// folder. Both folders are private to the service (0700). Entries whose path would leave the
// archive's folder fail the whole archive, as does an archive that unpacks to more than its
// limits allow. A failed archive leaves nothing behind. Only regular files and folders are
// written: links and special entries are logged and left out.
//
// Thread-safety: several extractions may run at once; they share only the extraction folder
// setting, which each one reads once at its start, and each writes only below its own folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "common/settings.h"
#include "service/extract/archive_source.h"
#include "service/model/file_records.h"
#include "service/preferences/preferences.h"

namespace tally::extract {

// The extension of a path: the text from the last dot after the last slash or backslash, dot
// included, letter case kept; empty when there is none.
std::string FileExt(std::string_view path);

// What one archive may unpack to. Counted as the bytes are written, never taken from the
// sizes the archive's headers claim.
struct ExtractLimits {
  int64_t max_total_bytes = 0;  // all files of the archive together
  int64_t max_entry_bytes = 0;  // one file
  int64_t max_entries = 0;      // entries of every kind
  int64_t max_ratio = 0;        // bytes written per packed byte of one entry ...
  int64_t ratio_from_bytes = 0;  // ... once that entry has written more than this
};

// The limits of the installation's settings (ratio_from_bytes is fixed at 1 MiB).
ExtractLimits ExtractLimitsFrom(const Settings& settings);

// Where an archive's entries are written: its own folder, by path in this process, or below
// the folder's descriptor in the process that unpacks it in a sandbox (which cannot reach the
// folder by its path). Names and log lines always use the path.
struct ExtractOutput {
  std::string path;
  intptr_t handle = -1;  // the folder's descriptor, or -1: by path
};

// Unpacks the archive at `path` (names and log lines), read from `source`, into `out` (already
// made) with the reader the path's lower-cased extension chooses; logs every step and failure.
Result<std::vector<model::UnpackedFile>> ExtractArchive(const ExtractLimits& limits,
                                                        const std::string& path,
                                                        ArchiveSource& source,
                                                        const ExtractOutput& out);

// The lower-cased extension, as the reader is chosen by it.
std::string LowerExt(std::string_view path);

struct SandboxOptions;

// What one archive was unpacked to.
struct Extraction {
  std::string folder;  // the archive's own folder; remove it once its files are used
  std::vector<model::UnpackedFile> files;  // in archive order
};

class ArchiveUnpacker {
 public:
  // `base_dir` is the service's base directory: the extraction folder is base_dir/.tmp until
  // the registry value "tempFolder" names an existing folder. `prefs` must outlive this object.
  ArchiveUnpacker(prefs::Preferences& prefs, const std::string& base_dir, const ExtractLimits& limits);

  // Unpacks the archive whose record has `archive_id`, read from `source` (the file at `path`,
  // already opened; names and log lines use `path`), into its own folder with the reader the
  // path's lower-cased extension chooses. On any failure (logged here) an error, and the
  // archive's folder with whatever was written to it is removed again.
  Result<Extraction> Unpack(const std::string& path, int64_t archive_id,
                                    ArchiveSource& source);
  // The same for the file at `path`, opened here (never through a link).
  Result<Extraction> Unpack(const std::string& path, int64_t archive_id);

  // From now on archives are unpacked in a sandboxed process (sandboxed_extraction.h) with
  // `options`; without this call, in this process.
  void UseSandbox(const SandboxOptions& options);

  // With a sandbox in use: makes the extraction folder and runs the sandbox once there, which
  // logs the account it runs as and what this system lacks of it (CheckSandbox).
  void CheckSandbox();

  // Removes the archive's own folder, found by the archive's id in the extraction folder, with
  // whatever a run that was cut short left there; nothing to do when there is none. (Its name
  // also holds the archive's file name, which the move to the backup folder changes.)
  Status RemoveArchiveFolder(int64_t archive_id);

  // The archive's own folder that `file_path`, the stored path of one of its unpacked files,
  // lies in: the entry of the extraction folder named for the archive's id; empty when the
  // file lies elsewhere.
  std::string ArchiveFolderOf(const std::string& file_path, int64_t archive_id);

  // The extraction folder in force.
  std::string ExtractionFolder() const;

 private:
  // Brings the extraction folder up to date from the registry and returns it.
  std::string RefreshExtractionFolder();

  prefs::Preferences& prefs_;
  const ExtractLimits limits_;
  mutable Mutex mu_;
  std::string extraction_folder_ GUARDED_BY(mu_);
  std::shared_ptr<const SandboxOptions> sandbox_;  // set before the first archive
};

}  // namespace tally::extract
