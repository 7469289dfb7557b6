#include "native/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2) return Failure{"odd: " + std::to_string(n)};
  return n / 2;
}

TEST(Result, HoldsTheValueOrTheReason) {
  auto good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd: 3");
  EXPECT_EQ(bad.valueOr(-1), -1);
  EXPECT_THROW((void)bad.value(), std::bad_variant_access);

  // A value and a reason of one type stay apart; a move-only value moves out.
  Result<std::string, std::string> same = std::string("value");
  EXPECT_TRUE(same.ok());
  Result<std::string, std::string> sameFailed = Failure{std::string("value")};
  EXPECT_FALSE(sameFailed.ok());
  Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 7);

  Result<void, int> done;
  EXPECT_TRUE(done);
  Result<void, int> failed = Failure{2};
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 2);
}

}  // namespace
}  // namespace qv
