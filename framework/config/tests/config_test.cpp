/*
 * Runs the configuration and registry.mib parsers, their scanner and the keyword hash against
 * small files that each test writes, then compares the return value, the stderr text and the
 * parser's global results. The fixture gives each test a directory of its own and emptied globals;
 * tests that loop over a case table clear the lists the parser appends to before each case. Errors
 * the parser survives are captured in this process, while errors that exit run in a death-test
 * child whose whole stderr is matched. The files must belong to root to be accepted, so the tests
 * need the right to change file ownership.
 */
#include "framework/config/config.h"
#include "framework/config/parse.h"

#include "tests/support/test_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Used by two regex engines, std::regex in capture_stderr and the extended regex of the death
// tests, so it keeps to syntax both understand. It matches for example "Jan 05 12:34:56 ", with a
// two-digit day and the trailing space.
const char *kStamp = "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Mode and owner are set explicitly because the umask would otherwise affect the mode, and the
// parser refuses files by both. A failed ASSERT here returns from this helper only; the calling
// test goes on with its failure recorded.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644, uid_t uid = 0) {
    {
        // The inner block closes the stream, so the text is flushed to disk before the ownership
        // changes and before a parser opens the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What `fn` writes on stderr, time stamps taken off the records.
std::string capture_stderr(const std::function<void()> &fn) {
    // mkstemp writes the chosen name over the X's, which is why the string is passed as writable
    // data and can be used for the unlink later.
    std::string tmp = vnl_test::root() + "/tmp/stderr.XXXXXX";
    int fd = mkstemp(tmp.data());
    // Text already buffered must go to the real stderr, or it would turn up in the captured
    // output.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Flushed while descriptor 2 still points to the temporary file; after the next dup2 the rest
    // of the output would miss the capture.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // fd and the redirected descriptor 2 share one file offset, which the writes have left at the
    // end; without the rewind the first read would return nothing.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fd);
    unlink(tmp.c_str());
    // A stamp is removed only at the start of the text or right after a newline, and $1 puts that
    // newline back: "Jan 05 10:00:00 a\nJan 05 10:00:00 b\n" becomes "a\nb\n".
    return std::regex_replace(out, std::regex(std::string("(^|\n)") + kStamp), "$1");
}

// One SMUX4026 record.
std::string err(const char *file, int line, const std::string &text) {
    // The program name is the one in force after set_parse_program(nullptr), as SetUp leaves it. A
    // text that itself ends in a newline, as the range messages do, pushes the record code onto a
    // line of its own.
    return std::string("vokfdtnsmuxd: ") + file + ": line " + std::to_string(line) + ": " + text + "  (SMUX4026)\n";
}

// Makes a record match literally: "(SMUX4026)" becomes "\(SMUX4026\)", where bare parentheses
// would form a group and match the text without them.
std::string ere_escape(const std::string &s) {
    std::string r;
    for (char c : s) {
        if (std::strchr(".[](){}*+?|^$\\", c)) r += '\\';
        r += c;
    }
    return r;
}

// The whole of stderr: these records, each after its time stamp.
std::string exact_records(const std::vector<std::string> &records) {
    // The death test searches for its pattern anywhere in the output, so the anchors are what make
    // an extra message before, between or after the records fail.
    std::string r = "^";
    for (const auto &rec : records) r += std::string(kStamp) + ere_escape(rec);
    return r + "$";
}

class Config : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name keeps the directories of different tests apart, so no test finds a file
        // left by another.
        dir = vnl_test::root() + "/etc/cfgtest-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir);
        old_cwd = std::filesystem::current_path();
        // Tests pass bare names such as "config"; these resolve here and appear unchanged in the
        // messages, which keeps the expected texts short.
        std::filesystem::current_path(dir);
        // These globals outlive a test and the parser adds to the lists, so leftovers would show
        // up in the next test's comparisons.
        debug_flag = 0;
        agent_list.clear();
        mail_list.clear();
        registry_root[0] = '\0';
        table_index_count = 0;
        registry_mib_rows.clear();
        set_parse_program(nullptr);
    }
    // Leaves the directory before deleting it; otherwise the process would sit in a removed
    // directory and the current_path() call of the next SetUp would fail.
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::filesystem::path old_cwd;
};

