// tallyd: the process start, the service's objects, the entry; each part stops before the
// process ends.
#include "service/app/process_start.h"
#include "service/app/service_objects.h"

int main(int argc, char** argv) {
  const tally::app::ProcessStart start = tally::app::StartProcess(argc, argv);
  tally::app::ServiceObjects service(start);
  return service.RunEntry(argc, argv);
}
