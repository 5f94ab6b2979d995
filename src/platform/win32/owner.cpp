/*
 * Decides whether a Windows file handle's owner is the current user: owned_by_this_user reads the
 * owner SID from the handle's security descriptor and compares it against SIDs copied out of the
 * process token by token_sid.
 */
#include "platform/win32/owner.h"

#include <aclapi.h>

#include <vector>

namespace zarn::platform::win {
namespace {

// One SID of the process token (its user, or the owner it gives new objects), as raw bytes.
std::vector<BYTE> token_sid(TOKEN_INFORMATION_CLASS what) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This first call only learns the needed buffer size and is expected to fail.
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    const bool read = size != 0 && GetTokenInformation(token, what, buf.data(), size, &size);
    CloseHandle(token);
    if (!read) return {};
    // The buffer is read as TOKEN_USER or TOKEN_OWNER depending on `what`; the SID is copied out
    // because it lives inside `buf`.
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

}  // namespace

bool owned_by_this_user(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    bool mine = false;
    // A match with either the token user or its default owner counts.
    for (const auto what : {TokenUser, TokenOwner}) {
        auto sid = token_sid(what);
        if (!sid.empty() && owner != nullptr && EqualSid(owner, sid.data())) mine = true;
    }
    // `owner` points into `sd`, so it is freed only after every comparison.
    LocalFree(sd);
    return mine;
}

}  // namespace zarn::platform::win
