// Several drainers at once over one spool: a listener process printing as it claims, and two
// drainers in this process taking batches, while a sender keeps adding rows. Every row is handed
// out exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace spool_drain_e2e_test {

// A third of the rows are spooled before anyone drains and the rest while the drainers and the
// listener run, so claims race against inserts.
constexpr int ROWS = 300;

using testing::Ran;
using testing::run_zarn;

// The bodies printed in the listener's EVENT lines.
std::vector<std::string> printed_bodies(const std::string& out) {
    // from="" matches the empty sender id `put` spools with.
    const std::string open = "<EVENT type=\"msg\" from=\"\">", close = "</EVENT>";
    std::vector<std::string> bodies;
    // Each search resumes just past the opening tag it found; an opening tag with no closing one
    // ends the scan.
    for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at)) {
        at += open.size();
        const std::size_t end = out.find(close, at);
        if (end == std::string::npos) break;
        bodies.push_back(out.substr(at, end - at));
    }
    return bodies;
}

class SpoolDrainE2E : public testing::HomeTest {};

TEST_F(SpoolDrainE2E, TwoDrainersAndAListenerHandOutEveryRowOnce) {
    const std::string id = "inbox";
    auto put = [&](int i) {
        return spool_message(id, "", std::string("r").append(std::to_string(i)), zarnery_dir())
            .ok();
    };
    for (int i = 0; i < ROWS / 3; ++i) ASSERT_TRUE(put(i));

    // The listener ends on its own once nothing has arrived for two seconds.
    auto listener = testing::run_zarn_async({"poll", id, "listen", "--pulse-interval", "2"});
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (int i = ROWS / 3; i < ROWS; ++i) {
            if (!put(i)) ADD_FAILURE() << "could not spool row " << i;
        }
        sending = false;
    });
    std::vector<std::string> taken[2];
    auto drainer = [&](int k) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < give_up) {
            // Read before draining: an empty result counts as final only if the sender had already
            // finished before that drain began, so a row added during the drain is not missed.
            const bool last_look = !sending;
            auto r =
                drain(id, zarnery_dir(), DrainRequest{DrainScope::NonDeferred, k == 0 ? 1u : 5u},
                      [&](const std::vector<ClaimedRow>& rows) {
                          for (const auto& row : rows) taken[k].push_back(row.body);
                          return true;
                      });
            ASSERT_TRUE(r.ok()) << r.error().message;
            if (*r == 0 && last_look) return;
            // Empty while the sender still runs: a short pause, then another look.
            if (*r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "drainer " << k << " never saw an empty spool";
    };
    std::thread a(drainer, 0), b(drainer, 1);
    sender.join();
    a.join();
    b.join();
    const Ran polled = listener.get();
    EXPECT_EQ(polled.code, 0) << polled.err;

    std::map<std::string, int> seen;
    for (const auto& body : printed_bodies(polled.out)) ++seen[body];
    for (const auto& list : taken) {
        for (const auto& body : list) ++seen[body];
    }
    // Exactly ROWS distinct bodies means nothing foreign was handed out; each count of 1 below
    // means no row was lost or handed out twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(ROWS));
    for (int i = 0; i < ROWS; ++i) {
        EXPECT_EQ(seen[std::string("r").append(std::to_string(i))], 1) << "row r" << i;
    }
    // Nothing is left pending once all three have finished.
    EXPECT_EQ(*pending_count(id, zarnery_dir()), 0);
    std::printf("listener %zu, drainers %zu and %zu\n", printed_bodies(polled.out).size(),
                taken[0].size(), taken[1].size());
}

}  // namespace spool_drain_e2e_test
}  // namespace zarn
