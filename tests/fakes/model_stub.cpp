// Stands in for the model API the Claude Code client talks to, so the real client can run with
// no network at all.
//
//   model_stub DIR [--parent PID]
//
// Listens on 127.0.0.1 at a port the system chooses, prints the port on its first line and
// writes it to DIR/port (atomically, so a reader never sees half a number). Each request is
// recorded as DIR/requests/<n>.json: method, path, the X-Claude-Code-Session-Id header and the
// raw body. Answers come from DIR/script.json, re-read whenever its text changes (which starts
// its entries afresh): an array of entries, or an object whose "entries" member is one (its
// other members let a test write the same entries again as a new script). Each entry is taken
// by the first messages request that all its predicates accept:
//
//   "model": "haiku"        a word the requested model name holds
//   "last_user": "text"     a substring of the last user turn (its text and tool results)
//   "tool_result": true     the last user turn does (or with false: does not) carry a tool result
//   "last_user_match": "re" the last user turn matches this regular expression; in a tool
//                           call's input, a string value "$1" becomes its first group (for a
//                           path the client was told in its prompt and the test cannot know)
//   "text": "..."           answer with this text, or
//   "tool": {"name": "Bash", "input": {...}}
//                           answer with a call of that tool; only a request that offers tools
//                           can take such an entry
//   "hold_ms": 5000         wait this long before answering
//
// A request no entry takes (the client's side requests, a pulse) gets a short text and consumes
// nothing. Nothing answers 404: the client's own side requests would fail on it. With --parent,
// the stub ends once that process is gone, so a crashed test leaves nothing running.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

namespace fs = std::filesystem;
namespace pf = zarn::platform;
using nlohmann::json;

constexpr auto IO_LIMIT = std::chrono::seconds(60);

struct Request {
    std::string method, path, session_id, body;
    bool ok = false;
};

struct Script {
    std::mutex mutex;
    std::string text;
    json entries = json::array();
    std::vector<bool> used;
};

fs::path g_dir;
Script g_script;
std::atomic<int> g_counter{0};
std::atomic<int> g_tmp_counter{0};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void write_atomically(const fs::path& target, const std::string& text) {
    const fs::path tmp = target.string() + "." + std::to_string(pf::current_pid()) + "." +
                         std::to_string(g_tmp_counter.fetch_add(1)) + ".tmp";
    if (FILE* f = std::fopen(tmp.string().c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        (void)pf::replace_file(tmp, target);
    }
}

// Reads one request: the head up to the empty line, then a body by Content-Length or chunks.
Request read_request(const pf::Socket& s) {
    Request r;
    const auto deadline = std::chrono::steady_clock::now() + IO_LIMIT;
    std::string data;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        auto n = pf::recv_some(s, buf, sizeof buf, deadline);
        if (!n || *n == 0) return r;
        data.append(buf, *n);
    }
    const std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return r;
    r.method = head.substr(0, sp1);
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    long long length = 0;
    bool chunked = false;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::atoll(value.c_str());
            if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos)
                chunked = true;
            if (name == "x-claude-code-session-id") r.session_id = value;
        }
        pos = next;
    }
    auto more = [&]() {
        auto n = pf::recv_some(s, buf, sizeof buf, deadline);
        if (!n || *n == 0) return false;
        rest.append(buf, *n);
        return true;
    };
    if (chunked) {
        for (;;) {
            std::size_t eol;
            while ((eol = rest.find("\r\n")) == std::string::npos)
                if (!more()) return r;
            const std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
            while (rest.size() < eol + 2 + size + 2)
                if (!more()) return r;
            r.body += rest.substr(eol + 2, size);
            rest.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        while (static_cast<long long>(rest.size()) < length)
            if (!more()) return r;
        r.body = rest.substr(0, static_cast<std::size_t>(length));
    }
    r.ok = true;
    return r;
}

void reload_script() {
    const fs::path file = g_dir / "script.json";
    // Compared by content: two rewrites within one tick of the file clock still count.
    auto text = pf::read_file(file);
    if (!text || *text == g_script.text) return;
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_object() && parsed.contains("entries")) parsed = parsed["entries"];
    if (!parsed.is_array()) return;
    g_script.text = *text;
    g_script.entries = parsed;
    g_script.used.assign(parsed.size(), false);
}

// The text of the last user turn, tool results included, and whether it carries one.
std::pair<std::string, bool> last_user_turn(const json& body) {
    std::string text;
    bool tool_result = false;
    if (!body.contains("messages") || !body["messages"].is_array()) return {text, false};
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
        if (!it->is_object() || it->value("role", "") != "user") continue;
        const json& content = (*it)["content"];
        std::function<void(const json&)> gather = [&](const json& c) {
            if (c.is_string()) {
                text += c.get<std::string>() + "\n";
            } else if (c.is_array()) {
                for (const auto& b : c) gather(b);
            } else if (c.is_object()) {
                if (c.value("type", "") == "tool_result") tool_result = true;
                if (c.contains("text")) gather(c["text"]);
                if (c.contains("content")) gather(c["content"]);
            }
        };
        gather(content);
        break;
    }
    return {text, tool_result};
}

