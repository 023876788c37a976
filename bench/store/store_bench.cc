// Figures of the store: rows/s of SaveExtraction (archives of 100 files), updates/s of
// SaveOutcomes, and the time of one archive page (the first, the middle and the last, p50 and
// p99 of 2,000 reads each), the archive count and one file page with 100,000 archives stored;
// the query plans of the archive page and the count are printed first. Built three times: against
// SQLCipher (the store as shipped), and without a key against the system's SQLite and against
// SQLCipher's engine, with the same page size. The encrypted build runs the other two and prints
// all figures with their ratios.
//
//   bench_store [archives=100000] [work folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "service/store/statement.h"
#include "service/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tally;
using Clock = std::chrono::steady_clock;

// The one user every stored row belongs to; the page and count queries filter on it, so every
// archive that ArchiveRecord and Fill write is counted.
constexpr int64_t kUser = 5;
constexpr int kFilesPerArchive = 100;
// Only these first 30 archives go through SaveExtraction and get 100 file rows each, so file_ids
// ends with 3,000 ids; Fill writes the remaining archives without files.
constexpr int kSavedArchives = 30;
// Each timed SaveOutcomes call updates one file row.
constexpr int kUpdates = 300;
constexpr int kPageReads = 2000;
// The median of 15 cold timings is the 8th after sorting.
constexpr int kColdOpenings = 15;
// Also the exact row count each page check expects, so a short page ends the run.
constexpr int kPageSize = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine is shared (builds, other tests): the median of many timings resists the
// disturbances that a mean would take in.
double MedianSeconds(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  // For an even count this takes the upper of the two middle samples; for the 2,000 warm reads it
  // is index 1,000.
  return Seconds(samples[samples.size() / 2]);
}

double P99Seconds(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  // The index is size*99/100: for 2,000 warm reads that is index 1,980, leaving 19 slower samples
  // above it.
  return Seconds(samples[samples.size() * 99 / 100]);
}

store::Store NewStore() {
  // Every call builds a Store with the same key formats and the same fixed key text, so each
  // reopening of the bench file in a build uses identical settings.
  return store::Store(store::KeyFormats{"tl@%s|%s!kq", "%s*zq*%s~"},
                      [] { return std::string("0123456789ABCDEF0123456789ABCDEF"); });
}

// Paths carry the archive number, so rows of different archives differ; sizes 40,000 + i make each
// row of one archive differ too.
std::vector<model::UnpackedFile> Files(int archive) {
  std::vector<model::UnpackedFile> files(kFilesPerArchive);
  for (int i = 0; i < kFilesPerArchive; ++i) {
    files[i].PathName =
        "/data/.tmp/archive-" + std::to_string(archive) + "/invoice-" + std::to_string(i) + ".pdf";
    files[i].Ext = ".pdf";
    files[i].Size = 40'000 + i;
    files[i].ModifiedAt = Timestamp::Now();
    files[i].Description = model::TextOf(model::RowState::kFileExtracted);
  }
  return files;
}

// Run reads this record's Id after SaveFileInfo and SaveExtraction and keeps it for the file page
// query.
model::FilesInfo ArchiveRecord(int n) {
  return model::FilesInfo{.FileName = "/watched/company/archive-" + std::to_string(n) + ".zip",
                          .Size = 1'000'000 + n,
                          .FileTime = Timestamp::Now(),
                          .ExtType = ".zip",
                          .UserId = kUser,
                          .CompanyId = 7,
                          .Description = model::TextOf(model::RowState::kArchiveProcessing),
                          .Sum = std::string(64, 'A'),
                          .CompanyName = "基准测试有限公司"};
}

// Any failure ends the process with status 1, which the encrypted build's std::system check treats
// as a failed run of the other build.
void Check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message.c_str());
    std::exit(1);
  }
}

#ifdef TALLY_PLAIN_BENCH
// The statements of the archive pages and count, as the store runs them, for their plans.
constexpr const char* kPlanned[] = {
    "SELECT id,create_time,file_name,ext_type,size,company_id,company_name,url,upload_time,"
    "description,file_number,status FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=0 ORDER "
    "BY id DESC LIMIT ? OFFSET ?",
    "SELECT id,create_time,file_name,ext_type,size,company_id,company_name,url,upload_time,"
    "description,file_number,status FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=0 ORDER "
    "BY id ASC LIMIT ? OFFSET ?",
    "SELECT COUNT(*) FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=0"};

