/*
 * Files of index 0 are settled together with the `settled` outcomes. Each other file gets an
 * upload job, and the jobs are posted to the pool only after that settling. A job the pool refuses
 * is logged and handed back through its Refused.
 */
#include "service/archive/batch.h"

#include "common/log.h"

namespace tally::archive {

bool IsInvoiceOriginal(std::string_view ext) {
  return ext == ".ofd" || ext == ".pdf" || ext == ".xml";
}

void LaunchBatch(const UploadContext& context, ThreadPool& pool,
                 const std::shared_ptr<Archive>& archive, const std::string& batch_no,
                 int64_t batch_total, const std::vector<BatchFile>& files,
                 std::vector<Settled> settled) {
  std::vector<std::shared_ptr<UploadJob>> uploads;
  for (const BatchFile& file : files) {
    // Index 0 marks a file that needs no upload: it settles at once as kFileNoUpload and gets no
    // job.
    if (file.batch_index == 0) {
      settled.push_back(SettledAs(file.file_id, file.path, model::RowState::kFileNoUpload));
      continue;
    }
    uploads.push_back(std::make_shared<UploadJob>(
        context, archive,
        FileUpload{file.file_id, file.path, batch_no, file.batch_index, batch_total}));
  }
  SettleFiles(context, *archive, settled);
  for (const auto& job : uploads) {
    // Written before posting: once posted, the job belongs to its worker.
    const std::string text = job->PlusText();
    // The lambda holds a copy of the shared_ptr, so the job lives until its Run returns on the
    // worker.
    if (Status posted = pool.Post([job] { job->Run(); }); !posted) {
      TLOG("upload file {} failed! ERROR: {}\n", text, posted.error().message);
      // The loop goes on with the next job, so one refusal does not stop the others from being
      // posted.
      job->Refused();
      continue;
    }
    TLOG("launch upload task : {}\n", text);
  }
}

}  // namespace tally::archive
