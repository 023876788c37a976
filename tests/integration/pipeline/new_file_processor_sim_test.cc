// The pipeline assembled in one process, as the service assembles it: real inotify, archives
// made by the zip and 7z tools, the encrypted store on a real SQLCipher file, and uploads to
// the platform simulator over mutual TLS. (service/archive/new_file_processor_test.cc checks
// the same decisions against fakes, quickly; this one checks the parts meet.)
//
// The settle time is real (3 s), so every scenario's file is dropped at once when the suite
// starts, and each test then waits for its own archive and checks what came of it.
#include <gtest/gtest.h>

#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "service/identity/file_sum.h"
#include "service/archive/new_file_processor.h"
#include "service/remote/https_platform_client.h"
#include "tests/support/assembled_pipeline.h"
#include "tests/support/client_test_support.h"
#include "tests/support/fake_platform_client.h"

namespace tally::archive {
namespace {

namespace fs = std::filesystem;
using http::testing::PlatformSimProcess;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace tally::archive::testing;  // the assembled pipeline and what reads it back
using Pipeline = AssembledPipeline;

// Runs an archive tool in `dir`; the test fails when it does.
void Tool(const fs::path& dir, const std::vector<std::string>& argv) {
  namespace bp = boost::process;
  fs::path exe = bp::search_path(argv.front());
  ASSERT_FALSE(exe.empty()) << argv.front() << " not found";
  std::error_code ec;
  int rc = bp::system(bp::exe = exe, bp::args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                      bp::start_dir = dir, bp::std_out > bp::null, bp::std_err > bp::null, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(rc, 0) << argv.front() << " failed";
}

// The platform's view: accounts whose companies hold the signatures the folders carry, and
// the outcomes of particular file names.
std::string SimScenario() {
  auto co = [](int id, const char* sig) {
    return ordered_json{{"company_id", id}, {"company_name", "公司" + std::to_string(id)},
                        {"sig", sig}};
  };
  ordered_json s = {
      {"accounts",
       {{{"name", "u1001"},
         {"password", "p"},
         {"user", {{"external_id", 1001}, {"name", "一"}}},
         {"companies", {co(501, kSig501), co(502, kSig502)}}},
        {{"name", "u1002"},
         {"password", "p"},
         {"user", {{"external_id", 1002}, {"name", "二"}}},
         {"companies", {co(601, kSig601)}}}}},
      {"upload_outcomes",
       {{"refused.pdf", {{"code", 20100}}},
        {"bad502.pdf", {{"status", 502}}},
        {"update.pdf", {{"code", 10008}}},
        {"nodata.pdf", {{"code", 200}, {"data", nullptr}}},
        {"garbage.pdf", {{"body", "<html>not an envelope</html>"}}},
        {"slow*.pdf", {{"delay_ms", 1500}}}}},
  };
  return s.dump();
}

// The platform client the service makes, here on the simulator: each pipeline has its own, as
// each service process has.
struct SimPlatform {
  explicit SimPlatform(int port) : client(ConfigFor(port)), platform(client) {}

  static http::ClientConfig ConfigFor(int port) {
    http::ClientConfig c;
    c.ca_file = http::testing::PlatformCertDir() / "ca.crt";
    c.cert_file = http::testing::PlatformCertDir() / "client.pem";
    c.key_file = http::testing::PlatformCertDir() / "client.key";
    c.host = "localhost";
    c.port = port;
    c.request_timeout = 20s;
    return c;
  }

  http::HttpsClient client;
  remote::HttpsPlatformClient platform;
};

struct Suite {
  fs::path dir;
  std::unique_ptr<PlatformSimProcess> sim;
  // The pipelines' clients, which outlive them.
  std::unique_ptr<SimPlatform> a_platform, b_platform;
  std::unique_ptr<Pipeline> a;  // default backup, two workers
  std::unique_ptr<Pipeline> b;  // uncreatable backup folder, one worker, queue of one
  std::map<std::string, Drop> drops;
};
Suite* suite = nullptr;

fs::path Folder(const std::string& name) { return suite->dir / "watched" / name; }

// Makes an archive in a staging folder with `tool_argv` (run in the staging folder, the
// archive's name last but one is not assumed: the caller names it) and keeps its entries.
void Stage(const std::string& key, const std::string& folder, const std::string& name,
           const std::vector<std::pair<std::string, std::string>>& entries,
           const std::vector<std::string>& tool_argv) {
  const fs::path stage = suite->dir / "stage" / key;
  fs::create_directories(stage);
  Drop d{Folder(folder), name, "", {}};
  for (const auto& [entry, content] : entries) {
    if (entry.back() == '/') {
      fs::create_directories(stage / entry);
    } else {
      WriteText(stage / entry, content);
      d.inner[entry] = content;
    }
  }
  if (!tool_argv.empty()) Tool(stage, tool_argv);
  d.bytes = ReadText(stage / name);
  suite->drops[key] = d;
}

class PipelineSimTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Provisioned once per machine, found through the usual temporary folder: before TEMP
    // changes below.
    http::testing::PlatformCertDir();
    suite = new Suite;
    suite->dir = http::testing::MakeTempDir("tally-pipeline-test");
    fs::create_directories(suite->dir / "temp");
    setenv("TEMP", (suite->dir / "temp").c_str(), 1);  // where "_zqt_rpa_" folders go
    ASSERT_TRUE(Log::Get().OpenFile((suite->dir / "rpa.log").string()).has_value());
    PlatformSimProcess::Options so;
    so.cert_dir = http::testing::PlatformCertDir();
    so.work_dir = suite->dir / "sim";
    so.scenario = SimScenario();
    auto sim = PlatformSimProcess::Start(so);
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    suite->sim = std::move(*sim);

    for (const char* f : {"two", "refused", "odd", "direct", "ofd", "folders", "same-user",
                          "full", "nobackup"}) {
      fs::create_directories(Folder(f));
    }

    // Pipeline A: every folder comes from the store at start.
    suite->a_platform = std::make_unique<SimPlatform>(suite->sim->port());
    suite->a = std::make_unique<Pipeline>(
        suite->a_platform->platform,
        Pipeline::Options{suite->dir / "a", {}, 2, archive::Pipeline::kUploadQueueCapacity, {}});
    Pipeline& a = *suite->a;
    a.StoreFolder(1001, 501, Folder("two"), kSig501);
    a.StoreFolder(1001, 503, suite->dir / "watched" / "gone", "");  // skipped: missing
    a.StoreFolder(1002, 602, Folder("two"), "");                     // refused: held by 1001
    a.StoreFolder(1001, 502, Folder("refused"), kSig502);
    a.StoreFolder(1002, 601, Folder("odd"), kSig601);
    a.StoreFolder(1001, 501, Folder("direct"), kSig501);
    a.StoreFolder(1001, 501, Folder("ofd"), kSig501);
    a.StoreFolder(1001, 501, Folder("folders"), kSig501);
    a.StoreFolder(1001, 503, Folder("same-user"), "");
    a.StoreFolder(1001, 504, Folder("same-user") / "", "");  // the same user's later row wins
    EXPECT_TRUE(a.processor().StartWatcher().has_value());
    EXPECT_TRUE(a.processor()
                    .StartWatcher()
                    .has_value());  // a start routine tried again: nothing more happens

    // Pipeline B: registered directly, as folder settings do.
    suite->b_platform = std::make_unique<SimPlatform>(suite->sim->port());
    suite->b = std::make_unique<Pipeline>(
        suite->b_platform->platform,
        Pipeline::Options{suite->dir / "b", {}, 1, 1, (suite->dir / "plain" / "backup").string()});
    WriteText(suite->dir / "plain", "a file, so no folder can be made below it");
    Pipeline& b = *suite->b;
    EXPECT_TRUE(b.processor().StartWatcher().has_value());

    // The archives, made by the real tools.
    Stage("two", "two", "two.zip",
          {{"a1.pdf", PdfBytes("a1")}, {"notes.txt", "not an invoice"}, {"a2.PDF", PdfBytes("a2")}},
          {"zip", "-X", "-q", "two.zip", "a1.pdf", "notes.txt", "a2.PDF"});
    Stage("refused", "refused", "refused.7z",
          {{"b1.pdf", PdfBytes("b1")}, {"refused.pdf", PdfBytes("r")}, {"b2.pdf", PdfBytes("b2")}},
          {"7z", "a", "-bd", "refused.7z", "b1.pdf", "refused.pdf", "b2.pdf"});
    Stage("odd", "odd", "odd.zip",
          {{"bad502.pdf", PdfBytes("502")},
           {"update.pdf", PdfBytes("u")},
           {"nodata.pdf", PdfBytes("n")},
           {"garbage.pdf", PdfBytes("g")},
           {"ok.xml", "<invoice/>"}},
          {"zip", "-X", "-q", "odd.zip", "bad502.pdf", "update.pdf", "nodata.pdf", "garbage.pdf",
           "ok.xml"});
    Stage("direct", "direct", "direct.pdf", {{"direct.pdf", PdfBytes("direct")}}, {});
    Stage("ofd", "ofd", "invoice.ofd",
          {{"OFD.xml", "<ofd:OFD/>"},
           {"Doc_0/Document.xml", "<ofd:Document/>"},
           {"Doc_0/Res/seal.png", "PNG"},
           {"Doc_0/Pages/Page_0/Content.xml", "<ofd:Page/>"}},
          {"zip", "-X", "-q", "-D", "invoice.ofd", "OFD.xml", "Doc_0/Document.xml",
           "Doc_0/Res/seal.png", "Doc_0/Pages/Page_0/Content.xml"});
    Stage("folders", "folders", "folders.zip", {{"d1/", ""}, {"d1/d2/", ""}},
          {"zip", "-X", "-q", "-r", "folders.zip", "d1"});
    Stage("same-user", "same-user", "txt.zip", {{"readme.txt", "hello"}},
          {"zip", "-X", "-q", "txt.zip", "readme.txt"});
    Stage("full", "full", "full.zip",
          {{"slow1.pdf", PdfBytes("s1")},
           {"slow2.pdf", PdfBytes("s2")},
           {"slow3.pdf", PdfBytes("s3")},
           {"slow4.pdf", PdfBytes("s4")}},
          {"zip", "-X", "-q", "full.zip", "slow1.pdf", "slow2.pdf", "slow3.pdf", "slow4.pdf"});
    Stage("nobackup", "nobackup", "plain.pdf", {{"plain.pdf", PdfBytes("plain")}}, {});

    // B's folders, registered after its start.
    b.Register(1001, 501, Folder("full"), kSig501);
    b.Register(1001, 501, Folder("nobackup"), kSig501);

    // Every file arrives at once, each by one rename (a creation event).
    for (const auto& [key, d] : suite->drops) {
      fs::rename(suite->dir / "stage" / key / d.name, d.folder / d.name);
    }
  }

