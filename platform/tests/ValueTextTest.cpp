#include <Kel/ValueText.h>

#include <gtest/gtest.h>

namespace {

TEST(ValueText, ScalarTexts) {
  EXPECT_EQ(Kel::valueToStrep(true), "True");
  EXPECT_EQ(Kel::valueToStrep(U8(65)), "65");
  EXPECT_EQ(Kel::valueToStrep(1.0), "1.0");
  EXPECT_EQ(Kel::valueToStrep(Kel::String8("a'b")), "'a\\'b'");
  EXPECT_EQ(Kel::ValueText("Ns::T").field("a", U32(1)).str(), "Value('Ns::T', ** {'a': 1})");
}

}  // namespace
