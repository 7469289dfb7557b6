#include "pagelift/page_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "native/base/text.h"

namespace qv::pagelift {
namespace {

TEST(PageliftPath, PdfExtensionInAnyCase) {
  struct Case {
    const char* path;
    bool pdf;
  } cases[] = {
      {"report.pdf", true},      {"/tmp/Report.PDF", true}, {"a.b.Pdf", true},    {"dir.pdf/", true},
      {"report.pdf.png", false}, {"report", false},         {"report.", false},   {"/tmp/dir.pdf/scan", false},
      {".pdf", false},           {"/tmp/.pdf", false},      {"reportpdf", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPdfPath(c.path), c.pdf) << c.path;
}

TEST(PageliftCount, UserPerceivedCharactersAgreeWithIcu) {
  const char* texts[] = {
      "",
      "plain ascii\ttext\n",
      "line\r\nbreak\r\r\n\n",
      "caf\u00e9",                                        // precomposed: one character, two bytes
      "cafe\u0301",                                       // combining accent joins the e
      "\U0001F469\u200D\U0001F4BB \U0001F1E9\U0001F1EA",  // ZWJ sequence and a flag
      "\u1100\u1161\u11A8 Hangul jamo",
      "e\u0301a\u0308 mixed \u0600123 x\r\n\u00e9\r\n",  // accents after ASCII, a prepended mark
      "\u0915\u094D\u0937 ab\U0001F44D\U0001F3FD.",
      // Characters that stand alone next to ones that join them: marks, variation
      // selectors, ZWJ sequences, jamo, voiced kana marks, and text outside the fast ranges.
      "\u00e9\u0301\u2014\u201Cq\u201D \u0416\u0483\u4E2D\u6587\u304B\u3099\uFF76\uFF9E",
      "\u00a9\uFE0F\u2764\u200D\U0001F525\uAC00\u11A8\u10D0\u10D1 \u00e9\r\n\u00e9\r\u00e9",
      // Bytes that are not UTF-8 between characters that stand alone.
      "\u00e9\x80\u00e9 a\xC3(\xE2\x82\u00e9\xED\xA0\x80z\xF0\x9F",
  };
  for (const char* t : texts) EXPECT_EQ(userCharacterCount(t), graphemeCount(t)) << t;
  EXPECT_EQ(userCharacterCount("cafe\u0301"), 4u);
  EXPECT_EQ(userCharacterCount("a\r\nb"), 3u);
}

TEST(PageliftCount, CharactersThatStandAloneNeverJoinANeighbour) {
  // Every code point the counter takes as standing alone has a break class that joins
  // nothing (Other, Control, CR, LF)...
  std::string all;
  size_t alone = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!standsAlone(cp)) continue;
    int cls = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_GRAPHEME_CLUSTER_BREAK);
    EXPECT_TRUE(cls == U_GCB_OTHER || cls == U_GCB_CONTROL || cls == U_GCB_CR || cls == U_GCB_LF)
        << std::hex << static_cast<uint32_t>(cp);
    appendCodePoint(all, cp);
    ++alone;
  }
  // ... and ICU's break iterator puts a boundary between each of them and the next.
  EXPECT_EQ(graphemeCount(all), alone);
  EXPECT_EQ(userCharacterCount(all), alone);
}

TEST(PageliftPdfText, PageTextEndsAtANulOrAtBytesThatAreNotUtf8) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string kept;
  } cases[] = {
      {"", ""},
      {"plain\n\f", "plain\n\f"},
      {"caf\u00e9 \u20AC \U0001F600 \uFFFF", "caf\u00e9 \u20AC \U0001F600 \uFFFF"},
      {"ab\0cd"s, "ab"},
      {"ok\xED\xA0\x80rest", "ok"},    // a surrogate
      {"ok\xF4\x90\x80\x80x", "ok"},   // past U+10FFFF
      {"ok\xC0\xAFx", "ok"},           // an overlong form
      {"ok\xE2\x82", "ok"},            // cut short at the end
      {"ok\xE2\x82\x41\u00e9", "ok"},  // cut short before the next character
      {"\x80\u00e9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.text), c.kept) << c.text;
}

TEST(PageliftPdfText, MarkersOnlyForPagesWithText) {
  PdfTextBuilder b;
  EXPECT_TRUE(b.addPage(0, "one"));
  EXPECT_TRUE(b.addPage(1, ""));
  EXPECT_TRUE(b.addPage(2, std::nullopt));
  EXPECT_TRUE(b.addPage(3, "four"));
  EXPECT_EQ(b.text(), "\n[Page 1]\none\n[Page 4]\nfour");
  EXPECT_EQ(b.characterCount(), graphemeCount(b.text()));
  EXPECT_EQ(printedForm(PdfTextBuilder().text()), "\n");
}

TEST(PageliftPdfText, StopsOnlyAfterThePageThatPassesTheCap) {
  const std::string marker1 = "\n[Page 1]\n";
  // Exactly at the cap: reading goes on.
  PdfTextBuilder atCap;
  EXPECT_TRUE(atCap.addPage(0, std::string(kMaxCharacters - marker1.size(), 'x')));
  EXPECT_EQ(atCap.characterCount(), kMaxCharacters);
  // The page that passes the cap is kept whole, and then reading stops.
  EXPECT_FALSE(atCap.addPage(1, "y"));
  EXPECT_EQ(atCap.text().substr(atCap.text().size() - 11), "\n[Page 2]\ny");

  // Characters, not bytes: 400,000 two-byte characters stay under the cap.
  std::string accents;
  for (int i = 0; i < 200'000; ++i) accents += "\u00e9";
  PdfTextBuilder wide;
  EXPECT_TRUE(wide.addPage(0, accents));
  EXPECT_TRUE(wide.addPage(1, accents));
  EXPECT_FALSE(wide.addPage(2, accents));
  EXPECT_EQ(wide.characterCount(), graphemeCount(wide.text()));
}

TEST(PageliftPdfText, CountEqualsCountOfTheWholeText) {
  // A page ending in CR joins the next marker's LF into one character.
  PdfTextBuilder b;
  b.addPage(0, "a\r");
  b.addPage(1, "\u0301b\r\n");
  b.addPage(2, "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(b.characterCount(), graphemeCount(b.text()));
}

TEST(PageliftImageText, LinesJoinedWithLineFeeds) {
  EXPECT_EQ(printedForm(joinLines({})), "\n");
  EXPECT_EQ(printedForm(joinLines({"first", "second"})), "first\nsecond\n");
}

}  // namespace
}  // namespace qv::pagelift
