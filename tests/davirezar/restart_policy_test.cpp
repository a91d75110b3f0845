#include "davirezar/restart_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using davirezar::RestartBackoff;
using davirezar::RestartMode;
using davirezar::RestartSettings;
using namespace std::chrono_literals;

// One end of the process: how it ended and how long it ran.
struct End {
  bool failure = true;
  std::chrono::milliseconds ran = 100ms;
};
// What the backoff decided: the wait in ms, or -1 for let go (-2: let go at the limit).
constexpr long go = -1;
constexpr long limit = -2;

struct Case {
  const char* name;
  RestartSettings settings;
  std::vector<End> ends;
  std::vector<long> decided;
};

const RestartSettings on_failure_1_4_3{RestartMode::on_failure, 1s, 4s, 3};
const RestartSettings always_1_4_3{RestartMode::always, 1s, 4s, 3};

TEST(RestartBackoff, DecidesEachEndByModeDelayCapLimitAndRunLength) {
  const std::vector<Case> cases{
      {"NoNeverRestarts", RestartSettings{}, {{}, {false}}, {go, go}},
      {"DelaysDoubleUpToTheCapThenTheLimitLetsGo", on_failure_1_4_3, {{}, {}, {}, {}, {}}, {1000, 2000, 4000, limit, limit}},
      {"CapHoldsTheDelay", RestartSettings{RestartMode::always, 1s, 3s, 5}, {{}, {}, {}, {}}, {1000, 2000, 3000, 3000}},
      {"OnFailureLeavesACleanEndAlone", on_failure_1_4_3, {{false}, {}, {false}}, {go, 1000, go}},
      {"AlwaysRestartsACleanEnd", always_1_4_3, {{false}, {false}}, {1000, 2000}},
      {"ARunLongerThanTheCapResetsDelayAndCount", on_failure_1_4_3,
       {{}, {}, {}, {true, 4001ms}, {}, {}, {}}, {1000, 2000, 4000, 1000, 2000, 4000, limit}},
      {"ARunOfExactlyTheCapDoesNotReset", on_failure_1_4_3, {{}, {true, 4000ms}}, {1000, 2000}},
      {"ACapBelowTheFirstDelayKeepsTheFirst", RestartSettings{RestartMode::always, 2s, 1s, 3}, {{}, {}}, {2000, 2000}},
      {"ALimitOfOneRestartsOnce", RestartSettings{RestartMode::always, 1s, 60s, 1}, {{}, {}}, {1000, limit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartBackoff backoff(c.settings);
    std::vector<long> decided;
    int in_row = 0;
    for (const auto& end : c.ends) {
      const auto d = backoff.after_end(end.failure, end.ran);
      if (d.restart) {
        decided.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d.delay).count()));
        in_row = end.ran > c.settings.delay_max ? 1 : in_row + 1;
        EXPECT_EQ(d.restarts, in_row);
      } else {
        decided.push_back(d.limit_reached ? limit : go);
      }
    }
    EXPECT_EQ(decided, c.decided);
  }
}

}  // namespace
