#pragma once
// Questions every command asks of the perch tree: which perches exist, whether one is online,
// whether an id has the worker form, and taking a perch out of service while keeping it.
// Nothing here fails or keeps state: what cannot be read at this moment counts as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/home/perch_record.h"

namespace zarn {

// (perch id, record) pairs in the order the folder listing yields them; nothing sorts it.
using PerchListing = std::vector<std::pair<std::string, InfoJson>>;

// `ready` exists, the record decodes, and its pid is a live process or a text marker. An id that
// cannot be one path component is never online.
bool is_perch_online(std::string_view id);

// The id's last "-w" is not at its start and is followed only by one or more ASCII digits.
bool is_worker_perch(std::string_view id);

// Every folder directly under the zarnery folder, in listing order (none when it cannot be read;
// the listing ends at the first entry that cannot be read).
std::vector<std::filesystem::path> perch_folders();

// Every perch folder whose record decodes, named by its folder. Folder names that are not valid
// Unicode or that the path helpers would refuse are skipped rather than stopping the process.
PerchListing enumerate_perches();

// The record of one perch folder, or nothing when it is missing or does not decode.
std::optional<InfoJson> read_perch_record(const std::filesystem::path& perch_folder);

// Removes `ready`, `poison`, `.idle-ready`, `.has-messages` and the inbox's *.msg files. The
// record, the spool and the folder stay, so the perch keeps its identity and its messages.
void soft_stop_perch(const std::filesystem::path& perch_folder);

}  // namespace zarn
