#include "platform/stop_signal.h"

#include <windows.h>

#include <atomic>

namespace zarn::platform {

namespace {
std::atomic<bool> g_stop{false};

BOOL WINAPI on_ctrl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            g_stop = true;
            // The loop wakes within one wait; a closing console gives a few seconds for that.
            if (type == CTRL_CLOSE_EVENT) Sleep(1500);
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

void watch_stop_signals() {
    SetConsoleCtrlHandler(on_ctrl, TRUE);
}

bool stop_signal_received() {
    return g_stop.load();
}

}  // namespace zarn::platform
