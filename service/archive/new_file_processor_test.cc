// New-file processing assembled as the service assembles it, with the encrypted store on a
// real SQLCipher file and archives unpacked by the real extraction, but a fake notifier that
// delivers the events the test hands it (with a short settle time) and a fake platform that
// answers uploads from a table. tests/integration/pipeline/new_file_processor_sim_test.cc runs
// the same pipeline on inotify against the platform simulator.
#include "service/archive/new_file_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/path_rules.h"
#include "tests/support/archive_maker.h"
#include "tests/support/assembled_pipeline.h"
#include "tests/support/fake_folder_notifier.h"
#include "tests/support/fake_platform_client.h"

namespace tally::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tally::archive::testing;  // the assembled pipeline and what reads it back
using remote::PlatformRequest;
using tally::testing::FakeFolderNotifier;
using tally::testing::FakePlatformClient;
using tally::testing::MakeZip;
using tally::testing::ZipEntry;
using Pipeline = AssembledPipeline;
using Upload = FakePlatformClient::Recorded;

constexpr char kUploadPath[] = "/throwsinglepack";

// A ZIP of files (data as given) and folders (names ending in "/").
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipEntry> zip;
  for (const auto& [name, data] : entries) {
    ZipEntry e{name, data};
    e.unix_mode = name.back() == '/' ? 040755 : 0100644;
    zip.push_back(e);
  }
  return MakeZip(zip);
}

std::string Field(const Upload& upload, const std::string& name) {
  auto it = upload.request.fields.find(name);
  return it == upload.request.fields.end() ? "" : it->second;
}

std::string FileName(const Upload& upload) {
  return platform::BaseName(upload.request.file_path);
}

// The platform's answers to uploads, by the uploaded file's name; any other file gets the
// address "https://files.sim/<batchNo>/<batchIndex>/<name>".
http::ResponsePack UploadAnswer(const PlatformRequest& r) {
  const std::string name = platform::BaseName(r.file_path);
  if (name == "refused.pdf") return FakePlatformClient::Ok(R"({"code":20100,"msg":"no","data":null})");
  if (name == "bad502.pdf") return {502, "Bad Gateway"};
  if (name == "update.pdf") {
    return FakePlatformClient::Ok(
        R"({"code":10008,"msg":"update","data":{"release_time":"2024-01-01T00:00:00+08:00",)"
        R"("force_update":false,"new_version":"1.1.0","version":"1.1.0","page_url":"",)"
        R"("description":""}})");
  }
  if (name == "nodata.pdf") return FakePlatformClient::Ok(R"({"code":200,"msg":"","data":null})");
  if (name == "garbage.pdf") return FakePlatformClient::Ok("<html>not an envelope</html>");
  auto field = [&r](const char* f) {
    auto it = r.fields.find(f);
    return it == r.fields.end() ? std::string() : it->second;
  };
  return FakePlatformClient::Ok(R"({"code":200,"msg":"ok","requestid":"fake","data":"https://files.sim/)" +
                                field("batchNo") + "/" + field("batchIndex") + "/" + name +
                                "\"}");
}

class NewFileProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/new_file_processor_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "temp");
    if (const char* temp = std::getenv("TEMP")) saved_temp_ = temp;
    setenv("TEMP", (dir_ / "temp").c_str(), 1);  // where "_zqt_rpa_" folders go
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    platform_.Answer(kUploadPath, UploadAnswer);
  }

  void TearDown() override {
    p_.reset();
    if (saved_temp_) {
      setenv("TEMP", saved_temp_->c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The pipeline of the test, in dir_/p, on the fake platform and a fake notifier (`events()`)
  // with a short settle time.
  Pipeline& Start(size_t workers = 2, size_t capacity = archive::Pipeline::kUploadQueueCapacity,
                  std::optional<std::string> backup_folder = {},
                  RetryPolicy retry = Pipeline::Options{}.retry) {
    Pipeline::Options o{dir_ / "p", {}, workers, capacity, std::move(backup_folder), retry};
    o.watch.settle_time = 50ms;
    o.watch.new_notifier =
        FakeFolderNotifier::Once(std::make_unique<FakeFolderNotifier>(), &events_);
    p_ = std::make_unique<Pipeline>(platform_, std::move(o));
    return *p_;
  }

  FakeFolderNotifier& events() { return *events_; }

  fs::path Folder(const std::string& name) {
    fs::create_directories(dir_ / "watched" / name);
    return dir_ / "watched" / name;
  }

  // Moves `bytes` into `folder` under `name` by one rename and tells the watcher: a creation
  // event.
  Drop DropFile(const fs::path& folder, const std::string& name, const std::string& bytes,
                std::map<std::string, std::string> inner = {}) {
    const fs::path staged = dir_ / "stage" / name;
    WriteText(staged, bytes);
    fs::rename(staged, folder / name);
    EXPECT_TRUE(events().Deliver((folder / name).string(), platform::kEventCreate));
    return Drop{folder, name, bytes, std::move(inner)};
  }

  // A ZIP of `entries` dropped into `folder`.
  Drop DropZip(const fs::path& folder, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& entries) {
    std::map<std::string, std::string> inner;
    for (const auto& [entry, content] : entries) {
      if (entry.back() != '/') inner[entry] = content;
    }
    return DropFile(folder, name, Zip(entries), std::move(inner));
  }

  // The uploads the platform received, by the name of their file.
  std::map<std::string, Upload> Uploads() {
    std::map<std::string, Upload> out;
    for (Upload& u : platform_.CallsTo(kUploadPath)) out[FileName(u)] = std::move(u);
    return out;
  }

  std::string LogText() { return ReadText(dir_ / "rpa.log"); }
  bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }
  size_t LogCount(const std::string& text) { return Occurrences(LogText(), text); }
  // Whether one log line holds both texts.
  bool LogLineHas(const std::string& a, const std::string& b) {
    return OneLineHas(LogText(), a, b);
  }

  fs::path dir_;
  std::optional<std::string> saved_temp_;
  FakePlatformClient platform_;           // outlives p_
  FakeFolderNotifier* events_ = nullptr;  // owned by p_'s watcher
  std::unique_ptr<Pipeline> p_;
};

TEST_F(NewFileProcessorTest, ZipWithTwoPdfsAndAText) {
  Pipeline& p = Start();
  const fs::path folder = Folder("two");
  p.Register(1001, 501, folder, kSig501);
  const Drop d = DropZip(folder, "two.zip",
                         {{"a1.pdf", PdfBytes("a1")},
                          {"notes.txt", "not an invoice"},
                          {"a2.PDF", PdfBytes("a2")}});
  auto zip = WaitForArchive(p, 1001, "two.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();

  // The archive: three files, two uploaded, one passed; moved into .backup beside it.
  EXPECT_EQ(zip->Description, "成功2个,无需上传1个");
  EXPECT_EQ(zip->FileNumber, 3);
  EXPECT_EQ(zip->ExtType, ".zip");
  EXPECT_EQ(zip->Size, static_cast<int64_t>(d.bytes.size()));
  EXPECT_EQ(zip->CompanyId, 501);
  EXPECT_EQ(zip->CompanyName, "公司501");
  ExpectBackupName(zip->FileName, d.folder / ".backup", "two.zip");
  ExpectMoved(d, zip->FileName);

  // Status 8 with three files was in place when the text file was counted at once.
  const std::string original = (d.folder / "two.zip").string();
  EXPECT_TRUE(LogHas("done:0, failed:0, pass:1, total=3, \"" + original + "\""));

  auto files = Children(p, 1001, zip->Id);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["notes.txt"].Status, 3);
  EXPECT_EQ(files["notes.txt"].Description, "非发票原文件类型，无需上传");
  EXPECT_EQ(files["notes.txt"].Url, "");

  // Both originals in one batch, in archive order; every field as the platform received it.
  auto uploads = Uploads();
  ASSERT_TRUE(uploads.count("a1.pdf") && uploads.count("a2.PDF"));
  EXPECT_FALSE(uploads.count("notes.txt"));
  const std::string batch = Field(uploads["a1.pdf"], "batchNo");
  EXPECT_TRUE(std::regex_match(batch, std::regex(R"([1-9]\d{9,18})"))) << batch;
  const std::pair<std::string, std::string> expected[] = {{"a1.pdf", "1"}, {"a2.PDF", "2"}};
  for (const auto& [name, index] : expected) {
    SCOPED_TRACE(name);
    const Upload& up = uploads[name];
    EXPECT_EQ(up.request.kind, PlatformRequest::Kind::kUploadFile);
    EXPECT_EQ(up.request.file_field, "files");
    EXPECT_EQ(Field(up, "batchNo"), batch);
    EXPECT_EQ(Field(up, "batchIndex"), index);
    EXPECT_EQ(Field(up, "batchTotal"), "2");
    EXPECT_EQ(Field(up, "user_id"), "1001");
    EXPECT_EQ(Field(up, "company_id"), "501");
    EXPECT_EQ(Field(up, "device"), kDevice);
    EXPECT_EQ(Field(up, "signature"), kSig501);
    EXPECT_EQ(up.request.headers, (http::HeaderMap{{"client_version", {"1.1.0"}}}));
    EXPECT_EQ(up.file_bytes, d.inner.at(name));

    EXPECT_EQ(files[name].Status, 2);
    EXPECT_EQ(files[name].Description, "上传成功");
    EXPECT_EQ(files[name].Url, "https://files.sim/" + batch + "/" + index + "/" + name);
    EXPECT_EQ(files[name].UserId, 1001);
    EXPECT_EQ(files[name].CompanyId, 501);
  }

  // The signature never reaches the log in the clear.
  EXPECT_EQ(LogText().find(kSig501), std::string::npos);
  EXPECT_TRUE(LogHas("SigStr:******"));
}

TEST_F(NewFileProcessorTest, OneUploadRefusedByThePlatform) {
  Pipeline& p = Start();
  const fs::path folder = Folder("refused");
  p.Register(1001, 502, folder, kSig502);
  const Drop d = DropZip(folder, "refused.zip",
                         {{"b1.pdf", PdfBytes("b1")},
                          {"refused.pdf", PdfBytes("r")},
                          {"b2.pdf", PdfBytes("b2")}});
  auto zip = WaitForArchive(p, 1001, "refused.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "成功2个,失败1个");
  EXPECT_EQ(zip->CompanyId, 502);
  ExpectMoved(d, zip->FileName);
  auto files = Children(p, 1001, zip->Id);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["refused.pdf"].Status, 6);
  EXPECT_EQ(files["refused.pdf"].Description, "上传失败");
  EXPECT_EQ(files["refused.pdf"].Url, "");
  EXPECT_EQ(files["b1.pdf"].Status, 2);
  EXPECT_EQ(files["b2.pdf"].Status, 2);
}

TEST_F(NewFileProcessorTest, AnswersThatAreNoAddress) {
  Pipeline& p = Start();
  const fs::path folder = Folder("odd");
  p.Register(1002, 601, folder, kSig601);
  const Drop d = DropZip(folder, "odd.zip",
                         {{"bad502.pdf", PdfBytes("502")},
                          {"update.pdf", PdfBytes("u")},
                          {"nodata.pdf", PdfBytes("n")},
                          {"garbage.pdf", PdfBytes("g")},
                          {"ok.xml", "<invoice/>"}});
  auto zip = WaitForArchive(p, 1002, "odd.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "成功1个,失败4个");
  ExpectMoved(d, zip->FileName);
  auto files = Children(p, 1002, zip->Id);
  ASSERT_EQ(files.size(), 5u);
  for (const char* name : {"bad502.pdf", "update.pdf", "nodata.pdf", "garbage.pdf"}) {
    EXPECT_EQ(files[name].Status, 6) << name;
    EXPECT_EQ(files[name].Description, "上传失败") << name;
    EXPECT_EQ(files[name].Url, "") << name;
  }
  EXPECT_EQ(files["ok.xml"].Status, 2);
  EXPECT_TRUE(LogHas("upload unzip file failed! error code = 502"));
  EXPECT_TRUE(LogHas("json unmarshall failed! error: "));
  // The answer without an address is logged with the file it was for and what came instead.
  EXPECT_TRUE(OneLineHas(LogText(), files["nodata.pdf"].FileName, "absent"));
  // 10008: the release notice reached the forced-update hook once.
  auto notices = p.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].NewVersion, "1.1.0");
}

