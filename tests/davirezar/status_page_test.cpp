// The status page in a real headless Chromium over a real worker's live status: the table and the
// timeline are drawn from /status.json and follow the programs while they start, without a
// reload; screenshots at an operator screen's size and a phone's go into the build tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "support/chromium.h"
#include "status_testing.h"

namespace {

using namespace status_testing;
using davirezar::WorkerSettings;
using programs_testing::make_refprog;
using programs_testing::RefOptions;

// Added to the page by the test: whenever what the page shows changes, it reports the table's
// rows and the timeline's bars, read from the DOM, to the test's server.
constexpr std::string_view dom_reporter = R"(<script>
(() => {
  let last = "";
  setInterval(() => {
    const rows = [...document.querySelectorAll("#programs tbody tr[data-key]")]
      .map(tr => tr.dataset.key + "=" + tr.dataset.state);
    const bars = [...document.querySelectorAll("#timeline .tl-row")].map(r => {
      const bar = r.querySelector(".tl-bar");
      const mark = r.querySelector(".tl-timeout");
      return r.dataset.key + ":" + (bar ? bar.dataset.kind + "@" + parseFloat(bar.style.width).toFixed(1) : "none") +
             (mark ? "|timeout" : "");
    });
    const s = JSON.stringify({phase: document.body.dataset.phase, rows: rows.join(" "), bars: bars.join(" ")});
    if (s !== last) { last = s; fetch("/report?" + encodeURIComponent(s)); }
  }, 50);
})();
</script>
)";

// Added too: stands in for the browser's own visibility (a headless page is always shown). It asks
// the test's server whether the page is to be hidden, and on a change fires "visibilitychange"
// and tells the server that it did.
constexpr std::string_view visibility_switch = R"(<script>
(() => {
  let hidden = false;
  Object.defineProperty(document, "hidden", {configurable: true, get: () => hidden});
  setInterval(async () => {
    const want = (await (await fetch("/visibility")).text()) === "hidden";
    if (want === hidden) return;
    hidden = want;
    document.dispatchEvent(new Event("visibilitychange"));
    fetch("/visibility-changed?" + (hidden ? "hidden" : "shown"));
  }, 50);
})();
</script>
)";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct DomReport {
  std::string phase, rows, bars;
};

// The real application of the endpoint, with the reporter added to its page and a /report route.
class ReportingServer {
 public:
  explicit ReportingServer(davirezar::web::StatusFunc status)
      : _app(davirezar::web::make_app([] {}, std::move(status))),
        _server([this](const krolib::KroRequest& r) { return _answer(r); }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(_server.port()) + "/status"; }
  std::vector<DomReport> reports() const {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  int page_loads() const {
    std::lock_guard lock(_mutex);
    return _page_loads;
  }
  int status_reads() const {
    std::lock_guard lock(_mutex);
    return _status_reads;
  }
  // What the page is told its visibility is, and what it last said it took.
  void set_hidden(bool hidden) { _hidden.store(hidden); }
  std::string visibility_taken() const {
    std::lock_guard lock(_mutex);
    return _visibility_taken;
  }

 private:
  krolib::KroResponse _answer(const krolib::KroRequest& r) {
    const std::string path = r.get("PATH_INFO");
    if (path == "/report") {
      const krolib::Map doc = parse_json(percent_decode(r.get("QUERY_STRING")));
      std::lock_guard lock(_mutex);
      _reports.push_back({doc.at("phase").as_text(), doc.at("rows").as_text(), doc.at("bars").as_text()});
      return krolib::KroResponse{};
    }
    if (path == "/visibility") {
      krolib::KroResponse resp;
      resp.body = krolib::KroBody(std::string(_hidden.load() ? "hidden" : "shown"));
      return resp;
    }
    if (path == "/visibility-changed") {
      std::lock_guard lock(_mutex);
      _visibility_taken = r.get("QUERY_STRING");
      return krolib::KroResponse{};
    }
    krolib::KroResponse resp = _app(r);
    std::lock_guard lock(_mutex);
    if (path == "/status.json") ++_status_reads;
    if (path == "/status") {
      ++_page_loads;
      std::string page = resp.body.fixed_blocks().at(0) + std::string(dom_reporter) + std::string(visibility_switch);
      resp.headers.set("Content-Length", std::to_string(page.size()));
      resp.body = krolib::KroBody(std::move(page));
    }
    return resp;
  }

  krolib::KroApplication _app;
  mutable std::mutex _mutex;
  std::vector<DomReport> _reports;
  int _page_loads = 0;
  int _status_reads = 0;
  std::atomic<bool> _hidden{false};
  std::string _visibility_taken;
  TestServer _server;  // last: it stops before the rest goes
};

// Earlier runs for the chart, oldest first.
void write_history(const fs::path& fn, const std::vector<double>& durations) {
  std::string text;
  double t = 1.9e9;
  for (const double d : durations) {
    text += krolib::to_json(krolib::Map{{"t", t}, {"duration", d}, {"outcome", d > 9 ? "failed" : "started"},
                                        {"programs", krolib::List{}}}) +
            "\n";
    t += 86400;
  }
  write_file(fn, text);
}

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = Chromium::unavailable()) GTEST_SKIP() << *reason;
    davirezar::_quit_it.store(false);
  }
  TempDir tmp;
  ChdirGuard cwd{tmp.path()};
  LogCapture log;
};

