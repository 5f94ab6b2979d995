#pragma once
// What the parser found for one command: a typed value per argument id it saw (or defaulted),
// and the matched sub-command with its own matches. Aliases are recorded under the command's
// own name, so `deliver` arrives as `send`.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zarn::cli {

// Flags hold bool, numbers uint64_t (32-bit ones range-checked already), lists their words.
using Value = std::variant<bool, std::string, std::uint64_t, std::vector<std::string>>;

struct Matches {
    std::map<std::string, Value, std::less<>> values;
    std::string subcommand;        // empty when none was matched
    std::shared_ptr<Matches> sub;  // set exactly when `subcommand` is
};

}  // namespace zarn::cli
