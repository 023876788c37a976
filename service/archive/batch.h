// Launching an archive's files as one numbered batch: the one way both a fresh archive and an
// archive resumed at start-up send their files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_pool.h"
#include "service/archive/archive.h"
#include "service/archive/upload_job.h"

namespace tally::archive {

// True for the extensions (already in lower case) of the files that are uploaded.
bool IsInvoiceOriginal(std::string_view ext);

// One file of an archive as its batch is launched.
struct BatchFile {
  int64_t file_id = 0;
  std::string path;
  int64_t batch_index = 0;  // from 1; 0 for a file that is no invoice original
};

// Settles `settled` (files whose outcome is known already) together with the files of index 0
// (no upload needed) in one transaction, then posts one upload job per invoice original,
// numbered `batch_index` of `batch_total` under `batch_no`. A job the pool refuses settles as
// failed, so that its archive still reaches its summary. Nothing is posted before the files
// that need no upload are settled, so the outcome that completes an archive with uploads is
// always an upload's.
void LaunchBatch(const UploadContext& context, ThreadPool& pool,
                 const std::shared_ptr<Archive>& archive, const std::string& batch_no,
                 int64_t batch_total, const std::vector<BatchFile>& files,
                 std::vector<Settled> settled = {});

}  // namespace tally::archive