  static void TearDownTestSuite() {
    if (suite == nullptr) return;
    suite->a.reset();
    suite->b.reset();
    suite->a_platform.reset();
    suite->b_platform.reset();
    suite->sim.reset();
    std::error_code ec;
    fs::remove_all(suite->dir, ec);
    delete suite;
    suite = nullptr;
  }

 protected:
  // The uploads the simulator received, by the name of their file part.
  static std::map<std::string, ordered_json> Uploads() {
    std::map<std::string, ordered_json> out;
    for (const ordered_json& r : suite->sim->Records()) {
      if (r["path"] != "/throwsinglepack") continue;
      for (const auto& part : r["parts"]) {
        if (part["name"] == "files") out[part["filename"].get<std::string>()] = r;
      }
    }
    return out;
  }

  static std::string Field(const ordered_json& upload, const std::string& name) {
    return upload["form"].contains(name) ? upload["form"][name][0].get<std::string>() : "";
  }

  static const ordered_json* FilePart(const ordered_json& upload) {
    for (const auto& part : upload["parts"]) {
      if (part["name"] == "files") return &part;
    }
    return nullptr;
  }

  static std::string LogText() { return ReadText(suite->dir / "rpa.log"); }
  static bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }
  static size_t LogCount(const std::string& text) { return Occurrences(LogText(), text); }
  // Whether one log line holds both texts.
  static bool LogLineHas(const std::string& a, const std::string& b) {
    return OneLineHas(LogText(), a, b);
  }

