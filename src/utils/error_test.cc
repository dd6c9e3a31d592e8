/*
 * Checks how errors are coded, passed up and formatted. Small helpers that fail on odd numbers are
 * chained through the NUVRA_TRY macros, so each test can tell from the number in the message which
 * step failed first.
 */
#include "utils/error.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

TEST(ErrorCode, LeadingSnakeCaseCode) {
  // A code is expected only when the text opens with a snake-case word that ends at a colon or at
  // the end of the text; otherwise it is empty.
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"team_ledger_full: the ledger holds 500 entries", "team_ledger_full"},
      {"database_busy", "database_busy"},
      {"invalid args `key` for command `x`: missing", ""},
      {"Project not found", ""},
      {"[database_busy] locked", ""},
      {"", ""},
      {"_leading: x", ""},
      {"v2_store: x", "v2_store"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.text).code(), c.code) << c.text;
  }
}

Result<int> half(int v) {
  if (v % 2) return fail("odd_value: {} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  int h = 0;
  NUVRA_TRY_ASSIGN(h, half(v));
  // h is both argument and target here. quarter(6) stores 3 first, then this call fails, so the
  // error names 3, not 6.
  NUVRA_TRY_ASSIGN(h, half(h));
  return h;
}

Status check_even(int v) {
  // The halved value is dropped; only a failure passes through, from Result<int> into Status.
  NUVRA_TRY(half(v));
  return ok();
}

// Two lets in one scope: each needs a temporary of its own.
Result<int> eighth(int v) {
  NUVRA_TRY_LET(int q, quarter(v));
  NUVRA_TRY_LET(auto e, half(q));
  return e;
}

TEST(ErrorPropagation, TryMacrosStopAtFirstFailure) {
  EXPECT_EQ(eighth(16).value(), 2);
  EXPECT_EQ(eighth(12).error().text(), "odd_value: 3 is odd");
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().text(), "odd_value: 3 is odd");
  EXPECT_EQ(quarter(5).error().code(), "odd_value");
  EXPECT_TRUE(check_even(4));
  EXPECT_FALSE(check_even(3));
}

TEST(ErrorResult, ConvertsWithStdExpected) {
  std::expected<int, Error> plain = half(4);
  Result<int> back = plain;
  EXPECT_EQ(back, Result<int>(2));
  EXPECT_NE(half(3), Result<int>(1));
  EXPECT_EQ(half(6), 3);
}

TEST(ErrorFormat, ErrorIsAFormatArgument) {
  EXPECT_EQ(fmt::format("[StoragePlane] failed: {}", Error("disk full")),
            "[StoragePlane] failed: disk full");
}

TEST(ErrorPropagation, PrefixChainsCause) {
  EXPECT_EQ(Error("disk full").with_prefix("save failed: ").text(), "save failed: disk full");
}

}  // namespace
}  // namespace nuvra