// A call that never gets an answer (Code 500, no body) fails the file once its attempts are
// used up.
TEST_F(NewFileProcessorTest, UploadWithoutAnAnswerFails) {
  Pipeline& p = Start();
  platform_.Answer(kUploadPath, http::ResponsePack{});
  const fs::path folder = Folder("silent");
  p.Register(1001, 501, folder, kSig501);
  DropZip(folder, "silent.zip", {{"s.pdf", PdfBytes("s")}});
  auto zip = WaitForArchive(p, 1001, "silent.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "成功0个,失败1个");
  EXPECT_EQ(Children(p, 1001, zip->Id)["s.pdf"].Status, 6);
  EXPECT_TRUE(LogHas("upload unzip file failed! error code = 500"));
  EXPECT_EQ(platform_.CallsTo(kUploadPath).size(), 4u);
}

// Each file's answers in turn, one per attempt (the last one repeats): a failure that may pass
// is tried again with the same batch number and index until an attempt succeeds or the four
// attempts are used up; a refusal or an unreadable answer is final at once.
TEST_F(NewFileProcessorTest, TransientFailuresAreRetried) {
  const http::ResponsePack kNoAnswer{};
  const http::ResponsePack k502{502, "Bad Gateway"}, k503{503, ""}, k429{429, "slow down"};
  const http::ResponsePack k404{404, "Not Found"};
  const http::ResponsePack kStored{0, ""};  // stands for the upload's address
  const http::ResponsePack kRefused =
      FakePlatformClient::Ok(R"({"code":20100,"msg":"no","data":null})");
  const http::ResponsePack kUpdate = FakePlatformClient::Ok(
      R"({"code":10008,"msg":"update","data":{"release_time":"2024-01-01T00:00:00+08:00",)"
      R"("force_update":false,"new_version":"1.1.0","version":"1.1.0","page_url":"",)"
      R"("description":""}})");
  const http::ResponsePack kGarbage = FakePlatformClient::Ok("<html>not an envelope</html>");
  struct Case {
    const char* name;
    std::vector<http::ResponsePack> answers;  // the last one repeats
    size_t want_attempts;
    int64_t want_status;
    std::vector<std::string> want_causes;  // of the logged retries, in order
  };
  const Case cases[] = {
      {"drop-502-ok.pdf", {kNoAnswer, k502, kStored}, 3, 2, {"no answer", "HTTP status 502"}},
      {"429-503-ok.pdf", {k429, k503, kStored}, 3, 2, {"HTTP status 429", "HTTP status 503"}},
      {"last-try-ok.pdf",
       {k502, k502, k502, kStored},
       4,
       2,
       {"HTTP status 502", "HTTP status 502", "HTTP status 502"}},
      {"always-502.pdf", {k502}, 4, 6, {"HTTP status 502", "HTTP status 502", "HTTP status 502"}},
      {"refused-after-502.pdf", {k502, kRefused}, 2, 6, {"HTTP status 502"}},
      {"refused.pdf", {kRefused}, 1, 6, {}},
      {"update.pdf", {kUpdate}, 1, 6, {}},
      {"garbage.pdf", {kGarbage}, 1, 6, {}},
      {"not-found.pdf", {k404}, 1, 6, {}},
  };
  std::map<std::string, std::vector<http::ResponsePack>> script;
  for (const Case& c : cases) script[c.name] = c.answers;
  auto turns = std::make_shared<std::map<std::string, size_t>>();
  auto turns_mu = std::make_shared<std::mutex>();
  platform_.Answer(kUploadPath, [script, turns, turns_mu](const PlatformRequest& r) {
    const std::string name = platform::BaseName(r.file_path);
    size_t turn;
    {
      std::lock_guard lock(*turns_mu);
      turn = (*turns)[name]++;
    }
    const std::vector<http::ResponsePack>& answers = script.at(name);
    http::ResponsePack answer = answers[std::min(turn, answers.size() - 1)];
    return answer.Code == 0 ? UploadAnswer(r) : answer;
  });

  Pipeline& p = Start();
  const fs::path folder = Folder("flaky");
  p.Register(1001, 501, folder, kSig501);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Case& c : cases) entries.emplace_back(c.name, PdfBytes(c.name));
  DropZip(folder, "flaky.zip", entries);
  auto zip = WaitForArchive(p, 1001, "flaky.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "成功3个,失败6个");
  auto files = Children(p, 1001, zip->Id);

  std::map<std::string, std::vector<Upload>> attempts;
  for (Upload& u : platform_.CallsTo(kUploadPath)) attempts[FileName(u)].push_back(std::move(u));
  const std::string log = LogText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files[c.name].Status, c.want_status);
    const std::vector<Upload>& sent = attempts[c.name];
    ASSERT_EQ(sent.size(), c.want_attempts);
    for (const Upload& u : sent) {
      EXPECT_EQ(Field(u, "batchNo"), Field(sent[0], "batchNo"));
      EXPECT_EQ(Field(u, "batchIndex"), Field(sent[0], "batchIndex"));
      EXPECT_EQ(Field(u, "batchTotal"), "9");
      EXPECT_EQ(u.file_bytes, PdfBytes(c.name));
    }
    EXPECT_FALSE(Field(sent[0], "batchNo").empty());
    // One line for each retry, and one for a last attempt that failed for a passing reason,
    // each naming the file and the cause.
    const std::string path = files[c.name].FileName;
    std::map<std::string, size_t> want_lines;
    for (const std::string& cause : c.want_causes) ++want_lines[cause];
    if (c.name == "always-502.pdf") ++want_lines["HTTP status 502"];
    for (const auto& [cause, lines] : want_lines) {
      EXPECT_EQ(LinesHolding(log, path, cause), lines) << cause << "\n" << log;
    }
  }
  EXPECT_EQ(p.notices().size(), 1u);  // 10008 once, not retried
  EXPECT_EQ(log.find(kSig501), std::string::npos);
}

