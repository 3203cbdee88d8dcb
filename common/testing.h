// GoogleTest matchers for Result values.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/failure.h"

// Matches a Result that converts to true; on failure the listener shows the error message, so a
// failed expectation explains itself.
MATCHER(IsOk, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with \"" << arg.error().message << "\"";
  return false;
}

MATCHER_P(FailsWith, message, "fails with \"" + std::string(message) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message << "\"";
  // The message must equal `message` exactly, while FailsWithPrefix below accepts any message that
  // starts with it.
  return arg.error().message == std::string(message);
}

MATCHER_P(FailsWithPrefix, prefix, "fails with a message starting \"" + std::string(prefix) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message << "\"";
  return arg.error().message.starts_with(std::string(prefix));
}

// Names a parameterised case after its `name` member.
struct CaseName {
  template <class T>
  std::string operator()(const testing::TestParamInfo<T>& param) const {
    return param.param.name;
  }
};

// Lets GoogleTest print a Result as its outcome and failure message when an expectation on it
// fails.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result) {
    *os << "a success";
  } else {
    *os << "a failure \"" << result.error().message << "\"";
  }
}
