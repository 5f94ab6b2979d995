/*
 * Checks how arguments and environments are made ready for Windows child processes, on any host.
 * `split_windows` splits a command line back into argv under both reader rules. The tests build
 * lines with `windows_command_line` and `cmd_script_line`, split them back, and compare the result
 * with the input, both for fixed hard cases and for random strings. The later tests pin the UTF-16
 * environment block, case-insensitive key handling in `env_with` and `env_key_eq`, and which
 * arguments and variables `check_spawn_input` refuses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "common/process/spawn.h"

namespace zarn {
namespace spawn_test {

// How a Windows program splits its command line, written out from the documented rules so the
// quoting can be checked on any system. Two readers disagree on one point: inside quotes, the
// C runtime since 2008 reads "" as a literal quote and stays quoted, while CommandLineToArgvW
// (and older runtimes) reads a literal quote and leaves the quoted part. Quoting must satisfy
// both.
enum class Reader { CommandLineToArgvW, Msvcrt2008 };

// Returns the program name followed by each argument. Blanks split arguments only while outside
// quotes, and a run of blanks counts as one separator.
std::vector<std::string> split_windows(const std::string& line, Reader reader) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The program name: up to the next quote when it starts with one, else up to a blank; no
    // backslash rules.
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        // Steps over the closing quote when there is one, so an unterminated quoted name takes the
        // rest of the line.
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    out.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            // A run of backslashes is literal unless a quote follows it. If one does, the run is
            // halved, and an odd count turns the quote into a literal. For example, three
            // backslashes then a quote give one backslash and a quote. Two backslashes give one
            // backslash, and the quote is left for the next pass to open or close quoting.
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) arg += '"', ++i;
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                ++i;
                // Inside quotes, a doubled quote adds one literal quote. Only the
                // CommandLineToArgvW reader also leaves the quoted part here.
                if (quoted && i < line.size() && line[i] == '"') {
                    arg += '"';
                    ++i;
                    if (reader == Reader::CommandLineToArgvW) quoted = false;
                    continue;
                }
                quoted = !quoted;
                continue;
            }
            arg += c;
            ++i;
        }
        // The argument is pushed even when empty, so `""` yields an empty string. Blanks after the
        // last argument yield nothing, because the loop stops at the end of the line.
        out.push_back(arg);
    }
    return out;
}

// Each entry covers a case the quoting must survive: an empty argument, blanks and tabs, literal
// quotes, trailing backslashes that sit before a closing quote, a UNC path, a newline, multibyte
// UTF-8, and leading or trailing blanks.
const std::vector<std::string> kHardArguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "\"\"",
    "trailing\\",
    "trailing\\\\",
    "back\\\"quote",
    "a\\\\\"b",
    "\\\\server\\share\\",
    "C:\\dir with space\\",
    "new\nline",
    "caf\xC3\xA9 \xF0\x9F\x98\x80",
    " lead",
    "trail ",
};

TEST(WindowsCommandLine, EveryHardArgumentReadsBackUnderBothReaders) {
    const std::string line =
        windows_command_line("C:\\Program Files\\zarn\\zarn.exe", kHardArguments);
    for (Reader reader : {Reader::CommandLineToArgvW, Reader::Msvcrt2008}) {
        const auto argv = split_windows(line, reader);
        // ASSERT rather than EXPECT, so a wrong count stops the test before argv is indexed past
        // its end.
        ASSERT_EQ(argv.size(), kHardArguments.size() + 1) << line;
        EXPECT_EQ(argv[0], "C:\\Program Files\\zarn\\zarn.exe");
        for (std::size_t i = 0; i < kHardArguments.size(); ++i) {
            EXPECT_EQ(argv[i + 1], kHardArguments[i]) << "argument " << i << " of " << line;
        }
    }
}

TEST(WindowsCommandLine, RandomArgumentsFromTheTrickyAlphabetRoundTrip) {
    // A fixed seed makes any failure reproduce. Each round draws 1 to 3 arguments of 0 to 6
    // characters from the only characters the splitter treats specially.
    std::mt19937 rng(20240607);
    const std::string alphabet = "a \t\\\"";
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> args(1 + rng() % 3);
        for (auto& a : args) {
            const std::size_t len = rng() % 7;
            for (std::size_t k = 0; k < len; ++k) a += alphabet[rng() % alphabet.size()];
        }
        const std::string line = windows_command_line("p.exe", args);
        for (Reader reader : {Reader::CommandLineToArgvW, Reader::Msvcrt2008}) {
            auto argv = split_windows(line, reader);
            // Drops the program name so that only the arguments are compared.
            argv.erase(argv.begin());
            ASSERT_EQ(argv, args) << line;
        }
    }
}

TEST(WindowsCommandLine, ExactForms) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, R"("C:\z\zarn.exe")"},
        {{"poll", "abc-psyche", "--once"}, R"("C:\z\zarn.exe" "poll" "abc-psyche" "--once")"},
        {{""}, R"("C:\z\zarn.exe" "")"},
        {{"a b"}, R"("C:\z\zarn.exe" "a b")"},
        {{"x\\"}, R"("C:\z\zarn.exe" "x\\")"},
        {{"q\"r"}, R"("C:\z\zarn.exe" "q\"r")"},
        {{"a\\\\\"b"}, R"("C:\z\zarn.exe" "a\\\\\"b")"},
        {{"a\\b"}, R"("C:\z\zarn.exe" "a\b")"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line("C:\\z\\zarn.exe", c.args), c.line);
}

// Plain arguments go bare; those holding blanks, tabs, commas, '=' or parentheses are quoted. Any
// argument with a quote, '%', '!', '&' or a newline gives nullopt, even inside an argument that
// would be quoted.
TEST(CmdScriptLine, ArgumentsWithBlanksStayWholeAndCmdSyntaxIsRefused) {
    const std::string script = "C:\\Users\\a b\\npm\\claude.cmd";
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> line;
    } cases[] = {
        {{}, R"(/d /s /c ""C:\Users\a b\npm\claude.cmd"")"},
        {{"-p", "--model", "haiku"},
         R"(/d /s /c ""C:\Users\a b\npm\claude.cmd" -p --model haiku")"},
        {{"--allowed-tools", "Read Grep Glob Bash(git log)"},
         R"x(/d /s /c ""C:\Users\a b\npm\claude.cmd" --allowed-tools "Read Grep Glob Bash(git log)"")x"},
        {{""}, R"(/d /s /c ""C:\Users\a b\npm\claude.cmd" """)"},
        {{"C:\\dir with blank\\"},
         R"(/d /s /c ""C:\Users\a b\npm\claude.cmd" "C:\dir with blank\\"")"},
        {{"C:\\plain\\"}, R"(/d /s /c ""C:\Users\a b\npm\claude.cmd" C:\plain\")"},
        {{"tab\there", "a,b", "k=v", "x(y)"},
         std::string(R"(/d /s /c ""C:\Users\a b\npm\claude.cmd" "tab)") + "\t" +
             R"x(here" "a,b" "k=v" "x(y)"")x"},
        {{"-p", "a\"b"}, std::nullopt},
        {{"100%"}, std::nullopt},
        {{"hi!"}, std::nullopt},
        {{"a b&c"}, std::nullopt},
        {{"x\ny"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto line = cmd_script_line(script, c.args);
        EXPECT_EQ(line, c.line) << (c.args.empty() ? "" : c.args.back());
        if (!line) continue;
        // cmd /s drops the outer quotes; the script hands the rest to a program whose runtime
        // splits it: every argument must come back whole.
        const std::string inner = line->substr(10, line->size() - 11);
        for (Reader reader : {Reader::CommandLineToArgvW, Reader::Msvcrt2008}) {
            auto argv = split_windows(inner, reader);
            EXPECT_EQ(argv.front(), script);
            argv.erase(argv.begin());
            EXPECT_EQ(argv, c.args) << inner;
        }
    }
    // A '%' in the script path is refused as well, not only in the arguments.
    EXPECT_FALSE(cmd_script_line("C:\\100%\\claude.cmd", {"-p"}).has_value());
}

TEST(WindowsEnvironmentBlock, SortedByNameWithoutCaseOneEntryPerNameDoubleNul) {
    using namespace std::string_literals;
    // Path and PATH name one variable, so the block holds a single entry: the later pair, with its
    // own spelling and value. The drive variable "=C:" is kept, and the block ends with an extra
    // NUL.
    const EnvPairs pairs = {{"b", "2"}, {"_x", "3"},     {"A", "1"},       {"Path", "old"},
                            {"C", "4"}, {"PATH", "new"}, {"=C:", "C:\\w"}, {"AB", "5"}};
    // '=' sorts before letters and '_' after them once letters are compared in upper case.
    EXPECT_EQ(windows_environment_block(pairs),
              u"=C:=C:\\w\0A=1\0AB=5\0b=2\0C=4\0PATH=new\0_x=3\0\0"s);
}

TEST(WindowsEnvironmentBlock, EncodesUtf16WithSurrogatePairs) {
    using namespace std::string_literals;
    EXPECT_EQ(windows_environment_block({{"V", "\xC3\xA9\xF0\x9F\x98\x80"}}),
              u"V=\u00E9\U0001F600\0\0"s);
    // An empty environment still gives the two NULs.
    EXPECT_EQ(windows_environment_block({}), u"\0\0"s);
}

TEST(EnvPairList, KeyComparisonIgnoresCaseOnly) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"PATH", "Path", true},   {"zarn_under_wrapper", "ZARN_UNDER_WRAPPER", true},
        {"PATH", "PATH2", false}, {"A_B", "A-B", false},
        {"", "", true},           {"\xC3\xA9", "\xC3\x89", false},
    };
    for (const auto& c : cases) EXPECT_EQ(env_key_eq(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(EnvPairList, AddingAVariableDropsEverySpellingOfItAndAppends) {
    // Every spelling of the key is dropped and the new pair is appended at the end, while the
    // other pairs keep their order.
    const EnvPairs env = {{"Zarn_Under_Wrapper", "0"}, {"HOME", "/h"}, {"ZARN_UNDER_WRAPPER", "x"}};
    const EnvPairs expected = {{"HOME", "/h"}, {"ZARN_UNDER_WRAPPER", "1"}};
    EXPECT_EQ(env_with(env, "ZARN_UNDER_WRAPPER", "1"), expected);
}

TEST(EnvPairList, InputThatCannotReachAChildIntactIsRefused) {
    const std::string nul(1, '\0');
    // An empty argument, an empty value and a key starting with '=' all pass. A NUL anywhere, an
    // empty key, or a '=' after the first character of a key is refused.
    EXPECT_TRUE(check_spawn_input({"a", "", "b c"}, {{"A", ""}, {"=C:", "C:\\"}}).ok());
    EXPECT_FALSE(check_spawn_input({"a" + nul + "b"}, {}).ok());
    for (const EnvPairs& bad : {EnvPairs{{"", "v"}}, EnvPairs{{"A=B", "v"}},
                                EnvPairs{{"A", "v" + nul}}, EnvPairs{{"A" + nul, "v"}}}) {
        EXPECT_FALSE(check_spawn_input({}, bad).ok()) << bad[0].first;
    }
}

}  // namespace spawn_test
}  // namespace zarn
