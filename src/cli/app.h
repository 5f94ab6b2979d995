#pragma once
// Entry of the command line: parses the words, runs one runner, returns the exit code.
// A Fatal raised below is caught here, printed on standard error, and turned into exit 1.

#include <string>
#include <vector>

namespace zarn::cli {

int main(const std::vector<std::string>& args);

}  // namespace zarn::cli
