// An assertion shared by the tests of the native and the Windows build (GoogleTest only).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kro_testing {

// Success when each of `expected` appears in `records` in this order (others may come between).
inline ::testing::AssertionResult appear_in_order(const std::vector<std::string>& records,
                                                  const std::vector<std::string>& expected) {
  auto it = records.begin();
  for (const auto& want : expected) {
    const auto found = std::find(it, records.end(), want);
    if (found == records.end()) {
      std::string all;
      for (const auto& r : records) all += "\n  " + r;
      return ::testing::AssertionFailure() << "missing or out of order: " << want << "\nrecords:" << all;
    }
    it = found + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kro_testing
