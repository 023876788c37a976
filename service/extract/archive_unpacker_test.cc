// Extraction of real archives: made by zip, 7z, bsdtar and Python's zipfile where those tools
// can make them, and by the generators of archive_maker.h (raw ZIP name bytes, flag words and
// extra fields, RAR 4 and RAR 5) where no installed tool can.
#include "service/extract/archive_unpacker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/digest.h"
#include "common/log.h"
#include "platform/opened_file.h"
#include "tests/support/archive_maker.h"
#include "tests/support/log_text.h"

namespace tally::extract {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::MakeRar4;
using testing::MakeRar5;
using testing::MakeZip;
using testing::RarEntry;
using testing::ZipEntry;

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/extract_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    store_ = platform::NewRegistryStore(base_ + "/registry");
    ASSERT_TRUE(store_->CreateKey(prefs::kPelloranKey));
    prefs_ = std::make_unique<prefs::Preferences>(*store_);
    ASSERT_TRUE(Log::Get().OpenFile(base_ + "/rpa.log"));
    dec_ = std::make_unique<ArchiveUnpacker>(*prefs_, base_, ExtractLimitsFrom(Settings{}));
    src_ = base_ + "/src";
    tmp_ = base_ + "/.tmp";
    fs::create_directory(src_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Unpacks the archive at `path` with `dec`; each archive name has its own id, so the same
  // name again is the same archive again.
  Result<std::vector<model::UnpackedFile>> Unpack(const std::string& path,
                                                  ArchiveUnpacker* dec = nullptr) {
    auto unpacked = (dec ? dec : dec_.get())->Unpack(path, IdOf(fs::path(path).filename()));
    if (!unpacked) return unpacked.error();
    return std::move(unpacked->files);
  }
  int64_t IdOf(const std::string& name) {
    return ids_.emplace(name, static_cast<int64_t>(ids_.size()) + 1).first->second;
  }
  // The folder of the archive `name` in the extraction folder `root`.
  std::string Out(const std::string& name, const std::string& root = "") {
    return (root.empty() ? tmp_ : root) + "/" + std::to_string(IdOf(name)) + "-" + name;
  }

  // Writes `bytes` as src/<name> and returns its path.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string path = src_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // Runs a shell command in src/.
  void Sh(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + src_ + " && " + cmd).c_str()), 0) << cmd;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string LogText() const { return Read(base_ + "/rpa.log"); }
  bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  static std::vector<std::string> Paths(const std::vector<model::UnpackedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.PathName);
    return out;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  void SetTempFolder(const std::string& value) {
    auto key = store_->OpenKey(prefs::kPelloranKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->Write("tempFolder", {platform::RegistryType::kString, 0, value}));
  }

  std::string base_, src_, tmp_;
  std::unique_ptr<platform::RegistryStore> store_;
  std::unique_ptr<prefs::Preferences> prefs_;
  std::unique_ptr<ArchiveUnpacker> dec_;
  std::map<std::string, int64_t> ids_;
};

TEST(FileExtTest, FromTheLastDotOfTheLastElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"/in/Invoice.PDF", ".PDF"}, {"/in/readme", ""},       {"/in.d/readme", ""},
      {"a.zip.pdf", ".pdf"},       {"C:\\in.d\\readme", ""}, {"/in/.hidden", ".hidden"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(FileExt(path), want) << path;
}

TEST_F(ExtractTest, ZipFromTheZipTool) {
  Sh("mkdir -p pack/b && printf 'pdf bytes' > pack/Invoice.PDF && printf 'notes' > pack/b/readme"
     " && printf '<x/>' > pack/a.xml && touch -d '2024-03-05 14:07:08' pack/Invoice.PDF"
     " && cd pack && zip -q -r ../in.zip Invoice.PDF b a.xml");
  auto files = Unpack(src_ + "/in.zip");
  ASSERT_TRUE(files) << files.error().message;

  const std::string out = Out("in.zip");
  ASSERT_EQ(Paths(*files),
            (std::vector<std::string>{out + "/Invoice.PDF", out + "/b/readme", out + "/a.xml"}));
  const auto& pdf = (*files)[0];
  EXPECT_EQ(pdf.Ext, ".pdf");
  EXPECT_EQ((*files)[1].Ext, "");
  EXPECT_EQ(pdf.Size, 9);
  EXPECT_EQ(pdf.FileId, 0);
  EXPECT_EQ(pdf.Description, "已解压");
  EXPECT_EQ(pdf.Status, 0);
  struct tm when {};
  when.tm_year = 124, when.tm_mon = 2, when.tm_mday = 5, when.tm_hour = 14, when.tm_min = 7;
  when.tm_sec = 8, when.tm_isdst = -1;
  EXPECT_EQ(pdf.ModifiedAt.unix_nanos, int64_t{mktime(&when)} * 1000000000);
  EXPECT_EQ(pdf.CreateTime, pdf.ModifiedAt);
  EXPECT_EQ(Read(out + "/Invoice.PDF"), "pdf bytes");
  EXPECT_EQ(Read(out + "/b/readme"), "notes");

  EXPECT_TRUE(LogHas("file ext = .zip\n"));
  EXPECT_TRUE(LogHas("unzipping file:\"" + out + "/Invoice.PDF\"\n"));
  EXPECT_TRUE(LogHas("creating template directory...\n"));
}

