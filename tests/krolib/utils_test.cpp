#include "krolib/utils.h"

#include <cmath>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krolib/error.h"

namespace {

using krolib::KeyPath;
using krolib::List;
using krolib::Map;
using krolib::Value;

std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(Str2, AbsentGivesEmptyTextAndTextStaysAsIs) {
  EXPECT_EQ(krolib::str2(std::nullopt), "");
  EXPECT_EQ(krolib::str2("abc"), "abc");
  EXPECT_EQ(krolib::str2(std::string("")), "");
  std::optional<std::string> held = "x";
  EXPECT_EQ(krolib::str2(held), "x");
}

TEST(Flatten, OpensNestedListsToAnyDepthAndNothingElse) {
  const Map m{{"k", List{9}}};
  const List lst{1, List{2, List{3, List{}}}, m, 4, List{List{List{}}}, "ab"};
  std::vector<Value> got;
  for (const Value& v : krolib::flatten(lst)) got.push_back(v);
  EXPECT_EQ(got, (std::vector<Value>{1, 2, 3, m, 4, "ab"}));

  EXPECT_EQ(krolib::flatten(List{}).next(), nullptr);
  EXPECT_EQ(krolib::flatten(List{List{}, List{List{}}}).next(), nullptr);
}

TEST(Flatten, WorksOutEachElementOnlyWhenAskedAndOwnsATemporaryList) {
  // Borrowed: an element changed after the range was made but before it is reached is seen
  // changed, which shows nothing was copied or computed ahead.
  List lst{1, List{2, 3}, 4};
  auto range = krolib::flatten(lst);
  EXPECT_EQ(*range.next(), Value(1));
  lst[1].as_list()[1] = "late";
  lst[2] = "later";
  EXPECT_EQ(*range.next(), Value(2));
  EXPECT_EQ(*range.next(), Value("late"));
  EXPECT_EQ(*range.next(), Value("later"));
  EXPECT_EQ(range.next(), nullptr);
  EXPECT_EQ(range.next(), nullptr);

  // Owned: the temporary list lives in the range, also after the range itself has moved.
  auto owned = krolib::flatten(List{List{"a"}, "b"});
  auto moved = std::move(owned);
  std::vector<Value> got;
  for (const Value& v : moved) got.push_back(v);
  EXPECT_EQ(got, (std::vector<Value>{"a", "b"}));
  static_assert(std::input_iterator<krolib::Flatten::iterator>);
}

TEST(ExpandDict, GivesLeafPathsDepthFirstInMapOrder) {
  const List e_list{1, Map{{"inner", 1}}};
  const Map d{{"a", 1}, {"b", Map{{"c", 2}, {"d", Map{}}}}, {"e", e_list}};
  struct Row {
    const char* name;
    KeyPath ks_prev;
    std::vector<KeyPath> paths;
  };
  const Row rows[] = {
      {"no prefix", {}, {{"a"}, {"b", "c"}, {"e"}}},
      {"prefix x", {"x"}, {{"x", "a"}, {"x", "b", "c"}, {"x", "e"}}},
      {"prefix x y", {"x", "y"}, {{"x", "y", "a"}, {"x", "y", "b", "c"}, {"x", "y", "e"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<KeyPath> paths;
    std::vector<Value> leaves;
    for (const auto& pl : krolib::expand_dict(d, row.ks_prev)) {
      paths.push_back(pl.path);
      leaves.push_back(*pl.leaf);
    }
    EXPECT_EQ(paths, row.paths);
    EXPECT_EQ(leaves, (std::vector<Value>{1, 2, e_list}));
  }
}

TEST(ExpandDict, PathsAreFreshAndEmptyMapsYieldNothing) {
  Map d{{"a", Map{{"b", 1}, {"c", 2}}}, {"z", Map{{"y", Map{}}}}};
  auto range = krolib::expand_dict(Map(d));
  auto first = range.next();
  ASSERT_TRUE(first);
  first->path.push_back("changed by consumer");
  first->path[0] = "q";
  auto second = range.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, (KeyPath{"a", "c"}));
  EXPECT_EQ(*second->leaf, Value(2));
  EXPECT_FALSE(range.next());
  EXPECT_FALSE(krolib::expand_dict(Map{}).next());
  EXPECT_FALSE(krolib::expand_dict(Map{{"e", Map{}}}).next());
}

TEST(MergeDeep, MergesLeafByLeafWithLaterMapsWinning) {
  struct Row {
    const char* name;
    std::vector<Map> in;
    Map out;
    std::vector<std::string> top_keys;
  };
  const Row rows[] = {
      {"nested merge",
       {Map{{"a", Map{{"b", 1}, {"c", 2}}}}, Map{{"a", Map{{"c", 3}, {"d", 4}}}, {"e", 5}}},
       Map{{"a", Map{{"b", 1}, {"c", 3}, {"d", 4}}}, {"e", 5}},
       {"a", "e"}},
      {"leaf replaces nested map", {Map{{"a", Map{{"b", 1}}}}, Map{{"a", 7}}}, Map{{"a", 7}}, {"a"}},
      {"empty nested map clears nothing", {Map{{"a", Map{{"b", 1}}}}, Map{{"a", Map{}}}}, Map{{"a", Map{{"b", 1}}}}, {"a"}},
      {"empty nested map alone", {Map{{"a", Map{}}}}, Map{}, {}},
      {"no maps", {}, Map{}, {}},
      {"nested map replaces leaf", {Map{{"a", 1}}, Map{{"a", Map{{"b", 2}}}}}, Map{{"a", Map{{"b", 2}}}}, {"a"}},
      {"order of first setting", {Map{{"x", 1}, {"y", 2}}, Map{{"z", 3}, {"x", 4}}}, Map{{"x", 4}, {"y", 2}, {"z", 3}}, {"x", "y", "z"}},
      {"lists are leaves", {Map{{"l", List{1, 2}}}, Map{{"l", List{3}}}}, Map{{"l", List{3}}}, {"l"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Map got = krolib::merge_deep(row.in);
    EXPECT_EQ(got, row.out) << krolib::to_debug_string(got);
    EXPECT_EQ(keys_of(got), row.top_keys);
  }
  Map merged = krolib::merge_deep(rows[0].in[0], rows[0].in[1]);
  EXPECT_EQ(keys_of(merged.at("a").as_map()), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(krolib::merge_deep().empty());
}

TEST(MergeDeep, LeavesTheArgumentsUnchangedAndSharesNoMapWithThem) {
  const Map a{{"a", Map{{"b", 1}}}};
  Map b{{"a", Map{{"c", 2}}}};
  const Map a_before = a, b_before = b;
  Map merged = krolib::merge_deep(a, b);
  merged.at("a").as_map().set("b", 99);
  merged.at("a").as_map().set("new", 1);
  EXPECT_EQ(a, a_before);
  EXPECT_EQ(b, b_before);
  Map single = krolib::merge_deep(b);
  single.at("a").as_map().set("c", 0);
  EXPECT_EQ(b, b_before);
}

TEST(HumanizeDt, WritesHoursMinutesSecondsAndMilliseconds) {
  struct Row {
    double s;
    const char* out;
  };
  const Row rows[] = {
      {3661.5, "1:01:01.500"}, {0, "0:00:00.000"},   {90061.25, "25:01:01.250"}, {-5, "-1:59:55.000"},
      {59.999, "0:00:59.999"}, {0.001, "0:00:00.001"}, {-0.5, "-1:59:59.500"},  {360000, "100:00:00.000"},
      {-0.0, "0:00:00.000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(krolib::humanize_dt(row.s), row.out);
  }
  EXPECT_EQ(krolib::humanize_dt(61), "0:01:01.000");
}

TEST(HumanizeDt, EveryFiniteDurationHasAText) {
  // Past 1.8e305 seconds s * 1000 overflows: such a duration is a whole number of seconds.
  struct Row {
    double s;
    const char* out;
  };
  const Row rows[] = {
      {1e306,
       "277777777777777794741660457787902969561474602903218439242198021408309595041709473735052655645660293239964"
       "982036317904881717547851908876485073111999757045516589880930021213568957706187436710267769234076077923823"
       "421571912984808866440840245915110203278434485745896757611385415410246684812425096613809094656:16:48.000"},
      {-1e306,
       "-277777777777777794741660457787902969561474602903218439242198021408309595041709473735052655645660293239964"
       "982036317904881717547851908876485073111999757045516589880930021213568957706187436710267769234076077923823"
       "421571912984808866440840245915110203278434485745896757611385415410246684812425096613809094656:43:12.000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.s);
    EXPECT_EQ(krolib::humanize_dt(row.s), row.out);
  }
  // Every binary magnitude, both signs: hours, then two, two and three digits.
  for (int e = -1074; e <= 1023; ++e) {
    for (double sign : {1.0, -1.0}) {
      const double s = sign * std::ldexp(1.0, e);
      SCOPED_TRACE(s);
      const std::string text = krolib::humanize_dt(s);
      const std::size_t colon = text.find(':');
      ASSERT_NE(colon, std::string::npos);
      const std::string tail = text.substr(colon);
      ASSERT_EQ(tail.size(), 10u);
      for (std::size_t i : {1u, 2u, 4u, 5u, 7u, 8u, 9u}) ASSERT_TRUE(tail[i] >= '0' && tail[i] <= '9') << text;
      EXPECT_LT(tail.substr(1, 2), "60");
      EXPECT_LT(tail.substr(4, 2), "60");
    }
  }
  EXPECT_EQ(krolib::humanize_dt(std::numeric_limits<double>::max()).substr(0, 6), "499359");
  EXPECT_EQ(krolib::humanize_dt(-std::numeric_limits<double>::denorm_min()), "-1:59:59.999");
}

TEST(HumanizeDt, InfiniteOrNotANumberDurationIsAnError) {
  EXPECT_THROW(krolib::humanize_dt(std::numeric_limits<double>::infinity()), krolib::ValueError);
  EXPECT_THROW(krolib::humanize_dt(-std::numeric_limits<double>::infinity()), krolib::ValueError);
  EXPECT_THROW(krolib::humanize_dt(std::nan("")), krolib::ValueError);
}

TEST(TryFloat, ConvertsNumbersBooleansAndDecimalTextsElseGivesFallback) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    Value in;
    std::optional<double> out;
  };
  const Row rows[] = {
      {"int", 3, 3.0},
      {"double", 2.5, 2.5},
      {"true", true, 1.0},
      {"false", false, 0.0},
      {"text", "1.5", 1.5},
      {"blanks around", "  -2.5e3\t\n", -2500.0},
      {"plus sign", "+7", 7.0},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5.0},
      {"exponent capital", "1E-2", 0.01},
      {"inf", "inf", inf},
      {"Infinity signed", "-Infinity", -inf},
      {"huge overflows to inf", "1e400", inf},
      {"huge negative", "-12.5e999", -inf},
      {"tiny underflows to zero", "1e-400", 0.0},
      {"tiny with leading zeros", "0.0001e-399", 0.0},
      {"decimal comma", "1,5", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"point only", ".", std::nullopt},
      {"sign only", "-", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"exponent only", "e3", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"digit grouping", "1_000", std::nullopt},
      {"trailing junk", "1.5kg", std::nullopt},
      {"inner blank", "1 5", std::nullopt},
      {"infinit", "infinit", std::nullopt},
      {"absent", Value(), std::nullopt},
      {"list", List{1}, std::nullopt},
      {"map", Map{{"a", 1}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::try_float(row.in), row.out);
    EXPECT_EQ(krolib::try_float(row.in, -1.0), row.out ? row.out : -1.0);
  }
  auto nan = krolib::try_float("-NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(TryInt, ConvertsWholeNumbersAndCutsDoublesTowardZeroElseGivesFallback) {
  struct Row {
    const char* name;
    Value in;
    std::optional<std::int64_t> out;
  };
  const Row rows[] = {
      {"int", 42, 42},
      {"double cut", 2.7, 2},
      {"negative double cut toward zero", -2.7, -2},
      {"true", true, 1},
      {"false", false, 0},
      {"text", "30", 30},
      {"text plus", "+30", 30},
      {"text minus blanks", " -5 ", -5},
      {"leading zeros", "007", 7},
      {"int64 max", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"int64 min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"beyond 64 bits", "9223372036854775808", std::nullopt},
      {"far beyond", "123456789012345678901234567890", std::nullopt},
      {"text with point", "2.5", std::nullopt},
      {"text whole with point", "30.0", std::nullopt},
      {"decimal comma", "1,0", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign only", "+", std::nullopt},
      {"inf double", std::numeric_limits<double>::infinity(), std::nullopt},
      {"nan double", std::nan(""), std::nullopt},
      {"double beyond 64 bits", 1e19, std::nullopt},
      {"absent", Value(), std::nullopt},
      {"list", List{}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::try_int(row.in), row.out);
    EXPECT_EQ(krolib::try_int(row.in, -1), row.out ? row.out : -1);
  }
}

TEST(Limit, TestsTheLowerBoundFirst) {
  struct Row {
    double v;
    std::optional<double> min_, max_;
    double out;
  };
  const Row rows[] = {
      {5, 0, 10, 5},   {-1, 0, 10, 0},  {11, 0, 10, 10}, {5, 10, 3, 10},
      {11, 10, 3, 3},  {5, {}, {}, 5},  {-9, {}, 3, -9}, {9, {}, 3, 3},
      {-9, 0, {}, 0},  {9, 0, {}, 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.v);
    EXPECT_EQ(krolib::limit(row.v, row.min_, row.max_), row.out);
  }
  EXPECT_EQ(krolib::limit(5, 10, 3), 10);
  EXPECT_EQ(krolib::limit(0.5, 0, 1), 0.5);
  EXPECT_TRUE(std::isnan(krolib::limit(std::nan(""), 0.0, 1.0)));
}

TEST(RemovePrefixSuffix, RemoveOnceAndIgnoreEmptyAffix) {
  struct Row {
    const char* s;
    const char* affix;
    const char* without_prefix;
    const char* without_suffix;
  };
  const Row rows[] = {
      {"aab", "a", "ab", "aab"}, {"abb", "b", "abb", "ab"}, {"abc", "", "abc", "abc"},
      {"abc", "abc", "", ""},    {"ab", "abc", "ab", "ab"}, {"", "a", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.s) + " / " + row.affix);
    EXPECT_EQ(krolib::removeprefix(row.s, row.affix), row.without_prefix);
    EXPECT_EQ(krolib::removesuffix(row.s, row.affix), row.without_suffix);
  }
}

TEST(FindBy, ReturnsTheFirstMatchComparingNumbersByValue) {
  const List lst{Map{{"id", 1}, {"n", "a"}}, Map{{"id", 2}, {"n", "b"}}, Map{{"id", 2.0}, {"n", "c"}}};
  const Map* hit = krolib::find_by(lst, "id", 2.0);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->at("n"), Value("b"));
  EXPECT_EQ(hit, &lst[1].as_map());
  EXPECT_EQ(krolib::find_by(lst, "id", 3), nullptr);
  EXPECT_EQ(krolib::find_by(lst, "id", true), nullptr);
  EXPECT_EQ(krolib::find_by(List{}, "id", 1), nullptr);

  const std::vector<Map> maps{Map{{"k", "x"}}, Map{{"k", "y"}}};
  ASSERT_NE(krolib::find_by(maps, "k", "y"), nullptr);
  EXPECT_EQ(krolib::find_by(maps, "k", "y"), &maps[1]);
  EXPECT_EQ(krolib::find_by(std::vector<Map>{}, "k", "y"), nullptr);
}

TEST(FindBy, AVisitedMapWithoutTheFieldIsAnError) {
  const List lst{Map{{"id", 1}}, Map{{"other", 2}}, Map{{"id", 3}}};
  EXPECT_EQ(krolib::find_by(lst, "id", 1), &lst[0].as_map());  // found before the bad map
  EXPECT_THROW(krolib::find_by(lst, "id", 3), krolib::LookupError);
  EXPECT_THROW(krolib::find_by(List{1}, "id", 3), krolib::ValueError);
}

TEST(MapDictValues, AppliesTheFunctionOnceToEachValueInOrder) {
  const Map d{{"b", 1}, {"a", 2}, {"c", 3}};
  std::vector<Value> seen;
  Map out = krolib::map_dict_values(
      [&](const Value& v) {
        seen.push_back(v);
        return Value(v.as_int() * 10);
      },
      d);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(out, (Map{{"b", 10}, {"a", 20}, {"c", 30}}));
  EXPECT_EQ(seen, (std::vector<Value>{1, 2, 3}));
  EXPECT_EQ(d, (Map{{"b", 1}, {"a", 2}, {"c", 3}}));
  EXPECT_THROW(krolib::map_dict_values([](const Value& v) { return Value(v.as_text()); }, d), krolib::ValueError);
}

}  // namespace
