/*
 * Supports the tests that run the real client: SetUp skips when the pinned client is absent,
 * starts a model stub on loopback and points the client's environment at it. run_client then runs
 * the client under a time limit, and requests() reads back what the stub recorded, so the
 * StubRequest helpers can pull text out of each model call. The test and the stub share files in
 * the stub's folder: a "port" file the stub writes, the script.json that script() replaces, and
 * one JSON file per request under "requests". The reaper made in SetUp tracks the stub, and
 * TearDown reports every process it had to end.
 */
#include "real_client.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"

namespace zarn::testing {
namespace {

using nlohmann::json;

// The bound run_client passes to run_piped; a client still running at this point yields a Timeout
// error.
constexpr auto CLIENT_LIMIT = std::chrono::seconds(60);

// Every text a JSON value holds under "text" or "content", in order.
void gather_text(const json& v, std::string& out) {
    // Strings are appended with a trailing newline, arrays are walked in order, and objects give
    // only their "text" then "content" members; numbers, booleans and other keys add nothing. For
    // example, {"type":"text","text":"hi"} adds "hi\n".
    if (v.is_string()) {
        out += v.get<std::string>();
        out += '\n';
    } else if (v.is_array()) {
        for (const auto& e : v) gather_text(e, out);
    } else if (v.is_object()) {
        if (v.contains("text")) gather_text(v["text"], out);
        if (v.contains("content")) gather_text(v["content"], out);
    }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // matched again: replacing "a" with "aa" in "a" gives "aa" and stops.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::optional<std::string> skip_reason() {
    const fs::path dir = ZARN_REALCLIENT_DIR;
    // An installed client always wins, even when a skip-reason file is present.
    if (fs::exists(dir / "node_modules" / ".bin" / "claude")) return std::nullopt;
    auto why = platform::read_file(dir / "skip-reason");
    // A missing or empty skip-reason file falls through to the default message; trailing newlines
    // are stripped so the skip message reads as one line.
    if (why && !why->empty()) {
        while (!why->empty() && why->back() == '\n') why->pop_back();
        return *why;
    }
    return "the pinned client is not installed in " + dir.string() +
           " (the release stage of scripts/test installs it)";
}

}  // namespace

bool StubRequest::is_messages() const {
    // Token-count calls also POST messages, so their path is excluded by name.
    return method == "POST" && path.find("/count_tokens") == std::string::npos &&
           body.is_object() && body.contains("messages");
}

std::string StubRequest::model() const {
    return body.is_object() ? body.value("model", "") : "";
}

std::string StubRequest::after_last_tool_result() const {
    std::string out;
    if (!is_messages()) return out;
    const json& msgs = body["messages"];
    // Where the latest tool result sits: message index and block index.
    std::size_t from_msg = 0, from_block = 0;
    // Later matches overwrite earlier ones, so this ends on the last tool result; from_block is
    // one past it, and it stays 0 only when there is none. Example: a result at message 2, block 0
    // gives from_msg 2 and from_block 1.
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const json& c = msgs[i].value("content", json());
        if (!c.is_array()) continue;
        for (std::size_t j = 0; j < c.size(); ++j)
            if (c[j].is_object() && c[j].value("type", "") == "tool_result") {
                from_msg = i;
                from_block = j + 1;
            }
    }
    for (std::size_t i = from_msg; i < msgs.size(); ++i) {
        const json& c = msgs[i].value("content", json());
        // Only the message holding the result is cut after its block; later messages, and all
        // messages when there was no result, are gathered whole.
        if (i == from_msg && from_block > 0 && c.is_array()) {
            for (std::size_t j = from_block; j < c.size(); ++j) gather_text(c[j], out);
        } else {
            gather_text(c, out);
        }
    }
    return out;
}

namespace {
// Returns a null value when no tool result exists; when there are several, the last one in message
// order wins.
json latest_tool_result(const json& body) {
    json found;
    if (!body.is_object() || !body.contains("messages")) return found;
    for (const auto& m : body["messages"]) {
        const json& c = m.value("content", json());
        if (!c.is_array()) continue;
        for (const auto& b : c)
            if (b.is_object() && b.value("type", "") == "tool_result") found = b;
    }
    return found;
}
}  // namespace

std::string StubRequest::last_tool_result() const {
    std::string out;
    const json r = latest_tool_result(body);
    // Content may be a plain string or an array of blocks; gather_text handles both.
    if (r.is_object() && r.contains("content")) gather_text(r["content"], out);
    return out;
}

bool StubRequest::last_tool_result_is_error() const {
    const json r = latest_tool_result(body);
    // A result without "is_error" counts as not an error.
    return r.is_object() && r.value("is_error", false);
}

std::string StubRequest::all_text() const {
    std::string out;
    if (!body.is_object()) return out;
    if (body.contains("system")) gather_text(body["system"], out);
    if (body.contains("messages")) gather_text(body["messages"], out);
    return out;
}

void RealClientTest::SetUp() {
    HomeTest::SetUp();
    // A skip leaves reaper_ unset, which is how TearDown knows nothing was started.
    if (auto why = skip_reason()) GTEST_SKIP() << "real-client: skipped: " << *why;
    client_ = fs::path(ZARN_REALCLIENT_DIR) / "node_modules" / ".bin" / "claude";
    // The reaper must exist before start_stub, which tracks the stub with it.
    reaper_ = std::make_unique<ProcessReaper>(home());
    fs::create_directories(config_dir());
    fs::create_directories(project());
    port_ = start_stub(stub_dir());
    ASSERT_NE(port_, 0);

    // The client reads its settings and hooks only under CLAUDE_CONFIG_DIR and writes its
    // transcripts there; its model calls go to the stub, and nothing else may reach out.
    platform::env_set("CLAUDE_CONFIG_DIR", config_dir().string());
    platform::env_set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port_));
    platform::env_set("ANTHROPIC_API_KEY", "stub-key-not-a-secret");
    platform::env_set("DISABLE_AUTOUPDATER", "1");
    platform::env_set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // The wrapper and the echo job find the installed client as `claude`.
    platform::env_set("PATH", client_.parent_path().string() + ":" +
                                  platform::env_get("PATH").value_or("/usr/bin:/bin"));
    platform::env_unset("USERPROFILE");
}

