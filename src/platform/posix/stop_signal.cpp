#include "platform/stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace zarn::platform {

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}
}  // namespace

void watch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait returns early and the loop looks at the flag
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool stop_signal_received() {
    return g_stop != 0;
}

}  // namespace zarn::platform