// One entry of a made ZIP and the name it must unpack to.
struct NameCase {
  std::string stored;  // the name's bytes as the archive holds them
  std::string want;    // the name below the archive's folder
  uint16_t flags = 0;
  std::string extra;
};

class ZipNamesTest : public ExtractTest {
 protected:
  // A ZIP of `cases`, each entry holding the name it must get as its data, unpacks to files of
  // those names with their own data, listed in directory order; the same when the directory
  // lists the entries against their data order, with ZIP64 offsets or without (the directory's
  // names are matched to the reader's entries by their offsets).
  void ExpectNames(const std::string& archive, const std::vector<NameCase>& cases) {
    std::vector<ZipEntry> entries;
    for (const NameCase& c : cases) {
      entries.push_back({c.stored, c.want, c.flags, 0, false, c.extra});
    }
    const std::pair<std::string, testing::ZipLayout> layouts[] = {
        {"", {}},
        {"reversed-", {.central_reversed = true}},
        {"zip64-", {.central_reversed = true, .zip64_offsets = true}},
    };
    for (const auto& [prefix, layout] : layouts) {
      const std::string name = prefix + archive;
      SCOPED_TRACE(name);
      auto files = Unpack(Put(name, MakeZip(entries, layout)));
      ASSERT_TRUE(files) << files.error().message;
      const std::string out = Out(name) + "/";
      std::vector<std::string> want;
      for (const NameCase& c : cases) {
        want.push_back(out + c.want);
        EXPECT_EQ(Read(out + c.want), c.want) << c.want;
      }
      if (layout.central_reversed) std::reverse(want.begin(), want.end());
      EXPECT_EQ(Paths(*files), want);
    }
  }
};

// Names without the UTF-8 flag that Chinese Windows wrote in GB18030 read as they always have,
// whatever other flag bits are set. Among them names whose bytes hold stretches that are valid
// UTF-8: 通知 (CD A8 D6 AA), 住院, 凭证 and 某某 read as two-byte UTF-8 characters, 瑾报 as the
// three-byte 誱 (E8 AA B1). A name that is UTF-8 as a whole but of two-byte characters only
// (凭证.pdf) stays GB18030 too: a UTF-8 Chinese name always has characters of three bytes.
TEST_F(ZipNamesTest, Gb18030NamesAsBefore) {
  ExpectNames("gb18030.zip",
              {
                  {"\xb7\xa2\xc6\xb1"
                   "A.pdf",
                   "发票A.pdf"},
                  {"\xd4\xf6\xd6\xb5\xcb\xb0\xb5\xe7\xd7\xd3\xc6\xd5\xcd\xa8\xb7\xa2\xc6\xb1.ofd",
                   "增值税电子普通发票.ofd", 0x0008},
                  {"\xc9\xcf\xba\xa3\xc4\xb3\xc4\xb3\xd3\xd0\xcf\xde\xb9\xab\xcb\xbe"
                   "2024\xc4\xea"
                   "12\xd4\xc2.zip",
                   "上海某某有限公司2024年12月.zip"},
                  {"\xa3\xa8"
                   "2024\xa3\xa9\xb7\xa2\xc6\xb1.pdf",
                   "（2024）发票.pdf"},
                  {"\xb8\xb6\xbf\xee\xcd\xa8\xd6\xaa.pdf", "付款通知.pdf", 0x0008},
                  {"\xd7\xa1\xd4\xba\xb7\xa2\xc6\xb1.pdf", "住院发票.pdf"},
                  {"\xc6\xbe\xd6\xa4/\xbc\xc7\xd5\xcb\xc6\xbe\xd6\xa4.pdf", "凭证/记账凭证.pdf"},
                  {"\xe8\xaa\xb1\xa8\xcf\xfa\xb5\xa5.pdf", "瑾报销单.pdf"},
                  // Valid UTF-8 as a whole, but only of two-byte characters (凭证 as ƾ֤).
                  {"\xc6\xbe\xd6\xa4.pdf", "凭证.pdf"},
                  {"\xcd\xa8\xd6\xaa.pdf", "通知.pdf"},
                  {"\xcb\xb0.pdf", "税.pdf"},
                  {"\xc2\xbd\xc4\xb3\xc4\xb3.pdf", "陆某某.pdf"},
                  {"\xc6\xbe\xd6\xa4"
                   "2024.pdf",
                   "凭证2024.pdf"},
                  {"\x95"
                   "4\xb2"
                   "5\xd2\xb0\xbc\xd2.pdf",
                   "𠮷野家.pdf"},  // four-byte 𠮷
                  {"plain.txt", "plain.txt"},
                  {"\xe5\x8f\x91\xe7\xa5\xa8.xml", "发票.xml", 0x0800},  // flagged: UTF-8
              });
}

