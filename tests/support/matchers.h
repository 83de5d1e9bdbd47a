/*
 * Gives tests checks for result values that show the error's message when they fail. The
 * expression is evaluated once and bound to a const reference, which keeps a temporary alive for
 * the block. The message after << is built only on failure, when there is an error to read.
 */
#pragma once

#include <gtest/gtest.h>

// Assertions on base::Result / base::Status values that print the error text.
#define EXPECT_OK(expr)                                                                 \
  do {                                                                                  \
    const auto& parvox_r_ = (expr);                                                     \
    EXPECT_TRUE(parvox_r_.has_value()) << #expr << ": " << parvox_r_.error().Message(); \
  } while (0)
// Returns from the calling function on failure, so the lines after it may use the value.
// EXPECT_ERR_IS and EXPECT_ERR_TEXT also return, on unexpected success, so these macros fit only
// in functions returning void.
#define ASSERT_OK(expr)                                                                 \
  do {                                                                                  \
    const auto& parvox_r_ = (expr);                                                     \
    ASSERT_TRUE(parvox_r_.has_value()) << #expr << ": " << parvox_r_.error().Message(); \
  } while (0)
// Expects a failure whose error is (or wraps) `err`.
#define EXPECT_ERR_IS(expr, err)                                                            \
  do {                                                                                      \
    const auto& parvox_r_ = (expr);                                                         \
    ASSERT_FALSE(parvox_r_.has_value()) << #expr << " succeeded";                           \
    EXPECT_TRUE(parvox_r_.error().Is(err)) << #expr << ": " << parvox_r_.error().Message(); \
  } while (0)
// Expects a failure with exactly this text.
#define EXPECT_ERR_TEXT(expr, text)                               \
  do {                                                            \
    const auto& parvox_r_ = (expr);                               \
    ASSERT_FALSE(parvox_r_.has_value()) << #expr << " succeeded"; \
    EXPECT_EQ(parvox_r_.error().Message(), text);                 \
  } while (0)