// The real endpoint's page loaded once in a browser of its own, given the virtual time to fetch
// and draw: its screenshot or its DOM, as `flags` ask.
RunResult page_once(std::uint16_t port, const std::vector<std::string>& flags) {
  TempDir profile;
  std::vector<std::string> argv{Chromium::executable(), "--headless", "--disable-gpu", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update",
                                "--hide-scrollbars", "--user-data-dir=" + profile.str(), "--virtual-time-budget=3000"};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/status");
  return run_command(argv, profile.path(), 60s);
}

bool any_report(const std::vector<DomReport>& reports, const std::function<bool(const DomReport&)>& test) {
  return std::any_of(reports.begin(), reports.end(), test);
}

std::string dump(const std::vector<DomReport>& reports) {
  std::string out;
  for (const auto& r : reports) out += r.phase + " | " + r.rows + " | " + r.bars + "\n";
  return out;
}

TEST_F(StatusPageTest, TableAndTimelineFollowTheStartWithoutAReload) {
  make_refprog(tmp.path(), "mixer.ini", RefOptions().args("--start-delay 0.3"));
  make_refprog(tmp.path(), "dryer.ini", RefOptions().args("--start-delay 2"));
  make_refprog(tmp.path(), "scale.ini", RefOptions().args("--start-delay 0.3"));
  write_history(tmp / "loader-runs.jsonl", {3.1, 2.9, 3.4});
  StatusRig rig(tmp.path(), {"mixer.ini", "dryer.ini", "scale.ini"}, WorkerSettings{200ms, 50ms});
  ReportingServer page([w = std::weak_ptr(rig.worker)] {
    auto worker = w.lock();
    return worker ? davirezar::status_json(status_testing::snapshot_of(*worker)) : std::string("{}");
  });
  Chromium browser(page.url());
  // The page has drawn the loading phase before anything starts.
  const bool loaded = wait_until([&] { return !page.reports().empty() || browser.exited(); }, 60s);
  if (browser.exited() && page.reports().empty())
    GTEST_SKIP() << "chromium cannot run here (exit " << browser.returncode().value_or(-1) << "):\n" << browser.output();
  ASSERT_TRUE(loaded) << browser.output();
  rig.worker->start();

  const auto starting_dryer = [](const DomReport& r) {
    return r.rows == "mixer.ini=running dryer.ini=starting scale.ini=not_started" &&
           r.bars.starts_with("mixer.ini:ready@") && r.bars.find("dryer.ini:starting@") != std::string::npos &&
           r.bars.find("scale.ini:none") != std::string::npos;
  };
  const auto all_ready = [](const DomReport& r) {
    return r.phase == "monitoring" && r.rows == "mixer.ini=running dryer.ini=running scale.ini=running" &&
           r.bars.find("none") == std::string::npos && r.bars.find("starting") == std::string::npos;
  };
  EXPECT_TRUE(wait_until([&] { return any_report(page.reports(), starting_dryer); }, 30s)) << dump(page.reports());
  EXPECT_TRUE(wait_until([&] { return any_report(page.reports(), all_ready); }, 30s)) << dump(page.reports());
  const auto reports = page.reports();
  // The dryer's bar grew while it waited: more than one starting width was drawn.
  std::set<std::string> dryer_widths;
  for (const auto& r : reports) {
    const auto at = r.bars.find("dryer.ini:starting@");
    if (at != std::string::npos) dryer_widths.insert(r.bars.substr(at, r.bars.find(' ', at) - at));
  }
  EXPECT_GE(dryer_widths.size(), 2u) << dump(reports);
  // Each started program's StartTimeout is marked.
  for (const auto& r : reports)
    if (all_ready(r)) {
      EXPECT_TRUE(r.bars.starts_with("mixer.ini:ready@")) << r.bars;
      EXPECT_EQ(std::count(r.bars.begin(), r.bars.end(), '|'), 3) << r.bars;
    }
  // One page load, many reads of its data.
  EXPECT_EQ(page.page_loads(), 1);
  EXPECT_GE(page.status_reads(), 3);

  // Screenshots of the real endpoint's page once all run, at an operator screen's size and a
  // phone's; the virtual time lets the page fetch and draw before the shot.
  const fs::path shots = fs::path(KRO_TEST_BUILD_DIR) / "screenshots";
  fs::create_directories(shots);
  for (const char* size : {"1280,1024", "390,844"}) {
    SCOPED_TRACE(size);
    std::string name = std::string("status-") + size + ".png";
    std::replace(name.begin(), name.end(), ',', 'x');
    const fs::path shot = shots / name;
    fs::remove(shot);
    const RunResult r = page_once(rig.port, {"--window-size=" + std::string(size), "--screenshot=" + shot.string()});
    ASSERT_TRUE(fs::exists(shot)) << r.err;
    EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
    EXPECT_GT(fs::file_size(shot), 10000u);
  }
}