// Names without the flag that are UTF-8 (Info-ZIP's zip, macOS and scripts write them so) keep
// their characters; an Info-ZIP Unicode Path field (0x7075) is taken first, when it is version 1,
// holds UTF-8 and carries the CRC-32 of the name it was written for.
TEST_F(ZipNamesTest, Utf8WithoutTheFlagAndUnicodePathFields) {
  using testing::UnicodePathField;
  const std::string gb_notice = "\xcd\xa8\xd6\xaa.pdf";  // 通知.pdf in GB18030, valid UTF-8 too
  const std::string gb_invoice =
      "\xb7\xa2\xc6\xb1"
      "B.pdf";  // 发票B.pdf
  ExpectNames(
      "utf8.zip",
      {
          {"发票A.pdf", "发票A.pdf"},
          {"2024年12月/增值税电子普通发票.ofd", "2024年12月/增值税电子普通发票.ofd", 0x0008},
          // The field settles a GB18030 name that happens to be valid UTF-8, and names an
          // entry whose stored name is an ASCII stand-in.
          {gb_notice, "通知.pdf", 0, UnicodePathField("通知.pdf", gb_notice)},
          {"invoice-1.pdf", "发票1.pdf", 0, UnicodePathField("发票1.pdf", "invoice-1.pdf")},
          // A field whose CRC is another name's was left behind by a renaming: ignored.
          {gb_invoice, "发票B.pdf", 0, UnicodePathField("别的B.pdf", "old.pdf")},
          {"发票C.pdf", "发票C.pdf", 0, UnicodePathField("别的C.pdf", "old.pdf")},
          // Another version, or a text that is not UTF-8: ignored.
          {"发票D.pdf", "发票D.pdf", 0, UnicodePathField("别的D.pdf", "发票D.pdf", 2)},
          {"发票E.pdf", "发票E.pdf", 0, UnicodePathField("\xff别的E.pdf", "发票E.pdf")},
          // A name ends at a NUL byte, as the archive library's names do.
          {"发票F.pdf\0/../../../evil.pdf"s, "发票F.pdf"},
          {"g.pdf", "发票G.pdf", 0, UnicodePathField("发票G.pdf\0/../../../evil.pdf"s, "g.pdf")},
      });
}

// Archives made by the tools people use unpack to the same names. Info-ZIP's zip stores the
// bytes of the names on disk, UTF-8 here, and sets the UTF-8 flag only where it finds the
// locale en_US.UTF-8, which LOCPATH hides from it (as on a machine with C.UTF-8 alone); it
// writes no Unicode Path field. Python's zipfile, 7-Zip and bsdtar set the flag; bsdtar asked
// for GB18030 writes what Chinese Windows writes.
TEST_F(ZipNamesTest, FromTheTools) {
  Sh("mkdir -p pack/2024年12月 && cd pack && printf 1 > 发票A.pdf"
     " && printf 2 > 2024年12月/增值税电子普通发票.ofd && printf 3 > plain.txt");
  const std::string files = "发票A.pdf 2024年12月 plain.txt";
  struct Tool {
    std::string archive;
    std::string command;  // run in src/pack with LC_ALL=C.UTF-8
    std::string stored;   // how 发票A.pdf is stored
    bool flagged;
  };
  const std::string utf8 = "发票A.pdf";
  const std::string gb =
      "\xb7\xa2\xc6\xb1"
      "A.pdf";
  const Tool tools[] = {
      {"infozip.zip", "LOCPATH=/nonexistent zip -q -r ../infozip.zip " + files, utf8, false},
      {"python.zip",
       "python3 -c 'import sys, zipfile\n"
       "with zipfile.ZipFile(\"../python.zip\", \"w\") as z:\n"
       "    for p in sys.argv[1:]: z.write(p)' 发票A.pdf 2024年12月/增值税电子普通发票.ofd "
       "plain.txt",
       utf8, true},
      {"7z.zip", "7z a -tzip -bso0 -bsp0 ../7z.zip " + files, utf8, true},
      {"bsdtar.zip", "bsdtar --format zip -cf ../bsdtar.zip " + files, utf8, true},
      {"bsdtar-gb18030.zip",
       "bsdtar --format zip --options zip:hdrcharset=GB18030 -cf ../bsdtar-gb18030.zip " + files,
       gb, false},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.archive);
    Sh("cd pack && export LC_ALL=C.UTF-8 && " + tool.command);
    // What the tool wrote: a local header's flag word lies 24 bytes before its name.
    const std::string bytes = Read(src_ + "/" + tool.archive);
    const size_t at = bytes.find(tool.stored);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(at, 24u);
    const unsigned flags = static_cast<unsigned char>(bytes[at - 24]) |
                           static_cast<unsigned char>(bytes[at - 23]) << 8;
    EXPECT_EQ((flags & 0x0800) != 0, tool.flagged);

    auto unpacked = Unpack(src_ + "/" + tool.archive);
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    const std::string out = Out(tool.archive) + "/";
    std::vector<std::string> paths = Paths(*unpacked);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{out + "2024年12月/增值税电子普通发票.ofd",
                                               out + "plain.txt", out + "发票A.pdf"}));
    EXPECT_EQ(Read(out + "发票A.pdf"), "1");
    EXPECT_EQ(Read(out + "2024年12月/增值税电子普通发票.ofd"), "2");
  }
}

