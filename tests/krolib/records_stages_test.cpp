// The stages of record streams: filter_since_till, progress and merge_iterables_by_t with their
// worked examples, and the laziness rules (what is pulled, when files are opened and closed).
#include "krolib/records.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krolib/error.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using krolib::Map;
using krolib::RecordStream;
using krolib::Value;
using kro_testing::TempDir;
using kro_testing::write_file;

// Hands out its records and counts the pulls, which the test reads through `pulls`.
class CountingSource final : public krolib::RecordSource {
 public:
  CountingSource(std::vector<Map> records, int* pulls) : _records(std::move(records)), _pulls(pulls) {}
  bool next(Map& record) override {
    ++*_pulls;
    if (_pos == _records.size()) return false;
    record = _records[_pos++];
    return true;
  }

 private:
  std::vector<Map> _records;
  std::size_t _pos = 0;
  int* _pulls;
};

RecordStream with_t(const std::vector<Value>& ts, int* pulls, const std::string& tag = "") {
  std::vector<Map> rs;
  for (const Value& t : ts) {
    Map r{{"t", t}};
    if (!tag.empty()) r.set("src", tag);
    rs.push_back(std::move(r));
  }
  return RecordStream(std::make_unique<CountingSource>(std::move(rs), pulls));
}

std::vector<std::string> texts(RecordStream ds) {
  std::vector<std::string> out;
  for (Map& r : ds) out.push_back(krolib::to_json(r));
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(FilterSinceTill, HandsOnTheWindowAndStopsPullingAtTheFirstRecordPastIt) {
  int pulls = 0;
  auto ds = krolib::filter_since_till(with_t({5, 10, 15, 20, 21, 12}, &pulls), 10.0, 20.0);
  EXPECT_EQ(pulls, 0);
  EXPECT_EQ(texts(std::move(ds)), (std::vector<std::string>{R"({"t": 10})", R"({"t": 15})", R"({"t": 20})"}));
  EXPECT_EQ(pulls, 5) << "the record with t 12 is never pulled";
}

TEST(FilterSinceTill, BoundsAreOptionalAndCompareWholeNumbersExactly) {
  int pulls = 0;
  EXPECT_EQ(texts(krolib::filter_since_till(with_t({1.5, 2, 3}, &pulls), std::nullopt, 2.0)).size(), 2u);
  EXPECT_EQ(texts(krolib::filter_since_till(with_t({1, 2.5, 3}, &pulls), 2.0)).size(), 2u);
  // 2^53 + 1 is above the double 2^53 although it converts to it.
  const long long big = (1LL << 53) + 1;
  EXPECT_EQ(texts(krolib::filter_since_till(with_t({big}, &pulls), std::nullopt, 9007199254740992.0)).size(), 0u);

  // Without bounds `t` is never looked at.
  std::vector<Map> no_t = {Map{{"a", 1}}, Map{{"t", "text"}}};
  auto unfiltered =
      krolib::filter_since_till(RecordStream(std::make_unique<CountingSource>(no_t, &pulls)));
  EXPECT_EQ(texts(std::move(unfiltered)).size(), 2u);
}

TEST(FilterSinceTill, RecordWithoutANumericTIsAnErrorWhenABoundIsGiven) {
  int pulls = 0;
  std::vector<Map> rs = {Map{{"t", 11}}, Map{{"a", 1}}};
  auto ds = krolib::filter_since_till(RecordStream(std::make_unique<CountingSource>(rs, &pulls)), 10.0);
  EXPECT_TRUE(ds.next());
  EXPECT_THROW(ds.next(), krolib::LookupError);
  EXPECT_TRUE(ds.finished());
  auto text_t = krolib::filter_since_till(with_t({"late"}, &pulls), 10.0);
  EXPECT_THROW(text_t.next(), krolib::ValueError);
}

// ---------------------------------------------------------------------------------------------

struct Reports {
  std::vector<double> values;
  std::function<void(double)> callback() {
    return [this](double v) { values.push_back(v); };
  }
};

TEST(Progress, ReportsQuantisedChangesThenOneAtTheEnd) {
  int pulls = 0;
  Reports reports;
  auto ds = krolib::progress(with_t({0, 0.5, 1, 50, 150}, &pulls), 0, 100, reports.callback());
  EXPECT_EQ(texts(std::move(ds)).size(), 5u);
  EXPECT_EQ(reports.values, (std::vector<double>{0.0, 0.01, 0.5, 1.0, 1.0}));

  Reports empty;
  EXPECT_EQ(texts(krolib::progress(with_t({}, &pulls), 0, 100, empty.callback())).size(), 0u);
  EXPECT_EQ(empty.values, std::vector<double>{1.0});
}

TEST(Progress, ReportsExactMultiplesOfTheGranularity) {
  int pulls = 0;
  Reports reports;
  auto ds = krolib::progress(with_t({29, 57, 58}, &pulls), 0, 100, reports.callback());
  EXPECT_TRUE(ds.next());
  EXPECT_EQ(reports.values, std::vector<double>{0.28}) << "0.29 / 0.01 falls just below 29";
  EXPECT_TRUE(ds.next());
  EXPECT_EQ(reports.values.back(), 0.56) << "so does 0.57 / 0.01";
  EXPECT_TRUE(ds.next());
  EXPECT_EQ(reports.values.back(), 0.5700000000000001) << "k = 57 times the granularity";
  EXPECT_EQ(reports.values.back(), 57 * 0.01);

  Reports coarse;
  EXPECT_EQ(texts(krolib::progress(with_t({0, 30, 60}, &pulls), 0, 100, coarse.callback(), 0.25)).size(), 3u);
  EXPECT_EQ(coarse.values, (std::vector<double>{0.0, 0.25, 0.5, 1.0}));
}

TEST(Progress, ReportsBeforeHandingOnAndNotAtAllWhenStoppedEarly) {
  int pulls = 0;
  Reports reports;
  {
    auto ds = krolib::progress(with_t({10, 20, 30}, &pulls), 0, 100, reports.callback());
    EXPECT_TRUE(reports.values.empty());
    EXPECT_TRUE(ds.next());
    EXPECT_EQ(reports.values, std::vector<double>{0.1});
  }
  EXPECT_EQ(reports.values, std::vector<double>{0.1}) << "no final report for a dropped stream";
}

TEST(Progress, WrongWindowsGranularityOrTFailAtTheFirstRecordBeforeAnyReport) {
  int pulls = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Value> ts;
    double since, till, granularity;
    bool lookup_error;
  };
  const Case cases[] = {
      {"till equals since", {5}, 10, 10, 0.01, false},
      {"granularity 0", {5}, 0, 100, 0.0, false},
      {"not-a-number t", {nan}, 0, 100, 0.01, false},
      {"text t", {"x"}, 0, 100, 0.01, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto ds = krolib::progress(with_t(c.ts, &pulls), c.since, c.till, reports.callback(), c.granularity);
    EXPECT_THROW(ds.next(), krolib::ValueError);
    EXPECT_TRUE(reports.values.empty());
    EXPECT_FALSE(ds.next());
  }
  Reports reports;
  std::vector<Map> no_t = {Map{{"a", 1}}};
  auto ds = krolib::progress(RecordStream(std::make_unique<CountingSource>(no_t, &pulls)), 0, 100, reports.callback());
  EXPECT_THROW(ds.next(), krolib::LookupError);
  EXPECT_TRUE(reports.values.empty());

  Reports equal_empty;
  EXPECT_FALSE(krolib::progress(with_t({}, &pulls), 10, 10, equal_empty.callback()).next());
  EXPECT_EQ(equal_empty.values, std::vector<double>{1.0}) << "an empty input only reports the end";
}

// ---------------------------------------------------------------------------------------------

TEST(MergeIterablesByT, MergesInTimeOrderWithTiesToTheEarlierInput) {
  int pulls_a = 0, pulls_b = 0;
  auto merged = krolib::merge_iterables_by_t(with_t({1, 3, 3}, &pulls_a, "A"), with_t({2, 3}, &pulls_b, "B"));
  EXPECT_EQ(texts(std::move(merged)),
            (std::vector<std::string>{R"({"t": 1, "src": "A"})", R"({"t": 2, "src": "B"})", R"({"t": 3, "src": "A"})",
                                      R"({"t": 3, "src": "A"})", R"({"t": 3, "src": "B"})"}));
}

TEST(MergeIterablesByT, HoldsOnePendingRecordPerInputAndPullsOnlyTheChosenOne) {
  int pulls_a = 0, pulls_b = 0;
  auto merged = krolib::merge_iterables_by_t(with_t({1, 4}, &pulls_a, "A"), with_t({2.5, 3}, &pulls_b, "B"));
  EXPECT_EQ(pulls_a + pulls_b, 0);
  EXPECT_EQ(merged.next()->at("t"), Value(1));
  EXPECT_EQ(pulls_a, 1);
  EXPECT_EQ(pulls_b, 1);
  EXPECT_EQ(merged.next()->at("t"), Value(2.5));
  EXPECT_EQ(pulls_a, 2) << "A's next record is pulled only at the request after A was chosen";
  EXPECT_EQ(pulls_b, 1);
}

TEST(MergeIterablesByT, RecordWithoutTCountsAsZeroAndNoInputsEndAtOnce) {
  int pulls = 0;
  std::vector<Map> no_t = {Map{{"a", 1}}};
  auto merged = krolib::merge_iterables_by_t(with_t({1}, &pulls, "A"),
                                             RecordStream(std::make_unique<CountingSource>(no_t, &pulls)));
  EXPECT_EQ(texts(std::move(merged)), (std::vector<std::string>{R"({"a": 1})", R"({"t": 1, "src": "A"})"}));
  EXPECT_FALSE(krolib::merge_iterables_by_t().next());
  EXPECT_FALSE(krolib::merge_iterables_by_t(RecordStream(), with_t({}, &pulls)).next());

  auto mixed = krolib::merge_iterables_by_t(with_t({(1LL << 53) + 1}, &pulls, "int"),
                                            with_t({9007199254740992.0}, &pulls, "double"));
  EXPECT_EQ(mixed.next()->at("src"), Value("double")) << "whole numbers and doubles compare exactly";
}

// ---------------------------------------------------------------------------------------------
// Laziness and ownership

#ifdef __linux__
std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

TEST(RecordStreams, OpenFilesAtTheFirstPullAndCloseThemWhenFinished) {
#ifndef __linux__
  GTEST_SKIP() << "counts open files through /proc";
#else
  TempDir dir;
  const std::string fn = (dir / "r.jsonl").string();
  write_file(fn, "{\"t\": 1}\n{\"t\": 2}\n{\"t\": 3,}\n");
  const std::size_t before = open_files();

  auto chain = krolib::progress(krolib::filter_since_till(krolib::read_jsons(fn), 0.0), 0, 10, [](double) {});
  EXPECT_EQ(open_files(), before) << "created: nothing opened";
  EXPECT_TRUE(chain.next());
  EXPECT_EQ(open_files(), before + 1);
  EXPECT_TRUE(chain.next());
  EXPECT_THROW(chain.next(), krolib::ValueError);
  EXPECT_EQ(open_files(), before) << "closed on error";

  {
    auto dropped = krolib::read_msgpacks_xz(std::string(KRO_TEST_DATA_DIR) + "/records/three.msgpack.xz");
    EXPECT_TRUE(dropped.next());
    EXPECT_GT(open_files(), before);
  }
  EXPECT_EQ(open_files(), before) << "closed when dropped";

  auto ended = krolib::read_jsons(std::string(KRO_TEST_DATA_DIR) + "/records/three.jsonl");
  while (ended.next()) {
  }
  EXPECT_EQ(open_files(), before) << "closed at the end";

  fs::remove(fn);
  auto missing = krolib::save_to_jsons((dir / "out.jsonl").string(), krolib::read_jsons(fn));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_THROW(missing.next(), krolib::OsError);
  EXPECT_EQ(open_files(), before);
#endif
}

TEST(RecordStreams, IteratorWalksTheStreamOnce) {
  int pulls = 0;
  RecordStream ds = with_t({1, 2, 3}, &pulls);
  std::vector<std::int64_t> seen;
  for (auto it = ds.begin(); it != ds.end(); ++it) seen.push_back(it->at("t").as_int());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(ds.finished());
  EXPECT_EQ(ds.begin(), ds.end());
  static_assert(std::input_iterator<RecordStream::iterator>);
}

}  // namespace
