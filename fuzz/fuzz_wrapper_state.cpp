// The wrapper hand-over record reader. Any text: reading never crashes; a record that reads is
// written back in a form that reads as the same record. Any record: written and read back, it
// is the same record.

#include <fuzzer/FuzzedDataProvider.h>

#include "common/home/wrapper_state.h"
#include "fuzz_check.h"
#include "util/utf8.h"

using namespace zarn;
using fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    if (auto st = WrapperHandoffState::from_json(input)) {
        const std::string written = st->to_json();
        auto back = WrapperHandoffState::from_json(written);
        FUZZ_CHECK(back.ok() && *back == *st, show(input) + " -> " + show(written));
        FUZZ_CHECK(back->to_json() == written, show(written));
    } else {
        FUZZ_CHECK(!st.error().message.empty(), show(input));
    }

    FuzzedDataProvider p(data, size);
    WrapperHandoffState built;
    built.gen = p.ConsumeIntegral<std::uint32_t>();
    built.last_fresh_launch_epoch = p.ConsumeIntegral<std::int64_t>();
    built.session_uuid = p.ConsumeRemainingBytesAsString();
    const std::string written = built.to_json();
    FUZZ_CHECK(written.back() == '}' && written.front() == '{', show(written));
    auto back = WrapperHandoffState::from_json(written);
    FUZZ_CHECK(back.ok(), show(written));
    WrapperHandoffState expected = built;
    expected.session_uuid = utf8::lossy(built.session_uuid);
    FUZZ_CHECK(*back == expected, show(written));
    return 0;
}
