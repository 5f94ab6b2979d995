// The pulse file reader. Any file content: reading never crashes, and the entries it keeps are
// written back in a form that reads as the same entries. Any list of alarms: written and read
// back, every alarm survives with its time, and its message unchanged when it was UTF-8.

#include <fuzzer/FuzzedDataProvider.h>

#include "common/messaging/pulses.h"
#include "fuzz_check.h"

using namespace zarn;
using fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const auto read = parse_pulse_entries(input);
    const std::string text = format_pulse_file(read);
    FUZZ_CHECK(read.empty() == (text == "[]"), show(text));
    FUZZ_CHECK(text.empty() || text.back() != '\n', show(text));
    const auto again = parse_pulse_entries(text);
    FUZZ_CHECK(again == read, show(input) + " -> " + show(text));
    FUZZ_CHECK(format_pulse_file(again) == text, show(text));

    FuzzedDataProvider p(data, size);
    std::vector<AlarmEntry> built(p.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (auto& e : built) {
        e.epoch = p.ConsumeIntegral<std::int64_t>();
        e.message = p.ConsumeRandomLengthString(128);
    }
    const std::string written = format_pulse_file(built);
    FUZZ_CHECK(fuzz::well_formed_utf8(written), show(written));
    const auto back = parse_pulse_entries(written);
    FUZZ_CHECK(back.size() == built.size(), show(written));
    for (std::size_t k = 0; k < built.size(); ++k) {
        FUZZ_CHECK(back[k].epoch == built[k].epoch, show(written));
        if (fuzz::well_formed_utf8(built[k].message))
            FUZZ_CHECK(back[k].message == built[k].message, show(written));
        else
            FUZZ_CHECK(fuzz::well_formed_utf8(back[k].message), show(written));
    }
    return 0;
}
