#include "service/store/db_key.h"

#include <gtest/gtest.h>

namespace tally::store {
namespace {

TEST(FillPlaceholders, FillsTwoPlaceholdersInOrder) {
  struct Case {
    const char* format;
    const char* expected;
  };
  for (const Case& c :
       {Case{"tl@%s|%s!kq", "tl@NAME|DEV!kq"}, Case{"%s*zq*%s~", "NAME*zq*DEV~"},
        Case{"%s%s", "NAMEDEV"}, Case{"a%db%s%s%s", "a%dbNAMEDEV%s"}, Case{"50%%s", "50%NAME"}}) {
    EXPECT_EQ(FillPlaceholders(c.format, "NAME", "DEV"), c.expected) << c.format;
  }
}

TEST(DeriveKeyText, IsTheTwoDigestsOfTheFilledFormats) {
  int asked = 0;
  DeviceIdSource device = [&] {
    ++asked;
    return std::string("0123456789ABCDEF0123456789ABCDEF");
  };
  KeyFormats formats{"tl@%s|%s!kq", "%s*zq*%s~"};
  // md5("tl@/srv/rspa.dat|<device>!kq") then md5("<device>*zq*/srv/rspa.dat~").
  EXPECT_EQ(DeriveKeyText("/srv/rspa.dat", formats, device),
            "80828cc63332f15cc3057a7fdd0b90b2c21510129884534237cac6418efee9d2");
  EXPECT_EQ(asked, 2);  // once per fragment

  std::string base = DeriveKeyText("/srv/rspa.dat", formats, device);
  DeviceIdSource other_device = [] { return std::string("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"); };
  EXPECT_NE(DeriveKeyText("/srv/rspa.dat", formats, other_device), base);
  EXPECT_NE(DeriveKeyText("/srv/other/rspa.dat", formats, device), base);
  EXPECT_NE(DeriveKeyText("/srv/rspa.dat", KeyFormats{"tl@%s|%s!kQ", formats.second}, device),
            base);
  EXPECT_NE(DeriveKeyText("/srv/rspa.dat", KeyFormats{formats.first, "%s*zq*%s!"}, device), base);
}

TEST(RawKeyPragma, IsTheBlobLiteralForm) {
  EXPECT_EQ(RawKeyPragma("00ff"), "PRAGMA key = \"x'00ff'\";");
}

}  // namespace
}  // namespace tally::store