  void SetUp() override {
    ASSERT_TRUE(suite != nullptr && suite->a && suite->b && suite->sim)
        << "the suite could not be set up";
  }


 public:
  // One check per dropped file.
  void ZipWithTwoPdfsAndAText();
  void OneUploadRefusedByThePlatform();
  void AnswersThatAreNoAddress();
  void PdfDroppedDirectly();
  void OfdDocumentUploadsItsXmlParts();
  void ArchiveWithOnlyFolders();
  void StoredFoldersAtStart();
  void BackupFolderThatCannotBeMade();
  void FullPoolCountsTheRefusedJobs();
  void FirstJobOfAnIdlePool();
};

void PipelineSimTest::ZipWithTwoPdfsAndAText() {
  const Drop& d = suite->drops.at("two");
  auto zip = WaitForArchive(*suite->a, 1001, "two.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();

  // The archive: three files, two uploaded, one passed; moved into .backup beside it.
  EXPECT_EQ(zip->Description, "成功2个,无需上传1个");
  EXPECT_EQ(zip->FileNumber, 3);
  EXPECT_EQ(zip->ExtType, ".zip");
  EXPECT_EQ(zip->Size, static_cast<int64_t>(d.bytes.size()));
  EXPECT_EQ(zip->CompanyId, 501);  // the first stored row keeps the folder
  EXPECT_EQ(zip->CompanyName, "公司501");
  ExpectBackupName(zip->FileName, d.folder / ".backup", "two.zip");
  ExpectMoved(d, zip->FileName);

  // Status 8 with three files was in place when the text file was counted at once.
  const std::string original = (d.folder / "two.zip").string();
  EXPECT_TRUE(LogHas("done:0, failed:0, pass:1, total=3, \"" + original + "\""));

  auto files = Children(*suite->a, 1001, zip->Id);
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
    const ordered_json& up = uploads[name];
    EXPECT_EQ(Field(up, "batchNo"), batch);
    EXPECT_EQ(Field(up, "batchIndex"), index);
    EXPECT_EQ(Field(up, "batchTotal"), "2");
    EXPECT_EQ(Field(up, "user_id"), "1001");
    EXPECT_EQ(Field(up, "company_id"), "501");
    EXPECT_EQ(Field(up, "device"), kDevice);
    EXPECT_EQ(Field(up, "signature"), kSig501);
    bool version = false;
    for (const auto& h : up["headers"]) version |= h[0] == "Client_version" && h[1] == "1.1.0";
    EXPECT_TRUE(version);
    const ordered_json* part = FilePart(up);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ((*part)["size"], d.inner.at(name).size());
    const fs::path probe = suite->dir / ("probe-" + name);
    WriteText(probe, d.inner.at(name));
    std::string want = identity::GetFileSumString(probe.string());
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    EXPECT_EQ((*part)["sha256"], want);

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

void PipelineSimTest::OneUploadRefusedByThePlatform() {
  const Drop& d = suite->drops.at("refused");
  auto zip = WaitForArchive(*suite->a, 1001, "refused.7z", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "成功2个,失败1个");
  EXPECT_EQ(zip->CompanyId, 502);
  ExpectMoved(d, zip->FileName);
  auto files = Children(*suite->a, 1001, zip->Id);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["refused.pdf"].Status, 6);
  EXPECT_EQ(files["refused.pdf"].Description, "上传失败");
  EXPECT_EQ(files["refused.pdf"].Url, "");
  EXPECT_EQ(files["b1.pdf"].Status, 2);
  EXPECT_EQ(files["b2.pdf"].Status, 2);
}

void PipelineSimTest::AnswersThatAreNoAddress() {
  const Drop& d = suite->drops.at("odd");
  auto zip = WaitForArchive(*suite->a, 1002, "odd.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "成功1个,失败4个");
  ExpectMoved(d, zip->FileName);
  auto files = Children(*suite->a, 1002, zip->Id);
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
  auto notices = suite->a->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].NewVersion, "1.1.0");
}

