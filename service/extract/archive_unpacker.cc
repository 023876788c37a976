#include "service/extract/archive_unpacker.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/extract_output.h"
#include "platform/path_rules.h"
#include "service/extract/sandboxed_extraction.h"
#include "service/extract/zip_directory.h"
#include "service/paths/paths.h"

namespace tally::extract {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempFolderValue = "tempFolder";
constexpr uint32_t k7zFilePerm = 0666;  // 7z entries carry no permission bits of their own
constexpr int64_t kRatioFromBytes = int64_t{1} << 20;
// Keeps "<archive id>-<name>" well inside the 255 bytes a file name may have.
constexpr size_t kMaxFolderNameBytes = 200;

enum class Kind { kZip, kRar, k7z };

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string ArchiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unknown archive error";
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// libarchive's callbacks over an ArchiveSource: the reader reads, seeks and skips through it.
la_ssize_t ReadBlock(archive* a, void* source, const void** block) {
  Result<std::string_view> got = static_cast<ArchiveSource*>(source)->NextBlock();
  if (!got) {
    archive_set_error(a, got.error().code, "%s", got.error().message.c_str());
    return -1;
  }
  *block = got->data();
  return static_cast<la_ssize_t>(got->size());
}
la_int64_t SeekTo(archive* a, void* source, la_int64_t offset, int whence) {
  const int64_t to = static_cast<ArchiveSource*>(source)->Seek(offset, whence);
  if (to < 0) {
    archive_set_error(a, EINVAL, "seek before the start of the archive");
    return ARCHIVE_FATAL;
  }
  return to;
}
la_int64_t SkipOver(archive* /*a*/, void* source, la_int64_t request) {
  return static_cast<ArchiveSource*>(source)->Skip(request);
}

// A reader of the one archive kind, opened on `source`.
Result<Reader> OpenReader(Kind kind, ArchiveSource& source) {
  Reader a(archive_read_new());
  if (!a) return MakeError("cannot allocate an archive reader");
  int r = ARCHIVE_OK;
  switch (kind) {
    case Kind::kZip:
      // Names of entries without the UTF-8 flag are read as GB18030, the code page Chinese
      // Windows writes them in; UnzipFile corrects those the central directory shows to be
      // UTF-8, and puts the entries in the directory's order.
      archive_read_support_format_zip_seekable(a.get());
      r = archive_read_set_format_option(a.get(), "zip", "hdrcharset",
                                         platform::LegacyZipNameCharset());
      break;
    case Kind::kRar:
      archive_read_support_format_rar(a.get());
      archive_read_support_format_rar5(a.get());
      break;
    case Kind::k7z:
      archive_read_support_format_7zip(a.get());
      break;
  }
  if (r < ARCHIVE_WARN) return MakeError(ArchiveError(a.get()));
  source.Rewind();
  archive_read_set_read_callback(a.get(), &ReadBlock);
  archive_read_set_seek_callback(a.get(), &SeekTo);
  archive_read_set_skip_callback(a.get(), &SkipOver);
  archive_read_set_callback_data(a.get(), &source);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    return MakeError(ArchiveError(a.get()));
  }
  return a;
}

std::string EntryName(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  return name != nullptr ? name : "";
}

// Whether the cleaned `target` lies inside the cleaned `folder` (a sibling that only shares the
// folder's name as a prefix does not).
bool InsideFolder(const std::string& target, const std::string& folder) {
  const std::string base = platform::CleanPath(folder);
  const std::string t = platform::CleanPath(target);
  if (t.size() <= base.size() || t.compare(0, base.size(), base) != 0) return false;
  if (platform::IsPathSeparator(base.back())) return true;  // the folder is a root
  return platform::IsPathSeparator(t[base.size()]);
}

enum class EntryType { kFile, kDir, kSymlink, kHardlink, kSpecial };

EntryType TypeOf(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return EntryType::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::kFile;
    case AE_IFDIR:
      return EntryType::kDir;
    case AE_IFLNK:
      return EntryType::kSymlink;
    default:
      return EntryType::kSpecial;
  }
}

