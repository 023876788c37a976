/*
 * Builds ZIP, RAR 4 and RAR 5 archives byte by byte for reader tests, with every entry stored
 * uncompressed. Put16 and Put32 write little-endian fields and PutVint writes RAR 5's
 * variable-length integers. Rar4Block and Rar5Header wrap a finished header with its checksum.
 * MakeZip writes each local header, the data and an optional descriptor in entry order while
 * collecting central directory records, then appends the directory and the end record. MakeRar4
 * and MakeRar5 each write a signature, a main header, one header plus data per entry, and an end
 * block.
 */
#include "tests/support/archive_maker.h"

#include <algorithm>

#include "service/extract/zip_directory.h"

namespace tally::testing {

using extract::Crc32;
namespace {

// Low byte first, so 0x1234 is written as 0x34 then 0x12.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Same order over four bytes: 0x04034b50 comes out as 50 4b 03 04.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// RAR 5's variable-length integer: 7 bits per byte, low bits first, high bit = more follows.
void PutVint(std::string& out, uint64_t v) {
  // A do-while so that zero still writes one byte, 0x00; 300 becomes 0xAC (low seven bits 0x2C
  // plus the continuation bit) then 0x02.
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

// ---- ZIP ----

constexpr uint32_t kLocalSig = 0x04034b50;
// Each signature written with Put32 starts its record with "PK" followed by two record-type bytes.
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;

// ---- RAR 4 ----

// A RAR 4 block: CRC16 (low half of the CRC32 of the rest of the header), then the header.
std::string Rar4Block(const std::string& header_after_crc) {
  std::string out;
  // Only the low 16 bits of the CRC-32 are kept, and they cover every byte after the CRC field:
  // type, flags, size and the rest.
  Put16(out, static_cast<uint16_t>(Crc32(header_after_crc) & 0xFFFF));
  out += header_after_crc;
  return out;
}

// ---- RAR 5 ----

// A RAR 5 header: CRC32 of (size + body), the body's size as a vint, the body.
std::string Rar5Header(const std::string& body) {
  std::string sized;
  // The size vint is inside the CRC, so it goes into `sized` before hashing; a 3-byte body is
  // hashed as 4 bytes, 0x03 followed by the body.
  PutVint(sized, body.size());
  sized += body;
  std::string out;
  Put32(out, Crc32(sized));
  return out + sized;
}

}  // namespace

std::string UnicodePathField(const std::string& utf8_name, const std::string& for_name,
                             uint8_t version) {
  std::string field;
  Put16(field, 0x7075);
  // The data length is 5 (version byte plus CRC) plus the UTF-8 name, so a 4-byte name gives 9.
  Put16(field, static_cast<uint16_t>(5 + utf8_name.size()));
  field.push_back(static_cast<char>(version));
  // The CRC is of `for_name`, not of `utf8_name`, so passing a name other than the stored one
  // yields a field whose CRC does not match that entry.
  Put32(field, Crc32(for_name));
  return field + utf8_name;
}

std::string MakeZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string out;
  std::vector<std::string> records;  // central directory records, in data order
  for (const ZipEntry& e : entries) {
    // bad_crc flips only the lowest bit, so every place the CRC is written (local header,
    // descriptor, directory) disagrees with the data by one bit.
    const uint32_t crc = Crc32(e.data) ^ (e.bad_crc ? 1u : 0u);
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    // With bit 3 set, the local header carries zeros for the CRC and sizes and the real values
    // follow the data; the central record always carries the real values.
    const bool descriptor = (e.flags & 0x0008) != 0;
    // Taken before the local header is written, so it is where that header starts; the central
    // record points here.
    const uint32_t offset = static_cast<uint32_t>(out.size());

    Put32(out, kLocalSig);
    Put16(out, 20);  // version needed: 2.0
    Put16(out, e.flags);
    Put16(out, 0);  // stored
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, descriptor ? 0 : crc);
    Put32(out, descriptor ? 0 : size);
    Put32(out, descriptor ? 0 : size);
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, static_cast<uint16_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += e.data;
    if (descriptor) {
      Put32(out, kDescriptorSig);
      Put32(out, crc);
      Put32(out, size);
      Put32(out, size);
    }

    // A nonzero mode puts host 3 in the made-by high byte and the mode in the upper 16 bits of the
    // external attributes.
    const bool unix_made = e.unix_mode != 0;
    // A trailing slash sets the MS-DOS directory bit 0x10 in the low attribute byte.
    const bool is_dir = !e.name.empty() && e.name.back() == '/';
    std::string central;
    Put32(central, kCentralSig);
    Put16(central, unix_made ? (3 << 8) | 20 : 20);  // made by: Unix or MS-DOS, 2.0
    Put16(central, 20);
    Put16(central, e.flags);
    Put16(central, 0);
    Put16(central, kDosTime);
    Put16(central, kDosDate);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, size);
    Put16(central, static_cast<uint16_t>(e.name.size()));
    // A ZIP64 field adds 12 bytes (4-byte header, 8-byte offset) after the caller's extras, and
    // the length counts both.
    Put16(central, static_cast<uint16_t>(e.extra.size() + (layout.zip64_offsets ? 12 : 0)));
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, (e.unix_mode << 16) | (is_dir ? 0x10 : 0));
    // 0xFFFFFFFF tells a reader to take the offset from the ZIP64 field.
    Put32(central, layout.zip64_offsets ? 0xFFFFFFFF : offset);
    central += e.name;
    central += e.extra;
    if (layout.zip64_offsets) {
      // Tag 0x0001 with 8 bytes holds only the 64-bit offset, written as its low 32 bits then
      // zero.
      Put16(central, 0x0001);
      Put16(central, 8);
      Put32(central, offset);
      Put32(central, 0);
    }
    records.push_back(std::move(central));
  }
  // Only the directory is reversed, so a reader walking it sees entries in the opposite order of
  // their offsets.
  if (layout.central_reversed) std::reverse(records.begin(), records.end());
  std::string central;
  for (const std::string& r : records) central += r;
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  // Entries on this disk and in total, both cut to 16 bits.
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_offset);
  // The comment comes last, so its length here must match the bytes appended.
  Put16(out, static_cast<uint16_t>(layout.comment.size()));
  return out + layout.comment;
}

