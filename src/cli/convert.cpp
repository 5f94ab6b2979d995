/*
 * Builds a leaf row's record with that row's builder; a row without a builder yields a conversion
 * error instead.
 */
#include "cli/convert.h"

#include "cli/fields.h"
#include "cli/table.h"

namespace zarn::cli {

Converted<Commands> build_record(const CommandDecl& row, const Matches& m) {
    if (row.build == nullptr) {
        return ConversionError{"the subcommand '" + std::string(row.name) + "' wasn't recognized"};
    }
    Fields fields(row, m);
    Commands c = row.build(fields);
    // Fields only notes a failed read, so a finished record is dropped in favour of that error.
    if (fields.error) return *fields.error;
    return c;
}

}  // namespace zarn::cli
