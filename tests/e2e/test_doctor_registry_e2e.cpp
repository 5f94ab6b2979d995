// `doctor --fix` over registry rows that other versions or damage left behind: whatever type a
// row's pid has, the row that was read is the row removed, and FIXED is printed only for a row
// that is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace doctor_registry_e2e_test {

using testing::Ran;
using testing::run_zarn;

// Splits the output at each '\n' and keeps the lines that begin with the prefix. A last line with
// no newline is still checked, and a trailing newline adds no empty line because the loop stops
// once at reaches the end. For example, "a\nPROBLEM: x\n" with "PROBLEM:" gives {"PROBLEM: x"}.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line =
            out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // rfind from position 0 can only match at the start, so this is a starts-with test.
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return found;
}

class DoctorRegistry : public testing::HomeTest {
  protected:
    // A row as another version or a damaged file may hold it: the pid as any SQL literal.
    void put_row(const std::string& id, const std::string& pid_sql) {
        auto db = open_registry(zarnery_dir());
        ASSERT_TRUE(db.ok()) << db.error().message;
        // The pid is spliced in as raw SQL, so the stored value keeps the type of its literal
        // (text, real or integer). Only the id and the address are bound.
        auto st = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, " +
                              pid_sql + ", 'x')");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, id).bind(2, testing::refused_address()).run().ok());
    }
    // A failed read gives an empty list, just as no rows do.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        if (auto rows = read_registry_rows(zarnery_dir())) {
            for (const auto& r : *rows) out.push_back(r.id);
        }
        return out;
    }
};

TEST_F(DoctorRegistry, FixRemovesStaleRowsWhateverTheirPidAndReportsOnlyWhatIsGone) {
    // Each pid is a different kind of stale value: text, a real, a negative integer, 4294967296
    // (2^32, past 32 bits) and a positive integer that fits in 32 bits.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"as-text", "'12abc'"}, {"as-real", "1234.5"},  {"negative", "-1"},
        {"huge", "4294967296"}, {"dead", "2147483632"},
    };
    for (const auto& [id, pid] : rows) put_row(id, pid);

    // Without --fix, doctor exits 1 and reports one PROBLEM line per row, but removes nothing.
    const Ran look = run_zarn({"doctor"});
    EXPECT_EQ(look.code, 1) << look.out << look.err;
    EXPECT_EQ(lines_with(look.out, "PROBLEM: registry row").size(), rows.size()) << look.out;
    EXPECT_TRUE(lines_with(look.out, "FIXED:").empty());
    EXPECT_EQ(ids().size(), rows.size());  // only looked

    const Ran fix = run_zarn({"doctor", "--fix"});
    EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
    const auto fixed = lines_with(fix.out, "FIXED: registry row");
    ASSERT_EQ(fixed.size(), rows.size()) << fix.out;
    for (const auto& [id, pid] : rows) {
        bool named = false;
        for (const auto& line : fixed)
            named = named || line.find("row " + id + " ") != std::string::npos;
        EXPECT_TRUE(named) << id << "\n" << fix.out;
    }
    EXPECT_NE(fix.out.find("pid '12abc'"), std::string::npos) << fix.out;  // shown as stored
    EXPECT_TRUE(ids().empty());
    // Once every row is gone, a plain doctor run has nothing left to report.
    EXPECT_EQ(run_zarn({"doctor"}).code, 0);
}

TEST_F(DoctorRegistry, ARowThatStaysIsNeverReportedFixed) {
    put_row("goes", "'x'");
    put_row("stays", "-1");
    {
        auto db = open_registry(zarnery_dir());
        // RAISE(IGNORE) drops the delete of 'stays' without an error. The statement succeeds while
        // the row remains, so only re-reading the table shows whether a row went.
        ASSERT_TRUE(db->exec("CREATE TRIGGER keep BEFORE DELETE ON agents WHEN OLD.id = 'stays' "
                             "BEGIN SELECT RAISE(IGNORE); END")
                        .ok());
    }
    const Ran fix = run_zarn({"doctor", "--fix"});
    EXPECT_EQ(fix.code, 1) << fix.out;
    const auto fixed = lines_with(fix.out, "FIXED:");
    ASSERT_EQ(fixed.size(), 1u) << fix.out;
    EXPECT_NE(fixed[0].find("row goes "), std::string::npos);
    EXPECT_NE(fix.out.find("1 problem(s) remain."), std::string::npos) << fix.out;
    EXPECT_EQ(ids(), std::vector<std::string>{"stays"});
}

}  // namespace doctor_registry_e2e_test
}  // namespace zarn
