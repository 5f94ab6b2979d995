// The command lines the live commands suggest must do what they say when a session runs them
// as printed: each is read back through the tool's own parser, for plain ids and for ids that
// look like options.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "live/boot_spine.h"
#include "live/hints.h"

namespace zarn {
namespace hints_test {

using cli::Cli;

// The hint as a session's shell would run it: "$ZARN" is the tool, "$LIVE" the tool and "live".
std::vector<std::string> words_of(const std::string& hint) {
    std::vector<std::string> words{"/opt/bin/zarn"};
    std::istringstream in(hint);
    for (std::string w; in >> w;) {
        if (w == "$LIVE") {
            words.push_back("live");
        } else if (w != "$ZARN") {
            words.push_back(w);
        }
    }
    return words;
}

Cli parsed(const std::string& hint) {
    const auto outcome = cli::parse_cli(words_of(hint));
    const Cli* got = std::get_if<Cli>(&outcome);
    EXPECT_NE(got, nullptr) << hint << " is not a command line of the tool";
    return got ? *got : Cli{};
}

Cli live(cli::LiveCommands c) {
    return Cli{cli::Commands{cli::Live{std::move(c)}}};
}

TEST(Hints, EachHintRunsItsCommandForTheIdItNames) {
    for (const std::string id : {"t", "-x", "--help", "-", "--live"}) {
        SCOPED_TRACE(id);
        cli::Poll listener;
        listener.id = id;
        listener.mode = "listen";
        listener.live = true;
        listener.timeout = 500;
        EXPECT_EQ(parsed(listener_command_hint(id)), Cli{cli::Commands{listener}});
        EXPECT_EQ(parsed(revive_command_hint(id)), live(cli::live::Revive{id, std::nullopt}));
        EXPECT_EQ(parsed(stop_command_hint(id)), live(cli::live::Stop{id, false}));
    }
}

TEST(Hints, TheDeadPsycheNoticeRevivesTheAgentItNames) {
    const std::string notice = psyche_dead_notice("-x");
    const auto at = notice.find("$LIVE");
    ASSERT_NE(at, std::string::npos) << notice;
    EXPECT_EQ(parsed(notice.substr(at)), live(cli::live::Revive{"-x", std::nullopt}));
}

}  // namespace hints_test
}  // namespace zarn