// SQLite's EXPLAIN QUERY PLAN rows carry the readable detail text in column 3, which is the only
// column printed.
void PrintPlans(store::Store& st) {
  Result<store::Lease> lease = st.SharedHandle()->Read();
  // A Result is turned into a Status here only so that Check can report it.
  Check(lease ? Ok() : Status(lease.error()), "lease");
  for (const char* sql : kPlanned) {
    std::printf("plan of %s\n", sql);
    Result<store::Statement> plan =
        store::Statement::Prepare(lease->get(), std::string("EXPLAIN QUERY PLAN ") + sql);
    Check(plan ? Ok() : Status(plan.error()), "plan");
    while (true) {
      Result<bool> row = plan->Step();
      Check(row ? Ok() : Status(row.error()), "plan step");
      // Step yields false once the plan has no more rows.
      if (!*row) break;
      std::string detail;
      store::RowReader r(*plan);
      r.Text(3, detail);
      std::printf("  %s\n", detail.c_str());
    }
  }
}
#endif

// Fills the table up to `archives` archive rows in large transactions (not timed).
void Fill(store::Store& st, int64_t archives) {
  // Rows go in through the database handle with raw SQL rather than through the store's methods,
  // inside a single write lease.
  std::shared_ptr<store::Database> db = st.SharedHandle();
  Result<store::Lease> lease = db->Write();
  Check(lease ? Ok() : Status(lease.error()), "lease");
  auto exec = [&](const char* sql) {
    Result<store::Statement> s = store::Statement::Prepare(lease->get(), sql);
    Check(s ? s->Run() : Status(s.error()), sql);
  };
  // zip_file_id is fixed at 0, which makes these rows archives matched by the page and count
  // queries. The nine placeholders are bound in order by BindAll below.
  Result<store::Statement> insert = store::Statement::Prepare(
      lease->get(),
      "INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, file_time, ext_type, "
      "user_id, company_id, company_name, url, upload_time, description, file_sum, file_number, "
      "status) VALUES (?,0,?,?,?,'.zip',?,7,?,'',?,?,?,3,1)");
  Check(insert ? Ok() : Status(insert.error()), "prepare fill");
  // IMMEDIATE takes the write lock at once, so the batch cannot fail halfway on a lock upgrade.
  exec("BEGIN IMMEDIATE");
  for (int64_t i = 0; i < archives; ++i) {
    Timestamp now = Timestamp::Now();
    Check(insert->BindAll(
              now, "/backup/2024-03-05 14：07：09 archive-" + std::to_string(i) + ".zip",
              1'000'000 + i, now, kUser, "基准测试有限公司", now, "成功3个", std::string(64, 'B')),
          "bind fill");
    Check(insert->Run(), "fill");
    // Reset lets the same prepared insert run again with the next row's bindings.
    insert->Reset();
    // Commits every 20,000 rows: for 99,970 rows, four commits fall inside the loop and the final
    // COMMIT closes the last 19,970.
    if (i % 20'000 == 19'999) {
      exec("COMMIT");
      exec("BEGIN IMMEDIATE");
    }
  }
  exec("COMMIT");
}

