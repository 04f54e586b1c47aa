#pragma once
// Checks that a call fails with a given failure type and message, for tests of every part
// of the core:
//   expect_failure<Failure>([&] { eval(sum); }, "Two vectors are not equal in length!");
// A call that returns normally, or throws another type, fails the test at the caller's line.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "tarq/failure.hpp"

namespace tarq::testing {

template <class Expected, class Call>
::testing::AssertionResult fails_with(Call&& call, const std::string& message) {
  try {
    std::forward<Call>(call)();
  } catch (const Expected& e) {
    if (e.what() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with \"" << e.what() << "\", expected \"" << message << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "failed with another type (" << typeid(e).name() << "): \""
                                         << e.what() << "\"";
  }
  return ::testing::AssertionFailure() << "returned normally, expected \"" << message << "\"";
}

}  // namespace tarq::testing

// EXPECT_FAILURE(Type, statement, "message"): the statement fails with Type and that message.
#define EXPECT_FAILURE(Type, statement, message) \
  EXPECT_TRUE(::tarq::testing::fails_with<Type>([&] { statement; }, message))