// A retry waits on the timer, not on a worker: with one worker, another archive is uploaded
// while a retry waits. A stop drops the waiting retry at once, without an outcome, and the
// next start sends the file again in its batch.
TEST_F(NewFileProcessorTest, WaitingRetryHoldsNoWorkerAndAStopLeavesItForTheNextStart) {
  std::atomic<bool> platform_up{false};
  platform_.Answer(kUploadPath, [&platform_up](const PlatformRequest& r) {
    if (platform::BaseName(r.file_path) == "later.pdf" && !platform_up) {
      return http::ResponsePack{503, "Service Unavailable"};
    }
    return UploadAnswer(r);
  });
  Pipeline* p = &Start(1, archive::Pipeline::kUploadQueueCapacity, {}, RetryPolicy{4, 1h, 1h});
  const fs::path folder = Folder("wait");
  p->StoreFolder(1001, 501, folder, kSig501);
  p->Register(1001, 501, folder, kSig501);
  DropZip(folder, "later.zip", {{"later.pdf", PdfBytes("later")}});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (p->retries_waiting() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << LogText();
    std::this_thread::sleep_for(10ms);
  }
  DropZip(folder, "now.zip", {{"now.pdf", PdfBytes("now")}});
  auto now = WaitForArchive(*p, 1001, "now.zip", {1});
  ASSERT_TRUE(now.has_value()) << LogText();
  EXPECT_EQ(now->Description, "成功1个");

  auto later =
      WaitForArchive(*p, 1001, "later.zip", {model::CodeOf(model::RowState::kArchiveUnzipped)});
  ASSERT_TRUE(later.has_value()) << LogText();
  EXPECT_EQ(p->retries_waiting(), 1u);
  const size_t before_stop = LogText().size();
  const auto stop_started = std::chrono::steady_clock::now();
  p_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 30s);
  // The stop says how many retries it left for the next start.
  EXPECT_TRUE(OneLineHas(LogText().substr(before_stop), " 1 ")) << LogText();

  platform_up = true;
  p = &Start();
  auto row_of = [&p](int64_t id) -> std::optional<model::FilesInfo> {
    auto rows = p->store().FindUserWatchedFiles(1001, 0, 100);
    if (rows) {
      for (const model::FilesInfo& row : rows->items) {
        if (row.Id == id) return row;
      }
    }
    return std::nullopt;
  };
  std::optional<model::FilesInfo> child = Children(*p, 1001, later->Id)["later.pdf"];
  EXPECT_NE(child->Status, 6);  // no outcome was stored at the stop
  EXPECT_NE(child->Status, 2);
  EXPECT_TRUE(p->processor().StartWatcher().has_value());
  std::optional<model::FilesInfo> row;
  for (int i = 0; i < 6000 && !(row && row->Status == 1); ++i) {
    row = row_of(later->Id);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(row && row->Status == 1) << LogText();
  EXPECT_EQ(row->Description, "成功1个");
  std::vector<Upload> sent;
  for (Upload& u : platform_.CallsTo(kUploadPath)) {
    if (FileName(u) == "later.pdf") sent.push_back(std::move(u));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Field(sent[1], "batchNo"), Field(sent[0], "batchNo"));
  EXPECT_EQ(Field(sent[1], "batchIndex"), Field(sent[0], "batchIndex"));
}

TEST_F(NewFileProcessorTest, PdfDroppedDirectly) {
  Pipeline& p = Start();
  const fs::path folder = Folder("direct");
  p.Register(1001, 501, folder, kSig501);
  const Drop d = DropFile(folder, "direct.pdf", PdfBytes("direct"));
  auto zip = WaitForArchive(p, 1001, "direct.pdf", {4});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "解压缩失败");
  EXPECT_EQ(zip->ExtType, ".pdf");
  EXPECT_EQ(zip->FileNumber, 0);
  ExpectBackupName(zip->FileName, d.folder / ".backup", "direct.pdf");
  ExpectMoved(d, zip->FileName);
  EXPECT_TRUE(Children(p, 1001, zip->Id).empty());
  EXPECT_TRUE(platform_.Calls().empty());
  EXPECT_TRUE(LogHas("unzip file failed!!"));
}