// The central directory decides the order, not where the entries' data lies.
TEST_F(ExtractTest, ZipEntriesInCentralDirectoryOrder) {
  const std::vector<ZipEntry> entries = {
      {"first.pdf", "1"}, {"dir/", ""}, {"second.pdf", "2"}, {"third.pdf", "3"}};
  const std::pair<const char*, testing::ZipLayout> cases[] = {
      {"reversed.zip", {.central_reversed = true}},
      {"zip64.zip", {.central_reversed = true, .zip64_offsets = true, .comment = "note"}},
  };
  for (const auto& [name, layout] : cases) {
    auto files = Unpack(Put(name, MakeZip(entries, layout)));
    ASSERT_TRUE(files) << name << ": " << files.error().message;
    const std::string out = Out(name) + "/";
    EXPECT_EQ(Paths(*files),
              (std::vector<std::string>{out + "third.pdf", out + "second.pdf", out + "first.pdf"}))
        << name;
    EXPECT_EQ(Read(out + "first.pdf"), "1");
  }
  // Written by the zip tool, with a comment: the order it was given.
  Sh("printf 1 > b.pdf && printf 2 > a.pdf && zip -q tool.zip b.pdf a.pdf"
     " && echo remark | zip -q -z tool.zip");
  auto files = Unpack(src_ + "/tool.zip");
  ASSERT_TRUE(files);
  EXPECT_EQ(Paths(*files),
            (std::vector<std::string>{Out("tool.zip") + "/b.pdf", Out("tool.zip") + "/a.pdf"}));
}

struct EscapeCase {
  const char* name;
  const char* archive;    // file name in src/
  const char* fail_line;  // the log line's start
};

// An entry that would leave its archive's folder ("..", a sibling folder that only shares the
// extraction folder's name as a prefix, or another archive's folder) fails the whole archive;
// what was written before it is removed with the archive's folder.
TEST_F(ExtractTest, EscapingEntriesFailTheArchive) {
  const std::string good = "good";
  Put("good.txt", good);
  Put("evil.txt", "evil");
  auto rar = [&](bool five, const std::string& bad) {
    std::vector<RarEntry> e = {{"good.txt", good}, {bad, "evil"}};
    return five ? MakeRar5(e) : MakeRar4(e);
  };
  const std::string up = "../../evil.txt";             // <base>/evil.txt
  const std::string sibling = "../../.tmpX/evil.txt";  // <base>/.tmpX/evil.txt
  // Into the folder of another archive, here one of the same extraction folder.
  Put("a.zip", MakeZip({{"evil.txt", "neighbour's"}}));
  ASSERT_TRUE(Unpack(src_ + "/a.zip"));
  const std::string neighbour = "../" + fs::path(Out("a.zip")).filename().string() + "/evil.txt";
  for (const std::string& bad : {up, sibling, neighbour}) {
    const std::string sub = "-s ',^evil.txt$," + bad + ",' ";
    Sh("rm -f esc.zip esc.7z && bsdtar --format zip -P " + sub + "-cf esc.zip good.txt evil.txt");
    Sh("bsdtar --format 7zip -P " + sub + "-cf esc.7z good.txt evil.txt");
    Put("esc4.rar", rar(false, bad));
    Put("esc5.rar", rar(true, bad));
    const EscapeCase cases[] = {
        {"zip", "esc.zip", "unzip file failed, invalid path: "},
        {"7z", "esc.7z", "un7z file failed, invalid path: "},
        {"rar4", "esc4.rar", "unzip file failed, invalid path: "},
        {"rar5", "esc5.rar", "unzip file failed, invalid path: "},
    };
    for (const EscapeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + bad);
      auto files = Unpack(src_ + "/" + c.archive);
      EXPECT_FALSE(files);
      const std::string target = fs::path(Out(c.archive) + "/" + bad).lexically_normal();
      EXPECT_TRUE(LogHas(c.fail_line + target + "\n")) << target;
      // What was written before the bad entry is gone with the archive's folder.
      EXPECT_FALSE(fs::exists(Out(c.archive) + "/good.txt"));
      EXPECT_FALSE(fs::exists(Out(c.archive)));
      EXPECT_FALSE(fs::exists(base_ + "/evil.txt"));
      EXPECT_FALSE(fs::exists(base_ + "/.tmpX"));
      EXPECT_EQ(Read(Out("a.zip") + "/evil.txt"), "neighbour's");
    }
  }
  EXPECT_TRUE(LogHas("rar decompress failed!, err: invalid path: "));
}

// An absolute entry name is joined below the archive's folder, not taken as it is.
TEST_F(ExtractTest, AbsoluteEntryNamesStayInside) {
  Put("evil.txt", "abs");
  Sh("bsdtar --format zip -P -s ',^,/abs/,' -cf abs.zip evil.txt");
  Sh("bsdtar --format 7zip -P -s ',^,/abs/,' -cf abs.7z evil.txt");
  Put("abs.rar", MakeRar5({{"/abs/evil.txt", "abs"}}));
  for (const char* name : {"abs.zip", "abs.7z", "abs.rar"}) {
    auto files = Unpack(src_ + "/" + name);
    ASSERT_TRUE(files) << name << ": " << files.error().message;
    const std::string want = Out(name) + "/abs/evil.txt";
    EXPECT_EQ(Paths(*files), std::vector<std::string>{want});
    EXPECT_EQ(Read(want), "abs");
  }
  EXPECT_FALSE(fs::exists("/abs/evil.txt"));
}

