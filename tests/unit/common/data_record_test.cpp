// Reading the record in a server answer's data.
#include "common/data_record.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(DataRecord, MembersMatchWithoutRegardToCase) {
  auto record = DataRecord::Parse(R"({"flag":true,"Ubid":"b-1","CD":60})");
  ASSERT_TRUE(record.has_value());
  // The dereference is needed: the accessor returns a result, and testing that alone would just
  // say that the read worked, even for false.
  EXPECT_TRUE(*record->Bool("Flag"));
  EXPECT_EQ(*record->String("UBID"), "b-1");
  EXPECT_EQ(*record->Int32("cd"), 60);
  // An absent member reads as the empty value of its type, not as an error. A JSON null below
  // parses as a record without members.
  EXPECT_EQ(*record->String("missing"), "");
  EXPECT_FALSE(*record->Bool("missing"));

  auto null = DataRecord::Parse("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null->String("UBID"), "");
}

TEST(DataRecord, RefusesWhatDoesNotFit) {
  // Broken text, strings, arrays and numbers are refused; a record is an object or null.
  for (const char* data : {"", "{", "\"text\"", "[1]", "3"}) {
    EXPECT_FALSE(DataRecord::Parse(data).has_value()) << data;
  }
  EXPECT_EQ(DataRecord::Parse("").error().Text(), "unexpected end of JSON input");
  // Parse accepts these members, and a wrong type shows when the member is read: text is not
  // turned into a bool, nor a number into text. 4294967296 is 2^32 and would become 0 if cut to 32
  // bits, so that read fails instead.
  auto record = DataRecord::Parse(R"({"Flag":"yes","UBID":5,"cd":4294967296,"neg":-1})");
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->Bool("Flag").has_value());
  EXPECT_FALSE(record->String("UBID").has_value());
  EXPECT_FALSE(record->Int32("cd").has_value());
  EXPECT_EQ(*record->Int32("neg"), -1);
}

TEST(DataRecord, ReadsNestedRecordsAndArrays) {
  auto record = DataRecord::Parse(R"({"List":[{"id":"a"},{"ID":"b"}],"page":{"Total":3}})");
  ASSERT_TRUE(record.has_value());
  auto list = record->Records("list");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[1].String("id"), "b");
  // Names ignore case inside nested records as well.
  EXPECT_EQ(*record->Record("Page")->Int64("total"), 3);
  EXPECT_TRUE(record->Records("missing")->empty());

  auto wrong = DataRecord::Parse(R"({"list":{"id":"a"},"mixed":[{"id":"a"},3],"page":[]})");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->Records("list").has_value());
  // One element that is not an object fails the whole list instead of being left out.
  EXPECT_FALSE(wrong->Records("mixed").has_value());
  EXPECT_FALSE(wrong->Record("page").has_value());
}

}  // namespace
}  // namespace korvel