fs::path RealClientTest::package(const std::string& version) {
    const fs::path out = tmp() / "plugin";
    // A newer version is a build that answers as that version: only such a build is switched to.
    const fs::path build = version == NEXT_VERSION ? next_build_exe() : zarn_exe();
    auto r = run_system("bash", {(fs::path(ZARN_SOURCE_DIR) / "scripts" / "package").string(),
                                 build.string(), out.string(), version});
    EXPECT_TRUE(r && r->code == 0) << (r ? r->err : "no bash");
    return out / version;
}

void RealClientTest::wire_hooks(const fs::path& config, const fs::path& root) {
    json hooks = json::parse(read_file(root / "hooks" / "hooks.json"))["hooks"];
    for (auto& [event, entries] : hooks.items())
        for (auto& entry : entries)
            for (auto& hook : entry["hooks"])
                hook["command"] = replace_all(hook["command"].get<std::string>(),
                                              "${CLAUDE_PLUGIN_ROOT}", root.string());
    fs::create_directories(config);
    write_file(config / "settings.json", json{{"hooks", hooks}}.dump(2));
}

std::uint16_t RealClientTest::start_stub(const fs::path& dir) {
    fs::create_directories(dir);
    auto stub = platform::start_detached(
        {fake_exe("model_stub"),
         {dir.string(), "--parent", std::to_string(platform::current_pid())},
         {},
         {}});
    if (!stub) {
        ADD_FAILURE() << "the model stub did not start: " << stub.error().message;
        return 0;
    }
    reaper_->track(*stub);
    // The stub reports its port only through this file, so the test polls for it before reading.
    if (!eventually([&] { return fs::exists(dir / "port"); })) {
        ADD_FAILURE() << "the model stub never told its port";
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(read_file(dir / "port")));
}

void RealClientTest::TearDown() {
    // Nothing was started when SetUp skipped before making the reaper.
    if (!reaper_) return;
    const auto leaks = reaper_->end_all();
    // Its command line says which part of the test let it go.
    for (const auto& [pid, what] : leaks) {
        ADD_FAILURE() << "process " << pid << " (" << what
                      << ") naming the test's home outlived it";
    }
}

void RealClientTest::script(const json& entries) {
    const fs::path tmp = stub_dir() / "script.json.tmp";
    // A round number makes each script new to the stub, even one that repeats the last.
    static int round = 0;
    write_file(tmp, json{{"round", ++round}, {"entries", entries}}.dump());
    // Writing to a temporary name and renaming means the stub never reads a half-written script.
    fs::rename(tmp, stub_dir() / "script.json");
}

std::vector<StubRequest> RealClientTest::requests() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing requests folder sets ec and yields an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(stub_dir() / "requests", ec))
        if (e.path().extension() == ".json") files.push_back(e.path());
    // The order returned is the order of the file names.
    std::sort(files.begin(), files.end());
    std::vector<StubRequest> out;
    for (const auto& f : files) {
        // Parsing without exceptions; a file that is not a JSON object is skipped.
        const json j = json::parse(read_file(f), nullptr, false);
        if (!j.is_object()) continue;
        StubRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.session_id = j.value("session_id", "");
        r.raw = j.value("body", "");
        r.body = json::parse(r.raw, nullptr, false);
        // A body that is not JSON keeps its text in raw, while body becomes null.
        if (r.body.is_discarded()) r.body = nullptr;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<StubRequest> RealClientTest::messages_requests(const std::string& session_id) const {
    std::vector<StubRequest> out;
    for (auto& r : requests())
        if (r.is_messages() && (session_id.empty() || r.session_id == session_id)) out.push_back(r);
    return out;
}

void RealClientTest::write_settings(const json& settings) {
    write_file(config_dir() / "settings.json", settings.dump(2));
}

ClientRun RealClientTest::run_client(const std::vector<std::string>& args,
                                     const std::string& prompt,
                                     const std::optional<fs::path>& cwd) {
    ClientRun run;
    auto r =
        platform::run_piped({client_, args, std::nullopt, cwd.value_or(project())}, prompt,
                            std::chrono::duration_cast<std::chrono::milliseconds>(CLIENT_LIMIT));
    if (!r) {
        // code stays -1 here, so a failed start and a timeout look alike apart from timed_out.
        run.timed_out = r.error().kind == ErrorKind::Timeout;
        run.err = r.error().message;
        return run;
    }
    run.code = r->exit_code;
    run.out = r->out;
    run.err = r->err;
    return run;
}

std::string fresh_uuid() {
    std::random_device rd;
    // Two 32-bit draws are combined to fill the 64-bit seed.
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    std::uniform_int_distribution<int> hex(0, 15);
    const char* digits = "0123456789abcdef";
    std::string s;
    // Builds 36 characters with dashes at positions 8, 13, 18 and 23, a '4' at 14, and one of 8,
    // 9, a or b at 19; for instance, a draw of 13 gives 13 % 4 = 1, so '9'.
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            s += '-';
        } else if (i == 14) {
            s += '4';
        } else if (i == 19) {
            s += digits[8 + hex(gen) % 4];
        } else {
            s += digits[hex(gen)];
        }
    }
    return s;
}

}  // namespace zarn::testing