// Links and special files are never created: a link could point the next entry, or a reader
// of the extracted files, anywhere on the machine.
void LogNotExtracted(EntryType type, archive_entry* e, const std::string& target) {
  switch (type) {
    case EntryType::kSymlink: {
      const char* to = archive_entry_symlink(e);
      TLOG("not extracting symbolic link entry {:?} -> {:?}: only files and folders are written",
           target, to != nullptr ? to : "");
      break;
    }
    case EntryType::kHardlink:
      TLOG("not extracting hard link entry {:?} -> {:?}: only files and folders are written",
           target, archive_entry_hardlink(e));
      break;
    default:
      TLOG(
          "not extracting special file entry {:?} (mode {:o}): only files and folders are "
          "written",
          target, static_cast<unsigned>(archive_entry_mode(e)));
      break;
  }
}

// Whether an entry of `type` may be written at `target`: inside the archive's folder `out`, or
// a folder entry naming `out` itself ("./"), which has nothing to create.
bool EntryInside(const std::string& target, const std::string& out, EntryType type) {
  if (InsideFolder(target, out)) return true;
  return type == EntryType::kDir && platform::CleanPath(target) == platform::CleanPath(out);
}

// `target` (inside the folder, or the folder itself) relative to the archive's folder.
std::string Below(const ExtractOutput& out, const std::string& target) {
  const std::string base = platform::CleanPath(out.path);
  const std::string t = platform::CleanPath(target);
  if (t.size() <= base.size()) return "";
  return t.substr(platform::IsPathSeparator(base.back()) ? base.size() : base.size() + 1);
}

Status MakeParents(const ExtractOutput& out, const std::string& target) {
  std::string parent = platform::ParentDir(target);
  if (out.handle >= 0) return platform::MakeFoldersBelow(out.handle, Below(out, parent));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return MakeError("mkdir " + parent + ": " + ec.message(), ec.value());
  return Ok();
}

// A folder entry's folder; a failure shows when a file is written into it.
void MakeFolder(const ExtractOutput& out, const std::string& target) {
  if (out.handle >= 0) {
    static_cast<void>(platform::MakeFoldersBelow(out.handle, Below(out, target)));
    return;
  }
  std::error_code ignored;
  fs::create_directories(target, ignored);
}

Result<std::unique_ptr<platform::ExtractFile>> CreateOutputFile(const ExtractOutput& out,
                                                          const std::string& target,
                                                          uint32_t perm) {
  if (out.handle >= 0) return platform::CreateExtractFileBelow(out.handle, Below(out, target), perm);
  return platform::CreateExtractFile(target, perm);
}

// What one archive may still write. Every entry and every block is counted before it is
// written, so an archive whose headers understate its sizes is stopped all the same.
class Budget {
 public:
  Budget(const ExtractLimits& limits, std::string archive)
      : limits_(limits), archive_(std::move(archive)) {}

  // Counts the entry whose header was just read.
  Status StartEntry(archive* a) {
    entry_bytes_ = 0;
    packed_at_start_ = archive_filter_bytes(a, -1);
    if (++entries_ > limits_.max_entries) {
      return Over(fmt::format("more than {} entries", limits_.max_entries), "extract_max_entries");
    }
    return Ok();
  }

  // Entries met so far, folders and links included.
  int64_t entries() const { return entries_; }

