/*
 * Sends a parsed record to the Runners::run overload for its type; a Live record is unwrapped once
 * more, so each live sub-record reaches its own overload.
 */
#include <variant>

#include "cli/runners.h"

namespace zarn::cli {

namespace {

struct Route {
    Runners& runners;

    int operator()(const Live& l) const {
        return std::visit([this](const auto& sub) { return runners.run(sub); }, l.command);
    }
    template <class Record>
    int operator()(const Record& r) const {
        return runners.run(r);
    }
};

}  // namespace

std::optional<int> dispatch(const Cli& cli, Runners& runners) {
    // With no command there is no exit code to return, and the caller picks one.
    if (!cli.command) return std::nullopt;
    return std::visit(Route{runners}, *cli.command);
}

}  // namespace zarn::cli