using Argv = std::vector<std::string>;

// Flattens agent_list into plain vectors, program first, so that a whole list can be compared with
// one EXPECT_EQ. It also checks on the way that parsing left each mailbox at -1.
std::vector<Argv> agents() {
    std::vector<Argv> r;
    for (const agent_entry &e : agent_list) {
        EXPECT_EQ(e.mailbox, -1);
        Argv a{e.program};
        // argument_count bounds the loop; only that many entries of the argument array are looked
        // at.
        for (int i = 0; i < e.argument_count; ++i) a.push_back(e.arguments[i]);
        r.push_back(a);
    }
    return r;
}

// Returns the commands in list order. The code and the flag are the same for each parsed mail
// entry, so they are checked here rather than repeated in the case tables.
std::vector<std::string> mails() {
    std::vector<std::string> r;
    for (const mail_entry &m : mail_list) {
        EXPECT_EQ(m.code, 58);
        EXPECT_EQ(m.flag, 1);
        r.push_back(m.command);
    }
    return r;
}

// ---- configuration files ----

struct ConfigCase {
    const char *name;
    std::string text;
    // 0 when nothing was reported, -1 after one or more errors, even though parsing went on to the
    // end of the file.
    int result;
    std::string errors;
    // What must be in the list afterwards, also for failing files: statements before and after a
    // bad one are kept, and an agent cut short by an error keeps the arguments read so far.
    std::vector<Argv> agents;
    std::vector<std::string> mails;
    long debug;
};

// The 5 counts the two comment marks and the newline, so total must be at least 5 or the unsigned
// subtraction wraps. With 1020 the next statement starts at offset 1020 and its word "agent"
// covers 1020 to 1024; the second padding then puts the quote of the mail string at 2047, so both
// tokens straddle a multiple of 1024.
std::string padded_comment(size_t total) {
    // "/*" + x... + "*/\n", `total` bytes long.
    return "/*" + std::string(total - 5, 'x') + "*/\n";
}

