#include "native/base/result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2) return Failure{"odd: " + std::to_string(n)};
  return n / 2;
}

// A value that reaches T only by a boolean or pointer conversion does not make a success:
// `return "not allowed";` from a Result<bool, std::string> function must not compile.
struct Base {};
struct Derived : Base {};
static_assert(std::is_constructible_v<Result<bool, std::string>, bool>);
static_assert(!std::is_constructible_v<Result<bool, std::string>, const char*>);
static_assert(!std::is_convertible_v<const char (&)[12], Result<bool, std::string>>);
static_assert(!std::is_convertible_v<int, Result<bool, std::string>>);
static_assert(!std::is_convertible_v<std::unique_ptr<int>, Result<bool, int>>);
static_assert(!std::is_constructible_v<Result<const void*, int>, const int*>);
static_assert(!std::is_constructible_v<Result<const Base*, int>, Derived*>);
static_assert(!std::is_constructible_v<Result<const int*, int>, std::nullptr_t>);
static_assert(std::is_convertible_v<int*, Result<const int*, int>>);
static_assert(std::is_convertible_v<const char (&)[3], Result<const char*, int>>);
// The reason still converts the usual way, and other values keep their conversions.
static_assert(std::is_convertible_v<Failure<const char*>, Result<bool, std::string>>);
static_assert(std::is_convertible_v<const char*, Result<std::string, int>>);
static_assert(std::is_convertible_v<int, Result<long, std::string>>);

// A success converts implicitly only where the value's own constructor does: `return 3;`
// is no vector of three zeros, `return new W;` no owner, `return 5;` no duration.
static_assert(!std::is_convertible_v<int, Result<std::vector<int>, std::string>>);
static_assert(std::is_constructible_v<Result<std::vector<int>, std::string>, int>);
static_assert(!std::is_convertible_v<Base*, Result<std::unique_ptr<Base>, std::string>>);
static_assert(std::is_convertible_v<std::unique_ptr<Base>, Result<std::unique_ptr<Base>, std::string>>);
static_assert(!std::is_convertible_v<int, Result<std::chrono::seconds, std::string>>);
static_assert(std::is_convertible_v<std::chrono::seconds, Result<std::chrono::seconds, std::string>>);
static_assert(std::is_convertible_v<bool, Result<bool, std::string>>);
static_assert(std::is_convertible_v<const char (&)[5], Result<std::string, std::string>>);

// The yes/no trap is refused inside std::optional too, and an absent or a same-kind value
// still converts.
static_assert(!std::is_convertible_v<const char (&)[12], Result<std::optional<bool>, std::string>>);
static_assert(!std::is_constructible_v<Result<std::optional<bool>, std::string>, const char*>);
static_assert(!std::is_constructible_v<Result<std::optional<bool>, std::string>, std::optional<int>>);
static_assert(!std::is_constructible_v<Result<std::optional<const Base*>, int>, Derived*>);
static_assert(std::is_convertible_v<bool, Result<std::optional<bool>, std::string>>);
static_assert(std::is_convertible_v<std::nullopt_t, Result<std::optional<bool>, std::string>>);
static_assert(std::is_convertible_v<std::optional<bool>, Result<std::optional<bool>, std::string>>);

// A fallback converts as a success would.
template <class R, class U>
constexpr bool kFallsBackTo = requires(const R& r, U&& u) {
  r.valueOr(std::forward<U>(u));
};
static_assert(!kFallsBackTo<Result<bool, std::string>, const char (&)[3]>);
static_assert(!kFallsBackTo<Result<std::optional<bool>, std::string>, const char*>);
static_assert(!kFallsBackTo<Result<std::vector<int>, std::string>, int>);
static_assert(!kFallsBackTo<Result<std::chrono::seconds, std::string>, int>);
static_assert(kFallsBackTo<Result<bool, std::string>, bool>);
static_assert(kFallsBackTo<Result<std::string, int>, const char (&)[3]>);
static_assert(kFallsBackTo<Result<std::shared_ptr<Base>, int>, std::nullptr_t>);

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
  // Asking a success for its reason throws alike with or without a value.
  EXPECT_THROW((void)done.error(), std::bad_variant_access);
  EXPECT_THROW((void)good.error(), std::bad_variant_access);
  Result<void, int> failed = Failure{2};
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 2);
}

}  // namespace
}  // namespace qv
