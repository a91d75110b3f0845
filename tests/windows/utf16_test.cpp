// The one UTF-8 <-> UTF-16 pair of the Windows sources: what reaches the Windows API from a UTF-8
// text, what comes back, and what becomes of bytes that are not UTF-8 on each side.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "krolib/utf16.h"

namespace {

using krolib::narrow;
using krolib::widen;
using krolib::widen_exact;

TEST(Utf16, Utf8TextGoesThereAndBackUnchanged) {
  struct Row {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  };
  const Row rows[] = {
      {"empty", "", L""},
      {"ASCII", "C:/kro7/log/loader.log", L"C:/kro7/log/loader.log"},
      {"Czech", "míchání běží", L"m\u00edch\u00e1n\u00ed b\u011b\u017e\u00ed"},
      {"beyond U+FFFF: a surrogate pair", "\xf0\x9f\x98\x80", L"\xd83d\xde00"},
      {"an embedded NUL is kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(widen(row.utf8), row.utf16);
    EXPECT_EQ(widen_exact(row.utf8), std::optional<std::wstring>(row.utf16));
    EXPECT_EQ(narrow(row.utf16), row.utf8);
  }
}

TEST(Utf16, WhatIsNotUtf8BecomesUfffdOrIsRefused) {
  struct Row {
    const char* name;
    std::string bytes;
    std::wstring replaced;
  };
  const Row rows[] = {
      {"a byte no UTF-8 has", "a\xff" "b", L"a\xfffd" L"b"},
      {"a cut sequence at the end", "b\xc4", L"b\xfffd"},
      {"a Windows-1250 letter", "\xe8" "ek", L"\xfffd" L"ek"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(widen(row.bytes), row.replaced);
    EXPECT_EQ(widen_exact(row.bytes), std::nullopt);
  }
}

TEST(Utf16, ALoneSurrogateBecomesUfffd) {
  EXPECT_EQ(narrow(std::wstring(L"a") + wchar_t(0xd800) + L"b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
