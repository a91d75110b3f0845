#include "krolib/value.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "krolib/error.h"

namespace {

using krolib::List;
using krolib::Map;
using krolib::Value;

std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(ReprDouble, GivesShortestRoundTripTextWithPointOrExponent) {
  struct Row {
    double in;
    const char* out;
  };
  const Row rows[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456789.0, "123456789.0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(krolib::repr_double(row.in), row.out);
    if (std::isfinite(row.in)) {
      // strtod, not stod: stod refuses subnormals such as 5e-324.
      EXPECT_EQ(std::strtod(krolib::repr_double(row.in).c_str(), nullptr), row.in);
    }
  }
}

TEST(Map, KeepsInsertionOrderAndReplacingKeepsThePlace) {
  Map m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("c", 3);
  m.set("a", "x");
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("a"), Value("x"));
  m["d"] = 4;
  m["b"] = 5;
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(m.at("b"), Value(5));
}

TEST(Map, EraseRemovesOneKeyAndKeepsTheOrderOfTheRest) {
  Map m{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(m.find("b"), nullptr);
  EXPECT_EQ(m.at("c"), Value(3));
}

TEST(Map, InitializerListWithRepeatedKeyKeepsTheFirstPlaceAndLastValue) {
  Map m{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.at("a"), Value(3));
}

TEST(Map, AtOfMissingKeyThrowsLookupErrorNamingTheKey) {
  Map m{{"a", 1}};
  try {
    (void)m.at("missing");
    FAIL() << "no error";
  } catch (const krolib::LookupError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
  const Map& cm = m;
  EXPECT_THROW((void)cm.at("nope"), krolib::LookupError);
}

// Past the index threshold lookups go through the hash index: it must follow every change.
TEST(Map, LargeMapStaysConsistentThroughSetEraseAndCopy) {
  constexpr int n = 200;
  Map m;
  for (int i = 0; i < n; ++i) m.set(fmt::format("key{}", i), i);
  ASSERT_EQ(m.size(), std::size_t{n});
  for (int i = 0; i < n; ++i) ASSERT_EQ(m.at(fmt::format("key{}", i)), Value(i));

  // Erase every third key; later keys shift down and must still be found.
  for (int i = 0; i < n; i += 3) ASSERT_TRUE(m.erase(fmt::format("key{}", i)));
  for (int i = 0; i < n; ++i) {
    const Value* v = m.find(fmt::format("key{}", i));
    if (i % 3 == 0) {
      ASSERT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      ASSERT_EQ(*v, Value(i));
    }
  }
  // Replacing keeps place, new keys go to the end.
  m.set("key1", "one");
  m.set("new", true);
  EXPECT_EQ(m.begin()->first, "key1");
  EXPECT_EQ((m.end() - 1)->first, "new");

  Map copy = m;
  copy.set("only_in_copy", 1);
  copy.erase("key2");
  EXPECT_EQ(m.find("only_in_copy"), nullptr);
  EXPECT_NE(m.find("key2"), nullptr);
  EXPECT_EQ(copy.find("key2"), nullptr);
  EXPECT_EQ(copy.at("key1"), Value("one"));

  Map assigned;
  assigned.set("x", 1);
  assigned = copy;
  EXPECT_EQ(assigned, copy);
  EXPECT_EQ(assigned.find("x"), nullptr);
  EXPECT_EQ(assigned.at("only_in_copy"), Value(1));

  Map moved = std::move(assigned);
  EXPECT_EQ(moved.at("new"), Value(true));

  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.set("a", 1);
  EXPECT_EQ(moved.at("a"), Value(1));
}

TEST(Map, IndexIsBuiltWhenAMapGrowsPastTheThresholdByAppend) {
  Map m;
  for (int i = 0; i < 40; ++i) m.append_unique(std::to_string(i), i);
  for (int i = 39; i >= 0; --i) ASSERT_EQ(m.at(std::to_string(i)), Value(i));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(m.erase(std::to_string(i)));
  EXPECT_TRUE(m.empty());
  m.set("again", 1);
  EXPECT_EQ(m.at("again"), Value(1));
}

TEST(Value, EqualityComparesNumbersByValueAndKeepsBooleansApart) {
  struct Row {
    const char* name;
    Value a, b;
    bool equal;
  };
  const Row rows[] = {
      {"int and equal double", 2, 2.0, true},
      {"int and other double", 2, 2.5, false},
      {"true and 1", true, 1, false},
      {"false and 0.0", false, 0.0, false},
      {"bools", true, true, true},
      {"absent", Value(), nullptr, true},
      {"absent and 0", Value(), 0, false},
      {"text and number", "2", 2, false},
      {"large int and its rounded double", Value(9007199254740993LL), 9007199254740992.0, false},
      {"nan", std::nan(""), std::nan(""), false},
      {"lists", List{1, "a"}, List{1.0, "a"}, true},
      {"lists of other order", List{1, 2}, List{2, 1}, false},
      {"maps in any order", Map{{"a", 1}, {"b", 2}}, Map{{"b", 2.0}, {"a", 1}}, true},
      {"maps with other value", Map{{"a", 1}}, Map{{"a", 2}}, false},
      {"maps with other keys", Map{{"a", 1}}, Map{{"b", 1}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
    EXPECT_EQ(row.b == row.a, row.equal);
  }
}

TEST(Value, AccessorOfTheWrongKindThrowsValueErrorNamingBothKinds) {
  Value text("x");
  try {
    (void)text.as_int();
    FAIL() << "no error";
  } catch (const krolib::ValueError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("integer"), std::string::npos) << msg;
    EXPECT_NE(msg.find("text"), std::string::npos) << msg;
  }
  EXPECT_THROW((void)Value(1.5).as_int(), krolib::ValueError);
  EXPECT_THROW((void)Value(1).as_bool(), krolib::ValueError);
  EXPECT_THROW((void)Value().as_map(), krolib::ValueError);
  EXPECT_THROW((void)Value(Map{}).as_list(), krolib::ValueError);
  EXPECT_THROW((void)Value(true).as_double(), krolib::ValueError);
  EXPECT_EQ(Value(3).as_double(), 3.0);
}

TEST(Value, HoldsEachKindAndFitsInFortyBytes) {
  EXPECT_EQ(sizeof(Value), 40u);
  EXPECT_EQ(Value().kind(), Value::Kind::absent);
  EXPECT_EQ(Value(true).kind(), Value::Kind::boolean);
  EXPECT_EQ(Value(7u).kind(), Value::Kind::integer);
  EXPECT_EQ(Value(7L).as_int(), 7);
  EXPECT_EQ(Value(0.5).kind(), Value::Kind::real);
  EXPECT_EQ(Value(std::string_view("sv")).as_text(), "sv");
  EXPECT_EQ(Value(List{}).kind(), Value::Kind::list);
  EXPECT_EQ(Value(Map{}).kind(), Value::Kind::map);
  Value v = Map{{"a", List{1}}};
  v.as_map().at("a").as_list().push_back(2);
  EXPECT_EQ(v, Value(Map{{"a", List{1, 2}}}));
}

TEST(Value, DebugStringRendersNestedValues) {
  Value v = Map{{"a", 1}, {"b", List{true, nullptr, "x"}}, {"c", 2.0}, {"d", "q\"\n"}, {"e", Map{}}};
  EXPECT_EQ(krolib::to_debug_string(v), R"({"a": 1, "b": [true, null, "x"], "c": 2.0, "d": "q\"\n", "e": {}})");
  EXPECT_EQ(krolib::to_debug_string(Value(false)), "false");
  EXPECT_EQ(krolib::to_debug_string(Value(List{})), "[]");
}

}  // namespace