void PipelineSimTest::PdfDroppedDirectly() {
  const Drop& d = suite->drops.at("direct");
  auto zip = WaitForArchive(*suite->a, 1001, "direct.pdf", {4});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "解压缩失败");
  EXPECT_EQ(zip->ExtType, ".pdf");
  EXPECT_EQ(zip->FileNumber, 0);
  ExpectBackupName(zip->FileName, d.folder / ".backup", "direct.pdf");
  ExpectMoved(d, zip->FileName);
  EXPECT_TRUE(Children(*suite->a, 1001, zip->Id).empty());
  EXPECT_FALSE(Uploads().count("direct.pdf"));
  EXPECT_TRUE(LogHas("unzip file failed!!"));
}

void PipelineSimTest::OfdDocumentUploadsItsXmlParts() {
  const Drop& d = suite->drops.at("ofd");
  auto zip = WaitForArchive(*suite->a, 1001, "invoice.ofd", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->ExtType, ".ofd");
  EXPECT_EQ(zip->FileNumber, 4);
  EXPECT_EQ(zip->Description, "成功3个,无需上传1个");
  ExpectMoved(d, zip->FileName);
  auto files = Children(*suite->a, 1001, zip->Id);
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
  EXPECT_EQ(batches.count(Field(uploads["a1.pdf"], "batchNo")), 0u);  // every archive its own
}

