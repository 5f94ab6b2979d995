#pragma once
// A Windows handle that closes itself, for the backend's short-lived handles.

#include <windows.h>

#include <memory>

namespace zarn::platform::win {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace zarn::platform::win
