// Debug output: the ring file, hex dumps, categories, the form, the console,
// the printer, break points and the masking of secrets.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "kivo_test.h"
#include "webagent/base/pool.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// Checks debug output by the exact bytes it leaves in the ring file, on the console and in the
// printer file. The tests set process-wide switches such as Categories, DebugByteLimit and
// DebugInputActive and then read back what was written. Console tests go through with_console,
// which puts a pipe and a file in place of standard input and output while a body runs. Several
// tests build on the state left by their own earlier steps, so the order of cases inside them
// matters.
class KivoDebug : public DebugFileTest {};

// Runs `body` with standard input reading `input` from a pipe and standard
// output going to a file; returns what was written there.
std::string with_console(const std::string &input, const std::function<void()> &body) {
    std::string out = vnl_test::root() + "/console.out";
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    // The whole input is written before anyone reads it, so it must fit into the pipe's buffer or
    // this write would block for good.
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    // With the write end closed, the body meets end of file after the input instead of waiting for
    // more.
    close(in[1]);
    // Text already buffered has to leave through the real standard output before descriptor 1 is
    // changed.
    std::fflush(stdout);
    int savedIn = dup(0), savedOut = dup(1);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(o, 1);
    close(in[0]);
    close(o);
    // An end-of-file mark left by an earlier run would otherwise make stdio refuse to read from
    // the new pipe.
    clearerr(stdin);
    body();
    // Flushed while descriptor 1 is still the file; later the text would go to the real output and
    // be missing from the result.
    std::fflush(stdout);
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    close(savedIn);
    close(savedOut);
    clearerr(stdin);
    return read_file(out);
}

// Input is active just for the run, so that later tests do not stop at a console nobody feeds.
std::string run_console(const std::string &input) {
    return with_console(input, [] {
        DebugInputActive = 1;
        DebugProcess();
        DebugInputActive = 0;
    });
}

}  // namespace

// The file opens with the offset of the next write, as eight hex digits and a newline, which makes
// 9 bytes. "first 1\n" adds 8 and gives 17, or 0x11; "second\n" adds 7 and gives 24, or 0x18.
TEST_F(KivoDebug, FreshFileStartsAtOffsetNine) {
    unlink(path_.c_str());
    // An empty message still creates the file and its offset line.
    DebugOutput("%s", "");
    EXPECT_EQ(read_file(path_), "00000009\n");
    EXPECT_EQ(file_mode(path_), 0600u);
    unlink(path_.c_str());
    EXPECT_EQ(DebugOutput("first %d\n", 1), 8);
    EXPECT_EQ(read_file(path_), "00000011\nfirst 1\n");
    DebugOutput("second\n");
    EXPECT_EQ(read_file(path_), "00000018\nfirst 1\nsecond\n");
}

// text() leaves out the offset line, so the opening message comes first, starting with its own
// newline.
TEST_F(KivoDebug, OpeningStartsAFreshFile) {
    EXPECT_EQ(text().rfind("\nDebug Started ", 0), 0u);
    EXPECT_EQ(file_mode(path_), 0600u);
    // A mask of all ones gives back every category that is set.
    EXPECT_EQ(DebugCategory(0xFFFFFFFF), Categories);
}