void PipelineSimTest::ArchiveWithOnlyFolders() {
  const Drop& d = suite->drops.at("folders");
  auto zip = WaitForArchive(*suite->a, 1001, "folders.zip", {8});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->Description, "解压缩完成");
  EXPECT_EQ(zip->FileNumber, 0);
  ExpectMoved(d, zip->FileName);
  EXPECT_TRUE(Children(*suite->a, 1001, zip->Id).empty());
}

void PipelineSimTest::StoredFoldersAtStart() {
  // The same user's later row took the folder; its only file needed no upload.
  auto zip = WaitForArchive(*suite->a, 1001, "txt.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  EXPECT_EQ(zip->CompanyId, 504);
  EXPECT_EQ(zip->Description, "成功0个,无需上传1个");
  // A missing folder is skipped, another user's claim on a held folder refused, and the
  // rows after them still registered (the archives of the other tests arrive).
  EXPECT_TRUE(LogHas("invalid folder, error: "));
  EXPECT_TRUE(LogHas("the folder " + Folder("two").string() + " has already been watched\n"));
  EXPECT_TRUE(LogHas("the folder " + Folder("same-user").string() +
                     " has already been watched, the older setting is covered."));
  // Registered once although the start ran twice: the two rows naming the folder.
  EXPECT_EQ(LogCount("add watch folder: \"" + Folder("two").string() + "\""), 2u);
  // One watcher for each of the two pipelines.
  EXPECT_EQ(LogCount("setup watch dog success"), 2u);
  // Nothing was recorded for the refused user.
  auto rows = suite->a->store().FindUserWatchedFiles(1002, 0, 100);
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : rows->items) EXPECT_EQ(row.CompanyId, 601) << row.FileName;
}

void PipelineSimTest::BackupFolderThatCannotBeMade() {
  const Drop& d = suite->drops.at("nobackup");
  auto zip = WaitForArchive(*suite->b, 1001, "plain.pdf", {4});
  ASSERT_TRUE(zip.has_value()) << LogText();
  const fs::path dir = fs::path(zip->FileName).parent_path();
  EXPECT_EQ(dir.parent_path(), suite->dir / "temp");
  EXPECT_EQ(dir.filename().string().rfind("_zqt_rpa_", 0), 0u) << dir;
  ExpectMoved(d, zip->FileName);
  EXPECT_TRUE(LogHas("mkdir ' " + (suite->dir / "plain" / "backup").string() + " ' failed! err: "));
}