// The entry that answers this request (consumed), or null for the default answer.
json pick_answer(const json& body) {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    reload_script();
    const std::string model = lower(body.value("model", ""));
    const auto [turn, has_tool_result] = last_user_turn(body);
    const bool offers_tools =
        body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
    for (std::size_t i = 0; i < g_script.entries.size(); ++i) {
        const json& e = g_script.entries[i];
        if (g_script.used[i] || !e.is_object()) continue;
        if (e.contains("model") &&
            model.find(lower(e["model"].get<std::string>())) == std::string::npos)
            continue;
        if (e.contains("last_user") &&
            turn.find(e["last_user"].get<std::string>()) == std::string::npos)
            continue;
        if (e.contains("tool_result") && e["tool_result"].get<bool>() != has_tool_result) continue;
        if (e.contains("tool") && !offers_tools) continue;
        json chosen = e;
        if (e.contains("last_user_match")) {
            std::smatch m;
            if (!std::regex_search(turn, m, std::regex(e["last_user_match"].get<std::string>())))
                continue;
            if (chosen.contains("tool") && chosen["tool"].contains("input") && m.size() > 1)
                for (auto& [key, value] : chosen["tool"]["input"].items())
                    if (value == "$1") value = m[1].str();
        }
        g_script.used[i] = true;
        return chosen;
    }
    return nullptr;
}

std::string event(const std::string& type, const json& data) {
    return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

std::string streamed(const json& entry, const std::string& model, int n) {
    const json usage = {{"input_tokens", 10}, {"output_tokens", 1}};
    std::string out = event("message_start", {{"type", "message_start"},
                                              {"message",
                                               {{"id", "msg_stub_" + std::to_string(n)},
                                                {"type", "message"},
                                                {"role", "assistant"},
                                                {"model", model},
                                                {"content", json::array()},
                                                {"stop_reason", nullptr},
                                                {"stop_sequence", nullptr},
                                                {"usage", usage}}}});
    const bool tool = entry.is_object() && entry.contains("tool");
    if (tool) {
        const json& t = entry["tool"];
        out += event("content_block_start", {{"type", "content_block_start"},
                                             {"index", 0},
                                             {"content_block",
                                              {{"type", "tool_use"},
                                               {"id", "toolu_stub_" + std::to_string(n)},
                                               {"name", t["name"]},
                                               {"input", json::object()}}}});
        out +=
            event("content_block_delta",
                  {{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", t["input"].dump()}}}});
    } else {
        const std::string text = entry.is_object() ? entry.value("text", "ok") : "ok";
        out += event("content_block_start", {{"type", "content_block_start"},
                                             {"index", 0},
                                             {"content_block", {{"type", "text"}, {"text", ""}}}});
        out += event("content_block_delta", {{"type", "content_block_delta"},
                                             {"index", 0},
                                             {"delta", {{"type", "text_delta"}, {"text", text}}}});
    }
    out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    out += event(
        "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", 5}}}});
    out += event("message_stop", {{"type", "message_stop"}});
    return out;
}

std::string response(const std::string& type, const std::string& body, bool with_length) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n";
    if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

void serve(pf::Socket s) {
    const Request r = read_request(s);
    if (!r.ok) return;
    const int n = g_counter.fetch_add(1);
    char name[32];
    std::snprintf(name, sizeof name, "%06d.json", n);
    write_atomically(
        g_dir / "requests" / name,
        json{{"method", r.method}, {"path", r.path}, {"session_id", r.session_id}, {"body", r.body}}
            .dump());
    const auto deadline = std::chrono::steady_clock::now() + IO_LIMIT;
    std::string out;
    if (r.method == "HEAD") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (r.method != "POST") {
        out = response("application/json", "{}", true);
    } else if (r.path.find("/count_tokens") != std::string::npos) {
        out = response("application/json", R"({"input_tokens":10})", true);
    } else {
        const json body = json::parse(r.body, nullptr, false);
        const json entry = body.is_object() ? pick_answer(body) : json(nullptr);
        if (entry.is_object() && entry.contains("hold_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(entry["hold_ms"].get<int>()));
        const std::string model = body.is_object() ? body.value("model", "stub") : "stub";
        if (body.is_object() && body.value("stream", false)) {
            out = response("text/event-stream", streamed(entry, model, n), false);
        } else {
            const std::string text = entry.is_object() ? entry.value("text", "ok") : "ok";
            const json msg = {{"id", "msg_stub_" + std::to_string(n)},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", json::array({{{"type", "text"}, {"text", text}}})},
                              {"stop_reason", "end_turn"},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
            out = response("application/json", msg.dump(), true);
        }
    }
    (void)pf::send_all(s, out, deadline);
    (void)pf::shutdown_send(s);
    pf::close_in_order(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: model_stub DIR [--parent PID]\n");
        return 64;
    }
    g_dir = pf::u8path(argv[1]);
    std::uint32_t parent = 0;
    if (argc >= 4 && std::string(argv[2]) == "--parent")
        parent = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::error_code ec;
    fs::create_directories(g_dir / "requests", ec);
    auto listening = pf::listen_loopback();
    if (!listening) {
        std::fprintf(stderr, "model_stub: cannot listen\n");
        return 1;
    }
    auto address = pf::local_address(*listening);
    if (!address) return 1;
    const std::string port = std::to_string(address->port);
    std::printf("%s\n", port.c_str());
    std::fflush(stdout);
    write_atomically(g_dir / "port", port);
    for (;;) {
        if (parent != 0 && !pf::process_alive(parent)) return 0;
        if (pf::wait_readable(*listening, 500) != pf::Readiness::Ready) continue;
        auto conn = pf::accept_connection(*listening);
        if (!conn) continue;
        // The client opens several connections at once and some stay quiet for a while.
        std::thread(serve, std::move(*conn)).detach();
    }
}
