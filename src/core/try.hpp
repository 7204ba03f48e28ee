#pragma once

// Passing a failure on, written once: a function that returns a
// std::expected of the same error type returns the failed result's error,
// as ccache's TRY does. UDC_TRY(expression) for a result whose value is not
// needed; UDC_TRY_ASSIGN(auto name, expression) to go on with the value.

#include <expected>
#include <utility>

#define UDC_TRY_CONCAT_(a, b) a##b
#define UDC_TRY_NAME_(line) UDC_TRY_CONCAT_(udc_try_result_, line)

#define UDC_TRY(expression)                                              \
  do {                                                                   \
    if (auto&& udc_try_result_ = (expression); !udc_try_result_) {       \
      return std::unexpected(std::move(udc_try_result_).error());        \
    }                                                                    \
  } while (false)

#define UDC_TRY_ASSIGN(declaration, expression)                                                  \
  auto&& UDC_TRY_NAME_(__LINE__) = (expression);                                                 \
  if (!UDC_TRY_NAME_(__LINE__)) return std::unexpected(std::move(UDC_TRY_NAME_(__LINE__)).error()); \
  declaration = std::move(*UDC_TRY_NAME_(__LINE__))