TEST_F(NewFileProcessorTest, OfdDocumentUploadsItsXmlParts) {
  Pipeline& p = Start();
  const fs::path folder = Folder("ofd");
  p.Register(1001, 501, folder, kSig501);
  const Drop d = DropZip(folder, "invoice.ofd",
                         {{"OFD.xml", "<ofd:OFD/>"},
                          {"Doc_0/Document.xml", "<ofd:Document/>"},
                          {"Doc_0/Res/seal.png", "PNG"},
                          {"Doc_0/Pages/Page_0/Content.xml", "<ofd:Page/>"}});
  auto zip = WaitForArchive(p, 1001, "invoice.ofd", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->ExtType, ".ofd");
  EXPECT_EQ(zip->FileNumber, 4);
  EXPECT_EQ(zip->Description, "成功3个,无需上传1个");
  ExpectMoved(d, zip->FileName);
  auto files = Children(p, 1001, zip->Id);
  EXPECT_EQ(files["seal.png"].Status, 3);
  // The three XML parts: one batch, indexes in archive order.
  auto uploads = Uploads();
  const std::pair<std::string, std::string> parts[] = {
      {"OFD.xml", "1"}, {"Document.xml", "2"}, {"Content.xml", "3"}};
  std::set<std::string> batches;
  for (const auto& [name, index] : parts) {
    ASSERT_TRUE(uploads.count(name)) << name;
    EXPECT_EQ(Field(uploads[name], "batchIndex"), index);
    EXPECT_EQ(Field(uploads[name], "batchTotal"), "3");
    batches.insert(Field(uploads[name], "batchNo"));
    EXPECT_EQ(files[name].Status, 2);
  }
  EXPECT_EQ(batches.size(), 1u);

  // Every archive its own batch.
  DropZip(folder, "second.zip", {{"s.pdf", PdfBytes("s")}});
  ASSERT_TRUE(WaitForArchive(p, 1001, "second.zip", {1}).has_value()) << LogText();
  EXPECT_EQ(batches.count(Field(Uploads()["s.pdf"], "batchNo")), 0u);
}

TEST_F(NewFileProcessorTest, ArchiveWithOnlyFolders) {
  Pipeline& p = Start();
  const fs::path folder = Folder("folders");
  p.Register(1001, 501, folder, kSig501);
  const Drop d = DropZip(folder, "folders.zip", {{"d1/", ""}, {"d1/d2/", ""}});
  auto zip = WaitForArchive(p, 1001, "folders.zip", {8});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "解压缩完成");
  EXPECT_EQ(zip->FileNumber, 0);
  ExpectMoved(d, zip->FileName);
  EXPECT_TRUE(Children(p, 1001, zip->Id).empty());
}