TEST_F(Config, ConfigurationStatements) {
    // One character over the limit of 79; substr(1) gives the longest path that is accepted.
    const std::string path80(80, 'p');
    // The longest string the scanner takes. 255 characters end the program, which
    // FatalErrorsEndTheProgram covers.
    const std::string long254(254, 'm');
    const ConfigCase cases[] = {
        {"agent with a number argument", "agent vokhostd -p 30;\n", 0, "", {{"vokhostd", "-p", "30"}}, {}, 0},
        {"agent with = and every kind of argument",
         "agent = /opt/varnel/foundation/bin/vokthreshd -p 0x1e \"two words\" OK ./rel ../up;\n", 0, "",
         {{"/opt/varnel/foundation/bin/vokthreshd", "-p", "30", "two words", "OK", "./rel", "../up"}}, {}, 0},
        {"agent keeps ten arguments and drops further strings", "agent a 1 2 3 4 5 6 7 8 9 10 eleven twelve;\n", 0, "",
         {{"a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}, {}, 0},
        {"agent: a number after ten arguments", "agent a 1 2 3 4 5 6 7 8 9 10 11;\n", -1,
         err("config", 1, "Expect string"), {{"a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}, {}, 0},
        {"agent: a keyword ends the arguments", "agent a -s ENABLED;\n", -1, err("config", 1, "Expect string"),
         {{"a", "-s"}}, {}, 0},
        {"agent path of 80 characters is reported and not kept", "agent " + path80 + " -p 30;\nagent b;\n", -1,
         err("config", 1, "\"" + path80 + "\" range 1-79 characters\n"), {{"b"}}, {}, 0},
        {"agent path of 79 characters", "agent " + path80.substr(1) + ";\n", 0, "", {{path80.substr(1)}}, {}, 0},
        {"agent with an empty path", "agent \"\";\nagent b;\n", -1, err("config", 1, "Expect string"), {{"b"}}, {},
         0},
        {"statement over several lines reports its first line", "\nagent\n a\n 1\n ENABLED\n ;\n", -1,
         err("config", 2, "Expect string"), {{"a", "1"}}, {}, 0},
        {"debug", "debug 1;\n", 0, "", {}, {}, 1},
        {"debug in hexadecimal", "debug 0x10;\n", 0, "", {}, {}, 16},
        {"debug: missing ';' skips the token", "debug 1 x\nagent a;\n", -1, err("config", 1, "Found \"x\" Missing ';'"),
         {{"a"}}, {}, 1},
        {"mail", "mail \"/bin/mail root\";\nmail = \"/usr/bin/mailx -s 'Trap' ops\";\n", 0, "", {},
         {"/bin/mail root", "/usr/bin/mailx -s 'Trap' ops"}, 0},
        {"mail: missing ';' at the end", "mail \"/bin/mail root\"\n", -1, err("config", 1, "Found \"\" Missing ';'"), {},
         {"/bin/mail root"}, 0},
        {"mail: escapes in a quoted string", "mail \"a\\\"b\\\\c\\td\\qe\\'f\\n\";\n", 0, "", {},
         {"a\"b\\c\tde'f\n"}, 0},
        {"mail: a 254-character string", "mail \"" + long254 + "\";\n", 0, "", {}, {long254}, 0},
        {"mail: a string over two lines counts both", "mail \"a\nb\";\nfoo\n", -1,
         err("config", 3, "keyword \"foo\" not found"), {}, {"a\nb"}, 0},
        {"unknown word", "agent a;\nfoo\n", -1, err("config", 2, "keyword \"foo\" not found"), {{"a"}}, {}, 0},
        {"a hash sign is not a comment", "agent a;\n#\nagent b;\n", -1, err("config", 2, "keyword \"#\" not found"),
         {{"a"}, {"b"}}, {}, 0},
        {"registry.mib keywords are plain words here", "registry\n", -1,
         err("config", 1, "keyword \"registry\" not found"), {}, {}, 0},
        {"a character constant", "'a'\n", -1, err("config", 1, "keyword \"'a'\" not found"), {}, {}, 0},
        {"comments count their lines", "/* one\n two\n three */ agent a;\n/* x */\nfoo\n", -1,
         err("config", 5, "keyword \"foo\" not found"), {{"a"}}, {}, 0},
        {"two errors are not too many", "foo\nbar\nagent a;\n", -1,
         err("config", 1, "keyword \"foo\" not found") + err("config", 2, "keyword \"bar\" not found"), {{"a"}}, {},
         0},
        {"tokens across chunk boundaries",
         padded_comment(1020) + "agent vokhostd -p 30;\n" + padded_comment(1000) + "mail \"/bin/mail root\";\nfoo\n",
         -1, err("config", 5, "keyword \"foo\" not found"), {{"vokhostd", "-p", "30"}}, {"/bin/mail root"}, 0},
        {"empty file", "", 0, "", {}, {}, 0},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not once per case, so the loop must clear what the
        // previous case parsed.
        debug_flag = 0;
        agent_list.clear();
        mail_list.clear();
        write_file("config", c.text);
        // 99 is a value no case expects, so a result that was never assigned cannot pass.
        int result = 99;
        std::string errors = capture_stderr([&] { result = parse_config("config"); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(agents(), c.agents);
        EXPECT_EQ(mails(), c.mails);
        EXPECT_EQ(debug_flag, c.debug);
    }
}

// Agents and mails are appended in the order the files are read, and debug stays 1 because the
// later files do not set it. The registry file still returns 0 after two failed files: a parse
// answers only for its own errors.
TEST_F(Config, ResultsAccumulateAcrossFilesAndErrorsDoNot) {
    write_file("config", "debug 1;\nagent vokhostd -p 30;\nfoo\nbar\n");
    write_file("mailcfg", "agent vokthreshd -p 60;\nmail \"/bin/mail root\";\nbaz\n");
    write_file("registry.mib", "registry /r\n\"host/misc\" \"vnlHoMisc\" SCALAR\n");
    // Two errors in one file and one in the next are not three in one file.
    std::string errors = capture_stderr([] {
        EXPECT_EQ(parse_config("config"), -1);
        EXPECT_EQ(parse_config("mailcfg"), -1);
        EXPECT_EQ(parse_registry_mib("registry.mib"), 0);
    });
    EXPECT_EQ(errors, err("config", 3, "keyword \"foo\" not found") + err("config", 4, "keyword \"bar\" not found") +
                          err("mailcfg", 3, "keyword \"baz\" not found"));
    EXPECT_EQ(agents(), (std::vector<Argv>{{"vokhostd", "-p", "30"}, {"vokthreshd", "-p", "60"}}));
    EXPECT_EQ(mails(), std::vector<std::string>{"/bin/mail root"});
    EXPECT_EQ(debug_flag, 1);
}

TEST_F(Config, AgentArgumentVector) {
    write_file("config", "agent /opt/varnel/foundation/bin/vokhostd -p 30 -i;\n");
    // Must stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(parse_config("config"), 0);
    // Two slots beyond the arguments: one for the program in front and one for the closing null
    // pointer, which the returned count of 4 leaves out.
    const char *argv[AGENT_MAX_ARGS + 2];
    ASSERT_EQ(agent_argv(agent_list.front(), argv), 4);
    EXPECT_STREQ(argv[0], "/opt/varnel/foundation/bin/vokhostd");
    EXPECT_STREQ(argv[1], "-p");
    EXPECT_STREQ(argv[2], "30");
    EXPECT_STREQ(argv[3], "-i");
    EXPECT_EQ(argv[4], nullptr);
}

// The file is written below the test root but parsed by its path without the root, and the message
// must name the path as given, not the place on disk.
TEST_F(Config, AnAbsoluteTargetPathIsReadUnderTheRoot) {
    std::filesystem::create_directories(vnl_test::root() + "/etc/netmgt");
    write_file(vnl_test::root() + "/etc/netmgt/cfgtest.conf", "agent a;\nfoo\n");
    std::string errors = capture_stderr([] { EXPECT_EQ(parse_config("/etc/netmgt/cfgtest.conf"), -1); });
    EXPECT_EQ(errors, err("/etc/netmgt/cfgtest.conf", 2, "keyword \"foo\" not found"));
    EXPECT_EQ(agents(), std::vector<Argv>{{"a"}});
    // This file lies outside the fixture's directory, so TearDown does not remove it.
    unlink((vnl_test::root() + "/etc/netmgt/cfgtest.conf").c_str());
}

TEST_F(Config, MessagesNameTheProgramSet) {
    set_parse_program("vokthreshd");
    write_file("config", "foo\n");
    std::string errors = capture_stderr([] { parse_config("config"); });
    // Spelled out because err() has the default program name built in.
    EXPECT_EQ(errors, "vokthreshd: config: line 1: keyword \"foo\" not found  (SMUX4026)\n");
    set_parse_program(nullptr);
}

// Only root may write what a root process reads to decide what to run.
TEST_F(Config, FilesRootDoesNotSolelyControlAreRefused) {
    // The two writable modes differ in one bit each: 0664 lets the group write and 0646 lets
    // others write, so each bit is checked by itself. 0444 shows that the owner needs no write
    // permission.
    struct Case {
        mode_t mode;
        uid_t uid;
        // The reason expected in the message; a null pointer marks a file that must be accepted.
        const char *why;
    } cases[] = {
        {0644, 1, "not owned by root"},
        {0664, 0, "writable by group or others"},
        {0646, 0, "writable by group or others"},
        {0600, 0, nullptr},
        {0444, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " uid " << c.uid);
        agent_list.clear();
        registry_mib_rows.clear();
        // Both files get the same owner and mode, since both parsers have to apply the check.
        write_file("config", "agent vokhostd -p 30;\n", c.mode, c.uid);
        write_file("registry.mib", "registry /r\n\"host/misc\" \"vnlHoMisc\" SCALAR\n", c.mode, c.uid);
        int rc = 0, rr = 0;
        std::string errors = capture_stderr([&] {
            rc = parse_config("config");
            rr = parse_registry_mib("registry.mib");
        });
        if (c.why) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(rr, -1);
            // Built by hand because these records start with "parse: " and carry another code than
            // err() writes. Unlike a file that cannot be opened, a refused file returns -1 and the
            // program goes on.
            EXPECT_EQ(errors, std::string("parse: Refusing configuration file config: ") + c.why + "  (SM1108)\n" +
                                  "parse: Refusing configuration file registry.mib: " + c.why + "  (SM1108)\n");
            // Nothing may be taken from a refused file, although its contents are valid.
            EXPECT_TRUE(agent_list.empty());
            EXPECT_TRUE(registry_mib_rows.empty());
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(rr, 0);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(agent_list.size(), 1u);
            EXPECT_EQ(registry_mib_rows.size(), 1u);
        }
    }
}

// ---- registry.mib ----

struct Row {
    std::string sub_path, name;
    int table_flag, index_count;
    // Compares member by member; EXPECT_EQ on two vectors of rows relies on it.
    bool operator==(const Row &) const = default;
};

// Copies the parsed rows into a comparable form and checks the numbering: rows must count up from
// 0 in list order, with item_index at -1. The caller has to clear registry_mib_rows before
// parsing, or old rows would be compared too.
std::vector<Row> rows() {
    std::vector<Row> r;
    long n = 0;
    for (const pairs_entry &p : registry_mib_rows) {
        EXPECT_EQ(p.row, n++);
        EXPECT_EQ(p.item_index, -1);
        r.push_back({p.sub_path, p.name, p.table_flag, p.index_count});
    }
    return r;
}

struct RegistryCase {
    const char *name;
    std::string text;
    int result;
    std::string errors;
    // The registry_root expected afterwards, also for files with errors further down.
    std::string root;
    std::vector<Row> rows;
};

TEST_F(Config, RegistryMibStatements) {
    // 60 is one character too long for a sub-path or a name, and 59 is the longest accepted. An
    // entry that breaks the limit is dropped, while the one after it is still read.
    const std::string s60(60, 's');
    const std::string s59(59, 's');
    // table_index applies to the TABLE entries after it, and scalars keep 0. Only the low byte is
    // stored: 0x103 is 259, and 259 - 256 = 3. A sub-path must be quoted or start like a path, so
    // a bare host/misc is an unknown word and so is the name after it; that case leaves out the
    // kind because a third error would end the program.
    const RegistryCase cases[] = {
        {"root, scalars and a table after table_index",
         "registry /var/spool/varnel/foundation/registry\n"
         "\"host/misc\" \"vnlHoMisc\" SCALAR\n"
         "table_index 2\n"
         "\"host/filesys\" vnlHoFsEntry TABLE\n"
         "\"host/cpu\" \"vnlHoCpu\" SCALAR\n",
         0, "", "/var/spool/varnel/foundation/registry",
         {{"host/misc", "vnlHoMisc", 0, 0}, {"host/filesys", "vnlHoFsEntry", 1, 2}, {"host/cpu", "vnlHoCpu", 0, 0}}},
        {"a path starts an entry; a table before any table_index", "registry \"/r\"\n./t/x vnlT TABLE\n", 0, "", "/r",
         {{"./t/x", "vnlT", 1, 0}}},
        {"table_index is kept as a byte", "registry /r\ntable_index 0x103\n\"nic/if\" \"vnlNicIf\" TABLE\n", 0, "", "/r",
         {{"nic/if", "vnlNicIf", 1, 3}}},
        {"unquoted names are words", "registry /r\nhost/misc vnlHoMisc\n", -1,
         err("registry.mib", 2, "keyword \"host/misc\" not found") +
             err("registry.mib", 2, "keyword \"vnlHoMisc\" not found"),
         "/r", {}},
        {"a sub-path of 60 characters is reported and not kept",
         "registry /r\n\"" + s60 + "\" \"vnlA\" SCALAR\n\"host/b\" \"vnlB\" SCALAR\n", -1,
         err("registry.mib", 2, "\"" + s60 + "\" range 1-59 characters\n"), "/r", {{"host/b", "vnlB", 0, 0}}},
        {"a sub-path and a name of 59 characters", "registry /r\n\"" + s59 + "\" \"" + s59 + "\" SCALAR\n", 0, "", "/r",
         {{s59, s59, 0, 0}}},
        {"a name of 60 characters is reported and not kept", "registry /r\n\"host/a\" \"" + s60 + "\" TABLE\n", -1,
         err("registry.mib", 2, "\"" + s60 + "\" range 1-59 characters\n"), "/r", {}},
        {"configuration keywords are plain words here", "registry /r\nagent\n", -1,
         err("registry.mib", 2, "keyword \"agent\" not found"), "/r", {}},
        {"a hash sign is not a comment", "/* rows */\nregistry /r\n#\n", -1,
         err("registry.mib", 3, "keyword \"#\" not found"), "/r", {}},
    };
    for (const RegistryCase &c : cases) {
        SCOPED_TRACE(c.name);
        registry_mib_rows.clear();
        // A table before any table_index must get 0, whatever count the previous case left behind.
        table_index_count = 0;
        write_file("registry.mib", c.text);
        int result = 99;
        std::string errors = capture_stderr([&] { result = parse_registry_mib("registry.mib"); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(registry_root, c.root);
        EXPECT_EQ(rows(), c.rows);
    }
}

// ---- errors that end the program ----

struct FatalCase {
    const char *name;
    const char *file;  // "config" or "registry.mib"
    std::string text;
    // Each element is one stamped message, in order. The closing "Too many errors" message starts
    // with a newline, so its stamp stands alone on a line.
    std::vector<std::string> records;
};

TEST_F(Config, FatalErrorsEndTheProgram) {
    const FatalCase cases[] = {
        {"a carriage return", "config", "agent vokhostd -p 30;\r\nagent b;\r\n",
         {err("config", 1, "illegal character 0xd") + "\n"}},
        {"an illegal character", "config", "agent a;\n(\n", {err("config", 2, "illegal character 0x28") + "\n"}},
        {"a byte 0xFE inside the file", "config", "agent a;\n\xfe\nagent b;\n",
         {err("config", 2, "illegal character 0xfe") + "\n"}},
        {"a nested comment", "config", "/* a\n /* b */\n", {err("config", 2, "nested comment") + "\n"}},
        {"an unfinished comment", "config", "agent a;\n/* a\n\n", {err("config", 4, "unfinished comment") + "\n"}},
        {"a bad character constant", "config", "\n'ab'\n", {err("config", 2, "bad character") + "\n"}},
        {"debug without a number", "config", "debug on;\n", {err("config", 1, "Expect number") + "\n"}},
        {"three missing semicolons", "config", "debug 1 x\ndebug 2 y\ndebug 3 z\n",
         {err("config", 1, "Found \"x\" Missing ';'"), err("config", 2, "Found \"y\" Missing ';'"),
          err("config", 3, "Found \"z\" Missing ';'"), "\nToo many errors, exiting...\n"}},
        {"an agent statement cut off by the end of the file", "config", "agent a -p",
         {err("config", 1, "Expect string"), err("config", 1, "Expect string"), err("config", 1, "Expect string"),
          "\nToo many errors, exiting...\n"}},
        {"a token of 255 characters", "config", "mail \"" + std::string(255, 'm') + "\";\n",
         {"parse: Input line too large  (SM1107)\n"}},
        {"an entry before the registry root", "registry.mib", "\"host/misc\" \"vnlHoMisc\" SCALAR\n",
         {err("registry.mib", 1, "vokfdtnsmuxd: Data registry path required") + "\n"}},
        {"an entry without a name", "registry.mib", "registry /r\n\"host/misc\" SCALAR\n",
         {err("registry.mib", 2, "vokfdtnsmuxd: Mib entry name required") + "\n"}},
        {"an entry without a kind", "registry.mib", "registry /r\n\"host/misc\" vnlHoMisc\n",
         {err("registry.mib", 2, "vokfdtnsmuxd: Entry type required (SCALAR/TABLE)") + "\n"}},
        {"an entry with an empty sub-path", "registry.mib", "registry /r\n\"\" vnlHoMisc SCALAR\n",
         {err("registry.mib", 2, "vokfdtnsmuxd: Data registry file sub-path required") + "\n"}},
        {"table_index without a number", "registry.mib", "table_index two\n",
         {err("registry.mib", 1, "Expect number") + "\n"}},
        {"an unquoted entry with its kind is three errors", "registry.mib", "registry /r\nhost/misc vnlHoMisc SCALAR\n",
         {err("registry.mib", 2, "keyword \"host/misc\" not found"),
          err("registry.mib", 2, "keyword \"vnlHoMisc\" not found"),
          err("registry.mib", 2, "keyword \"SCALAR\" not found"), "\nToo many errors, exiting...\n"}},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.file, c.text);
        bool registry = std::strcmp(c.file, "registry.mib") == 0;
        // The parser runs in a child process, so its exit does not end the test and its globals
        // never reach this process; that is why this loop clears nothing. A parser that returned
        // instead of exiting would fail the check.
        EXPECT_EXIT(registry ? parse_registry_mib(c.file) : parse_config(c.file), ::testing::ExitedWithCode(1),
                    exact_records(c.records));
    }
}

TEST_F(Config, AFileThatCannotBeOpenedEndsTheProgram) {
    // No file was written and the directory is new, so "config" does not exist.
    EXPECT_EXIT(parse_config("config"), ::testing::ExitedWithCode(1),
                exact_records({"parse: Can't open configuration file config  (SM1106)\n"}));
}

TEST_F(Config, EachRegistryMibParseStartsWithoutARoot) {
    write_file("first.mib", "registry /r\n\"host/a\" \"vnlA\" SCALAR\n");
    write_file("second.mib", "\"host/b\" \"vnlB\" SCALAR\n");
    // Both parses share one child, because the root set by the first file exists only in the
    // process that read it. The pattern covers all of stderr, so it also proves that the first
    // file parsed without a message.
    EXPECT_EXIT(
        {
            parse_registry_mib("first.mib");
            parse_registry_mib("second.mib");
        },
        ::testing::ExitedWithCode(1),
        exact_records({err("second.mib", 1, "vokfdtnsmuxd: Data registry path required") + "\n"}));
}

// ---- scanner ----

struct Tok {
    int code;
    std::string text;
    // Meaningful for numbers and character constants; scan() stores 0 for other tokens.
    long value;
    bool operator==(const Tok &) const = default;
};

// Lets the test framework print readable tokens when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Tok &t) {
    return os << "{" << t.code << ", \"" << t.text << "\", " << t.value << "}";
}

// Reads a file to its end with the given keyword table. next_token() takes no argument yet its
// results are read from st, so parse_open must come first to make st the current input. If opening
// fails the list is empty, which matches no expectation, since each of them ends with the
// end-of-file token.
std::vector<Tok> scan(const std::string &file, const keyword_entry *table) {
    parse_state st;
    std::vector<Tok> r;
    if (parse_open(st, file.c_str(), table) != 0) return r;
    do {
        next_token();
        // The end-of-file token is recorded before the loop tests for it, so the lists also show
        // that the scanner stopped where it should.
        r.push_back({st.token, st.text, st.token == TOK_NUMBER || st.token == TOK_CHAR ? st.value : 0});
    } while (st.token != TOK_EOF);
    parse_close(st);
    return r;
}

TEST_F(Config, ScannerTokens) {
    // Chosen for the borders between token kinds. "30s" splits into the number 30 and the word s,
    // "-5" is a dash word and not a number, and a slash inside a word keeps it a word while a
    // leading one makes a string. Quoted strings lose their quotes but character constants keep
    // them. '\65' is read as decimal, giving 65 as '\0x41' does. Keywords are case-sensitive, so
    // "Agent" stays a word.
    write_file("tokens", ", : = ; # . word w-1_x.y/z 42 0x1F 30s \"q s\" /abs ./rel ../up /a/b;x -p - -5 "
                         "'a' '\\n' '\\0x41' '\\65' '\\'' agent ENABLED DISABLED Agent\n");
    std::vector<Tok> want = {
        {TOK_COMMA, ",", 0},      {TOK_COLON, ":", 0},       {TOK_EQUALS, "=", 0},     {TOK_SEMICOLON, ";", 0},
        {TOK_HASH, "#", 0},       {TOK_DOT, ".", 0},         {TOK_WORD, "word", 0},    {TOK_WORD, "w-1_x.y/z", 0},
        {TOK_NUMBER, "42", 42},   {TOK_NUMBER, "0x1F", 31},  {TOK_NUMBER, "30", 30},   {TOK_WORD, "s", 0},
        {TOK_STRING, "q s", 0},   {TOK_STRING, "/abs", 0},   {TOK_STRING, "./rel", 0}, {TOK_STRING, "../up", 0},
        {TOK_STRING, "/a/b", 0},  {TOK_SEMICOLON, ";", 0},   {TOK_WORD, "x", 0},       {TOK_DASH_WORD, "-p", 0},
        {TOK_DASH_WORD, "-", 0},  {TOK_DASH_WORD, "-5", 0},  {TOK_CHAR, "'a'", 97},    {TOK_CHAR, "'\\n'", 10},
        {TOK_CHAR, "'\\0x41'", 65}, {TOK_CHAR, "'\\65'", 65}, {TOK_CHAR, "'\\''", 39}, {KW_AGENT, "agent", 0},
        {KW_ENABLED, "ENABLED", 0}, {KW_DISABLED, "DISABLED", 0}, {TOK_WORD, "Agent", 0}, {TOK_EOF, "", 0},
    };
    EXPECT_EQ(scan("tokens", config_keywords), want);

    // One file is scanned with both tables: only ENABLED is a keyword in each, and the other words
    // change between keyword and plain word.
    write_file("kinds", "registry table_index ITEM SCALAR TABLE ENABLED agent debug mail\n");
    std::vector<Tok> reg = {
        {KW_REGISTRY, "registry", 0}, {KW_TABLE_INDEX, "table_index", 0}, {KW_ITEM, "ITEM", 0},
        {KW_SCALAR, "SCALAR", 0},     {KW_TABLE, "TABLE", 0},             {KW_ENABLED, "ENABLED", 0},
        {TOK_WORD, "agent", 0},       {TOK_WORD, "debug", 0},             {TOK_WORD, "mail", 0},
        {TOK_EOF, "", 0},
    };
    EXPECT_EQ(scan("kinds", registry_keywords), reg);
    std::vector<Tok> cfg = {
        {TOK_WORD, "registry", 0}, {TOK_WORD, "table_index", 0}, {TOK_WORD, "ITEM", 0}, {TOK_WORD, "SCALAR", 0},
        {TOK_WORD, "TABLE", 0},    {KW_ENABLED, "ENABLED", 0},   {KW_AGENT, "agent", 0}, {KW_DEBUG, "debug", 0},
        {KW_MAIL, "mail", 0},      {TOK_EOF, "", 0},
    };
    EXPECT_EQ(scan("kinds", config_keywords), cfg);
}

TEST_F(Config, KeywordHash) {
    // The expected values fit a hash that multiplies by 16, adds the next character and is reduced
    // modulo 231: "ab" gives 97 * 16 + 98 = 1650, and 1650 - 7 * 231 = 33.
    EXPECT_EQ(keyword_bucket("a"), 97u);
    EXPECT_EQ(keyword_bucket("ab"), 33u);
    EXPECT_EQ(keyword_bucket("agent"), 197u);
    EXPECT_EQ(keyword_bucket("table_index"), 89u);
    EXPECT_EQ(keyword_bucket("abcdefghijklmnop"), 69u);  // top bits folded back in
    EXPECT_EQ(keyword_bucket("zzzzzzzzzzzz"), 0u);

    keyword_hash hash;
    keyword_node agent{nullptr, nullptr, "agent", KW_AGENT};
    keyword_node acs{nullptr, nullptr, "acs", 99};  // same bucket as "agent"
    keyword_node mail{nullptr, nullptr, "mail", KW_MAIL};
    // Same word as the first node but another code, so a later lookup of "agent" shows whether the
    // refused insert changed anything.
    keyword_node again{nullptr, nullptr, "agent", 1};
    // Guards the point of the test: if the two words no longer shared a bucket, the lookups below
    // would pass without trying a collision.
    ASSERT_EQ(keyword_bucket("acs"), keyword_bucket("agent"));
    EXPECT_EQ(keyword_insert(hash, &agent), 0);
    EXPECT_EQ(keyword_insert(hash, &acs), 0);
    EXPECT_EQ(keyword_insert(hash, &mail), 0);
    EXPECT_EQ(keyword_insert(hash, &again), -1);
    EXPECT_EQ(keyword_lookup(hash, "agent"), KW_AGENT);
    EXPECT_EQ(keyword_lookup(hash, "acs"), 99);
    EXPECT_EQ(keyword_lookup(hash, "mail"), KW_MAIL);
    // 0 is the answer for a word that is not in the table, the empty word included.
    EXPECT_EQ(keyword_lookup(hash, "ags"), 0);
    EXPECT_EQ(keyword_lookup(hash, ""), 0);
}

}  // namespace
