// tallyd: the process start, the service's objects, the entry; each part stops before the
// process ends.
#include "common/fatal_latch.h"
#include "service/app/process_start.h"
#include "service/app/service_objects.h"

int main(int argc, char** argv) {
  const tally::Result<tally::app::ProcessStart> start = tally::app::StartProcess(argc, argv);
  if (!start) {
    tally::WriteFatalLine(start.error());
    return 1;
  }
  tally::app::ServiceObjects service(*start);
  return service.RunEntry(argc, argv);
}
