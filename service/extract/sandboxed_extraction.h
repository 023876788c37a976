// Unpacking an archive in a process of its own that holds no right worth stealing
// (platform/extract_sandbox.h): the service's own program started with the word kExtractWord.
//
// The service (the parent) makes the archive's folder, hands the process the archive's open
// descriptor and the folder's, and reads its report: its log lines (written by the parent, so
// rpa.log reads as when the service unpacked itself), each file it wrote, and at the end the
// outcome and the SHA-256 of the archive's bytes. Nothing in the report is trusted: frames are
// bounded, and each reported file must be a plain regular file with one link inside the
// archive's folder, reached without a link, or the archive fails. A process that crashes, is
// killed by its filter or a limit, or runs past its deadline fails the archive with a line
// saying why.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/settings.h"
#include "platform/extract_sandbox.h"
#include "service/extract/archive_source.h"
#include "service/extract/archive_unpacker.h"
#include "service/model/file_records.h"

namespace tally::extract {

// The program's first argument that makes it the sandboxed process (not a command word: the
// usage never names it).
inline constexpr std::string_view kExtractWord = "__extract";

// The account used when the setting extract_user is empty, and the one used where it does not
// exist.
inline constexpr std::string_view kDefaultExtractUser = "_tally-extract";
inline constexpr std::string_view kFallbackExtractUser = "nobody";

struct SandboxOptions {
  std::string program = "/proc/self/exe";  // the service's own program
  platform::SandboxAccount account;
  std::chrono::seconds deadline{300};  // wall-clock time for one archive
  int64_t memory_bytes = 0;            // address space of the process
  // The tests' switch (the undocumented setting extract_fault_switch): an archive whose name
  // begins with "fault-segv", "fault-hang", "fault-probe" or "fault-plant-..." makes the process
  // misbehave that way.
  bool fault_switch = false;
};

// The options of the installation's settings; the account is looked up here (logged when the
// one named is missing or refused). An error where archives are unpacked in the service's
// own process (Windows) or no account can be used.
Result<SandboxOptions> SandboxOptionsFrom(const Settings& settings);

// Runs the sandbox once with nothing to unpack and logs, in one line each, the account it runs
// as and the facilities the kernel lacks; `root` is the extraction folder.
void CheckSandbox(const SandboxOptions& options, const std::string& root);

// Unpacks the archive at `path`, read from `source`, into `folder` (made, empty) in a sandboxed
// process. The archive's digest is left in `source`.
Result<std::vector<model::UnpackedFile>> ExtractInSandbox(const SandboxOptions& options,
                                                          const ExtractLimits& limits,
                                                          const std::string& path,
                                                          ArchiveSource& source,
                                                          const std::string& folder);

// The sandboxed process's whole life (the program's main when its first argument is
// kExtractWord); returns its exit status.
int RunSandboxedExtraction();

}  // namespace tally::extract
