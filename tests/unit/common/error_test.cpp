/*
 * Checks the JSON text of numbered errors and that an error keeps its ErrorId or its number when
 * context is wrapped around it.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ErrorTest, NumberedTextIsJsonInFixedKeyOrder) {
  const Error e = Error::Numbered(7506, "network error");
  EXPECT_EQ(e.Text(), R"({"code":7506,"msg":"network error","data":null})");
  // The outer keys stay in the order code, msg, data, while the keys inside data come out sorted:
  // b, a becomes a, b.
  const Error withData = e.WithData(nlohmann::json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(withData.Text(), R"({"code":7506,"msg":"network error","data":{"a":2,"b":1}})");
  // Is looks at number and message but not at data; the same number with another message is a
  // different error.
  EXPECT_TRUE(withData.Is(e));
  EXPECT_FALSE(e.Is(Error::Numbered(7506, "other")));
}

TEST(ErrorTest, WrapKeepsIdentityAndNumberedRecord) {
  const Error notFound("no such item", ErrorId::kKeyringNotFound);
  const Error wrapped = notFound.Wrap("keyring get");
  EXPECT_EQ(wrapped.Text(), "keyring get: no such item");
  EXPECT_TRUE(wrapped.Is(ErrorId::kKeyringNotFound));
  // Equal text is not enough, since the identity travels in the id.
  EXPECT_FALSE(Error("keyring get: no such item").Is(ErrorId::kKeyringNotFound));

  const Error numbered = Error::Numbered(7502, "not login or login expired").Wrap("token");
  EXPECT_TRUE(numbered.IsNumbered());
  EXPECT_EQ(numbered.Code(), 7502);
}

}  // namespace
}  // namespace korvel