std::string MakeRar4(const std::vector<RarEntry>& entries) {
  // The length is passed explicitly because the signature holds a NUL byte.
  std::string out("Rar!\x1a\x07\x00", 7);
  {
    std::string h;
    h.push_back(0x73);  // archive header
    Put16(h, 0);
    // 13 = CRC 2 + type 1 + flags 2 + size 2 + 6 reserved bytes.
    Put16(h, 13);
    Put16(h, 0);
    Put32(h, 0);
    out += Rar4Block(h);
  }
  for (const RarEntry& e : entries) {
    const bool dir = e.type == RarEntry::Type::kDir;
    uint32_t mode = e.unix_mode;
    // Directories and regular files OR in their type bits; a symlink replaces the mode outright.
    if (dir)
      mode |= 0040000;
    else if (e.type == RarEntry::Type::kSymlink)
      mode = 0120777;
    else
      mode |= 0100000;
    const std::string& data = e.data;
    std::string h;
    h.push_back(0x74);                      // file header
    // 0x8000 announces the data-size field; directories also set 0x00E0 in the window bits.
    Put16(h, 0x8000 | (dir ? 0x00E0 : 0));  // data size present; directory window bits
    // The 25 fixed bytes run from packed size to attributes (4+4+1+4+2+2+1+1+2+4), so a 5-byte
    // name gives 37.
    Put16(h, static_cast<uint16_t>(2 + 1 + 2 + 2 + 25 + e.name.size()));
    Put32(h, static_cast<uint32_t>(data.size()));  // packed
    Put32(h, static_cast<uint32_t>(data.size()));  // unpacked
    h.push_back(3);                                // made on Unix
    Put32(h, Crc32(data));
    Put16(h, kDosTime);
    Put16(h, kDosDate);
    h.push_back(29);    // version 2.9 to unpack
    h.push_back(0x30);  // store
    Put16(h, static_cast<uint16_t>(e.name.size()));
    Put32(h, mode);
    h += e.name;
    out += Rar4Block(h) + data;
  }
  std::string end;
  // End block: type 0x7B, flags 0x4000, size 7 = CRC 2 + type 1 + flags 2 + size 2.
  end.push_back(0x7B);
  Put16(end, 0x4000);
  Put16(end, 7);
  out += Rar4Block(end);
  return out;
}

std::string MakeRar5(const std::vector<RarEntry>& entries) {
  // The RAR 5 signature is eight bytes and ends in a NUL, hence the explicit length.
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  {
    std::string body;
    PutVint(body, 1);  // main archive header
    PutVint(body, 0);  // header flags
    PutVint(body, 0);  // archive flags
    out += Rar5Header(body);
  }
  for (const RarEntry& e : entries) {
    const bool dir = e.type == RarEntry::Type::kDir;
    const bool redirect = e.type == RarEntry::Type::kSymlink || e.type == RarEntry::Type::kHardlink;
    // Links store no data area; the target goes into the extra record instead.
    const std::string data = redirect ? "" : e.data;

    std::string extra;
    if (redirect) {
      const std::string& target = e.type == RarEntry::Type::kSymlink ? e.data : e.link_target;
      std::string rec;
      // The record is type, link kind, flags, then target length and bytes, and the extra area
      // prefixes it with its own size.
      PutVint(rec, 5);                                           // file system redirection
      PutVint(rec, e.type == RarEntry::Type::kSymlink ? 1 : 4);  // Unix symlink / hard link
      PutVint(rec, 0);
      PutVint(rec, target.size());
      rec += target;
      PutVint(extra, rec.size());
      extra += rec;
    }

    uint32_t mode = e.unix_mode | (dir ? 0040000 : 0100000);
    if (e.type == RarEntry::Type::kSymlink) mode = 0120777;
    std::string body;
    PutVint(body, 2);                                  // file header
    // The extra-area size is written only when 0x01 is set, and it precedes the data size, as the
    // header layout requires.
    PutVint(body, 0x02 | (extra.empty() ? 0 : 0x01));  // data area; extra area
    if (!extra.empty()) PutVint(body, extra.size());
    PutVint(body, data.size());
    // These file flags are what make the mtime and CRC fields below present.
    PutVint(body, (dir ? 0x01 : 0) | 0x02 | 0x04);  // directory; mtime; CRC32
    PutVint(body, data.size());
    PutVint(body, mode);
    Put32(body, kUnixTime);
    // Links and directories get the CRC of empty data.
    Put32(body, Crc32(data));
    PutVint(body, 0);  // version 0, not solid, store
    PutVint(body, 1);  // made on Unix
    PutVint(body, e.name.size());
    body += e.name;
    body += extra;
    out += Rar5Header(body) + data;
  }
  std::string end;
  // End header: type 5, no header flags, no end flags.
  PutVint(end, 5);  // end of archive
  PutVint(end, 0);
  PutVint(end, 0);
  out += Rar5Header(end);
  return out;
}

}  // namespace tally::testing