// A start by file that fails in monitoring, as the real worker runs it, beside an end with a restart
// and a stall driven through the facts the worker records: the reason column, and each program's
// records of the log under its row, without command lines; a screenshot goes into the build tree.
TEST_F(StatusPageTest, ReasonColumnAndTheProgramsLogRecordsShowUnderEachRow) {
  make_refprog(tmp.path(), "mixer.ini");
  make_refprog(tmp.path(), "gateway.ini");
  make_refprog(tmp.path(), "scale.ini");
  make_refprog(tmp.path(), "mute.ini", RefOptions().args("--never-report").start_timeout("1").stop_timeout("1"));
  StatusRig rig(tmp.path(), {"mixer.ini", "gateway.ini", "scale.ini"}, WorkerSettings{200ms, 50ms});
  rig.worker->start();
  const auto state_of = [&](const char* key) {
    const krolib::Map doc = get_status(rig.port);
    const auto* p = program(doc, key);
    return p ? p->at("state").as_text() : std::string();
  };
  ASSERT_TRUE(wait_until([&] { return get_status(rig.port).at("phase").as_text() == "monitoring"; }, 30s));
  write_file(tmp / "start", "mute.ini\n");
  ASSERT_TRUE(wait_until([&] { return state_of("mute.ini") == "failed"; }, 30s));
  auto& gateway = rig.worker->progs->find("gateway.ini")->facts();
  gateway.ended(3, std::nullopt);
  gateway.restarting(std::chrono::system_clock::now() + 30s);
  rig.worker->progs->find("scale.ini")->facts().stalled(std::chrono::system_clock::now() - 40s);

  const krolib::Map doc = get_status(rig.port);
  EXPECT_EQ(text_or_null(program(doc, "mute.ini")->at("reason")), "failed to start: no status 2 within 1 s");
  EXPECT_THAT(text_or_null(program(doc, "gateway.ini")->at("reason")),
              testing::MatchesRegex("ended with exit code 3 after [0-9]+ s, restarting in (29|30) s"));
  EXPECT_THAT(text_or_null(program(doc, "scale.ini")->at("reason")), testing::MatchesRegex("stalled for 4[01] s"));

  const RunResult dom = page_once(rig.port, {"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  for (const std::string shown :
       {"failed to start: no status 2 within 1 s", "ended with exit code 3 after", "restarting in", "stalled for 4",
        "waiting for correct status", "started with pid", "class=\"badge s-restarting\"", "class=\"badge s-stalled\""}) {
    SCOPED_TRACE(shown);
    EXPECT_NE(dom.out.find(shown), std::string::npos) << dom.out;
  }
  // One list of records under each program; none of a command line or directory.
  EXPECT_EQ(count_of(dom.out, "<ol class=\"log\">"), 4) << dom.out;
  EXPECT_EQ(dom.out.find("refprog"), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find(tmp.str()), std::string::npos) << dom.out;

  const fs::path shots = fs::path(KRO_TEST_BUILD_DIR) / "screenshots";
  fs::create_directories(shots);
  const fs::path shot = shots / "status-reason-1280x1024.png";
  fs::remove(shot);
  const RunResult r = page_once(rig.port, {"--window-size=1280,1024", "--screenshot=" + shot.string()});
  ASSERT_TRUE(fs::exists(shot)) << r.err;
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
}

TEST_F(StatusPageTest, HiddenPageAsksNothingUntilItIsShownAgain) {
  ReportingServer page([] { return std::string(R"({"phase": "monitoring", "programs": [], "runs": []})"); });
  Chromium browser(page.url());
  const bool reading = wait_until([&] { return page.status_reads() >= 2 || browser.exited(); }, 60s);
  if (browser.exited() && page.status_reads() < 2)
    GTEST_SKIP() << "chromium cannot run here (exit " << browser.returncode().value_or(-1) << "):\n" << browser.output();
  ASSERT_TRUE(reading) << browser.output();

  page.set_hidden(true);
  ASSERT_TRUE(wait_until([&] { return page.visibility_taken() == "hidden"; }, 30s));
  // One request may have been under way when the page was hidden; then none for three periods.
  const int reads_when_hidden = page.status_reads();
  EXPECT_FALSE(wait_until([&] { return page.status_reads() > reads_when_hidden + 1; }, 3s));

  page.set_hidden(false);
  ASSERT_TRUE(wait_until([&] { return page.visibility_taken() == "shown"; }, 30s));
  const int reads_when_shown = page.status_reads();
  EXPECT_TRUE(wait_until([&] { return page.status_reads() >= reads_when_shown + 2; }, 30s));
}

}  // namespace