// The Store in the block below is destroyed before the file size is read and before the page
// stores reopen the file.
std::map<std::string, double> Run(const fs::path& dir, int64_t archives) {
  std::map<std::string, double> figures;
  std::string path = (dir / "rspa.dat").string();
  std::vector<int64_t> archive_ids;
  std::vector<int64_t> file_ids;
  {
    store::Store st = NewStore();
    Check(st.CreateLocalUserDB(path), "open");

    // SaveExtraction: each archive's 100 rows in one transaction.
    std::vector<model::FilesInfo> records;
    // The archive rows are written first, untimed, so that SaveExtraction has a stored record to
    // attach files to.
    for (int a = 0; a < kSavedArchives; ++a) {
      records.push_back(ArchiveRecord(a));
      Check(st.SaveFileInfo(records.back()) ? Ok() : MakeError("SaveFileInfo"), "SaveFileInfo");
    }
    std::vector<Clock::duration> saves;
    for (int a = 0; a < kSavedArchives; ++a) {
      std::vector<model::UnpackedFile> files = Files(a);
      // Only SaveExtraction itself is inside the timed span.
      auto t0 = Clock::now();
      Check(st.SaveExtraction(records[a], files, ""), "SaveExtraction");
      saves.push_back(Clock::now() - t0);
      archive_ids.push_back(records[a].Id);
      for (const auto& f : files) file_ids.push_back(f.FileId);
    }
    // For example, a median of 20 ms per archive gives 100 / 0.02 = 5,000 rows/s.
    figures["save_rows_per_s"] = kFilesPerArchive / MedianSeconds(saves);

    // SaveOutcomes: one row at a time, as each upload completes.
    std::vector<Clock::duration> updates;
    for (int i = 0; i < kUpdates; ++i) {
      // The stride of 7 over 3,000 ids reaches positions 0 to 2,093, so no row is updated twice in
      // 300 calls.
      int64_t id = file_ids[static_cast<size_t>(i * 7) % file_ids.size()];
      auto t0 = Clock::now();
      Check(st.SaveOutcomes({{id, "/data/.tmp/x.pdf", "上传成功",
                               "https://files.example/" + std::to_string(i), 2}}),
            "SaveOutcomes");
      updates.push_back(Clock::now() - t0);
    }
    // A median of 2 ms per call gives 500 updates/s.
    figures["updates_per_s"] = 1 / MedianSeconds(updates);

    // This brings the archive rows up to `archives`, counting the 30 already saved.
    Fill(st, archives - kSavedArchives);
  }
  figures["file_bytes"] = static_cast<double>(fs::file_size(path));

  // Pages: the first query on a freshly opened store (nothing of the table decrypted or cached
  // yet; averaged over several openings), then the average of repeated reads through the
  // pool's warm connections.
  auto page_figures = [&](const char* name, auto query) {
    // Each cold sample opens a new Store and times only its first query.
    std::vector<Clock::duration> cold;
    for (int i = 0; i < kColdOpenings; ++i) {
      store::Store st = NewStore();
      Check(st.CreateLocalUserDB(path), "reopen");
      auto t0 = Clock::now();
      query(st);
      cold.push_back(Clock::now() - t0);
    }
    figures[std::string(name) + "_cold_ms"] = MedianSeconds(cold) * 1e3;
    store::Store st = NewStore();
    Check(st.CreateLocalUserDB(path), "reopen");
    // One untimed query warms the connection before the warm samples are taken.
    query(st);
    std::vector<Clock::duration> warm;
    for (int i = 0; i < kPageReads; ++i) {
      auto t0 = Clock::now();
      query(st);
      warm.push_back(Clock::now() - t0);
    }
    figures[std::string(name) + "_warm_ms"] = MedianSeconds(warm) * 1e3;
    figures[std::string(name) + "_warm_p99_ms"] = P99Seconds(warm) * 1e3;
  };
#ifdef TALLY_PLAIN_BENCH
  {
    store::Store st = NewStore();
    Check(st.CreateLocalUserDB(path), "reopen");
    PrintPlans(st);
  }
#endif
  page_figures("archive_page", [](store::Store& st) {
    Result<model::FilesInfoList> page = st.FindUserWatchedFiles(kUser, 0, kPageSize);
    Check(page && page->items.size() == kPageSize ? Ok() : MakeError("short page"), "page");
  });
  page_figures("archive_middle_page", [&](store::Store& st) {
    Result<model::FilesInfoList> page =
        st.FindUserWatchedFiles(kUser, archives / 2 / kPageSize * kPageSize, kPageSize);
    Check(page && page->items.size() == kPageSize ? Ok() : MakeError("short page"), "middle");
  });
  page_figures("archive_last_page", [&](store::Store& st) {
    Result<model::FilesInfoList> page =
        st.FindUserWatchedFiles(kUser, archives - kPageSize, kPageSize);
    Check(page && page->items.size() == kPageSize ? Ok() : MakeError("short page"), "last page");
  });
  page_figures("file_page", [&](store::Store& st) {
    // The fourth saved archive has 100 file rows, so its first page is full.
    Result<model::FilesInfoList> page = st.FindUploadedFiles(kUser, archive_ids[3], 0, kPageSize);
    Check(page && page->items.size() == kPageSize ? Ok() : MakeError("short page"), "file page");
  });
  page_figures("archive_count", [](store::Store& st) {
    // Only the count's success is checked, not its value.
    Check(st.FindUserWatchedFilesNumber(kUser) ? Ok() : MakeError("count"), "count");
  });
  return figures;
}

