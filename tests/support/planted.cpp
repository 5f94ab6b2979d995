/*
 * Builds the hostile files the tests plant in a project folder, and checks them afterwards. plants
 * lists the cases this run can make. plant lays one out and records in a Planted the secret text,
 * the refusal reason, and which file and bytes must survive. still_there compares against that
 * record, and drop_skipped_line builds the expected standard-error line from the same reason
 * string, so that text links planting, checking and the expected message.
 */
#include "support/planted.h"

#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn::testing {

namespace {

// Gives a file to the user `nobody`; false when this run cannot (not root, or no chown).
bool give_to_nobody(const fs::path& p) {
    // Success needs both that chown could be run and that it exited 0.
    const auto given = run_system("chown", {"65534:65534", platform::path_to_utf8(p)});
    return given && given->code == 0;
}

// Tries the chown on an empty throwaway file, so plants knows whether Foreign can be made before
// any test relies on it.
bool can_give_away(const fs::path& scratch) {
    const fs::path probe = scratch / "owner-probe";
    write_file(probe, "");
    const bool ok = give_to_nobody(probe);
    fs::remove(probe);
    return ok;
}

}  // namespace

std::vector<Plant> plants(std::string* skipped) {
    if (platform::is_windows()) {
        if (skipped) *skipped = "links, modes and chown are not available to the tests under wine";
        // Only the oversized file needs no link, mode or owner, so it alone is offered under wine.
        return {Plant::Oversized};
    }
    std::vector<Plant> out = {Plant::Link, Plant::Oversized, Plant::LinkedFolder,
                              Plant::OpenFolder};
    TempDir probe;
    if (can_give_away(probe.path())) {
        out.push_back(Plant::Foreign);
    } else if (skipped) {
        *skipped = "only root can give a file to another user";
    }
    return out;
}

Planted plant(Plant kind, const fs::path& file, const fs::path& scratch) {
    const fs::path folder = file.parent_path();
    fs::remove_all(folder);  // a linked folder goes as a link, its target stays
    fs::create_directories(folder);
    fs::create_directories(scratch);
    Planted p;
    switch (kind) {
        case Plant::Link:
            p.name = "link";
            p.secret = "LINKED-SECRET";
            p.reason = "it is a symbolic link";
            // The target lies in scratch, outside the project, and it is the file whose bytes must
            // stay unchanged.
            p.kept = scratch / "secret.txt";
            p.kept_bytes = p.secret + " in the user's own notes\n";
            write_file(p.kept, p.kept_bytes);
            fs::create_symlink(p.kept, file);
            break;
        case Plant::Foreign:
            p.name = "foreign";
            p.secret = "FOREIGN-WORDS";
            p.reason = "it is owned by another user";
            p.kept = file;
            p.kept_bytes = p.secret + " written by someone else\n";
            write_file(file, p.kept_bytes);
            // The result is not checked here; plants offers Foreign only after the same chown
            // worked on a probe.
            give_to_nobody(file);
            break;
        case Plant::Oversized:
            p.name = "oversized";
            p.secret = "OVERSIZED-HEAD";
            p.reason = "it is larger than 1048576 bytes";
            p.kept = file;
            // The file is exactly 1024*1024+1 bytes with the secret at its head: the 14-character
            // secret is followed by 1048563 'x's.
            p.kept_bytes = p.secret + std::string(1024 * 1024 + 1 - p.secret.size(), 'x');
            write_file(file, p.kept_bytes);
            break;
        case Plant::LinkedFolder: {
            p.name = "linked folder";
            p.secret = "FOLDER-SECRET";
            p.reason = "its folder is a symbolic link";
            const fs::path elsewhere = scratch / "elsewhere";
            fs::create_directories(elsewhere);
            p.kept = elsewhere / file.filename();
            p.kept_bytes = p.secret + "\n";
            write_file(p.kept, p.kept_bytes);
            // The folder made above is still empty, so remove takes it and the directory link
            // takes its name; file is then reached through the link.
            fs::remove(folder);
            fs::create_directory_symlink(elsewhere, folder);
            break;
        }
        case Plant::OpenFolder:
            p.name = "folder others may write";
            p.secret = "OPEN-FOLDER-WORDS";
            p.reason = "its folder is writable by others";
            p.kept = file;
            p.kept_bytes = p.secret + "\n";
            write_file(file, p.kept_bytes);
            // 0777 gives group and others write access to the folder, which is the condition this
            // case plants.
            fs::permissions(folder, fs::perms(0777));
            break;
    }
    return p;
}

bool still_there(const Planted& planted, const fs::path& file) {
    std::error_code ec;
    // symlink_status also counts a dangling link as present, so false here means the name itself
    // is gone.
    if (!fs::exists(fs::symlink_status(file, ec))) return false;
    // The Link case is recognised by its reason text, so changing that text in plant changes this
    // check. A copy put in the link's place fails here.
    if (planted.reason == "it is a symbolic link" && !fs::is_symlink(file, ec)) return false;
    // For Link and LinkedFolder, kept is the file outside the project, so this reads the bytes
    // behind the link.
    return read_file(planted.kept) == planted.kept_bytes;
}

std::string drop_skipped_line(const fs::path& drop, const Planted& planted) {
    // Built from the reason stored by plant, including the trailing newline, so tests can compare
    // standard error with this exact text.
    return "zarn: drop file " + platform::path_to_utf8(drop) + " skipped: " + planted.reason + "\n";
}

}  // namespace zarn::testing
