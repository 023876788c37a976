/*
 * Tests decoding through two records. User has a field for each DecodeValue overload and a nested
 * list of Company, and the Decode helper runs Parse and then User::FromJson. The tests check that
 * exact names win over case-insensitive ones and that missing or null members leave defaults. They
 * also check that whole numbers written as floats fit integer fields, pin the exact error text for
 * each wrong kind, and check how Parse handles bad UTF-8 and bad syntax.
 */
#include "common/json/decode.h"

#include <gtest/gtest.h>

namespace tally::json {
namespace {

struct Company {
  int64_t id = 0;
  std::string name;
  Status FromJson(const nlohmann::json& j) {
    return ObjectReader(j, "Company").Field("company_id", id).Field("name", name).status();
  }
};

struct User {
  // These defaults are not the zero values, so the tests can see that a missing or null member
  // left them alone.
  int64_t id = -1;
  std::string name = "keep";
  bool active = false;
  double score = 0;
  uint32_t level = 0;
  Timestamp created;
  std::vector<Company> companies;
  nlohmann::json extra;
  Status FromJson(const nlohmann::json& j) {
    return ObjectReader(j, "User")
        .Field("id", id)
        .Field("name", name)
        .Field("active", active)
        .Field("score", score)
        .Field("level", level)
        .Field("created_at", created)
        .Field("CompanyList", companies)
        .Field("extra", extra)
        .status();
  }
};

Result<User> Decode(std::string_view text) {
  Result<nlohmann::json> j = Parse(text);
  if (!j) return j.error();
  User u;
  if (Status s = u.FromJson(*j); !s) return s.error();
  return u;
}

TEST(Decode, MatchesNamesExactlyThenIgnoringCase) {
  // The exact "name" wins over "Name". "ID", "ACTIVE" and "companylist" are found ignoring case,
  // the nested "COMPANY_ID" likewise, and "unknown" is ignored.
  Result<User> u = Decode(
      R"({"ID":7,"Name":"wrong","name":"right","ACTIVE":true,"unknown":{"x":1},
          "companylist":[{"COMPANY_ID":3,"name":"c"}],"created_at":"2024-03-05T14:07:09.5+08:00"})");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->id, 7);
  EXPECT_EQ(u->name, "right");
  EXPECT_TRUE(u->active);
  ASSERT_EQ(u->companies.size(), 1u);
  EXPECT_EQ(u->companies[0].id, 3);
  // The half second and the +08:00 offset survive the round trip.
  EXPECT_EQ(u->created.ToRfc3339(), "2024-03-05T14:07:09.5+08:00");
}

TEST(Decode, MissingAndNullMembersLeaveFieldsUnchanged) {
  Result<User> u = Decode(R"({"name":null,"score":2.5})");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->id, -1);
  EXPECT_EQ(u->name, "keep");
  EXPECT_EQ(u->score, 2.5);
  // A null document decodes to nothing, so every default remains.
  Result<User> null_record = Decode("null");
  ASSERT_TRUE(null_record.has_value());
  EXPECT_EQ(null_record->name, "keep");
}

TEST(Decode, WholeNumbersWithFractionOrExponentReadAsIntegers) {
  Result<User> u = Decode(R"({"id":1e3,"level":42.0})");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->id, 1000);
  EXPECT_EQ(u->level, 42u);
}

TEST(Decode, WrongTypesFailNamingTheField) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last two cases fail in ObjectReader's constructor, so they have no field name. The nested
  // Company case keeps its own "Company.company_id" prefix.
  const Case cases[] = {
      {R"({"id":"7"})", "json: field User.id: cannot unmarshal string into int64"},
      {R"({"id":1.5})", "json: field User.id: cannot unmarshal number 1.5 into int64"},
      {R"({"level":-1})", "json: field User.level: cannot unmarshal number -1 into uint32"},
      {R"({"level":4294967296})",
       "json: field User.level: cannot unmarshal number 4294967296 into uint32"},
      {R"({"name":5})", "json: field User.name: cannot unmarshal number 5 into string"},
      {R"({"active":"true"})", "json: field User.active: cannot unmarshal string into bool"},
      {R"({"CompanyList":{}})",
       "json: field User.CompanyList: cannot unmarshal object into a list"},
      {R"({"CompanyList":[{"company_id":"x"}]})",
       "json: field Company.company_id: cannot unmarshal string into int64"},
      {R"({"created_at":"yesterday"})",
       "json: field User.created_at: cannot parse \"yesterday\" as an RFC 3339 time"},
      {R"([1,2])", "json: cannot unmarshal array into User"},
      {R"(true)", "json: cannot unmarshal bool into User"},
  };
  for (const Case& c : cases) {
    Result<User> u = Decode(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error().message, c.error) << c.text;
  }
}

TEST(Parse, ReplacesInvalidUtf8AndReportsSyntaxErrors) {
  // The lone \xff becomes EF BF BD before parsing.
  Result<nlohmann::json> j = Parse("{\"name\":\"a\xff\"}");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["name"], "a\xEF\xBF\xBD");
  // A truncated text and an empty text are both syntax errors.
  EXPECT_FALSE(Parse("{\"name\":").has_value());
  EXPECT_FALSE(Parse("").has_value());
}

}  // namespace
}  // namespace tally::json