// Links and special files are neither created nor listed; the files beside them are.
TEST_F(ExtractTest, LinksAndSpecialFilesAreNotCreated) {
  Sh("printf data > f.txt && ln -s /etc/passwd link && mkfifo pipe"
     " && zip -q -y links.zip f.txt link && bsdtar --format 7zip -cf links.7z f.txt link pipe");
  Put("links4.rar",
      MakeRar4({{"f.txt", "data"}, {"link", "/etc/passwd", RarEntry::Type::kSymlink}}));
  Put("links5.rar", MakeRar5({{"f.txt", "data"},
                              {"link", "/etc/passwd", RarEntry::Type::kSymlink},
                              {"hard", "", RarEntry::Type::kHardlink, 0644, "f.txt"}}));
  for (const char* name : {"links.zip", "links.7z", "links4.rar", "links5.rar"}) {
    SCOPED_TRACE(name);
    auto files = Unpack(src_ + "/" + name);
    ASSERT_TRUE(files) << files.error().message;
    const std::string out = Out(name);
    EXPECT_EQ(Paths(*files), std::vector<std::string>{out + "/f.txt"});
    EXPECT_EQ(Read(out + "/f.txt"), "data");
    for (const char* absent : {"/link", "/hard", "/pipe"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(out + absent))) << absent;
    }
  }
  // Each entry left out is named in the log.
  for (const std::string& left_out :
       {Out("links.zip") + "/link", Out("links5.rar") + "/hard", Out("links.7z") + "/pipe"}) {
    EXPECT_TRUE(OneLineHas(LogText(), left_out)) << left_out;
  }
}

// What an earlier, cut-short attempt at the same archive left in its folder is removed first,
// never followed: a link at a file's place is removed and its target keeps its content.
TEST_F(ExtractTest, ExistingLinkAtTheTargetIsNotFollowed) {
  Put("f.txt", "payload");
  Sh("zip -q plant.zip f.txt");
  const std::string outside = base_ + "/outside.txt";
  std::ofstream(outside) << "precious";
  fs::create_directories(Out("plant.zip"));  // left from an earlier attempt at this archive
  fs::create_symlink(outside, Out("plant.zip") + "/f.txt");

  auto files = Unpack(src_ + "/plant.zip");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(Read(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(Out("plant.zip") + "/f.txt"));
  EXPECT_EQ(Read(Out("plant.zip") + "/f.txt"), "payload");
}

TEST_F(ExtractTest, PermissionBitsAreMasked) {
  const mode_t old_mask = ::umask(0);  // let the archive's bits show through unchanged
  Sh("for m in 4755 2775 1777 0777 0640; do printf x > f$m && chmod $m f$m; done"
     " && zip -q modes.zip f4755 f2775 f1777 f0777 f0640 && 7z a -bso0 -bsp0 modes.7z f0640");
  auto zipped = Unpack(src_ + "/modes.zip");
  auto sevens = Unpack(src_ + "/modes.7z");
  ::umask(old_mask);
  ASSERT_TRUE(zipped) << zipped.error().message;
  ASSERT_TRUE(sevens) << sevens.error().message;
  const std::pair<const char*, mode_t> cases[] = {
      {"f4755", 0755}, {"f2775", 0775}, {"f1777", 0775}, {"f0777", 0775}, {"f0640", 0640}};
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(ModeOf(Out("modes.zip") + "/" + name), want) << name;
  }
  EXPECT_EQ(ModeOf(Out("modes.7z") + "/f0640"),
            0664u);  // 7z: read and write for all but others' write

  // A file left there by an earlier attempt does not keep bits no extracted file may have:
  // the attempt's folder is started afresh.
  const std::string again = Out("modes.zip") + "/f0640";
  ASSERT_EQ(::chmod(again.c_str(), 04777), 0);
  ASSERT_TRUE(Unpack(src_ + "/modes.zip"));
  EXPECT_EQ(ModeOf(again), 0640u);
}

TEST_F(ExtractTest, OnlyDirectoriesGiveAnEmptyList) {
  Sh("mkdir -p only/a/b && zip -q -r only.zip only && 7z a -bso0 -bsp0 only.7z only");
  Put("only.rar", MakeRar5({{"only", "", RarEntry::Type::kDir}}));
  for (const char* name : {"only.zip", "only.7z", "only.rar"}) {
    auto files = Unpack(src_ + "/" + name);
    ASSERT_TRUE(files) << name << ": " << files.error().message;
    EXPECT_TRUE(files->empty()) << name;
  }
  EXPECT_TRUE(fs::is_directory(Out("only.zip") + "/only/a/b"));  // ZIP creates its folders
}

TEST_F(ExtractTest, SevenZipWithAnEmptyFile) {
  Sh("mkdir -p s/d && : > s/empty.txt && printf '<inv/>' > s/d/Invoice.XML"
     " && cd s && 7z a -bso0 -bsp0 -mtc=on ../set.7z empty.txt d");
  auto files = Unpack(src_ + "/set.7z");
  ASSERT_TRUE(files) << files.error().message;
  const std::string out = Out("set.7z");
  // 7z keeps empty files apart from the data streams, in its own order.
  ASSERT_EQ(Paths(*files), (std::vector<std::string>{out + "/empty.txt", out + "/d/Invoice.XML"}));
  EXPECT_EQ((*files)[1].Size, 6);
  EXPECT_EQ((*files)[1].Ext, ".xml");
  EXPECT_EQ((*files)[0].Size, 0);
  EXPECT_TRUE(fs::is_regular_file(out + "/empty.txt"));
  EXPECT_EQ(fs::file_size(out + "/empty.txt"), 0u);
  EXPECT_FALSE((*files)[1].CreateTime.IsZero());  // stored with -mtc=on
  EXPECT_FALSE((*files)[1].ModifiedAt.IsZero());
  EXPECT_TRUE(LogHas("un7z file ok: " + out + "/empty.txt\n"));
}

