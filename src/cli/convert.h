#pragma once
// Turns a row's matches into its typed record. For matches the parser produced from this table
// the conversion cannot fail; the error guards against a builder that reads an argument its row
// does not declare with that type.

#include <string>
#include <variant>

#include "cli/commands.h"

namespace zarn::cli {

struct CommandDecl;
struct Matches;

struct ConversionError {
    std::string message;
};

template <class T>
using Converted = std::variant<T, ConversionError>;

// The record of the command row `row` (one without sub-commands), made by its builder.
Converted<Commands> build_record(const CommandDecl& row, const Matches& m);

}  // namespace zarn::cli
