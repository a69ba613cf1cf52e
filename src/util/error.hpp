// The error model: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

// An error value: the exact text the system prints, and optionally the error that caused it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The message text, as printed for "%v".
  const std::string& text() const { return text_; }
  // The underlying error, or nullptr when there is none.
  const Error* cause() const { return cause_.get(); }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace corvane

// Propagates the error of a Status/Result expression; evaluates to nothing.
#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)
#define TRY_STATUS(expr)                                                 \
  do {                                                                   \
    auto&& corvane_try_r_ = (expr);                                      \
    if (!corvane_try_r_) return ::std::unexpected(corvane_try_r_.error()); \
  } while (0)
// Declares `var` from a Result expression, or propagates its error.
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_try_, __LINE__), var, expr)
#define TRY_ASSIGN_IMPL(tmp, var, expr)                      \
  auto tmp = (expr);                                         \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  var = std::move(*tmp)