// The digest comes from the reads of the unpacking, whatever order each reader reads in (the
// ZIP reader jumps to the end and back, 7z starts at its header at the end, RAR reads straight
// on), and from the file alone when it is no archive: always the whole content's SHA-256, read
// once. Archives larger than one read block show the jumps.
TEST_F(ExtractTest, TheDigestIsTheWholeFilesFromTheUnpackingsReads) {
  std::string big;
  for (int i = 0; big.size() < 700 * 1024; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  Put("z/big.csv", big);
  Put("z/b.pdf", "pdf");
  Sh("cd z && zip -q -0 ../big.zip big.csv b.pdf && zip -q -9 ../small.zip b.pdf"
     " && 7z a -bso0 -bsp0 ../big.7z big.csv b.pdf");
  Put("four.rar", MakeRar4({{"big.csv", big}, {"b.pdf", "pdf"}}));
  Put("plain.zip", big);  // no archive at all: the unpacking fails, the digest stands
  struct Case {
    const char* name;
    bool unpacks;
  };
  for (const Case& c : {Case{"big.zip", true}, Case{"small.zip", true}, Case{"big.7z", true},
                        Case{"four.rar", true}, Case{"plain.zip", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = src_ + "/" + c.name;
    Result<platform::OpenedFile> file = platform::OpenedFile::OpenRegular(path);
    ASSERT_TRUE(file);
    ArchiveSource source(*file);
    EXPECT_EQ(dec_->Unpack(path, IdOf(c.name), source).has_value(), c.unpacks);
    EXPECT_EQ(source.Digest(), HexUpper(Sha256(Read(path))));
  }
}

TEST_F(ExtractTest, RarFourAndFive) {
  const std::vector<RarEntry> entries = {
      {"docs", "", RarEntry::Type::kDir}, {"docs/a.pdf", "pdf data"}, {"top.XML", "<x/>"}};
  Put("four.rar", MakeRar4(entries));
  Put("five.rar", MakeRar5(entries));
  for (const char* name : {"four.rar", "five.rar"}) {
    SCOPED_TRACE(name);
    auto files = Unpack(src_ + "/" + name);
    ASSERT_TRUE(files) << files.error().message;
    const std::string out = Out(name);
    ASSERT_EQ(Paths(*files), (std::vector<std::string>{out + "/docs/a.pdf", out + "/top.XML"}));
    EXPECT_EQ((*files)[0].Size, 8);
    EXPECT_EQ((*files)[1].Ext, ".xml");
    EXPECT_EQ(Read(out + "/docs/a.pdf"), "pdf data");
    EXPECT_EQ((*files)[0].CreateTime, (*files)[0].ModifiedAt);
  }
  auto five = Unpack(src_ + "/five.rar");
  ASSERT_TRUE(five);
  EXPECT_EQ((*five)[0].ModifiedAt.unix_nanos, int64_t{testing::kUnixTime} * 1000000000);
}

TEST_F(ExtractTest, WhatCannotBeUnpackedFails) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string line;
  };
  const Case cases[] = {
      {"a.pdf", "%PDF-1.4 not an archive", "open zip file " + src_ + "/a.pdf failed! error: "},
      {"a.zip", "PK but broken", "open zip file " + src_ + "/a.zip failed! error: "},
      {"a.rar", "Rar! but broken", "rar decompress failed!, err: "},
      {"a.7z", "7z but broken", "7z decompress failed!, err: "},
      {"bad.zip", MakeZip({{"a.txt", "checksum will not match", 0, 0, /*bad_crc=*/true}}),
       "unzip file failed while copy the data! error: "},
  };
  for (const Case& c : cases) {
    auto files = Unpack(Put(c.name, c.bytes));
    EXPECT_FALSE(files) << c.name;
    EXPECT_TRUE(LogHas(c.line)) << c.line;
  }
  EXPECT_FALSE(Unpack(src_ + "/missing.zip"));
  EXPECT_TRUE(LogHas("access to file ' " + src_ + "/missing.zip ' failed! "));
  EXPECT_FALSE(Unpack(src_));
  EXPECT_TRUE(LogHas("access to file ' " + src_ + " ' failed! "));
}

TEST_F(ExtractTest, ReaderChosenByLowerCasedExtension) {
  const std::string zip = MakeZip({{"x.txt", "zip"}});
  const std::string rar = MakeRar5({{"x.txt", "rar"}});
  Put("x.txt", "7z");
  Sh("7z a -bso0 -bsp0 seven.7z x.txt");
  const std::string seven = Read(src_ + "/seven.7z");
  const std::pair<std::string, std::string> ok[] = {
      {"A.ZIP", zip}, {"a.Rar", rar}, {"a.7Z", seven}, {"a.zip.pdf", zip}, {"noext", zip}};
  for (const auto& [name, bytes] : ok) {
    auto files = Unpack(Put(name, bytes));
    ASSERT_TRUE(files) << name;
    EXPECT_EQ(files->size(), 1u) << name;
  }
  EXPECT_TRUE(LogHas("file ext = .zip\n"));  // A.ZIP
  EXPECT_TRUE(LogHas("file ext = .rar\n"));
  EXPECT_TRUE(LogHas("file ext = \n"));
  // The extension decides, not the content.
  EXPECT_FALSE(Unpack(Put("zip-inside.rar", zip)));
  EXPECT_FALSE(Unpack(Put("rar-inside.zip", rar)));
}

TEST_F(ExtractTest, ExtractionFolderFromTheRegistry) {
  const std::string zip = MakeZip({{"x.txt", "x"}});
  Put("a.zip", zip);
  auto files = Unpack(src_ + "/a.zip");
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].PathName, Out("a.zip") + "/x.txt");  // .tmp in the base directory

  const std::string chosen = base_ + "/chosen";
  fs::create_directory(chosen);
  SetTempFolder(chosen);
  files = Unpack(src_ + "/a.zip");
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].PathName, Out("a.zip", chosen) + "/x.txt");

  SetTempFolder(base_ + "/no-such-folder");  // ignored: the folder in force stays
  files = Unpack(src_ + "/a.zip");
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].PathName, Out("a.zip", chosen) + "/x.txt");
  EXPECT_EQ(dec_->ExtractionFolder(), chosen);
}

