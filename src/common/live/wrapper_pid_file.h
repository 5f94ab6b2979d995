#pragma once
// The file that names a live agent's running psyche wrapper. `live start` and `live revive`
// write it, a wrapper handing over rewrites it, and `live stop` and the health loop read it. It
// is a hint only: the wrapper it names may have handed over and gone, and a reader may find it
// empty for a moment while it is rewritten.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace zarn {

// `.psyche-wrapper-<self_id>.pid` in the zarnery folder. The caller has checked `self_id`.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

enum class PidFileState {
    None,     // no file
    Unknown,  // a file that names no pid: empty (being rewritten) or not decimal digits
    Pid,      // a pid
};

struct PidFileRead {
    PidFileState state = PidFileState::None;
    std::uint32_t pid = 0;  // set for PidFileState::Pid
};

// Only decimal digits whose value fits 32 bits name a pid.
PidFileRead parse_wrapper_pid(std::string_view text);
PidFileRead read_wrapper_pid(std::string_view self_id);

// The pid in decimal digits with no line break, written in place in one write.
Status write_wrapper_pid(std::string_view self_id, std::uint32_t pid);

// Removes the file, but only while it still names `pid`: a successor's pid stays.
void remove_wrapper_pid_if(std::string_view self_id, std::uint32_t pid);

}  // namespace zarn
