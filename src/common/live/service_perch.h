#pragma once
// The perch a Spine or Touch loop serves in process: its record and `ready`, its listener and
// spool, its log, and its orderly end. Never through a `poll` child, which would record itself
// as an ordinary listener.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/home/perch_record.h"
#include "common/live/service_loop.h"
#include "common/messaging/listener.h"
#include "common/messaging/spool.h"
#include "util/result.h"

namespace zarn {

class ServicePerch {
  public:
    // Creates the perch folder, writes the record (this process's pid, `state`, the current
    // folder, a made-up session id; the rest of an earlier record kept), `ready` and the log
    // file `log_name`, then binds and registers the listener.
    static Result<std::unique_ptr<ServicePerch>> open(const std::string& id, PerchState state,
                                                      const std::string& log_name);
    // The start the Spine's and Touch's runners share: both ids checked (an invalid one is
    // reported on standard error), stop signals watched, then the perch `own_id` opened as
    // above ("<failure_tag>: why" on standard error when it cannot be). Null after a report.
    static std::unique_ptr<ServicePerch> start_runner(const std::string& spine_id,
                                                      const std::string& touch_id,
                                                      const std::string& own_id, PerchState state,
                                                      const std::string& log_name,
                                                      const char* failure_tag);
    ~ServicePerch();
    ServicePerch(const ServicePerch&) = delete;
    ServicePerch& operator=(const ServicePerch&) = delete;

    // The real clock, the listener and spool as the wait, and this perch's end check. The port
    // refers to this object.
    ServiceLoopPort port();

    // Logs "started", runs the loop on this perch's port at service_cycle() until it ends,
    // then closes the perch.
    void serve(const std::function<RoundOutcome()>& round, const ServiceMessageTaker& take);

    // One line "[HH:MM:SS] message" appended to the log; a failure is ignored.
    void log(const std::string& message);

    // Ends the listener in order (its registration and record are touched only while they are
    // still its own), then soft-stops the perch, unless another copy took it over.
    void close();

    bool taken_over() const { return taken_over_; }

  private:
    ServicePerch(std::string id, std::filesystem::path log_file)
        : id_(std::move(id)), log_file_(std::move(log_file)) {}

    void wait(SteadyTime deadline, const ServiceMessageTaker& take);
    void drain_spool(const ServiceMessageTaker& take);
    bool should_end();
    void keep_registered();

    std::string id_;
    std::filesystem::path log_file_;
    std::optional<Listener> listener_;
    std::optional<SpoolDrainer> spool_;
    bool taken_over_ = false;
    bool closed_ = false;
    bool given_back_ = false;
    SteadyTime next_registry_look_{};
};

// "[HH:MM:SS] message", the line form of the wrapper's logs, for a local time of day.
std::string service_log_line(int hour, int minute, int second, const std::string& message);

}  // namespace zarn
