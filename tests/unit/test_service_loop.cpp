/*
 * Tests drive run_service_loop through a ServiceLoopPort whose now, wait and should_end are
 * lambdas over a local fake clock, so no real time passes: each wait hands the queued messages to
 * the taker and then jumps the clock to its deadline. The first test checks how rounds and taken
 * messages interleave, the second checks both ways the loop ends, and the last checks the
 * bracketed clock prefix that service_log_line puts on a line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/live/service_loop.h"
#include "common/live/service_perch.h"

namespace zarn {
namespace service_loop_test {

using std::chrono::seconds;

TEST(ServiceLoop, RunsARoundAtOnceThenOncePerCycleAndTakesMessagesBetween) {
    SteadyTime clock{};
    std::vector<std::string> journal;
    std::vector<std::string> inbox{"m1"};
    int waits = 0;
    ServiceLoopPort port;
    port.now = [&] { return clock; };
    port.wait = [&](SteadyTime deadline, const ServiceMessageTaker& take) {
        ++waits;
        for (const auto& m : inbox) take(m);
        inbox.clear();
        clock = deadline;  // nothing else came: the whole wait passes
    };
    // Ends the run once the third wait has returned, so the expected journal holds exactly three
    // rounds.
    port.should_end = [&] { return waits >= 3; };
    int rounds = 0;
    run_service_loop(
        port, seconds(10),
        [&] {
            journal.push_back(
                "round at " +
                std::to_string(
                    std::chrono::duration_cast<seconds>(clock.time_since_epoch()).count()));
            ++rounds;
            return RoundOutcome::Continue;
        },
        [&](const std::string& m) {
            journal.push_back("took " + m);
            return true;
        });
    // The message taken during the first wait lands between the first two rounds, and each later
    // round runs at the previous deadline, one full 10 s cycle on.
    EXPECT_EQ(journal,
              (std::vector<std::string>{"round at 0", "took m1", "round at 10", "round at 20"}));
}

TEST(ServiceLoop, EndsWhenARoundSaysSoOrBeforeAnythingWhenToldTo) {
    ServiceLoopPort port;
    SteadyTime clock{};
    port.now = [&] { return clock; };
    port.wait = [&](SteadyTime deadline, const ServiceMessageTaker&) { clock = deadline; };
    bool end = false;
    port.should_end = [&] { return end; };
    int rounds = 0;
    // Returns End on its second call; rounds is shared by both runs below, so it is reset before
    // the second one.
    auto round = [&] { return ++rounds == 2 ? RoundOutcome::End : RoundOutcome::Continue; };
    run_service_loop(port, seconds(1), round, [](const std::string&) { return true; });
    EXPECT_EQ(rounds, 2);

    end = true;
    rounds = 0;
    // With should_end already true the loop runs no round at all, as the zero count shows.
    run_service_loop(port, seconds(1), round, [](const std::string&) { return true; });
    EXPECT_EQ(rounds, 0);
}

TEST(ServiceLog, LinesHaveTheWrappersClockForm) {
    // Each field is padded to two digits: 9, 5, 0 gives 09:05:00.
    EXPECT_EQ(service_log_line(9, 5, 0, "started"), "[09:05:00] started");
    EXPECT_EQ(service_log_line(23, 59, 59, "x"), "[23:59:59] x");
}

}  // namespace service_loop_test
}  // namespace zarn