void PipelineSimTest::FullPoolCountsTheRefusedJobs() {
  auto zip = WaitForArchive(*suite->b, 1001, "full.zip", {1});
  ASSERT_TRUE(zip.has_value()) << LogText();
  auto files = Children(*suite->b, 1001, zip->Id);
  ASSERT_EQ(files.size(), 4u);
  // One worker and one waiting place: at most two of the four are taken.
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

void PipelineSimTest::FirstJobOfAnIdlePool() {
  const size_t log_start = LogText().size();
  ThreadPool pool(ThreadPool::Fixed("upload", 2, 10));
  archive::UploadContext context = suite->a->uploads();
  context.pool = &pool;
  const fs::path file = suite->dir / "idle" / "idle.pdf";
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
  const std::string log = LogText().substr(log_start);
  EXPECT_NE(log.find("uploading-pool, Q:0 R:1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("upload unzip file returned: {\"code\":200,"), std::string::npos) << log;
  EXPECT_NE(log.find("done:1, failed:0, pass:0, total=1, \"\""), std::string::npos) << log;
}

// One test, so that one process drops every file at once and waits the settle time once.
TEST_F(PipelineSimTest, EveryDroppedFile) {
  const std::pair<const char*, void (PipelineSimTest::*)()> checks[] = {
      {"ZipWithTwoPdfsAndAText", &PipelineSimTest::ZipWithTwoPdfsAndAText},
      {"OneUploadRefusedByThePlatform", &PipelineSimTest::OneUploadRefusedByThePlatform},
      {"AnswersThatAreNoAddress", &PipelineSimTest::AnswersThatAreNoAddress},
      {"PdfDroppedDirectly", &PipelineSimTest::PdfDroppedDirectly},
      {"OfdDocumentUploadsItsXmlParts", &PipelineSimTest::OfdDocumentUploadsItsXmlParts},
      {"ArchiveWithOnlyFolders", &PipelineSimTest::ArchiveWithOnlyFolders},
      {"StoredFoldersAtStart", &PipelineSimTest::StoredFoldersAtStart},
      {"BackupFolderThatCannotBeMade", &PipelineSimTest::BackupFolderThatCannotBeMade},
      {"FullPoolCountsTheRefusedJobs", &PipelineSimTest::FullPoolCountsTheRefusedJobs},
      // Last: every other file is done, so nothing else writes to the log.
      {"FirstJobOfAnIdlePool", &PipelineSimTest::FirstJobOfAnIdlePool},
  };
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    (this->*check)();
  }
}

// Two companies' archives named "a.zip", whose invoices share a name but not their bytes, are
// both unpacked while the uploads wait. Once all the pipeline's work has run to its end, the
// platform has received exactly one upload per company, its own bytes under its own signature,
// and nothing of an archive that failed half-way; no unpacked copy is left.
TEST_F(PipelineSimTest, SameNamedArchivesOfTwoCompanies) {
  // A simulator of its own: every upload it records is this pipeline's.
  PlatformSimProcess::Options so;
  so.cert_dir = http::testing::PlatformCertDir();
  so.work_dir = suite->dir / "sim-same";
  so.scenario = SimScenario();
  auto sim = PlatformSimProcess::Start(so);
  ASSERT_TRUE(sim.has_value()) << sim.error().message;
  SimPlatform platform((*sim)->port());
  auto p = std::make_unique<Pipeline>(
      platform.platform,
      Pipeline::Options{suite->dir / "same", {}, 1, archive::Pipeline::kUploadQueueCapacity, {}});
  // Keeps the upload pool's only worker busy until it is opened.
  auto gate = std::make_shared<tally::testing::Gate>();
  struct OpenAtEnd {
    tally::testing::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }  // before the pipeline's pool is joined, whatever fails
  } open_at_end{*gate};
  ASSERT_TRUE(p->pool().Post([gate] { gate->Wait(); }).has_value());

  struct Company {
    int64_t user, company;
    const char* sig;
    std::string invoice;  // the bytes of inv.pdf
  };
  const Company companies[] = {{1001, 501, kSig501, PdfBytes("company 501's invoice")},
                               {1002, 601, kSig601, PdfBytes("company 601's other invoice")}};
  for (const Company& c : companies) {
    const fs::path stage = suite->dir / "stage" / ("same-" + std::to_string(c.company));
    WriteText(stage / "inv.pdf", c.invoice);
    Tool(stage, {"zip", "-X", "-q", "a.zip", "inv.pdf"});
    const fs::path folder = suite->dir / "watched" / ("same-" + std::to_string(c.company));
    fs::create_directories(folder);
    fs::rename(stage / "a.zip", folder / "a.zip");
    p->processor().ProcessNewFile({c.user, c.company, "公司" + std::to_string(c.company), c.sig},
                                  (folder / "a.zip").string());
  }
  // The second entry leaves the archive's folder: the first one is written, then removed.
  const fs::path stage = suite->dir / "stage" / "same-broken";
  WriteText(stage / "inv.pdf", "written first");
  WriteText(stage / "evil.pdf", "never written");
  Tool(stage, {"bsdtar", "--format", "zip", "-P", "-s", ",^evil.pdf$,../../evil.pdf,", "-cf",
               "broken.zip", "inv.pdf", "evil.pdf"});
  const fs::path broken_folder = suite->dir / "watched" / "same-broken";
  fs::create_directories(broken_folder);
  fs::rename(stage / "broken.zip", broken_folder / "broken.zip");
  p->processor().ProcessNewFile({1001, 501, "公司501", kSig501},
                                (broken_folder / "broken.zip").string());

  // Both unpacked and their jobs queued behind the gate; the broken one failed.
  for (const Company& c : companies) {
    ASSERT_TRUE(WaitForArchive(*p, c.user, "a.zip", {8}).has_value()) << LogText();
  }
  ASSERT_TRUE(WaitForArchive(*p, 1001, "broken.zip", {4}).has_value()) << LogText();
  const fs::path extract_root = suite->dir / "same" / ".tmp";
  EXPECT_EQ(std::distance(fs::directory_iterator(extract_root), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(suite->dir / "same" / "evil.pdf"));

  gate->Open();
  for (const Company& c : companies) {
    SCOPED_TRACE(c.company);
    auto zip = WaitForArchive(*p, c.user, "a.zip", {1});
    ASSERT_TRUE(zip.has_value()) << LogText();
    EXPECT_EQ(zip->Description, "成功1个");
  }
  // All work finished: the pipeline's tasks and every upload job still queued run to their
  // end before it is gone.
  p.reset();

  // Every upload the platform received: company, signature, file name, content.
  std::multiset<std::string> want;
  for (const Company& c : companies) {
    const fs::path probe = suite->dir / ("probe-same-" + std::to_string(c.company));
    WriteText(probe, c.invoice);
    std::string sum = identity::GetFileSumString(probe.string());
    std::transform(sum.begin(), sum.end(), sum.begin(), ::tolower);
    want.insert(std::to_string(c.company) + " " + c.sig + " inv.pdf " + sum);
  }
  std::multiset<std::string> received;
  for (const ordered_json& r : (*sim)->Records()) {
    if (r["path"] != "/throwsinglepack") continue;
    const ordered_json* part = FilePart(r);
    received.insert(Field(r, "company_id") + " " + Field(r, "signature") + " " +
                    (part == nullptr
                         ? std::string("(no file)")
                         : part->value("filename", "") + " " + part->value("sha256", "")));
  }
  EXPECT_EQ(received, want);
  // No unpacked copy is left once the archives are summed up, nor of the failed archive.
  EXPECT_TRUE(fs::is_empty(extract_root));
}

}  // namespace
}  // namespace tally::archive
