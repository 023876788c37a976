#include "common/mask.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

TEST(MaskQuerySecrets, NamesAreComparedAsTheReceiverDecodesThem) {
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/a?token=abc&b=1", "/a?token=******&b=1"},
      {"/a?TOKEN=abc", "/a?TOKEN=******"},
      // Percent-encoded letters spell the same name; the name is logged as it came.
      {"/a?pass%77ord=x", "/a?pass%77ord=******"},
      {"/a?tok%65n=x&b=1", "/a?tok%65n=******&b=1"},
      {"/a?%54%49%43%4B%45%54=x", "/a?%54%49%43%4B%45%54=******"},
      {"/a?b=1&%73ig=x", "/a?b=1&%73ig=******"},
      // '+' is a space, so these are other names.
      {"/a?pass+word=x", "/a?pass+word=x"},
      {"/a?token+=x", "/a?token+=x"},
      // A '%' without two hex digits is kept as a plain character.
      {"/a?tok%6=x", "/a?tok%6=x"},
      {"/a?token%=x", "/a?token%=x"},
      // Other parameters keep their bytes, encoded or not.
      {"/a?name=a%20b+c&q=%zz%41", "/a?name=a%20b+c&q=%zz%41"},
      {"/a?sig=", "/a?sig="},            // nothing to hide
      {"/p%3Ftoken=x", "/p%3Ftoken=x"},  // no query at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskQuerySecrets(c.target), c.logged) << c.target;
  }
}

}  // namespace
}  // namespace tally
