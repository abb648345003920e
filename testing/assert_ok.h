/*
 * Copies the argument's Status into a local through StatusOf, whose overloads take a Status or a
 * Result, so the expression is evaluated once and that one outcome is tested and printed.
 */
#pragma once

// ASSERT_OK / EXPECT_OK for a Status or a Result: a failure prints the message.

#include <gtest/gtest.h>

#define KELVRA_STATUS_OF(expr) ::kelvra::testing::StatusOf(expr)
// A failed ASSERT_TRUE returns from the enclosing function, which must therefore return void.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    auto kelvra_st_ = KELVRA_STATUS_OF(expr);            \
    ASSERT_TRUE(kelvra_st_.ok()) << kelvra_st_.message(); \
  } while (0)
#define EXPECT_OK(expr)                                  \
  do {                                                   \
    auto kelvra_st_ = KELVRA_STATUS_OF(expr);            \
    EXPECT_TRUE(kelvra_st_.ok()) << kelvra_st_.message(); \
  } while (0)

#include "core/result.h"
#include "core/status.h"

namespace kelvra::testing {
inline Status StatusOf(const Status& s) { return s; }
template <typename T>
Status StatusOf(const Result<T>& r) {
  return r.status();
}
}  // namespace kelvra::testing