TEST_F(ExtractTest, SameArchiveAgainOverwritesInPlace) {
  Put("a.zip", MakeZip({{"x.txt", "the first, longer content"}}));
  ASSERT_TRUE(Unpack(src_ + "/a.zip"));
  Put("a.zip", MakeZip({{"x.txt", "second"}}));
  ASSERT_TRUE(Unpack(src_ + "/a.zip"));
  EXPECT_EQ(Read(Out("a.zip") + "/x.txt"), "second");
}

// Two archives of the same name (two companies' "a.zip") with the same entry names unpack
// into folders of their own, named by the archive's id: neither sees the other's bytes.
TEST_F(ExtractTest, SameNamedArchivesUnpackApart) {
  const std::string one = Put("one/a.zip", MakeZip({{"inv.pdf", "company one"}}));
  const std::string two = Put("two/a.zip", MakeZip({{"inv.pdf", "company two"}}));
  auto first = dec_->Unpack(one, 41);
  auto second = dec_->Unpack(two, 42);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->folder, tmp_ + "/41-a.zip");
  EXPECT_EQ(second->folder, tmp_ + "/42-a.zip");
  ASSERT_EQ(first->files.size(), 1u);
  ASSERT_EQ(second->files.size(), 1u);
  EXPECT_EQ(Read(first->files[0].PathName), "company one");
  EXPECT_EQ(Read(second->files[0].PathName), "company two");
  // Only the service's user can enter the extraction folder or an archive's folder.
  EXPECT_EQ(ModeOf(tmp_), 0700u);
  EXPECT_EQ(ModeOf(first->folder), 0700u);
  EXPECT_EQ(ModeOf(second->folder), 0700u);
}

// An archive's folder is found by the archive's id among the entries of the extraction
// folder, never by looking for "/<id>-" anywhere in a path: here the base folder itself holds
// "/7-" and "/41-", and archive 41 was unpacked under its first name before its move.
TEST_F(ExtractTest, AnArchivesFolderIsFoundByItsId) {
  const std::string root = base_ + "/7-x/41-y/tmp";
  fs::create_directories(root);
  SetTempFolder(root);
  const std::string zip = Put("a.zip", MakeZip({{"in/inv.pdf", "pdf"}}));
  auto unpacked = dec_->Unpack(zip, 41);
  ASSERT_TRUE(unpacked);
  ASSERT_EQ(unpacked->folder, root + "/41-a.zip");
  ASSERT_TRUE(dec_->Unpack(Put("b.zip", MakeZip({{"b.pdf", "b"}})), 4));
  const std::string file = unpacked->files.at(0).PathName;

  const struct {
    std::string path;
    int64_t id;
    std::string folder;
  } cases[] = {
      {file, 41, root + "/41-a.zip"},
      {file, 7, ""},   // "/7-" stands in the base folder, not below the extraction folder
      {file, 4, ""},   // another archive's id that begins the same
      {base_ + "/elsewhere/41-a.zip/in/inv.pdf", 41, ""},
      {root + "/41-a.zip", 41, ""},  // the folder itself is no file in it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec_->ArchiveFolderOf(c.path, c.id), c.folder) << c.path << " " << c.id;
  }

  // Removed by its id alone, whatever name the archive has now; archive 4's stays.
  ASSERT_TRUE(dec_->RemoveArchiveFolder(41));
  EXPECT_FALSE(fs::exists(root + "/41-a.zip"));
  EXPECT_TRUE(fs::exists(root + "/4-b.zip"));
  EXPECT_TRUE(fs::exists(base_ + "/7-x/41-y"));
  EXPECT_TRUE(dec_->RemoveArchiveFolder(41));  // nothing left: nothing to do
}

