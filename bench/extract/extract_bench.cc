// Prints how fast archives unpack through Unpack, beside `bsdtar -xf` of the same
// archives into the same file system: a ZIP of 1,000 small PDF files and a 200 MB ZIP. The
// service unpacks in a sandboxed process (this program started again, as tallyd is): that is
// the time compared with bsdtar; the time in this process is printed beside it, and the cost
// of starting the sandbox for one archive apart. Run as root (the sandbox drops root's rights).
//
//   extract_bench [work folder]
//
// The archives are made in the work folder once and kept there for later runs; without an
// argument a folder in the temporary directory is used and removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/log.h"
#include "platform/registry_store.h"
#include "service/extract/sandboxed_extraction.h"
#include "service/extract/archive_unpacker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Text-like content that deflates about as well as real PDF files do.
std::string PdfLike(std::mt19937& rng, size_t size) {
  static const char* words[] = {"obj", "endobj", "stream", "/Type", "/Page", "BT",    "ET", "Tf",
                                "Td",  "Tj",     "0",      "1",     "R",     "/Font", "<<", ">>"};
  std::string s = "%PDF-1.4\n";
  while (s.size() < size) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      s += words[rng() % 16];
      s.push_back(' ');
    }
  }
  s.resize(size);
  return s;
}

struct Archive {
  std::string name;
  fs::path path;
  int64_t bytes = 0;  // uncompressed
  int files = 0;
};

Archive MakePdfZip(const fs::path& work) {
  Archive a{"1,000 small PDFs", work / "pdfs.zip"};
  fs::path dir = work / "pdfs";
  std::mt19937 rng(7);
  if (!fs::exists(a.path)) {
    fs::create_directories(dir);
    for (int i = 0; i < 1000; ++i) {
      std::ofstream(dir / ("invoice-" + std::to_string(i) + ".pdf"), std::ios::binary)
          << PdfLike(rng, 8 * 1024 + rng() % (56 * 1024));
    }
    Sh("cd '" + work.string() + "' && zip -q -r pdfs.zip pdfs");
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    a.bytes += static_cast<int64_t>(e.file_size());
    ++a.files;
  }
  return a;
}

Archive MakeBigZip(const fs::path& work) {
  Archive a{"200 MB archive", work / "big.zip"};
  fs::path dir = work / "big";
  if (!fs::exists(a.path)) {
    fs::create_directories(dir);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 4; ++i) {  // random data: the archive is as large as its content
      std::ofstream out(dir / ("part" + std::to_string(i) + ".bin"), std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int mb = 0; mb < 50; ++mb) {
        for (size_t k = 0; k + 8 <= block.size(); k += 8) {
          uint64_t v = rng();
          std::memcpy(&block[k], &v, 8);
        }
        out << block;
      }
    }
    Sh("cd '" + work.string() + "' && zip -q -1 -r big.zip big");
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    a.bytes += static_cast<int64_t>(e.file_size());
    ++a.files;
  }
  return a;
}

template <typename F>
double BestSeconds(const fs::path& out, F run) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove_all(out);
    Sh("sync");
    auto start = Clock::now();
    run();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s < best) best = s;
  }
  fs::remove_all(out);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == tally::extract::kExtractWord) {
    return tally::extract::RunSandboxedExtraction();
  }
  const bool keep = argc > 1;
  fs::path work = keep ? fs::path(argv[1]) : fs::temp_directory_path() / "tally_extract_bench";
  fs::create_directories(work);
  (void)tally::Log::Get().OpenFile((work / "rpa.log").string());
  auto store = tally::platform::NewRegistryStore((work / "registry").string());
  tally::prefs::Preferences prefs(*store);
  tally::extract::ArchiveUnpacker unpacker(
      prefs, work.string(), tally::extract::ExtractLimitsFrom(tally::Settings{}));  // work/.tmp
  tally::extract::ArchiveUnpacker sandboxed(
      prefs, work.string(), tally::extract::ExtractLimitsFrom(tally::Settings{}));
  tally::Result<tally::extract::SandboxOptions> options =
      tally::extract::SandboxOptionsFrom(tally::Settings{});
  if (!options) {
    std::fprintf(stderr, "no sandbox here: %s\n", options.error().message.c_str());
    return 1;
  }
  sandboxed.UseSandbox(*options);
  auto unpack = [](tally::extract::ArchiveUnpacker& d, const Archive& a) {
    auto unpacked = d.Unpack(a.path.string(), /*archive_id=*/1);
    if (!unpacked || static_cast<int>(unpacked->files.size()) != a.files) {
      std::fprintf(stderr, "extraction of %s failed (see rpa.log)\n", a.path.c_str());
      std::exit(1);
    }
  };

  std::printf("%-18s %10s %10s %12s %12s %10s %12s %12s %8s\n", "archive", "files", "MB",
              "tally s", "tally MB/s", "files/s", "in-process s", "bsdtar s", "ratio");
  for (const Archive& a : {MakePdfZip(work), MakeBigZip(work)}) {
    double tally_s = BestSeconds(work / ".tmp", [&] { unpack(sandboxed, a); });
    double in_process_s = BestSeconds(work / ".tmp", [&] { unpack(unpacker, a); });
    fs::path bsd_out = work / "bsdtar-out";
    double bsd_s = BestSeconds(bsd_out, [&] {
      fs::create_directories(bsd_out);
      Sh("bsdtar -xf '" + a.path.string() + "' -C '" + bsd_out.string() + "'");
    });
    double mb = a.bytes / 1e6;
    std::printf("%-18s %10d %10.1f %12.3f %12.1f %10.0f %12.3f %12.3f %8.2f\n", a.name.c_str(),
                a.files, mb, tally_s, mb / tally_s, a.files / tally_s, in_process_s, bsd_s,
                tally_s / bsd_s);
  }

  // The sandbox's own cost: one archive of one small file, many times each way.
  Archive tiny{"one small file", work / "tiny.zip"};
  if (!fs::exists(tiny.path)) {
    fs::create_directories(work / "tiny");
    std::ofstream(work / "tiny" / "a.pdf", std::ios::binary) << "%PDF-1.4 tiny";
    Sh("cd '" + work.string() + "/tiny' && zip -q ../tiny.zip a.pdf");
  }
  tiny.files = 1;
  constexpr int kStarts = 50;
  auto mean_ms = [&](tally::extract::ArchiveUnpacker& d) {
    auto start = Clock::now();
    for (int i = 0; i < kStarts; ++i) unpack(d, tiny);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kStarts;
  };
  const double tiny_sandboxed = mean_ms(sandboxed);
  const double tiny_in_process = mean_ms(unpacker);
  fs::remove_all(work / ".tmp");
  std::printf("starting the sandbox: %.2f ms per archive (a one-file archive: %.2f ms sandboxed, "
              "%.2f ms in process; mean of %d)\n",
              tiny_sandboxed - tiny_in_process, tiny_sandboxed, tiny_in_process, kStarts);
  std::printf("best of %d runs each; ratio = tally time (sandboxed) / bsdtar time (goal: at most "
              "1.0)\n",
              kRuns);
  if (!keep) fs::remove_all(work);
  return 0;
}
