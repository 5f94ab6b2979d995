#pragma once
// Who owns a file, for the Windows backend: the one rule every check of "a file of this user"
// follows there.

#include <windows.h>

namespace zarn::platform::win {

// Whether the object behind `h` (opened with READ_CONTROL) is owned by this user: its owner is
// the SID of the process token's user or the token's default owner (an elevated administrator's
// new files belong to the Administrators group). False when the owner cannot be read.
bool owned_by_this_user(HANDLE h);

}  // namespace zarn::platform::win