TEST_F(NewFileProcessorTest, StoredFoldersAtStart) {
  Pipeline& p = Start();
  const fs::path two = Folder("two");
  const fs::path refused = Folder("refused");
  const fs::path same_user = Folder("same-user");
  p.StoreFolder(1001, 501, two, kSig501);
  p.StoreFolder(1001, 503, dir_ / "watched" / "gone", "");  // skipped: missing
  p.StoreFolder(1002, 602, two, "");                         // refused: held by 1001
  p.StoreFolder(1001, 502, refused, kSig502);
  p.StoreFolder(1001, 503, same_user, "");
  p.StoreFolder(1001, 504, same_user / "", "");  // the same user's later row wins
  EXPECT_TRUE(p.processor().StartWatcher().has_value());
  EXPECT_TRUE(p.processor()
                  .StartWatcher()
                  .has_value());  // a start routine tried again: nothing more happens

  // A missing folder is skipped, another user's claim on a held folder refused, and the rows
  // after them still registered.
  EXPECT_EQ(events().Watched(),
            (std::set<std::string>{two.string(), refused.string(), same_user.string()}));
  EXPECT_TRUE(LogHas("invalid folder, error: "));
  EXPECT_TRUE(LogHas("the folder " + two.string() + " has already been watched\n"));
  EXPECT_TRUE(LogHas("the folder " + same_user.string() +
                     " has already been watched, the older setting is covered."));
  // Registered once although the start ran twice: the two rows naming the folder.
  EXPECT_EQ(LogCount("add watch folder: \"" + two.string() + "\""), 2u);
  EXPECT_EQ(LogCount("setup watch dog success"), 1u);

  // The same user's later row took the folder; its only file needed no upload.
  DropZip(same_user, "txt.zip", {{"readme.txt", "hello"}});
  auto zip = WaitForArchive(p, 1001, "txt.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->CompanyId, 504);
  EXPECT_EQ(zip->Description, "成功0个,无需上传1个");
  // The held folder's files belong to the user who holds it; nothing is recorded for the
  // refused user.
  DropZip(two, "held.zip", {{"h.pdf", PdfBytes("h")}});
  zip = WaitForArchive(p, 1001, "held.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->CompanyId, 501);
  auto rows = p.store().FindUserWatchedFiles(1002, 0, 100);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->items.empty());
}

TEST_F(NewFileProcessorTest, BackupFolderThatCannotBeMade) {
  WriteText(dir_ / "plain", "a file, so no folder can be made below it");
  Pipeline& p = Start(1, 1, (dir_ / "plain" / "backup").string());
  EXPECT_TRUE(p.processor().StartWatcher().has_value());
  const fs::path folder = Folder("nobackup");
  p.Register(1001, 501, folder, kSig501);
  const Drop d = DropFile(folder, "plain.pdf", PdfBytes("plain"));
  auto zip = WaitForArchive(p, 1001, "plain.pdf", {4});
  ASSERT_TRUE(zip.has_value()) << LogText();
  const fs::path moved_to = fs::path(zip->FileName).parent_path();
  EXPECT_EQ(moved_to.parent_path(), dir_ / "temp");
  EXPECT_EQ(moved_to.filename().string().rfind("_zqt_rpa_", 0), 0u) << moved_to;
  ExpectMoved(d, zip->FileName);
  EXPECT_TRUE(LogHas("mkdir ' " + (dir_ / "plain" / "backup").string() + " ' failed! err: "));
}

// One worker held busy and one waiting place: of four uploads at least two are refused at
// once, counted as failed and never sent.
TEST_F(NewFileProcessorTest, FullPoolCountsTheRefusedJobs) {
  Pipeline& p = Start(1, 1);
  tally::testing::Gate gate;
  platform_.Answer(kUploadPath, [&gate](const PlatformRequest& r) {
    gate.Wait();
    return UploadAnswer(r);
  });
  struct OpenAtEnd {
    tally::testing::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }  // before the pipeline's pool is joined, whatever fails
  } open_at_end{gate};
  const fs::path folder = Folder("full");
  p.Register(1001, 501, folder, kSig501);
  DropZip(folder, "full.zip",
          {{"slow1.pdf", PdfBytes("s1")},
           {"slow2.pdf", PdfBytes("s2")},
           {"slow3.pdf", PdfBytes("s3")},
           {"slow4.pdf", PdfBytes("s4")}});
  for (int i = 0; i < 3000 && LogCount("failed! ERROR: Thread Pool At Capacity") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  gate.Open();

  auto zip = WaitForArchive(p, 1001, "full.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  auto files = Children(p, 1001, zip->Id);
  ASSERT_EQ(files.size(), 4u);
  auto uploads = Uploads();
  int failed = 0;
  for (const auto& [name, row] : files) {
    if (row.Status == 6) {
      ++failed;
      EXPECT_FALSE(uploads.count(name)) << name;  // refused jobs are never sent
      EXPECT_TRUE(LogLineHas("PathName:" + row.FileName + " ",
                             "} failed! ERROR: Thread Pool At Capacity"))
          << name;
    } else {
      EXPECT_EQ(row.Status, 2) << name;
    }
  }
  EXPECT_GE(failed, 2);
  EXPECT_EQ(zip->Description, archive::SummaryText(4 - failed, failed, 0));
  EXPECT_EQ(LogCount("failed! ERROR: Thread Pool At Capacity"), static_cast<size_t>(failed));
}

TEST_F(NewFileProcessorTest, FirstJobOfAnIdlePool) {
  Pipeline& p = Start();
  ThreadPool pool(ThreadPool::Fixed("upload", 2, 10));
  archive::UploadContext context = p.uploads();
  context.pool = &pool;
  const fs::path file = dir_ / "idle" / "idle.pdf";
  WriteText(file, PdfBytes("idle"));
  auto zip = std::make_shared<archive::Archive>(archive::Owner{1001, 501, "", kSig501},
                                                model::FilesInfo{});
  zip->Unpacked("", 1);
  auto job = std::make_shared<archive::UploadJob>(
      context, zip, archive::FileUpload{0, file.string(), "1", 1, 1});
  ASSERT_TRUE(pool.Post([job] { job->Run(); }).has_value());
  model::FilesInfo row;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((row = zip->row()).Status != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(row.Description, "成功1个");
  const std::string log = LogText();
  EXPECT_NE(log.find("uploading-pool, Q:0 R:1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("upload unzip file returned: {\"code\":200,"), std::string::npos) << log;
  EXPECT_NE(log.find("done:1, failed:0, pass:0, total=1, \"\""), std::string::npos) << log;
}

// Two companies' archives named "a.zip", whose invoices share a name but not their bytes, are
// both unpacked while the uploads wait. Each company's upload carries its own bytes under its
// own signature; once the uploads are done no unpacked copy is left, and an archive that fails
// half-way leaves nothing behind either.
TEST_F(NewFileProcessorTest, SameNamedArchivesOfTwoCompanies) {
  Pipeline& p = Start(1);
  // Keeps the upload pool's only worker busy until it is opened.
  auto gate = std::make_shared<tally::testing::Gate>();
  struct OpenAtEnd {
    tally::testing::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }  // before the pipeline's pool is joined, whatever fails
  } open_at_end{*gate};
  ASSERT_TRUE(p.pool().Post([gate] { gate->Wait(); }).has_value());

  struct Company {
    int64_t user, company;
    const char* sig;
    std::string invoice;  // the bytes of inv.pdf
  };
  const Company companies[] = {{1001, 501, kSig501, PdfBytes("company 501's invoice")},
                               {1002, 601, kSig601, PdfBytes("company 601's other invoice")}};
  for (const Company& c : companies) {
    const fs::path folder = Folder("same-" + std::to_string(c.company));
    WriteText(folder / "a.zip", Zip({{"inv.pdf", c.invoice}}));
    p.processor().ProcessNewFile({c.user, c.company, "公司" + std::to_string(c.company), c.sig},
                                 (folder / "a.zip").string());
  }
  // The second entry leaves the archive's folder: the first one is written, then removed.
  const fs::path broken_folder = Folder("same-broken");
  WriteText(broken_folder / "broken.zip",
            Zip({{"inv.pdf", "written first"}, {"../../evil.pdf", "never written"}}));
  p.processor().ProcessNewFile({1001, 501, "公司501", kSig501},
                               (broken_folder / "broken.zip").string());

  // Both unpacked and their jobs queued behind the gate; the broken one failed.
  for (const Company& c : companies) {
    ASSERT_TRUE(WaitForArchive(p, c.user, "a.zip", {8}).has_value()) << LogText();
  }
  ASSERT_TRUE(WaitForArchive(p, 1001, "broken.zip", {4}).has_value()) << LogText();
  const fs::path extract_root = dir_ / "p" / ".tmp";
  EXPECT_EQ(std::distance(fs::directory_iterator(extract_root), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(dir_ / "p" / "evil.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "evil.pdf"));

  gate->Open();
  for (const Company& c : companies) {
    SCOPED_TRACE(c.company);
    auto zip = WaitForArchive(p, c.user, "a.zip", {1});
    ASSERT_TRUE(zip.has_value()) << LogText();
    EXPECT_EQ(zip->Description, "成功1个");
    // What the platform received under this company's signature is this company's file.
    int received = 0;
    for (const Upload& u : platform_.CallsTo(kUploadPath)) {
      if (Field(u, "signature") != c.sig || FileName(u) != "inv.pdf") continue;
      ++received;
      EXPECT_EQ(Field(u, "company_id"), std::to_string(c.company));
      EXPECT_EQ(u.file_bytes, c.invoice);
    }
    EXPECT_EQ(received, 1);
  }
  // No unpacked copy is left once the archives are summed up, nor of the failed archive.
  EXPECT_TRUE(fs::is_empty(extract_root));
}

// A start finishes every archive a crashed run left without its summary, by what the store
// holds of it; one start takes up all the cases below together, as after a crash with several
// archives under way. Each archive holds a.pdf, notes.txt, b.pdf and c.pdf. (The real tallyd
// killed mid-batch, with its backup copy gone, unreadable or short of entries and with its
// folder row cleared: tests/integration/pipeline/test_pipeline.py.)
TEST_F(NewFileProcessorTest, StartFinishesWhatACrashedRunLeft) {
  Pipeline& p = Start();
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a.pdf", PdfBytes("a")},
      {"notes.txt", "not an invoice"},
      {"b.pdf", PdfBytes("b")},
      {"c.pdf", PdfBytes("c")}};
  const std::set<std::string> originals = {"a.pdf", "b.pdf", "c.pdf"};
  constexpr int64_t kNone = model::CodeOf(model::RowState::kArchiveProcessing);  // a file row without an outcome
  constexpr char kGone[] = "上传失败：服务重启时压缩包已不存在，无法重新上传";
  constexpr char kEntryGone[] = "上传失败：服务重启后重新解压未找到该文件";
  constexpr char kUploaded[] = "上传成功";
  constexpr char kNoUpload[] = "非发票原文件类型，无需上传";
  enum class Copy { kWhole, kGone, kOnlyAB };  // the archive file at the start
  struct Case {
    const char* name;
    // What the crashed run left: the archive's row, its files' rows (none: cut short before
    // they were recorded), whether its uploads were posted (the batch number stored), whether
    // its company's folder row is still stored, and the archive file.
    int64_t status;
    int64_t file_number;
    std::vector<std::pair<std::string, int64_t>> recorded;
    bool posted;
    bool folder_row;
    Copy copy;
    // What the user sees after the start, what the platform received, and the log line.
    int64_t want_status;
    std::string want_description;
    std::map<std::string, std::pair<int64_t, std::string>> want_files;
    std::set<std::string> want_sent;
    std::string want_log;  // "at start: " and this, with "<archive>" for: archive <id> "<path>"
  };
  const std::map<std::string, std::pair<int64_t, std::string>> all_done = {
      {"a.pdf", {2, kUploaded}}, {"notes.txt", {3, kNoUpload}},
      {"b.pdf", {2, kUploaded}}, {"c.pdf", {2, kUploaded}}};
  const Case cases[] = {
      {"cut-while-unpacking", model::CodeOf(model::RowState::kArchiveProcessing), 0, {}, false, true, Copy::kWhole,
       1, "成功3个,无需上传1个", all_done, originals,
       "<archive> was cut short before its files were recorded: processing it again"},
      {"cut-before-files-stored", model::CodeOf(model::RowState::kArchiveUnzipped), 4, {}, false, true, Copy::kWhole,
       1, "成功3个,无需上传1个", all_done, originals,
       "<archive> was cut short before its files were recorded: processing it again"},
      {"cut-and-gone", model::CodeOf(model::RowState::kArchiveProcessing), 0, {}, false, true, Copy::kGone,
       4, "解压缩失败", {}, {},
       "<archive> was cut short before its files were recorded and it is no longer there: "
       "marked as failed"},
      {"cut-and-no-folder-row", model::CodeOf(model::RowState::kArchiveProcessing), 0, {}, false, false, Copy::kWhole,
       4, "解压缩失败", {}, {},
       "<archive> was cut short before its files were recorded and its company folder is "
       "gone: marked as failed"},
      // Crashed after the files were recorded, before any was completed or posted.
      {"recorded-and-gone", model::CodeOf(model::RowState::kArchiveUnzipped), 4,
       {{"a.pdf", kNone}, {"notes.txt", kNone}, {"b.pdf", kNone}, {"c.pdf", kNone}}, false,
       true, Copy::kGone, 1, "成功0个,失败3个",
       {{"a.pdf", {6, kGone}}, {"notes.txt", {3, kNoUpload}}, {"b.pdf", {6, kGone}},
        {"c.pdf", {6, kGone}}},
       {}, std::string("the files of <archive> cannot be sent again: ") + kGone},
      // Crashed with a.pdf answered; the copy now holds a.pdf and b.pdf only.
      {"posted-entries-gone", model::CodeOf(model::RowState::kArchiveUnzipped), 4,
       {{"a.pdf", 2}, {"notes.txt", kNone}, {"b.pdf", kNone}, {"c.pdf", kNone}}, true, true,
       Copy::kOnlyAB, 1, "成功2个,失败1个",
       {{"a.pdf", {2, kUploaded}}, {"notes.txt", {3, kNoUpload}}, {"b.pdf", {2, kUploaded}},
        {"c.pdf", {6, kEntryGone}}},
       {"b.pdf"}, std::string("\"<leftover>/c.pdf\" of <archive> is not in it any more: ") +
                      kEntryGone},
  };

  struct Left {
    const Case* c = nullptr;
    int64_t company = 0;
    int64_t id = 0;
    fs::path archive{};
    fs::path leftover{};  // what the crashed run had unpacked
    std::string batch{};
  };
  std::vector<Left> left;
  int64_t company = 500;
  for (const Case& c : cases) {
    Left l;
    l.c = &c;
    l.company = ++company;
    const fs::path folder = Folder(c.name);
    if (c.folder_row) p.StoreFolder(1001, l.company, folder, kSig501);
    // Cut short before its files were recorded, it was still in the watched folder.
    l.archive = c.recorded.empty() ? folder / (std::string(c.name) + ".zip")
                                   : folder / ".backup" / ("2024-05-06 07：08：09 " +
                                                           std::string(c.name) + ".zip");
    if (c.copy == Copy::kWhole) WriteText(l.archive, Zip(entries));
    if (c.copy == Copy::kOnlyAB) WriteText(l.archive, Zip({entries[0], entries[2]}));
    model::FilesInfo zip;
    zip.FileName = l.archive.string();
    zip.ExtType = ".zip";
    zip.UserId = 1001;
    zip.CompanyId = l.company;
    zip.CompanyName = "公司" + std::to_string(l.company);
    zip.Description = model::TextOf(model::RowState::kArchiveProcessing);
    zip.Status = model::CodeOf(model::RowState::kArchiveProcessing);
    ASSERT_TRUE(p.store().SaveFileInfo(zip).has_value());
    l.id = zip.Id;
    if (c.status == model::CodeOf(model::RowState::kArchiveUnzipped)) {
      zip.Status = c.status;
      zip.Description = model::TextOf(model::RowState::kArchiveUnzipped);
      zip.FileNumber = c.file_number;
      ASSERT_TRUE(p.store().SaveFileProcessedResult(zip).has_value());
    }
    l.leftover = dir_ / "p" / ".tmp" / (std::to_string(l.id) + "-" + c.name + ".zip");
    std::vector<model::UnpackedFile> files;
    for (const auto& [entry, status] : c.recorded) {
      model::UnpackedFile f;
      f.PathName = (l.leftover / entry).string();
      f.Ext = fs::path(entry).extension().string();
      f.Description = model::TextOf(model::RowState::kFileExtracted);
      files.push_back(f);
    }
    WriteText(l.leftover / "half-written.pdf", "%PDF-1.4 cut");
    ASSERT_TRUE(p.store().SaveExtraction(zip, files, "").has_value());
    for (size_t i = 0; i < files.size(); ++i) {
      if (c.recorded[i].second == kNone) continue;
      ASSERT_TRUE(p.store()
                      .SaveOutcomes({{files[i].FileId, files[i].PathName, kUploaded,
                                      "https://files.sim/before", c.recorded[i].second}})
                      .has_value());
    }
    if (c.posted) {
      l.batch = "70000000" + std::to_string(l.company);
      ASSERT_TRUE(p.store().SaveArchiveBatch(l.id, l.batch).has_value());
    }
    left.push_back(std::move(l));
  }

  EXPECT_TRUE(p.processor().StartWatcher().has_value());

  auto row_of = [&p](int64_t id) -> std::optional<model::FilesInfo> {
    auto rows = p.store().FindUserWatchedFiles(1001, 0, 100);
    if (rows) {
      for (const model::FilesInfo& row : rows->items) {
        if (row.Id == id) return row;
      }
    }
    return std::nullopt;
  };
  for (const Left& l : left) {
    SCOPED_TRACE(l.c->name);
    std::optional<model::FilesInfo> row;
    for (int i = 0; i < 6000; ++i) {
      row = row_of(l.id);
      if (row && row->Status == l.c->want_status) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Status, l.c->want_status) << LogText();
    EXPECT_EQ(row->Description, l.c->want_description);

    std::map<std::string, std::pair<int64_t, std::string>> files;
    for (const auto& [name, f] : Children(p, 1001, l.id)) files[name] = {f.Status, f.Description};
    EXPECT_EQ(files, l.c->want_files);

    // Each file without an outcome is sent once, in the batch it had if it was posted; none
    // that had one is sent again, and nothing the crashed run left unpacked.
    std::multiset<std::string> sent;
    for (const Upload& u : platform_.CallsTo(kUploadPath)) {
      if (Field(u, "company_id") != std::to_string(l.company)) continue;
      sent.insert(FileName(u));
      if (!l.batch.empty()) {
        EXPECT_EQ(Field(u, "batchNo"), l.batch);
      }
      EXPECT_EQ(Field(u, "batchIndex"), std::string(1, FileName(u)[0] - 'a' + '1'));
      EXPECT_EQ(Field(u, "batchTotal"), "3");
    }
    EXPECT_EQ(sent, std::multiset<std::string>(l.c->want_sent.begin(), l.c->want_sent.end()));
    EXPECT_FALSE(fs::exists(l.leftover));

    std::string line = "at start: " + l.c->want_log;
    auto put = [&line](const std::string& mark, const std::string& text) {
      if (size_t at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), text);
    };
    put("<archive>", "archive " + std::to_string(l.id) + " \"" + l.archive.string() + "\"");
    put("<leftover>", l.leftover.string());
    EXPECT_TRUE(LogHas(line)) << line << "\n" << LogText();
    // Processed again, it went on to its backup folder; the others stay where they were.
    if (l.c->recorded.empty() && l.c->want_status == 1) {
      ExpectBackupName(row->FileName, l.archive.parent_path() / ".backup",
                       l.archive.filename().string());
      EXPECT_FALSE(fs::exists(l.archive));
    } else {
      EXPECT_EQ(row->FileName, l.archive.string());
      EXPECT_EQ(fs::exists(l.archive), l.c->copy != Copy::kGone);
    }
  }
}

}  // namespace
}  // namespace tally::archive