// An extraction folder that someone else could write in is refused (the archive fails and
// nothing is written there); one of our own is narrowed to 0700.
TEST_F(ExtractTest, ExtractionFolderOthersCouldWriteInIsRefused) {
  const std::string zip = Put("a.zip", MakeZip({{"x.txt", "x"}}));
  const std::string real = base_ + "/real";
  fs::create_directory(real);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string root;
    mode_t mode;  // 0: a symbolic link to `real`
    bool refused;
  };
  std::vector<Case> cases = {
      {"link", base_ + "/link", 0, true},
      {"world-writable", base_ + "/open", 0777, true},
      {"sticky like /tmp", base_ + "/sticky", 01777, true},
      {"group-writable", base_ + "/group", 0770, true},
      {"ours, readable by all", base_ + "/ours", 0755, false},
  };
  if (::geteuid() == 0) cases.push_back({"another user's", base_ + "/theirs", 0700, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 0) {
      fs::create_directory_symlink(real, c.root);
    } else {
      fs::create_directory(c.root);
      ASSERT_EQ(::chmod(c.root.c_str(), c.mode), 0);
      if (c.name == "another user's") ASSERT_EQ(::chown(c.root.c_str(), 65534, 65534), 0);
    }
    SetTempFolder(c.root);
    auto files = Unpack(zip);
    if (c.refused) {
      EXPECT_FALSE(files);
      EXPECT_TRUE(fs::is_empty(c.root));
      EXPECT_TRUE(OneLineHas(LogText(), c.root)) << "the log names the refused folder";
      EXPECT_TRUE(fs::is_empty(real));
    } else {
      ASSERT_TRUE(files) << files.error().message;
      EXPECT_EQ(ModeOf(c.root), 0700u);
      EXPECT_EQ(Read(Out("a.zip", c.root) + "/x.txt"), "x");
    }
  }
}

// An archive that unpacks to more than a limit allows fails as any unpacking failure does, with
// a line naming the limit, and leaves nothing behind; one just within every limit unpacks.
TEST_F(ExtractTest, ArchivesOverALimitFail) {
  const ExtractLimits defaults = ExtractLimitsFrom(Settings{});
  EXPECT_EQ(defaults.max_total_bytes, int64_t{2} << 30);
  EXPECT_EQ(defaults.max_entry_bytes, int64_t{512} << 20);
  EXPECT_EQ(defaults.max_entries, 10000);
  EXPECT_EQ(defaults.max_ratio, 200);
  EXPECT_EQ(defaults.ratio_from_bytes, int64_t{1} << 20);

  // 8 MiB of zeros pack to a few kilobytes; 512 KiB of zeros stay below the ratio's floor.
  Sh("head -c 8388608 /dev/zero > zeros.bin && head -c 524288 /dev/zero > small-zeros.xml"
     " && zip -q -9 zeros.zip zeros.bin && 7z a -bso0 -bsp0 zeros.7z zeros.bin"
     " && zip -q -9 fine.zip small-zeros.xml");
  Put("big.zip", MakeZip({{"big.pdf", std::string(64 * 1024, 'b')}}));
  Put("three.rar", MakeRar5({{"1.pdf", std::string(8192, '1')},
                             {"2.pdf", std::string(8192, '2')},
                             {"3.pdf", std::string(8192, '3')}}));
  Put("many.zip", MakeZip({{"d/", ""}, {"d/1.xml", "1"}, {"d/2.xml", "2"}, {"d/3.xml", "3"}}));

  auto with = [&](auto change) {
    ExtractLimits l = defaults;
    change(l);
    return l;
  };
  struct Case {
    std::string archive;
    ExtractLimits limits;
    std::string over;  // the limit named; empty when the archive unpacks
  };
  const Case cases[] = {
      {"zeros.zip", defaults, "extract_max_ratio"},
      {"zeros.7z", defaults, "extract_max_ratio"},
      {"big.zip", with([](ExtractLimits& l) { l.max_entry_bytes = 16 * 1024; }),
       "extract_max_entry_bytes"},
      {"three.rar", with([](ExtractLimits& l) { l.max_total_bytes = 20 * 1024; }),
       "extract_max_total_bytes"},
      {"many.zip", with([](ExtractLimits& l) { l.max_entries = 3; }), "extract_max_entries"},
      // Exactly at each limit is within it.
      {"many.zip", with([](ExtractLimits& l) { l.max_entries = 4; }), ""},
      {"three.rar", with([](ExtractLimits& l) { l.max_total_bytes = 3 * 8192; }), ""},
      {"big.zip", with([](ExtractLimits& l) { l.max_entry_bytes = 64 * 1024; }), ""},
      {"fine.zip", defaults, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.over);
    ArchiveUnpacker dec(*prefs_, base_, c.limits);
    auto files = Unpack(src_ + "/" + c.archive, &dec);
    if (c.over.empty()) {
      ASSERT_TRUE(files) << files.error().message;
      EXPECT_FALSE(files->empty());
      ASSERT_TRUE(fs::remove_all(Out(c.archive)));
    } else {
      EXPECT_FALSE(files);
      // The log names the archive and the setting it went over.
      EXPECT_TRUE(OneLineHas(LogText(), src_ + "/" + c.archive, c.over));
    }
    EXPECT_TRUE(fs::is_empty(tmp_));  // nothing left of a failed archive
  }
  EXPECT_EQ(fs::file_size(src_ + "/fine.zip") < 8192, true);  // the floor, not the ratio, let it in
}

}  // namespace
}  // namespace tally::extract
