#pragma once
// The control messages a psyche's perch receives besides ordinary ones: the signoff envelope,
// the request for an echo commune and the file-drop envelope. The arms recognise them and act
// through small interfaces, so they can be driven without spawning anything.

#include <optional>
#include <string>
#include <string_view>

namespace zarn {

enum class FileDropOutcome { Miss, Continue, BreakLoop };

class FireDispatcher {
  public:
    virtual ~FireDispatcher() = default;
    virtual void dispatch_force(const std::string& prior_session, bool forward_to_self,
                                const std::string& source) = 0;
    virtual void log_line(const std::string& message) = 0;
    // The one sender whose request is acted on: Self. A request costs a paid job and briefs
    // Psyche (and maybe Self) on a transcript, so nobody else may ask for one.
    virtual std::string requester_id() const = 0;
};

class FileDropDispatcher {
  public:
    virtual ~FileDropDispatcher() = default;
    virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) = 0;
    virtual void log_line(const std::string& message) = 0;
};

struct FireEchoCommuneRequest {
    std::string prior_session;
    bool forward_to_self = false;
    std::string source;
};

struct FileDrop {
    std::string kind;
    std::string path;
};

bool is_init_signoff_envelope(std::string_view message);
std::optional<FireEchoCommuneRequest> parse_fire_echo_commune_now(std::string_view message);
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message);
std::optional<FileDrop> parse_file_drop_event(std::string_view message);
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message);
std::string compose_commune_payload(std::string_view timestamp, std::string_view body);

// The path of a drop comes from a message, which anyone on the machine can send. Before the
// file is read (and later deleted) it must be exactly what Self's listener announces: an
// absolute path without "." or ".." parts whose folder is named ".claude" and whose name is
// "<self_id>-<kind>.md" (ASCII case ignored under Windows rules, where either slash separates).
// Returns why it is refused, or nothing when it may be opened.
enum class PathRules { Posix, Windows };
PathRules native_path_rules();
std::optional<std::string> drop_path_refusal(std::string_view kind, std::string_view path,
                                             std::string_view self_id, PathRules rules);

}  // namespace zarn
