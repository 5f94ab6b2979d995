#pragma once
// Which perches a listing shows: online ones by default, all of them, or offline ones only.

namespace zarn {

enum class ListMode { Online, All, Offline };

// From the `--all` and `--offline` flags. The command line refuses the two together; should
// both arrive anyway, `--all` wins.
ListMode list_mode_from_flags(bool all, bool offline);

bool list_mode_shows(ListMode mode, bool online);

}  // namespace zarn
