#include "common/session/recorded_start.h"

#include <charconv>
#include <string>
#include <string_view>

#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A whole decimal number and nothing else.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

fs::path recorded_start_file(const fs::path& perch_folder) {
    return perch_folder / ".pid-start";
}

void write_recorded_start(const fs::path& perch_folder, std::uint32_t pid, std::uint64_t started) {
    write_start_record(recorded_start_file(perch_folder), pid, started);
}

void write_start_record(const fs::path& side_file, std::uint32_t pid, std::uint64_t started) {
    (void)atomic_write_string(side_file,
                              std::to_string(pid) + " " + std::to_string(started) + "\n");
}

void record_own_start(const fs::path& perch_folder) {
    const auto pid = static_cast<std::uint32_t>(platform::current_pid());
    if (auto started = platform::process_start_time(pid))
        write_recorded_start(perch_folder, pid, *started);
}

std::optional<std::uint64_t> recorded_start(const fs::path& perch_folder, std::uint32_t pid) {
    return read_start_record(recorded_start_file(perch_folder), pid);
}

std::optional<std::uint64_t> read_start_record(const fs::path& side_file, std::uint32_t pid) {
    auto text = platform::read_file(side_file);
    if (!text || text->size() > 64 || text->empty() || text->back() != '\n') return std::nullopt;
    const std::string_view line(text->data(), text->size() - 1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto named = whole_number<std::uint32_t>(line.substr(0, blank));
    if (!named || *named != pid) return std::nullopt;
    return whole_number<std::uint64_t>(line.substr(blank + 1));
}

}  // namespace zarn
