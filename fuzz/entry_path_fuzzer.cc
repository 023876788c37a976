// The check that keeps archive entries inside their archive's folder, through the real
// extraction: the input is a list of entry names, one a line, made into a ZIP archive (a name
// ending in "/" is a folder). Whatever the names, nothing may appear outside the archive's
// folder, and a failed archive leaves nothing behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "fuzz/sandbox.h"
#include "platform/registry_store.h"
#include "service/extract/archive_unpacker.h"
#include "service/preferences/preferences.h"

namespace {

namespace fs = std::filesystem;

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A ZIP archive of stored entries with UTF-8 names; each file holds its own name.
std::string ZipOf(const std::vector<std::string>& names) {
  std::string zip, directory;
  for (const std::string& name : names) {
    const bool folder = !name.empty() && name.back() == '/';
    const std::string body = folder ? "" : name;
    const uint32_t crc = Crc32(body);
    const uint32_t offset = static_cast<uint32_t>(zip.size());
    Put(zip, 0x04034b50, 4);
    Put(zip, 20, 2);
    Put(zip, 0x0800, 2);  // UTF-8 name
    Put(zip, 0, 2);       // stored
    Put(zip, 0, 4);       // time, date
    Put(zip, crc, 4);
    Put(zip, static_cast<uint32_t>(body.size()), 4);
    Put(zip, static_cast<uint32_t>(body.size()), 4);
    Put(zip, static_cast<uint32_t>(name.size()), 2);
    Put(zip, 0, 2);
    zip += name + body;

    Put(directory, 0x02014b50, 4);
    Put(directory, 0x031e, 2);  // made by Unix: the external attributes hold the mode
    Put(directory, 20, 2);
    Put(directory, 0x0800, 2);
    Put(directory, 0, 2);
    Put(directory, 0, 4);
    Put(directory, crc, 4);
    Put(directory, static_cast<uint32_t>(body.size()), 4);
    Put(directory, static_cast<uint32_t>(body.size()), 4);
    Put(directory, static_cast<uint32_t>(name.size()), 2);
    Put(directory, 0, 2);  // extra
    Put(directory, 0, 2);  // comment
    Put(directory, 0, 2);  // disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, (folder ? 0040755u : 0100644u) << 16, 4);
    Put(directory, offset, 4);
    directory += name;
  }
  const uint32_t directory_offset = static_cast<uint32_t>(zip.size());
  zip += directory;
  Put(zip, 0x06054b50, 4);
  Put(zip, 0, 4);
  Put(zip, static_cast<uint32_t>(names.size()), 2);
  Put(zip, static_cast<uint32_t>(names.size()), 2);
  Put(zip, static_cast<uint32_t>(directory.size()), 4);
  Put(zip, directory_offset, 4);
  Put(zip, 0, 2);
  return zip;
}

bool Within(const fs::path& path, const fs::path& folder) {
  auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

struct World {
  fs::path base = tally::fuzz::Sandbox() / "base";
  fs::path archive = base / "in.zip";
  fs::path extraction = base / ".tmp";
  std::unique_ptr<tally::platform::RegistryStore> store;
  std::unique_ptr<tally::prefs::Preferences> prefs;
  std::unique_ptr<tally::extract::ArchiveUnpacker> unpacker;

  World() {
    fs::create_directories(base);
    store = tally::platform::NewRegistryStore((base / "registry").string());
    prefs = std::make_unique<tally::prefs::Preferences>(*store);
    tally::extract::ExtractLimits limits = tally::extract::ExtractLimitsFrom(tally::Settings{});
    limits.max_total_bytes = 1 << 20;
    unpacker = std::make_unique<tally::extract::ArchiveUnpacker>(*prefs, base.string(), limits);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  static int64_t archive_id = 0;
  std::vector<std::string> names;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && names.size() < 64) {
    size_t end = rest.find('\n');
    names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  tally::fuzz::WriteFile(world.archive, ZipOf(names));

  tally::Result<tally::extract::Extraction> result =
      world.unpacker->Unpack(world.archive.string(), ++archive_id);
  const fs::path folder = result ? fs::path(result->folder).lexically_normal() : fs::path();

  // Everything under the sandbox: the archive, the registry, the extraction folder and, after
  // a success, what lies inside the archive's own folder; no links anywhere.
  for (auto it = fs::recursive_directory_iterator(tally::fuzz::Sandbox());
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path().lexically_normal();
    if (it->is_symlink()) std::abort();
    if (p == world.base || p == world.archive || p == world.extraction ||
        Within(p, world.base / "registry")) {
      continue;
    }
    if (!result || !Within(p, folder)) std::abort();
  }
  if (result) {
    for (const auto& file : result->files) {
      if (!Within(fs::path(file.PathName).lexically_normal(), folder)) std::abort();
    }
    fs::remove_all(folder);
  }
  return 0;
}