  // Counts `n` bytes of the current entry that are about to be written.
  Status Take(archive* a, size_t n) {
    entry_bytes_ += static_cast<int64_t>(n);
    total_bytes_ += static_cast<int64_t>(n);
    if (entry_bytes_ > limits_.max_entry_bytes) {
      return Over(fmt::format("an entry of more than {} bytes", limits_.max_entry_bytes),
                  "extract_max_entry_bytes");
    }
    if (total_bytes_ > limits_.max_total_bytes) {
      return Over(fmt::format("more than {} bytes in all", limits_.max_total_bytes),
                  "extract_max_total_bytes");
    }
    if (entry_bytes_ > limits_.ratio_from_bytes) {
      // The packed bytes of this entry: how far the reader has gone into the archive since the
      // entry's header (for a solid 7z block, the share read while this entry was unpacked).
      const int64_t packed = std::max<int64_t>(archive_filter_bytes(a, -1) - packed_at_start_, 1);
      if (entry_bytes_ / packed >= limits_.max_ratio) {
        return Over(fmt::format("an entry that unpacks to {} bytes from {} packed bytes, more "
                                "than {} to 1",
                                entry_bytes_, packed, limits_.max_ratio),
                    "extract_max_ratio");
      }
    }
    return Ok();
  }

 private:
  Error Over(const std::string& what, const char* key) const {
    TLOG("archive {:?} unpacks to {}: over the limit {}", archive_, what, key);
    return MakeError("over the limit " + std::string(key) + ": " + what);
  }

  const ExtractLimits& limits_;
  const std::string archive_;
  int64_t entries_ = 0;
  int64_t total_bytes_ = 0;
  int64_t entry_bytes_ = 0;
  int64_t packed_at_start_ = 0;
};

// Copies the current entry's data into a new file at `target` and closes it. `opened` tells
// whether the entry's data could be read at all (the first read succeeded).
Result<int64_t> CopyData(archive* a, platform::ExtractFile& file, Budget& budget, bool* opened) {
  *opened = false;
  int64_t written = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // A warning here means damaged data (a bad checksum): the file is not what was packed.
    if (r != ARCHIVE_OK) return MakeError(ArchiveError(a));
    *opened = true;
    static const char kZeros[64 * 1024] = {};
    while (offset > written) {  // a hole: zeros up to the block
      size_t n = static_cast<size_t>(std::min<int64_t>(offset - written, sizeof(kZeros)));
      if (auto s = budget.Take(a, n); !s) return s.error();
      if (auto s = file.Write(kZeros, n); !s) return s.error();
      written += static_cast<int64_t>(n);
    }
    if (auto s = budget.Take(a, size); !s) return s.error();
    if (auto s = file.Write(buf, size); !s) return s.error();
    written += static_cast<int64_t>(size);
  }
  *opened = true;
  if (auto s = file.Close(); !s) return s.error();
  return written;
}

