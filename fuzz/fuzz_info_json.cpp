// The perch record reader. Any text: reading never crashes, and a record that reads is written
// back in a form that reads as the same record, in both its object and its array form. Any
// record built from the bytes: written and read back, it is the same record (text that is not
// UTF-8 comes back with its bad sequences replaced, as the writer promises).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>

#include "common/home/perch_record.h"
#include "fuzz_check.h"
#include "util/json_strict.h"
#include "util/utf8.h"

using namespace zarn;
using fuzz::show;

namespace {

constexpr std::array<std::string_view, 11> KEY_ORDER = {
    "zarn_id",    "started",   "mode",     "pid", "session_id",     "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};

bool is_known_key(std::string_view key) {
    return std::find(KEY_ORDER.begin(), KEY_ORDER.end(), key) != KEY_ORDER.end();
}

// The compact text: one line, known keys in the fixed order, the six required ones always
// there, and keys this version does not know (carried for a newer one) only after them.
void check_compact_form(const std::string& text) {
    FUZZ_CHECK(text.find('\n') == std::string::npos, show(text));
    FUZZ_CHECK(fuzz::well_formed_utf8(text), show(text));
    auto doc = json::parse(text);
    FUZZ_CHECK(doc.ok() && doc->is_object(), show(text));
    std::size_t next = 0;
    bool unknown_seen = false;
    for (const auto& m : doc->members) {
        if (!is_known_key(m.key)) {
            unknown_seen = true;
            continue;
        }
        FUZZ_CHECK(!unknown_seen, "a known key after an unknown one: " + show(text));
        while (next < KEY_ORDER.size() && KEY_ORDER[next] != m.key) ++next;
        FUZZ_CHECK(next < KEY_ORDER.size(), "key out of order: " + show(text));
        if (m.key == "project_history") FUZZ_CHECK(!m.value.items.empty(), show(text));
        FUZZ_CHECK(!m.value.is_null(), "an unset field is left out, never null: " + show(text));
        ++next;
    }
    FUZZ_CHECK(doc->members.size() >= 6, show(text));
    for (std::size_t k = 0; k < 6; ++k) FUZZ_CHECK(doc->members[k].key == KEY_ORDER[k], show(text));
}

std::string opt_text(const std::optional<std::string>& v) {
    return v ? json::quote(*v) : std::string("null");
}

// The positional form of a record: its eleven values in key order.
std::string array_form(const InfoJson& r) {
    std::string out = "[" + json::quote(r.zarn_id) + "," + json::quote(r.started) + "," +
                      json::quote(r.mode) + ",";
    if (auto n = r.pid.as_numeric())
        out += std::to_string(*n);
    else
        out += json::quote(*r.pid.as_text());
    out += "," + json::quote(r.session_id) + "," + json::quote(perch_state_name(r.state)) + ",";
    out += r.parent_pid ? std::to_string(*r.parent_pid) : "null";
    out += "," + opt_text(r.parent_id) + "," + opt_text(r.agent_id) + "," + opt_text(r.cwd) + ",[";
    for (std::size_t k = 0; k < r.project_history.size(); ++k) {
        if (k) out += ",";
        out += json::quote(r.project_history[k]);
    }
    return out + "]]";
}

bool is_u32(const json::Value& v) {
    return v.as_u32().has_value();
}
bool is_opt_string(const json::Value& v) {
    return v.is_null() || v.is_string();
}

bool is_state(const json::Value& v) {
    if (v.is_string()) return perch_state_from_name(v.text).has_value();
    return v.is_object() && v.members.size() == 1 && perch_state_from_name(v.members[0].key) &&
           v.members[0].value.is_null();
}

// Whether one value may stand for field number `k`, from the record's reading rules alone.
bool value_fits(std::size_t k, const json::Value& v) {
    switch (k) {
        case 0:
        case 1:
        case 2:
        case 4:
            return v.is_string();
        case 3:
            return v.is_string() || is_u32(v);
        case 5:
            return is_state(v);
        case 6:
            return v.is_null() || is_u32(v);
        case 7:
        case 8:
        case 9:
            return is_opt_string(v);
        default:
            if (!v.is_array()) return false;
            for (const auto& item : v.items)
                if (!item.is_string()) return false;
            return true;
    }
}

// Whether a correct reader accepts the document: an object with each known key once, every
// known value of its field's kind and the six required keys there; or an array of ten or
// eleven values of the fields' kinds.
bool should_read(const json::Value& doc) {
    if (doc.is_array()) {
        if (doc.items.size() != 10 && doc.items.size() != 11) return false;
        for (std::size_t k = 0; k < doc.items.size(); ++k)
            if (!value_fits(k, doc.items[k])) return false;
        return true;
    }
    if (!doc.is_object()) return false;
    std::array<int, 11> seen{};
    for (const auto& m : doc.members) {
        const auto k = static_cast<std::size_t>(
            std::find(KEY_ORDER.begin(), KEY_ORDER.end(), m.key) - KEY_ORDER.begin());
        if (k == KEY_ORDER.size()) continue;
        if (++seen[k] > 1 || !value_fits(k, m.value)) return false;
    }
    for (std::size_t k = 0; k < 6; ++k)
        if (!seen[k]) return false;
    return true;
}

void check_text(std::string_view input) {
    auto rec = InfoJson::from_json(input);
    auto doc = json::parse(input);
    const bool expected = doc.ok() && should_read(*doc);
    if (!fuzz::well_formed_utf8(input))
        FUZZ_CHECK(!doc.ok(), "text that is not UTF-8 parsed: " + show(input));
    FUZZ_CHECK(rec.ok() == expected, (expected ? "refused " : "accepted ") + show(input));
    if (!rec) {
        FUZZ_CHECK(!rec.error().message.empty(), show(input));
        return;
    }
    const std::string written = rec->to_json();
    check_compact_form(written);
    auto again = InfoJson::from_json(written);
    FUZZ_CHECK(again.ok(), show(input) + " -> " + show(written));
    FUZZ_CHECK(*again == *rec, show(input) + " -> " + show(written));
    FUZZ_CHECK(again->to_json() == written, show(written));

    // The positional form has no place for members this version does not know.
    InfoJson known = *rec;
    known.unknown_members.clear();
    const std::string positional = array_form(known);
    auto from_array = InfoJson::from_json(positional);
    FUZZ_CHECK(from_array.ok() && *from_array == known, show(positional));
}

// A document assembled from the record's keys (and strangers) with values of every kind, so the
// reading rules meet each key with each kind of value far more often than byte mutation does.
std::string generated_document(FuzzedDataProvider& p) {
    static const char* const VALUES[] = {"\"a1\"",
                                         "\"\"",
                                         "\"BUSY\"",
                                         "\"1234\"",
                                         "\"live\"",
                                         "\"Live\"",
                                         "\"working\"",
                                         "0",
                                         "1234",
                                         "4294967295",
                                         "4294967296",
                                         "-1",
                                         "-0",
                                         "12.5",
                                         "1e3",
                                         "null",
                                         "true",
                                         "false",
                                         "[]",
                                         "[\"r1\",\"r2\"]",
                                         "[\"r1\",5]",
                                         "{}",
                                         "{\"live\":null}",
                                         "{\"live\":1}",
                                         "{\"nope\":null}",
                                         "{\"live\":null,\"psyche\":null}",
                                         "[null]"};
    static const char* const OTHER_KEYS[] = {"extra", "Zarn_id", "zarn_id ", ""};
    const bool as_array = p.ConsumeIntegralInRange(0, 5) == 0;
    std::string out = as_array ? "[" : "{";
    const int count = p.ConsumeIntegralInRange(0, 13);
    for (int k = 0; k < count; ++k) {
        if (k) out += ",";
        if (!as_array) {
            const auto pick = p.ConsumeIntegralInRange<std::size_t>(0, KEY_ORDER.size() + 1);
            // Mostly the next key in order, so complete records come up often.
            const std::string key = pick < KEY_ORDER.size()
                                        ? std::string(KEY_ORDER[p.ConsumeBool() ? k % 11 : pick])
                                        : OTHER_KEYS[pick % 4];
            out += json::quote(key) + ":";
        }
        out += VALUES[p.ConsumeIntegralInRange<std::size_t>(0, std::size(VALUES) - 1)];
    }
    return out + (as_array ? "]" : "}");
}

std::optional<std::string> maybe_string(FuzzedDataProvider& p) {
    if (!p.ConsumeBool()) return std::nullopt;
    return p.ConsumeRandomLengthString(64);
}

std::string repaired(const std::string& s) {
    return utf8::lossy(s);
}

void check_built_record(FuzzedDataProvider& p) {
    InfoJson r;
    r.zarn_id = p.ConsumeRandomLengthString(80);
    r.started = p.ConsumeRandomLengthString(40);
    r.mode = p.ConsumeRandomLengthString(16);
    if (p.ConsumeBool())
        r.pid = PidValue::numeric(p.ConsumeIntegral<std::uint32_t>());
    else
        r.pid = PidValue::text(p.ConsumeRandomLengthString(16));
    r.session_id = p.ConsumeRandomLengthString(48);
    r.state = static_cast<PerchState>(p.ConsumeIntegralInRange<int>(0, 6));
    if (p.ConsumeBool()) r.parent_pid = p.ConsumeIntegral<std::uint32_t>();
    r.parent_id = maybe_string(p);
    r.agent_id = maybe_string(p);
    r.cwd = maybe_string(p);
    const int history = p.ConsumeIntegralInRange<int>(0, 4);
    for (int k = 0; k < history; ++k) r.project_history.push_back(p.ConsumeRandomLengthString(32));

    InfoJson expected = r;
    for (std::string* s :
         {&expected.zarn_id, &expected.started, &expected.mode, &expected.session_id}) {
        *s = repaired(*s);
    }
    if (auto t = expected.pid.as_text()) expected.pid = PidValue::text(repaired(*t));
    for (auto* o : {&expected.parent_id, &expected.agent_id, &expected.cwd}) {
        if (*o) *o = repaired(**o);
    }
    for (auto& h : expected.project_history) h = repaired(h);

    const std::string written = r.to_json();
    check_compact_form(written);
    auto back = InfoJson::from_json(written);
    FUZZ_CHECK(back.ok(), show(written) + ": " + (back.ok() ? "" : back.error().message));
    FUZZ_CHECK(*back == expected, show(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_text(fuzz::as_text(data, size));
    FuzzedDataProvider provider(data, size);
    check_text(generated_document(provider));
    check_built_record(provider);
    return 0;
}
