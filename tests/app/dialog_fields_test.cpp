// Reading, limiting and committing the dialog's typed values.
#include "analyzer/app/dialog_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tsc {
namespace {

TEST(CommitOnRepeat, AppliesOnlyWhenTheSameTextIsReportedTwiceInARow) {
  FieldMemory m;
  // Typing "0.8" reports "0", "0.", "0.8": no two equal in a row.
  EXPECT_FALSE(CommitOnRepeat(&m, "0"));
  EXPECT_FALSE(CommitOnRepeat(&m, "0."));
  EXPECT_FALSE(CommitOnRepeat(&m, "0.8"));
  // Typing the 8 over itself reports "0.8" again.
  EXPECT_TRUE(CommitOnRepeat(&m, "0.8"));
  EXPECT_TRUE(CommitOnRepeat(&m, "0.8"));
  EXPECT_FALSE(CommitOnRepeat(&m, "0.8\n"));  // Enter in a multi-line field
  // The empty text of a fresh memory counts as a report.
  FieldMemory fresh;
  EXPECT_TRUE(CommitOnRepeat(&fresh, ""));
}

TEST(CommitOnRepeat, ComparesAtMost199Characters) {
  FieldMemory m;
  const std::string a = std::string(199, '1') + "2";
  const std::string b = std::string(199, '1') + "3";
  EXPECT_FALSE(CommitOnRepeat(&m, a));
  EXPECT_TRUE(CommitOnRepeat(&m, b));
}

struct LimitCase {
  int field;
  const char* text;
  double stored;
};

TEST(ReadFieldValue, LimitsTable) {
  const LimitCase cases[] = {
      {kFieldNoteThold, "0.8", 0.8f},        {kFieldNoteThold, "-1", 0.0},
      {kFieldNoteThold, "11", 10.0},         {kFieldAreaThold, "12", 10.0},
      {kFieldCoeff, "5000", 1.0},            {kFieldCoeff, "-3", 0.0},
      {kFieldCoeff, "140", 0.14}, {kFieldDepth, "0", 1},
      {kFieldDepth, "-7", 1},                {kFieldDepth, "100", 64},
      {kFieldDepth, "16.9", 16},             {kFieldIterations, "7.9", 7},
      {kFieldIterations, "11", 10},          {kFieldIterations, "-2", 0},
      {kFieldDecay, "250", 2.0},             {kFieldDecay, "150", 1.5},
      {kFieldDecay, "-1", 0.0},              {kFieldSlideband, "-30", -20.0},
      {kFieldSlideband, "41", 40.0},         {kFieldBassBoost, "101", 100.0},
      {kFieldBassBoost, "-5", 0.0},          {kFieldGoTo, "12345", 12345},
      {kFieldNoteThold, "  0.25xyz", 0.25f},  // sscanf reads the leading number
  };
  for (const LimitCase& c : cases) {
    double v = -999.0;
    ASSERT_TRUE(ReadFieldValue(c.field, c.text, &v)) << c.field << " " << c.text;
    EXPECT_NEAR(v, c.stored, 1e-6) << c.field << " " << c.text;
  }
}

TEST(ReadFieldValue, TextsThatDoNotParseLeaveTheSetting) {
  const int fields[] = {kFieldNoteThold, kFieldAreaThold, kFieldTimeScale, kFieldCoeff,
                        kFieldIterations, kFieldDecay,     kFieldDepth,     kFieldSlideband,
                        kFieldBassBoost,  kFieldGoTo};
  const char* texts[] = {"", "abc", "nan", "NaN", "inf", "-inf", "infinity", "1e999", "-", " "};
  for (int f : fields) {
    for (const char* t : texts) {
      double v = 42.0;
      // "1e999" overflows a float to infinity; the integer fields do not
      // read "1e999" as a number either way except as 1.
      if (std::string(t) == "1e999" && (f == kFieldDepth || f == kFieldGoTo)) continue;
      EXPECT_FALSE(ReadFieldValue(f, t, &v)) << f << " '" << t << "'";
      EXPECT_EQ(v, 42.0);
    }
  }
}

TEST(ParseIntText, ReadsLikePercentDAndLimitsToTheIntRange) {
  int v = 0;
  ASSERT_TRUE(ParseIntText(" -12abc", &v));
  EXPECT_EQ(v, -12);
  ASSERT_TRUE(ParseIntText("99999999999999999999", &v));
  EXPECT_EQ(v, 2147483647);
  ASSERT_TRUE(ParseIntText("-99999999999999999999", &v));
  EXPECT_EQ(v, -2147483647 - 1);
  EXPECT_FALSE(ParseIntText("m5", &v));
}

}  // namespace
}  // namespace tsc