TEST_F(KivoDebug, RingCutsPastTheMaximumAndRestarts) {
    // An old file whose next offset lies just below the maximum.
    int fd = open(path_.c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    // Longer than the write will reach, so that the cut after the new line can be seen in the
    // size.
    ASSERT_EQ(ftruncate(fd, 8000100), 0);
    ASSERT_EQ(pwrite(fd, "007A11F6\n", 9, 0), 9);  // 7,999,990
    close(fd);
    std::string line = "0123456789012345678\n";  // 20 bytes
    // 7,999,990 + 20 = 8,000,010, or 0x7A120A. A line that starts below the maximum is written
    // whole, even though it ends past it.
    DebugOutput("%s", line.c_str());
    EXPECT_EQ(fs::file_size(path_), 8000010u);
    std::string all = read_file(path_);
    EXPECT_EQ(all.substr(0, 9), "007A120A\n");
    EXPECT_EQ(all.substr(7999990), line);
    // The stored offset now lies past the maximum, so writing starts again at 9, and 9 + 5 = 14 is
    // 0x0E. The old text behind it stays, which is why the size does not change.
    DebugOutput("next\n");
    all = read_file(path_);
    EXPECT_EQ(fs::file_size(path_), 8000010u);
    EXPECT_EQ(all.substr(0, 14), "0000000E\nnext\n");
}

// After closing, the calls report that nothing was written, with 0 or, from VDebugOutput, with -1,
// and they do not create the file again.
TEST_F(KivoDebug, InactiveOutputWritesNothing) {
    DebugSupportClose();
    unlink(path_.c_str());
    EXPECT_EQ(DebugOutput("lost\n"), 0);
    va_list none{};
    EXPECT_EQ(VDebugOutput(1, "x", none), -1);
    EXPECT_EQ(VnlKivoUnsafeDebugOutput("lost\n"), 0);
    EXPECT_FALSE(fs::exists(path_));
}

// Opening without a file name still switches output on. Each message then fails with -1, unlike
// the 0 of inactive output.
TEST_F(KivoDebug, OpeningWithoutAFileWarns) {
    DebugSupportClose();
    std::string out = with_console("", [] { DebugSupportOpen(nullptr, nullptr, -1); });
    EXPECT_EQ(out.rfind("Warning: no output file\n", 0), 0u);
    EXPECT_EQ(DebugOutputActive, 1);
    EXPECT_EQ(DebugOutput("nowhere\n"), -1);
}

TEST_F(KivoDebug, HexDumpLimitKeepsBothEnds) {
    unsigned char data[100];
    for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>('A' + i % 26);
    // 100 bytes make seven rows of 16, the last with 4 bytes. A limit of 32 keeps row 0 and the
    // rows from 64 on, with one line of dots between them; a limit of 8 keeps just the last two
    // rows. A limit of 0 or one above the size shows everything.
    struct Case { int limit; std::vector<int> lines; int dots; } cases[] = {
        {32, {0, 64, 80, 96}, 1}, {0, {0, 16, 32, 48, 64, 80, 96}, 0}, {200, {0, 16, 32, 48, 64, 80, 96}, 0},
        {8, {80, 96}, 1},
    };
    for (const auto &c : cases) {
        unlink(path_.c_str());
        DebugByteLimit = c.limit;
        DebugHexDump("block", data, 100);
        std::string t = text();
        EXPECT_EQ(t.rfind("block (100 bytes)\n", 0), 0u);
        std::vector<int> seen;
        int dots = 0;
        size_t pos = t.find('\n') + 1;
        while (pos < t.size()) {
            size_t end = t.find('\n', pos);
            std::string line = t.substr(pos, end - pos);
            // The address column holds the low 32 bits of the address. Subtracting the start of
            // the data and cutting to int gives the row's offset, even where pointers are wider.
            if (line == "...") ++dots;
            else seen.push_back(int(std::stoul(line.substr(0, 8), nullptr, 16) - reinterpret_cast<uintptr_t>(data)));
            pos = end + 1;
        }
        EXPECT_EQ(seen, c.lines) << c.limit;
        EXPECT_EQ(dots, c.dots) << c.limit;
    }
    unlink(path_.c_str());
    DebugByteLimit = 0;
    unsigned char row[3] = {'a', 0x00, '%'};
    DebugHexDump(nullptr, row, 3);
    char expect[128];
    // The hex column is 48 wide, three characters for each of 16 bytes. The zero byte shows as a
    // dot, and the percent sign must come through as data and not be taken for a format.
    std::snprintf(expect, sizeof expect, "%08X: %-48s- %-16s\n", unsigned(reinterpret_cast<uintptr_t>(row)),
                  "61 00 25 ", "a.%");
    EXPECT_EQ(text(), expect);
    unlink(path_.c_str());
    // A null block is not read: its two bytes are shown as FF.
    DebugHexDump(nullptr, nullptr, 2);
    EXPECT_NE(text().find(": FF FF "), std::string::npos);
}

// Sends secrets through both ways into the file, plain messages and a hex dump, with header names
// in mixed case and one secret inside a URL. The header names and harmless headers must stay
// readable.
TEST_F(KivoDebug, SecretsNeverReachTheFile) {
    Categories = KIVO_DEBUG_HTTP;
    DebugOutput("Cookie: Varnel-KIVD=S3CR3TVALUE; x=1\r\nHost: here\r\n");
    DebugOutput("authorization: Basic QUJDREVGRw==\r\n");
    DebugOutput("SET-COOKIE: Varnel-KIVD=OTHERSECRET; path=/\n");
    DebugOutput("GET /p?Varnel-KIVD=URLSECRET HTTP/1.0\n");
    std::string request = "GET / HTTP/1.0\r\nCookie: Varnel-KIVD=TOPSECRETVALUE123\r\nAccept: */*\r\n\r\n";
    DebugHexDump("request", request.data(), int(request.size()));
    std::string t = text();
    // The last entry is a piece of the dumped secret in hex digits, so the hex column is searched
    // as well as the text.
    for (const char *secret : {"S3CR3T", "QUJD", "OTHERSECRET", "URLSECRET", "TOPSECRET", "54 4F 50 53"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    EXPECT_NE(t.find("Cookie:"), std::string::npos);
    EXPECT_NE(t.find("Host: here\r\n"), std::string::npos);
    EXPECT_NE(t.find("Accept"), std::string::npos);
    // Every masked byte shows as ** in the hex column and * in the character column.
    size_t masked = std::strlen(" Varnel-KIVD=TOPSECRETVALUE123");
    size_t dumpStart = t.find("request (");
    // The messages before the dump may hold stars of their own, so counting starts at the dump.
    std::string dump = t.substr(dumpStart);
    size_t stars = 0;
    for (size_t p = dump.find("** "); p != std::string::npos; p = dump.find("** ", p + 3)) ++stars;
    EXPECT_EQ(stars, masked);
}

TEST_F(KivoDebug, FormSetsExactlyItsCategories) {
    // The values are bits and are joined: 2 + 32 = 34, or 0x22.
    DebugSetCategoryForm("category=2&category=32&DebugByteLimit=64");
    EXPECT_EQ(Categories, 0x22u);
    EXPECT_EQ(DebugByteLimit, 64);
    DebugSetCategoryForm("DebugByteLimit=8");  // no box ticked: categories stay
    EXPECT_EQ(Categories, 0x22u);
    EXPECT_EQ(DebugByteLimit, 8);
    // Makes sure there is a file to remove, so the check after the reset proves something.
    ASSERT_TRUE(fs::exists(path_));
    DebugSetCategoryForm("DebugInput=reset file");
    EXPECT_FALSE(fs::exists(path_));

    PrintedPage page;
    // The page is collected through the print callback. The ticked boxes are those of 0x22, as the
    // forms without a category left it alone.
    DebugCategoryForm(&page, print_to_page);
    EXPECT_EQ(page.text.rfind("<p>\r\n<input type=checkbox name=category value=1>memory\r\n"
                              "<input type=checkbox name=category value=2 checked>http\r\n",
                              0),
              0u);
    EXPECT_NE(page.text.find("value=32 checked>httpsummary\r\n"), std::string::npos);
    EXPECT_NE(page.text.find("value=134217728>formsummary\r\n</p>\r\nWhen the <b>socket</b> category"),
              std::string::npos);
    EXPECT_NE(page.text.find("<input type=text name=DebugByteLimit size=5 value=8> a value of 0 means there "
                             "is no limit.<br>"),
              std::string::npos);
}

// The last character is dropped before the search, whatever it is. The rest is matched without
// regard to case against the start of the names, and a match turns that category over. Categories
// carries on from row to row, so "http" switches off what "httpx" switched on.
TEST_F(KivoDebug, SetCategoryDropsTheLastCharacter) {
    Categories = 0;
    struct Case { const char *text; uint32_t after; } cases[] = {
        {"httpx", 0x2},       // "http": the first name beginning so
        {"http", 0x0},        // "htt": http again, not httpsummary
        {"MEMORYSUMMARY!", 0x800},
        {"zzz", 0x800},       // nothing matches
        {"x", 0x800},         // nothing left to match
        {"", 0x800},
    };
    for (const auto &c : cases) {
        DebugSetCategory(c.text);
        EXPECT_EQ(Categories, c.after) << c.text;
    }
    // Both lines stand together, one for each turn. The names are padded to 13 characters, the
    // length of "memorysummary".
    EXPECT_NE(text().find("debug.ini: http          is ENABLED\ndebug.ini: http          is disabled\n"),
              std::string::npos);
    DebugShowCategories();
    EXPECT_NE(text().find("DebugShowCategories\nmemory        is disabled\nhttp          is disabled\n"),
              std::string::npos);
    EXPECT_NE(text().find("memorysummary is ENABLED\n"), std::string::npos);
}

TEST_F(KivoDebug, ConsoleCommands) {
    Categories = 0;
    std::string out = run_console("c\nhtt\n");
    EXPECT_EQ(Categories, KIVO_DEBUG_HTTP);  // not httpsummary
    EXPECT_NE(out.find("Enter a command character and <ENTER>\n"), std::string::npos);
    EXPECT_NE(out.find("Debug: "), std::string::npos);
    EXPECT_NE(out.find("httpsummary   is disabled\n"), std::string::npos);
    EXPECT_NE(out.find("select category = \nhttp          is ENABLED\n\n"), std::string::npos);

    struct Case {
        const char *input;
        std::function<bool()> check;
        const char *said;
    } cases[] = {
        {"c\n\n", [] { return Categories == KIVO_DEBUG_HTTP; }, "select category = "},
        {"h\n64\n", [] { return DebugByteLimit == 64; }, "hex dump limit was 0\nhex dump limit = hex dump limit is 64\n"},
        {"h\n\n", [] { return DebugByteLimit == 64; }, "hex dump limit is 64\n"},
        {"l\nNONE\n", [] { return DebugPrinterActive == 0; }, "printer = LPT1:\n\nselect printer = printer = disabled\n\n"},
        {"l\nprn.out\n", [] { return DebugPrinterActive == 1 && std::strcmp(DebugPrinterName, "prn.out") == 0; },
         "printer = enabled\n\n"},
        {"x\n\x01\n", [] { return true; }, "x\n"},
        {"s\nc\nhtt\n", [] { return DebugStopOnLabel == 1 && Categories == KIVO_DEBUG_HTTP; }, "step to next label\n"},
        {"g\n", [] { return DebugStopOnLabel == 1 && DebugInputActive == 0; }, "go, input/output disabled\n"},
        {"r\n", [] { return !fs::exists(DebugOutputFileName); }, "debug file reset\n"},
        {"z\n", [] { return DebugOutputActive == 0; }, "output disabled\n"},
    };
    for (const auto &c : cases) {
        std::string said = with_console(c.input, [] {
            // Set anew for each row, because the "g" command switches input off.
            DebugInputActive = 1;
            DebugProcess();
        });
        EXPECT_TRUE(c.check()) << c.input;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.input << "\n" << said;
        DebugInputActive = 0;
    }
    // These are globals that outlive the test, so they go back to the values other tests expect.
    DebugPrinterActive = 0;
    std::strcpy(DebugPrinterName, "LPT1:");
    DebugStopOnLabel = 0;
    // A control character in a command is shown by its code in four digits.
    EXPECT_NE(with_console("x\n\x01\n", [] { DebugInputActive = 1; DebugProcess(); DebugInputActive = 0; }).find("<0001>\n"),
              std::string::npos);
    EXPECT_EQ(with_console("", [] { DebugProcess(); }), "input disabled\n");
}

TEST_F(KivoDebug, ConsoleDumpsThePools) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    // Gives the root something to dump; the call writes the chosen root back, and the expected
    // line is built from it.
    VnlKivoCallocMemory(&root, &group, 1, 10, "test", __LINE__);
    run_console("p\n");
    EXPECT_NE(text().find("VnlKivoDumpPools: root " + std::to_string(root) + "\n"), std::string::npos);
    VnlKivoFreePools(root, "test", __LINE__);
}

// While the printer is active, messages also go to a file in the data directory that bears the
// printer's name. It is readable by its owner alone.
TEST_F(KivoDebug, PrinterIsAPrivateFileInTheDataDirectory) {
    fs::create_directories(wbem_dir());
    EXPECT_EQ(DebugEnableConsoleOutput(), 1);
    DebugOutput("printed one\n");
    DebugOutput("printed two\n");
    DebugPrinterActive = 0;
    DebugOutput("not printed\n");
    std::string printer = wbem_dir() + "/LPT1:";
    EXPECT_EQ(read_file(printer), "printed one\nprinted two\n");
    EXPECT_EQ(file_mode(printer), 0600u);
}

// A break point does nothing while input is inactive, nor while stop-on-label is unset.
// DebugForceBreakPoint just sets that switch, so the next label stops, prints its file name
// without the directory, and reads "g" from the console.
TEST_F(KivoDebug, BreakPointsStopOnlyWhenAsked) {
    DebugBreakPoint("dir/src.cpp", 12, "quiet %d\n", 1);  // input inactive
    EXPECT_EQ(text().find("Label:"), std::string::npos);
    std::string said = with_console("g\n", [] {
        DebugInputActive = 1;
        DebugBreakPoint("dir/src.cpp", 12, "ignored\n");  // stop-on-label not set
        DebugForceBreakPoint();
        DebugBreakPoint("dir/src.cpp", 13, "message %d\n", 2);
    });
    EXPECT_NE(text().find("Label: src.cpp#13\nmessage 2\n\n"), std::string::npos);
    EXPECT_EQ(text().find("ignored"), std::string::npos);
    EXPECT_NE(said.find("go, input/output disabled\n"), std::string::npos);
    EXPECT_EQ(DebugInputActive, 0);
}

// With the input argument set, opening runs the console before it returns. The "g" ends it and
// leaves input inactive.
TEST_F(KivoDebug, OpeningWithInputRunsTheConsole) {
    DebugSupportClose();
    std::string said = with_console("g\n", [this] { DebugSupportOpen("console", path_.c_str(), 1); });
    EXPECT_NE(said.find("Enter a command character and <ENTER>\n"), std::string::npos);
    EXPECT_NE(said.find("\nDebug Started "), std::string::npos);  // the console copy
    EXPECT_EQ(DebugInputActive, 0);
}
