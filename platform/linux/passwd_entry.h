// Looking up accounts in the user database (passwd, NSS). Linux only.
#pragma once

#include <string>

#include "common/result.h"

namespace tally::platform {

struct PasswdEntry {
  unsigned uid = 0;
  unsigned gid = 0;
  std::string name;
  std::string home;
  std::string shell;  // as recorded; may be empty
};

// The account named `name`; the error reads "no user named NAME" or the lookup's failure.
Result<PasswdEntry> FindUserByName(const std::string& name);

// The account of `uid`; the error reads "no user with uid N" or the lookup's failure.
Result<PasswdEntry> FindUserById(unsigned uid);

}  // namespace tally::platform