Timestamp EntryTime(bool is_set, time_t sec, long nsec) {
  if (!is_set) return Timestamp{};
  auto since_epoch = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return Timestamp::FromSystem(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

Timestamp ModTime(archive_entry* e) {
  return EntryTime(archive_entry_mtime_is_set(e), archive_entry_mtime(e),
                   archive_entry_mtime_nsec(e));
}

// A 7z entry's creation time: the 7z reader hands the format's creation-time field out as the
// entry's ctime.
Timestamp SevenZipCreateTime(archive_entry* e) {
  return EntryTime(archive_entry_ctime_is_set(e), archive_entry_ctime(e),
                   archive_entry_ctime_nsec(e));
}

// "<archive id>-<file name>", the name cut (at a character's start) to keep it short enough.
std::string ArchiveFolderName(int64_t archive_id, const std::string& path) {
  std::string name = std::to_string(archive_id) + "-" + platform::BaseName(path);
  if (name.size() > kMaxFolderNameBytes) {
    size_t cut = kMaxFolderNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

model::UnpackedFile Info(const std::string& target, int64_t size, Timestamp created,
                         Timestamp modified) {
  model::UnpackedFile f;
  f.FileId = 0;
  f.Size = size;
  f.PathName = target;
  f.Ext = Lower(FileExt(target));
  f.CreateTime = created;
  f.ModifiedAt = modified;
  model::SetState(f, model::RowState::kFileExtracted);
  return f;
}

}  // namespace

std::string FileExt(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return "";
  return std::string(path.substr(dot));
}

std::string LowerExt(std::string_view path) { return Lower(FileExt(path)); }

ExtractLimits ExtractLimitsFrom(const Settings& settings) {
  return ExtractLimits{settings.extract_max_total_bytes, settings.extract_max_entry_bytes,
                       settings.extract_max_entries, settings.extract_max_ratio,
                       kRatioFromBytes};
}

ArchiveUnpacker::ArchiveUnpacker(prefs::Preferences& prefs, const std::string& base_dir,
                           const ExtractLimits& limits)
    : prefs_(prefs), limits_(limits), extraction_folder_(platform::JoinPath({base_dir, ".tmp"})) {}

void ArchiveUnpacker::UseSandbox(const SandboxOptions& options) {
  sandbox_ = std::make_shared<const SandboxOptions>(options);
}

void ArchiveUnpacker::CheckSandbox() {
  if (!sandbox_) return;
  const std::string root = RefreshExtractionFolder();
  if (Status s = platform::MakePrivateFolder(root); !s) {
    TLOG("the extraction folder cannot be used: {}", s.error().message);
    return;
  }
  extract::CheckSandbox(*sandbox_, root);
}

std::string ArchiveUnpacker::ExtractionFolder() const {
  MutexLock lock(&mu_);
  return extraction_folder_;
}

Status ArchiveUnpacker::RemoveArchiveFolder(int64_t archive_id) {
  const std::string root = RefreshExtractionFolder();
  const std::string prefix = std::to_string(archive_id) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (Status removed = platform::RemoveFolderTree(it->path().string()); !removed) return removed;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return MakeError("list " + root + ": " + ec.message(), ec.value());
  }
  return Ok();
}

std::string ArchiveUnpacker::ArchiveFolderOf(const std::string& file_path, int64_t archive_id) {
  const std::string root = RefreshExtractionFolder() + "/";
  if (file_path.rfind(root, 0) != 0) return {};
  const size_t end = file_path.find('/', root.size());
  if (end == std::string::npos) return {};
  const std::string name = file_path.substr(root.size(), end - root.size());
  if (name.rfind(std::to_string(archive_id) + "-", 0) != 0) return {};
  return file_path.substr(0, end);
}

std::string ArchiveUnpacker::RefreshExtractionFolder() {
  auto [folder, type, ok] = prefs_.GetPreferenceStringValue(prefs::kPelloranKey, kTempFolderValue);
  const bool valid = ok && !folder.empty() && paths::DirExists(folder);
  MutexLock lock(&mu_);
  if (valid) extraction_folder_ = folder;
  return extraction_folder_;
}

Result<Extraction> ArchiveUnpacker::Unpack(const std::string& path, int64_t archive_id) {
  Result<platform::OpenedFile> file = platform::OpenedFile::OpenRegular(path);
  if (!file) {
    TLOG("access to file ' {} ' failed!  {}", path, file.error().message);
    return file.error();
  }
  ArchiveSource source(*file);
  return Unpack(path, archive_id, source);
}

Result<Extraction> ArchiveUnpacker::Unpack(const std::string& path, int64_t archive_id,
                                                ArchiveSource& source) {
  TLOG("file ext = {}", LowerExt(path));

  // The extraction folder and the archive's own folder below it are the service's alone: no
  // one else can put a link where an entry is about to be written, or read what was unpacked.
  const std::string root = RefreshExtractionFolder();
  if (Status s = platform::MakePrivateFolder(root); !s) {
    TLOG("unzip file failed, the extraction folder cannot be used! error: {}", s.error().message);
    return s.error();
  }
  Extraction out;
  out.folder = platform::JoinPath({root, ArchiveFolderName(archive_id, path)});
  // The archive's id makes the name unique: a folder of that name was left by a run that was
  // cut short while unpacking this same archive, and is started afresh.
  if (Status s = platform::RemoveFolderTree(out.folder); !s) {
    TLOG("unzip file failed, an earlier folder of the archive stays! error: {}", s.error().message);
    return s.error();
  }
  if (Status s = platform::MakePrivateFolder(out.folder); !s) {
    TLOG("unzip file failed while create template folder! error: {}", s.error().message);
    return s.error();
  }
  Result<std::vector<model::UnpackedFile>> files =
      sandbox_ ? ExtractInSandbox(*sandbox_, limits_, path, source, out.folder)
               : ExtractArchive(limits_, path, source, ExtractOutput{out.folder});
  if (!files) {
    if (Status removed = platform::RemoveFolderTree(out.folder); !removed) {
      TLOG("cannot remove what was unpacked of {:?}: {}", path, removed.error().message);
    }
    return files.error();
  }
  out.files = std::move(*files);
  return out;
}

namespace {

// What the three formats word or fill in differently; the walk below is theirs in common.
// RAR and 7z log one line for most failures ("... decompress failed!, err: ..."); ZIP logs
// each step's own line.
class EntryFormat {
 public:
  virtual ~EntryFormat() = default;
  // A reader error at a header, and an archive over a limit (the limit is logged by Budget).
  virtual Error ReaderFailed(Error err) const = 0;
  virtual Error OverBudget(Error err) const { return ReaderFailed(std::move(err)); }
  // The name of the entry met `index`-th (folders counted), as the reader gives it unless the
  // format knows better.
  virtual std::string Name(archive_entry* e, size_t /*index*/) const { return EntryName(e); }
  virtual void Met(const std::string& /*target*/) const {}
  virtual Error Outside(const std::string& target) const = 0;
  // Whether an entry's parent folders are made before its type is looked at (RAR, 7z), or for
  // files only (ZIP).
  virtual bool ParentsFirst() const { return true; }
  virtual Error ParentsFailed(Error err) const = 0;
  // A folder entry: what is logged, and whether its folder is made (ZIP) or left to the files
  // inside it.
  virtual void Folder(const std::string& /*target*/) const {}
  virtual bool MakesFolders() const { return false; }
  virtual uint32_t Mode(archive_entry* e) const { return archive_entry_perm(e); }
  virtual Error CreateFailed(Error err) const = 0;
  virtual Error CopyFailed(Error err, bool opened) const = 0;
  virtual model::UnpackedFile Extracted(archive_entry* e, const std::string& target,
                                        int64_t copied) const = 0;
};

class ZipFormat : public EntryFormat {
 public:
  // `names`: for the entries in the order the reader meets them, the name the central directory
  // gives where the reader's GB18030 reading is wrong (see DirectoryEntry::utf8_name).
  explicit ZipFormat(std::vector<std::optional<std::string>> names) : names_(std::move(names)) {}
  std::string Name(archive_entry* e, size_t index) const override {
    if (index < names_.size() && names_[index]) return *names_[index];
    return EntryName(e);
  }
  Error ReaderFailed(Error err) const override {
    TLOG("unzip file failed while saving data! error: {}", err.message);
    return err;
  }
  Error OverBudget(Error err) const override { return err; }
  void Met(const std::string& target) const override { TLOG("unzipping file:{:?}\n", target); }
  Error Outside(const std::string& target) const override {
    TLOG("unzip file failed, invalid path: {}", target);
    return MakeError("invalid path: " + target);
  }
  bool ParentsFirst() const override { return false; }
  Error ParentsFailed(Error err) const override {
    TLOG("unzip file failed while create template folder! error: {}", err.message);
    return err;
  }
  void Folder(const std::string& /*target*/) const override {
    TLOG("creating template directory...");
  }
  bool MakesFolders() const override { return true; }
  Error CreateFailed(Error err) const override {
    TLOG("unzip file failed while openning source! error: {}", err.message);
    return err;
  }
  Error CopyFailed(Error err, bool opened) const override {
    if (opened) {
      TLOG("unzip file failed while copy the data! error: {}", err.message);
    } else {
      TLOG("unzip file failed while saving data! error: {}", err.message);
    }
    return err;
  }
  // The size the entry's header gives.
  model::UnpackedFile Extracted(archive_entry* e, const std::string& target,
                                int64_t /*copied*/) const override {
    return Info(target, archive_entry_size(e), ModTime(e), ModTime(e));
  }

 private:
  const std::vector<std::optional<std::string>> names_;
};

class RarFormat : public EntryFormat {
 public:
  Error ReaderFailed(Error err) const override {
    TLOG("rar decompress failed!, err: {}", err.message);
    return err;
  }
  Error Outside(const std::string& target) const override {
    TLOG("unzip file failed, invalid path: {}", target);
    return ReaderFailed(MakeError("invalid path: " + target));
  }
  Error ParentsFailed(Error err) const override {
    TLOG("unzip file failed while create template folder! error: {}", err.message);
    return ReaderFailed(std::move(err));
  }
  Error CreateFailed(Error err) const override {
    TLOG("unzip file failed while openning source! error: {}", err.message);
    return ReaderFailed(std::move(err));
  }
  Error CopyFailed(Error err, bool /*opened*/) const override {
    TLOG("{}", err.message);
    return ReaderFailed(std::move(err));
  }
  model::UnpackedFile Extracted(archive_entry* e, const std::string& target,
                                int64_t copied) const override {
    return Info(target, copied, ModTime(e), ModTime(e));
  }
};

class SevenZipFormat : public EntryFormat {
 public:
  Error ReaderFailed(Error err) const override {
    TLOG("7z decompress failed!, err: {}", err.message);
    return err;
  }
  Error Outside(const std::string& target) const override {
    TLOG("un7z file failed, invalid path: {}", target);
    return MakeError("invalid path: " + target);
  }
  Error ParentsFailed(Error err) const override {
    TLOG("7z decompress failed while make directory!, err: {}", err.message);
    return err;
  }
  uint32_t Mode(archive_entry* /*e*/) const override { return k7zFilePerm; }
  Error CreateFailed(Error err) const override { return ReaderFailed(std::move(err)); }
  Error CopyFailed(Error err, bool /*opened*/) const override {
    return ReaderFailed(std::move(err));
  }
  model::UnpackedFile Extracted(archive_entry* e, const std::string& target,
                                int64_t copied) const override {
    TLOG("un7z file ok: {}", target);
    return Info(target, copied, SevenZipCreateTime(e), ModTime(e));
  }
};

struct WalkedFile {
  model::UnpackedFile info;
  size_t entry_index;  // its header's position in the reader's order, folders counted
};

// Takes every entry from the header already read (`r`, `entry`) to the end: each is counted
// against the budget and kept inside `out`; folders and links are handled as the format says
// and never followed; each regular file is created and filled. The first failure ends the walk.
Result<std::vector<WalkedFile>> WalkEntries(archive* a, int r, archive_entry* entry,
                                            Budget& budget, const ExtractOutput& output,
                                            const EntryFormat& format) {
  const std::string& out = output.path;
  std::vector<WalkedFile> files;
  for (size_t index = 0; r != ARCHIVE_EOF; r = archive_read_next_header(a, &entry), ++index) {
    if (r < ARCHIVE_WARN) return format.ReaderFailed(MakeError(ArchiveError(a)));
    if (auto s = budget.StartEntry(a); !s) return format.OverBudget(s.error());
    const std::string target = platform::JoinPath({out, format.Name(entry, index)});
    format.Met(target);
    const EntryType type = TypeOf(entry);
    if (!EntryInside(target, out, type)) return format.Outside(target);
    if (format.ParentsFirst()) {
      if (auto s = MakeParents(output, target); !s) return format.ParentsFailed(s.error());
    }
    if (type == EntryType::kDir) {
      format.Folder(target);
      if (format.MakesFolders()) MakeFolder(output, target);
      continue;
    }
    if (type != EntryType::kFile) {
      LogNotExtracted(type, entry, target);
      continue;
    }
    if (!format.ParentsFirst()) {
      if (auto s = MakeParents(output, target); !s) return format.ParentsFailed(s.error());
    }
    auto file = CreateOutputFile(output, target, format.Mode(entry));
    if (!file) return format.CreateFailed(file.error());
    bool opened = false;
    auto copied = CopyData(a, **file, budget, &opened);
    if (!copied) return format.CopyFailed(copied.error(), opened);
    files.push_back({format.Extracted(entry, target, copied.value()), index});
  }
  return files;
}

std::vector<model::UnpackedFile> InfosOf(std::vector<WalkedFile> walked) {
  std::vector<model::UnpackedFile> files;
  files.reserve(walked.size());
  for (WalkedFile& w : walked) files.push_back(std::move(w.info));
  return files;
}

// A RAR or 7z archive, which has no directory apart from its entries: the entries in the
// order they are stored.
Result<std::vector<model::UnpackedFile>> ExtractInStoredOrder(Kind kind, const EntryFormat& format,
                                                              const ExtractLimits& limits,
                                                              const std::string& path,
                                                              ArchiveSource& source,
                                                              const ExtractOutput& out) {
  auto utf8 = platform::UseUtf8TextOnThisThread();  // before the reader: it keeps the charset
  Budget budget(limits, path);
  auto reader = OpenReader(kind, source);
  if (!reader) return format.ReaderFailed(reader.error());
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(reader->get(), &entry);
  auto walked = WalkEntries(reader->get(), r, entry, budget, out, format);
  if (!walked) return walked.error();
  return InfosOf(std::move(*walked));
}

}  // namespace

namespace {

Result<std::vector<model::UnpackedFile>> UnzipFile(const ExtractLimits& limits,
                                                   const std::string& path, ArchiveSource& source,
                                                   const ExtractOutput& out) {
  auto utf8 = platform::UseUtf8TextOnThisThread();  // before the reader: it keeps the charset
  Budget budget(limits, path);

  auto reader = OpenReader(Kind::kZip, source);
  archive_entry* entry = nullptr;
  int r = ARCHIVE_FATAL;
  if (reader) r = archive_read_next_header(reader->get(), &entry);  // reads the directory
  if (!reader || r < ARCHIVE_WARN) {
    Error err = reader ? MakeError(ArchiveError(reader->get())) : reader.error();
    TLOG("open zip file {} failed! error: {}", path, err.message);
    return err;
  }
  // The reader builds its list from the same directory and meets the entries in the order of
  // their local headers, which is how the directory's entries are matched to them: first for
  // their names, then for the list's order.
  const std::vector<DirectoryEntry> directory = ReadCentralDirectory(source);
  std::vector<std::optional<std::string>> names;
  for (size_t k : DirectoryRanks(directory, directory.size())) {
    names.push_back(directory[k].utf8_name);
  }
  auto walked = WalkEntries(reader->get(), r, entry, budget, out, ZipFormat(std::move(names)));
  if (!walked) return walked.error();
  std::vector<size_t> ranks = DirectoryRanks(directory, static_cast<size_t>(budget.entries()));
  if (ranks.empty()) return InfosOf(std::move(*walked));
  std::stable_sort(walked->begin(), walked->end(), [&](const WalkedFile& x, const WalkedFile& y) {
    return ranks[x.entry_index] < ranks[y.entry_index];
  });
  return InfosOf(std::move(*walked));
}

}  // namespace

Result<std::vector<model::UnpackedFile>> ExtractArchive(const ExtractLimits& limits,
                                                        const std::string& path,
                                                        ArchiveSource& source,
                                                        const ExtractOutput& out) {
  const std::string ext = LowerExt(path);
  if (ext == ".7z") return ExtractInStoredOrder(Kind::k7z, SevenZipFormat(), limits, path, source, out);
  if (ext == ".rar") return ExtractInStoredOrder(Kind::kRar, RarFormat(), limits, path, source, out);
  return UnzipFile(limits, path, source, out);
}

}  // namespace tally::extract
