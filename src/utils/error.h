// Error values of the whole system: Error holds the user-visible text, Result<T> carries a
// value or an Error, and NUVRA_TRY / NUVRA_TRY_ASSIGN / NUVRA_TRY_LET propagate failures.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace nuvra {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const& { return text_; }
  std::string&& text() && { return std::move(text_); }

  // The leading snake_case code ("team_ledger_full" of "team_ledger_full: ..."); empty when
  // the text does not start with one.
  std::string_view code() const;

  // A new error whose text is "<prefix><this text>", for "<action> failed: <cause>" chains.
  Error with_prefix(std::string_view prefix) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// std::expected with [[nodiscard]], so a dropped Result or Status does not compile
// (-Werror). Converts both ways with std::expected, and std::unexpected<Error> stands for
// a failure as with std::expected itself.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
      : Base(std::move(other)) {}

  // Without this, std::expected's value comparison would take the other Result as its value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

// The error result carrying `text`; also named err_from_str.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline Status ok() { return {}; }

}  // namespace nuvra

// Lets an Error stand directly as a format argument ("failed: {}", error).
template <>
struct fmt::formatter<nuvra::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const nuvra::Error& e, FormatContext& ctx) const {
    auto out = ctx.out();
    for (char c : e.text()) *out++ = c;
    return out;
  }
};

#define NUVRA_TRY(expr)                                               \
  do {                                                                \
    auto&& nuvra_try_result_ = (expr);                                \
    if (!nuvra_try_result_) {                                         \
      return ::std::unexpected(std::move(nuvra_try_result_).error()); \
    }                                                                 \
  } while (0)

#define NUVRA_TRY_ASSIGN(lhs, expr)                                   \
  do {                                                                \
    auto&& nuvra_try_result_ = (expr);                                \
    if (!nuvra_try_result_) {                                         \
      return ::std::unexpected(std::move(nuvra_try_result_).error()); \
    }                                                                 \
    lhs = std::move(*nuvra_try_result_);                              \
  } while (0)

#define NUVRA_TRY_CONCAT_INNER_(a, b) a##b
#define NUVRA_TRY_CONCAT_(a, b) NUVRA_TRY_CONCAT_INNER_(a, b)

// Declares `var` (`auto x` or `Type x`) from the value of a Result, or returns the Result's
// error from the enclosing function:
//   NUVRA_TRY_LET(auto connection, storage::open_app_database());
#define NUVRA_TRY_LET(var, expr) \
  NUVRA_TRY_LET_IMPL_(var, expr, NUVRA_TRY_CONCAT_(nuvra_try_let_, __LINE__))
#define NUVRA_TRY_LET_IMPL_(var, expr, tmp)                   \
  auto&& tmp = (expr);                                        \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  var = std::move(*tmp)
