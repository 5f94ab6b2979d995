// The command-line face of `new-alarm`.
#include "cli/runner_decls.h"
#include "zarn/new_alarm.h"

namespace zarn {

int run_new_alarm(const cli::NewAlarm& c) {
    return new_alarm_main({c.self_id, c.time_spec, c.message_file, c.message});
}

}  // namespace zarn
