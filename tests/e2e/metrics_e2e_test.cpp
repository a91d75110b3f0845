// The real loader, on a free port of the test's own, scraped by a real Prometheus server: GET /metrics
// answers the exposition, and Prometheus' query API finds each program up and the start phase's
// duration as the supervisor wrote them.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/prometheus.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;

// The value of the one sample of an instant query's answer,
// {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[1.7e9,"1"]}]}},
// or empty when there is not exactly one.
std::string only_value(const std::string& answer) {
  const auto at = answer.find("\"value\":[");
  if (at == std::string::npos || answer.find("\"value\":[", at + 1) != std::string::npos) return "";
  const auto open = answer.find(",\"", at);
  const auto close = answer.find('"', open + 2);
  return open == std::string::npos || close == std::string::npos ? "" : answer.substr(open + 2, close - open - 2);
}

// The value of `series` in an exposition: `name value` or `name{labels} value` on a line of its own.
std::string exposition_value(const std::string& text, const std::string& series) {
  for (const std::string& line : split_lines(text))
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  return "";
}

TEST(MetricsE2e, PrometheusScrapesTheRunningSupervisorAndFindsItsProgramsAndStartUp) {
  if (const auto reason = prometheus_unavailable()) GTEST_SKIP() << *reason;
  const TestRoot root;
  const std::uint16_t endpoint_port = root.port();
  TempDir dir;
  const LogTail log{root.log()};
  const ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
  fs::create_directories(dir / "data");
  for (const char* key : {"a.ini", "b.ini"}) {
    fs::create_directories(dir / (std::string("home_") + key));
    write_file(dir / "data" / key, refprog_definition(dir / (std::string("home_") + key)));
  }
  write_file(dir / "data" / "load.list", "a.ini\nb.ini\n");
  AsyncRun loader({KRO_LOADER_BIN, "-d", (dir / "data").string(), "-s"}, dir.path());
  ASSERT_TRUE(log.wait_for("INFO: all programs started, entering monitoring loop", 30s)) << loader.err();

  const std::string exposition = HttpClient(endpoint_port)
                                     .request("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                                     .body;
  const std::string duration = exposition_value(exposition, "loader_start_phase_duration_seconds");
  ASSERT_FALSE(duration.empty()) << exposition;

  PrometheusServer prometheus(dir.path(), fmt::format("127.0.0.1:{}", endpoint_port),
                              fs::path(KRO_SOURCE_DIR) / "docs" / "loader-alerts.yml");
  // Started, listening and with a first scrape or two: a few seconds.
  std::string up_a;
  const bool scraped = wait_until(
      [&] {
        if (!prometheus.running()) return true;
        up_a = only_value(prometheus.query("loader_program_up{key=\"a.ini\"}"));
        return !up_a.empty();
      },
      30s);
  ASSERT_TRUE(scraped && prometheus.running()) << prometheus.err();
  EXPECT_EQ(up_a, "1");
  EXPECT_EQ(only_value(prometheus.query("loader_program_up{key=\"b.ini\"}")), "1");
  EXPECT_EQ(only_value(prometheus.query("up{job=\"loader\"}")), "1");
  EXPECT_EQ(only_value(prometheus.query("loader_start_phase_duration_seconds")), duration);
  EXPECT_EQ(only_value(prometheus.query("loader_start_phase_all_started")), "1");
  EXPECT_EQ(only_value(prometheus.query("loader_phase{phase=\"monitoring\"}")), "1");
  EXPECT_EQ(only_value(prometheus.query("loader_info")), "1");
  // The rules loaded, and nothing is down.
  EXPECT_EQ(prometheus.query("ALERTS").find("\"result\":[]") != std::string::npos, true);

  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  EXPECT_EQ(loader.wait().status, 0) << loader.err();
}

}  // namespace
