// The states of a "filesinfo" row: each stored status code with the description it is stored
// with, in one table. Archive rows and extracted-file rows share the column, and code 0 means
// "处理中" for an archive but "已解压" for an extracted file, so a state names its row kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tally::model {

enum class RowState : uint8_t {
  kArchiveProcessing,
  kArchiveUnzipped,
  kArchiveUnzipFailed,
  kArchiveSummarised,  // every file settled; the description is the archive's summary
  kFileExtracted,
  kFileUploading,  // queued for upload; never stored as an outcome
  kFileUploaded,
  kFileNoUpload,  // not an invoice original
  kFileUploadFailed,
};

struct RowStateEntry {
  RowState state;
  int64_t code;
  const char* text;
};

inline constexpr RowStateEntry kRowStates[] = {
    {RowState::kArchiveProcessing, 0, "处理中"},
    {RowState::kArchiveUnzipped, 8, "解压缩完成"},
    {RowState::kArchiveUnzipFailed, 4, "解压缩失败"},
    {RowState::kArchiveSummarised, 1, ""},
    {RowState::kFileExtracted, 0, "已解压"},
    {RowState::kFileUploading, 5, "上传中"},
    {RowState::kFileUploaded, 2, "上传成功"},
    {RowState::kFileNoUpload, 3, "非发票原文件类型，无需上传"},
    {RowState::kFileUploadFailed, 6, "上传失败"},
};

constexpr bool RowStatesInEnumOrder() {
  for (size_t i = 0; i < std::size(kRowStates); ++i) {
    if (static_cast<size_t>(kRowStates[i].state) != i) return false;
  }
  return true;
}
static_assert(RowStatesInEnumOrder(), "kRowStates lists the states in the enum's order");

constexpr int64_t CodeOf(RowState state) {
  return kRowStates[static_cast<size_t>(state)].code;
}
constexpr const char* TextOf(RowState state) {
  return kRowStates[static_cast<size_t>(state)].text;
}

// The outcome an extracted file's stored code names (uploaded, no upload, failed); nullopt for
// a file still waiting for one.
constexpr std::optional<RowState> FileOutcomeOf(int64_t code) {
  for (RowState s : {RowState::kFileUploaded, RowState::kFileNoUpload,
                     RowState::kFileUploadFailed}) {
    if (CodeOf(s) == code) return s;
  }
  return std::nullopt;
}

// Sets a row's status code and the description that goes with it.
template <class Row>
void SetState(Row& row, RowState state) {
  row.Status = CodeOf(state);
  row.Description = TextOf(state);
}

}  // namespace tally::model
