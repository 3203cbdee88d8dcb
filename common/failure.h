// Failures are values: every fallible operation returns Result<T>, which holds either
// the value or one Failure carrying a single human-readable message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
 public:
  using std::expected<T, Failure>::expected;
  Result(Failure failure) : std::expected<T, Failure>(std::unexpect, std::move(failure)) {}
};

// A failure with one of our own fixed messages.
Failure error(std::string_view text);

// A failure for an operating-system error number: "No such file or directory (os error 2)".
Failure os_error(int err);

// os_error(errno), read at the moment of the call.
Failure last_os_error();

// Unwraps a Result, or returns its failure from the enclosing function.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_) return Failure{std::move(try_result_).error()}; \
    *std::move(try_result_);                                       \
  })
