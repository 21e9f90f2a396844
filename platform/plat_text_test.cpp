/*
 * Checks the text conversions on well-formed, unterminated and ill-formed input, and also the
 * mapping of errno values to Windows error numbers and texts.
 */
#include "platform/plat_text.h"

#include <gtest/gtest.h>

#include "platform/plat_error.h"

TEST(PlatText, Utf16RoundTripsThroughUtf8IncludingSurrogatePairs) {
  std::string narrow = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  std::u16string wide = plat_utf8_to_utf16(narrow);
  // Three characters take one unit each and the emoji takes a surrogate pair.
  ASSERT_EQ(wide.size(), 5u);
  std::string back;
  EXPECT_EQ(plat_utf16_to_utf8(wide.c_str(), 100, &back), 5u);
  EXPECT_EQ(back, narrow);
}

TEST(PlatText, Utf16ScanIsBoundedWhenNoTerminatorFollows) {
  const char16_t units[3] = {u'a', u'b', u'c'};
  std::string out;
  EXPECT_EQ(plat_utf16_to_utf8(units, 3, &out), 4u);
  EXPECT_EQ(out, "abc");
}

TEST(PlatText, IllFormedInputBecomesReplacementCharacters) {
  const char16_t lone[] = {0xD800, u'x', 0};
  std::string out;
  plat_utf16_to_utf8(lone, 10, &out);
  EXPECT_EQ(out, "\xEF\xBF\xBDx");
  // The literal is split because "\xFFa" would be read as one longer hex escape.
  EXPECT_EQ(plat_utf8_to_utf16("\xFF" "a"), std::u16string(u"\uFFFDa"));
  // C0 is refused alone, then 80 is refused as a lead byte, hence two replacements.
  EXPECT_EQ(plat_utf8_to_utf16("\xC0\x80"), std::u16string(u"\uFFFD\uFFFD"));
}

TEST(PlatError, ErrnoMapsToWindowsNumbersWithTexts) {
  EXPECT_EQ(plat_error_from_errno(ENOENT), 2u);
  EXPECT_EQ(plat_error_from_errno(EACCES), 5u);
  std::string text;
  ASSERT_TRUE(plat_error_text(2, &text));
  EXPECT_EQ(text, "The system cannot find the file specified.\r\n");
  EXPECT_FALSE(plat_error_text(0xDEADBEEF, &text));
  plat_set_last_error_from_errno(ENOSPC);
  EXPECT_EQ(plat_last_error(), 112u);
}
