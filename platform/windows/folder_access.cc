#include "platform/folder_access.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include "win_text.h"

namespace tally::platform {
namespace {

// Whether Everyone, Authenticated Users or Users may add files to `path`.
Result<bool> GroupsMayAdd(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(win::Wide(path).c_str(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                           nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return win::WinErrnoError("read the access list of " + path, rc);
  struct Freed {
    PSECURITY_DESCRIPTOR d;
    ~Freed() { ::LocalFree(d); }
  } freed{descriptor};
  if (dacl == nullptr) return true;  // no access list: everybody may do everything
  // The groups every user is in. The access list is read in order, as the system reads it:
  // the first entry of a group that allows or denies adding files decides for that group.
  BYTE groups[3][SECURITY_MAX_SID_SIZE];
  const WELL_KNOWN_SID_TYPE kinds[3] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
  bool decided[3] = {false, false, false};
  for (int g = 0; g < 3; ++g) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!::CreateWellKnownSid(kinds[g], nullptr, groups[g], &size)) {
      return win::WinError("make a well-known SID");
    }
  }
  constexpr ACCESS_MASK kAdd = FILE_ADD_FILE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return win::WinError("read the access list of " + path);
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!allows && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Allowed and denied entries share their layout: the mask, then the SID.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((ace->Mask & kAdd) == 0) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    for (int g = 0; g < 3; ++g) {
      if (decided[g] || !::EqualSid(sid, groups[g])) continue;
      if (allows) return true;
      decided[g] = true;
    }
  }
  return false;
}

}  // namespace

Result<OthersAccess> OthersAccessTo(const std::string& path) {
  Result<bool> may_add = GroupsMayAdd(path);
  if (!may_add) return may_add.error();
  return OthersAccess{*may_add, false};
}

}  // namespace tally::platform
