#pragma once
// The wrapper's own cadence of echo communes. Self's idle hook leaves the `.more-done` sentinel
// in the psyche's perch; once it has stood for the window, the wrapper starts an echo commune
// and removes it. A younger sentinel shortens the next wait so the brief starts soon after the
// window passes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// A span of whole seconds and nanoseconds; wide enough for the largest age, 2^64 - 1 seconds.
struct EchoDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const EchoDuration&) const = default;
};

inline constexpr EchoDuration ECHO_COMMUNE_WINDOW{900, 0};
// The shortest wait the cadence ever asks the next poll for.
inline constexpr std::uint64_t ECHO_SHORT_PULSE_FLOOR = 60;
inline constexpr std::string_view MORE_DONE_SENTINEL = ".more-done";

struct EchoFireDecision {
    enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
    Kind kind = Kind::SkipNoSentinel;
    EchoDuration remaining;  // only for SkipSentinelFresh: above zero, at most the window
    bool operator==(const EchoFireDecision&) const = default;
};

// How long ago the sentinel came into being, by its creation time (its modification time where
// the file system keeps none, see `is_creation`). A creation time ahead of `now` gives the
// largest age. Nothing when its metadata cannot be read.
struct SentinelAge {
    EchoDuration age;
    bool is_creation = true;
};
std::optional<SentinelAge> sentinel_reading(const std::filesystem::path& sentinel,
                                            std::chrono::system_clock::time_point now);
std::optional<EchoDuration> sentinel_age(const std::filesystem::path& sentinel);

// The decision once the sentinel was seen: no age (it vanished since) or an age of at least the
// window fires; a younger one waits for the rest of the window.
EchoFireDecision decide_echo_fire(std::optional<EchoDuration> age, EchoDuration window);

// The next poll's one-shot wait for a fresh sentinel: the whole seconds left, at least 60.
std::uint64_t pulse_override_for(EchoDuration remaining);

// What the cadence remembers from turn to turn of one wrapper.
struct EchoCadenceMemory {
    // When this wrapper last started a cadence commune. NTFS gives a file made within seconds of
    // the removal of a same-named one the old creation time, so a sentinel re-made right after a
    // fire would read as due again; it is never older than the fire that consumed its forerunner.
    std::optional<std::chrono::system_clock::time_point> last_fire;
    // The log says once that modification times stand in for creation times.
    bool told_no_creation_time = false;
};

using CadenceLog = std::function<void(const std::string& line)>;
// Starts a cadence echo commune for the session (neither forced nor forwarded); true when the
// child started.
using CadenceFire = std::function<bool(const std::string& session_uuid)>;

// One turn of the cadence over `<psyche_perch>/.more-done`. A fresh sentinel replaces any
// pending override; a due one starts a commune for Self's current session and is removed once
// the child started (a failed start keeps it for the next turn). A Self record that cannot be
// read, or holds no usable session id, skips the fire and removes the sentinel.
void fire_echo_commune_if_due(const std::filesystem::path& psyche_perch, std::string_view self_id,
                              std::chrono::system_clock::time_point now, EchoCadenceMemory& memory,
                              std::optional<std::uint64_t>& next_pulse_override,
                              const CadenceLog& log, const CadenceFire& fire);

// What one turn of the cadence reads and changes of the wrapper, borrowed for that turn.
struct CadenceTurn {
    std::filesystem::path psyche_perch;
    std::string_view self_id;
    EchoCadenceMemory& memory;
    std::optional<std::uint64_t>& next_pulse_override;
    CadenceLog log;
    CadenceFire fire;
};

// The same turn, at `now`.
void fire_echo_commune_if_due(const CadenceTurn& turn, std::chrono::system_clock::time_point now);

}  // namespace zarn
