#pragma once
// The control messages a psyche's perch receives besides ordinary ones: the signoff envelope,
// the request for an echo commune and the file-drop envelope. One table of arms says, for each,
// what it matches in the envelope as the inner poll printed it, whose sender it accepts, whether
// the message is kept while Psyche is asked, and what the wrapper does. A message is control
// exactly when an arm of the table takes it; everything else is an ordinary message, kept until
// Psyche answers, however much it talks about control words.
//
// The signoff arm takes a message that holds a raw signoff envelope anywhere in its text, from
// any sender: the real one is sent without a sender (Self's signoff, and the wrapper's own when
// Self is gone), so no rule on the sender could tell it from another. What keeps a plain message
// from ending the wrapper is the listener: it escapes every plain body and wraps every envelope
// that speaks for another sender, so the raw tag reaches this arm only as its sender wrote it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// What feeding a dropped file did: the loop goes on, or (a signoff) it ends.
enum class FileDropOutcome { Continue, BreakLoop };

struct FireEchoCommuneRequest {
    std::string prior_session;
    bool forward_to_self = false;
    std::string source;
};

struct FileDrop {
    std::string kind;
    std::string path;
};

// A raw `<EVENT type="init_signoff"` anywhere in the text, in any letter case. The listener
// escapes every plain body and wraps every envelope that speaks for another sender, so the raw
// tag stands in its output only inside an envelope handed on as its sender wrote it.
bool is_init_signoff_envelope(std::string_view message);
std::optional<FireEchoCommuneRequest> parse_fire_echo_commune_now(std::string_view message);
std::optional<FileDrop> parse_file_drop_event(std::string_view message);
std::string compose_commune_payload(std::string_view timestamp, std::string_view body);

// What the listener printed, read once for every arm.
struct PrintedMessage {
    std::string_view line;
    // Nothing when the line is not one whole envelope (a PULSE_TRIGGER line, say).
    std::optional<std::string> type;
    // The envelope's `from`: the frame's own sender, since the listener hands on only an
    // envelope naming its real sender or none.
    std::optional<std::string> sender;
    std::string_view body;
};
PrintedMessage read_printed(std::string_view line);

enum class ArmSender { Anyone, Self };
enum class ArmKept { No, Yes };
enum class ArmAction { FinalSession, StartEchoCommune, FeedDropFile };
// What an arm made of a message: not its kind, its kind but unreadable, or taken.
enum class ArmMatch { Miss, Unreadable, Taken };
struct ArmFindings {
    std::optional<FireEchoCommuneRequest> echo;
    std::optional<FileDrop> drop;
};

struct ControlArm {
    std::string_view name;
    // Whether the message is of this arm's kind at all, and then whether it parses.
    ArmMatch (*recognise)(const PrintedMessage& printed);
    ArmMatch (*parse)(const PrintedMessage& printed, ArmFindings& found);
    ArmSender sender;
    ArmKept kept;
    ArmAction action;
};

// In the order the wrapper tries them.
const std::array<ControlArm, 3>& control_arms();

// The one decision: the arm that takes the message (none for an ordinary one), what it found,
// and the log lines of the arms that recognised the message: a request's or a drop's "received"
// line, then, when the arm could not take it, why (a sender not accepted, a payload that does
// not parse). They never repeat the sender's text.
struct ControlVerdict {
    const ControlArm* arm = nullptr;
    ArmFindings found;
    std::vector<std::string> notes;
};
ControlVerdict decide_control(std::string_view line, std::string_view self_id);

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
