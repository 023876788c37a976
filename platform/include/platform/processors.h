// How much parallel work the machine offers this process.
#pragma once

namespace tally::platform {

// The number of logical processors this process may run on (its affinity set), at least 1.
int AvailableProcessors();

}  // namespace tally::platform
