// Secrets kept for the current user by the operating system (the remembered log-in password),
// never as clear text in our own files. On Linux: the user's Secret Service through libsecret.
//
// Thread-safe; the calls block while the service answers, so keep them off the window's loop.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace tally::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores `secret` under `account`, replacing what was stored for it.
  virtual Status Store(const std::string& account, const std::string& secret) = 0;
  // The secret stored under `account`; empty text when there is none.
  virtual Result<std::string> Read(const std::string& account) = 0;
  // Removes what is stored under `account`; nothing stored is not an error.
  virtual Status Forget(const std::string& account) = 0;
};

// The store of `application` (its secrets are kept apart from other programs' secrets).
std::unique_ptr<SecretStore> NewSecretStore(const std::string& application);

}  // namespace tally::platform