// Reads whitespace-separated name/value pairs until a read fails; only the encrypted build uses
// this, to read the other builds' output.
[[maybe_unused]] std::map<std::string, double> Parse(const std::string& text) {
  std::map<std::string, double> figures;
  std::istringstream in(text);
  std::string name;
  double value;
  while (in >> name >> value) figures[name] = value;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // std::atoll gives 0 for text that is not a number.
  int64_t archives = argc > 1 ? std::atoll(argv[1]) : 100'000;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::random_device rd;
  // A random suffix keeps runs that share the base folder apart, including the child runs started
  // below.
  fs::path dir = base / ("tally-store-bench-" + std::to_string(rd()));
  fs::create_directories(dir);
  // The store logs every stored file; the figures go to standard output alone.
  Check(Log::Get().OpenFile((dir / "bench.log").string()), "log");

  fs::create_directories(dir / "run");
  std::map<std::string, double> mine = Run(dir / "run", archives);
#ifndef TALLY_PLAIN_BENCH
  // A build without TALLY_PLAIN_BENCH prints only the "name value" lines that Parse reads, then
  // removes its folder.
  for (const auto& [name, value] : mine) std::printf("%s %.6f\n", name.c_str(), value);
  fs::remove_all(dir);
  return 0;
#else
  // The other builds print "name value" lines.
  auto run_other = [&](const char* program) {
    fs::path out = dir / "other.txt";
    // Each child gets the same archive count and base folder and makes its own random folder
    // there. Its output goes to a file in this run's folder.
    std::string cmd = std::string("'") + program + "' " + std::to_string(archives) + " '" +
                      base.string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "the run of %s failed\n", program);
      std::exit(1);
    }
    std::ifstream in(out);
    return Parse(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  std::map<std::string, double> plain = run_other(TALLY_PLAIN_BENCH);
  std::map<std::string, double> unkeyed = run_other(TALLY_UNKEYED_BENCH);
  // The work folder is removed only after both children have finished.
  fs::remove_all(dir);

  // Above 1 means encryption costs that much: encrypted / other for times, other / encrypted
  // for rates.
  auto ratio = [](const std::string& name, double encrypted, double other) {
    // A figure missing from a child's output reads as 0 through map operator[] and shows a ratio
    // of 0 instead of dividing by zero.
    if (encrypted == 0 || other == 0) return 0.0;
    // For example, 400 updates/s encrypted against 600 plain gives 1.5, and a 3 ms page against 2
    // ms also gives 1.5.
    return name.ends_with("_per_s") ? other / encrypted : encrypted / other;
  };
  std::printf("store benchmark: %lld archives stored; pages of %d rows; %d files per archive\n",
              static_cast<long long>(archives), kPageSize, kFilesPerArchive);
  std::printf("%-26s %13s %13s %7s %13s %7s\n", "figure", "encrypted", "sqlite-3.40", "ratio",
              "unkeyed-3.15", "ratio");
  for (const auto& [name, value] : mine) {
    double p = plain[name];
    double u = unkeyed[name];
    std::printf("%-26s %13.3f %13.3f %6.2fx %13.3f %6.2fx\n", name.c_str(), value, p,
                ratio(name, value, p), u, ratio(name, value, u));
  }
  std::printf(
      "sqlite-3.40: the system's SQLite, no key; unkeyed-3.15: SQLCipher's engine, no key.\n"
      "Both with page size 1024 and the same statements. Goal: encrypted within 1.5x.\n");
  auto versus = [&](const char* a, const char* b) {
    // Compares two of this build's own figures; it returns 0 when the second is 0.
    return mine[b] == 0 ? 0.0 : mine[a] / mine[b];
  };
  std::printf(
      "last page / first page (encrypted, warm): p50 %.2fx, p99 %.2fx (goal: <= 1, the last "
      "page costs no more than the first)\n",
      versus("archive_last_page_warm_ms", "archive_page_warm_ms"),
      versus("archive_last_page_warm_p99_ms", "archive_page_warm_p99_ms"));
  return 0;
#endif
}
