// tallyd: the process start, the service's objects, the entry; each part stops before the
// process ends.
#include <string_view>

#include "common/fatal_latch.h"
#include "service/app/process_start.h"
#include "service/app/service_objects.h"
#include "service/extract/sandboxed_extraction.h"

int main(int argc, char** argv) {
  // The process that unpacks one archive: nothing of the service is set up in it.
  if (argc == 2 && std::string_view(argv[1]) == tally::extract::kExtractWord) {
    return tally::extract::RunSandboxedExtraction();
  }
  const tally::Result<tally::app::ProcessStart> start = tally::app::StartProcess(argc, argv);
  if (!start) {
    tally::WriteFatalLine(start.error());
    return 1;
  }
  tally::app::ServiceObjects service(*start);
  return service.RunEntry(argc, argv);
}
