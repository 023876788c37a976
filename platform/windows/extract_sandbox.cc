// Windows: archives are unpacked inside the service's own process for now (a restricted-token
// process in an AppContainer, with a job object for its limits, is the Windows service's later
// work). Nothing here starts a process; the callers ask ExtractSandboxSupported() first.
#include "platform/extract_sandbox.h"

#include <cerrno>
#include <utility>

namespace tally::platform {
namespace {

Error NotHere() {
  return MakeError("archives are unpacked in the service's own process on Windows", ENOSYS);
}

}  // namespace

bool ExtractSandboxSupported() { return false; }

Result<SandboxAccount> FindSandboxAccount(const std::string& /*name*/) { return NotHere(); }

Status EnsureSandboxAccount(const std::string& /*name*/, const std::string& /*useradd*/) {
  return Ok();
}

Result<std::vector<std::string>> EnterExtractSandbox(
    const SandboxRules& /*rules*/, const std::function<void()>& /*before_filters*/) {
  return NotHere();
}

Status WriteReportFrame(intptr_t /*pipe*/, std::string_view /*payload*/) { return NotHere(); }

Result<SandboxFolder> SandboxFolder::Open(const std::string& /*path*/,
                                          const SandboxAccount& /*account*/) {
  return NotHere();
}

SandboxFolder::SandboxFolder(SandboxFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

SandboxFolder& SandboxFolder::operator=(SandboxFolder&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

SandboxFolder::~SandboxFolder() = default;

Result<int64_t> SandboxFolder::CheckFile(const std::string& /*relative*/) const {
  return NotHere();
}

Result<std::unique_ptr<SandboxedProcess>> SandboxedProcess::Start(const Launch& /*launch*/) {
  return NotHere();
}

}  // namespace tally::platform
