#include "framework/util.h"
#include "framework/package_version.h"
#include "framework/tests/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/stat.h>

namespace {

using fakes::read_file;
using fakes::rooted;
using fakes::write_file;

// Mode 0 gives the last component, 1 the last two, and 255 cuts the last one off. With 255, misc
// has no slash to cut at and /misc has only its leading one, so both end up as the empty string.
TEST(PathTail, Modes) {
    struct Case {
        const char *path;
        int mode;
        const char *want;
    } cases[] = {
        {"/var/spool/varnel/foundation/registry/host/misc", 1, "host/misc"},
        {"/var/spool/varnel/foundation/registry/host/misc", 0, "misc"},
        {"/var/spool/varnel/foundation/registry/host/misc", 255, "/var/spool/varnel/foundation/registry/host"},
        {"host/misc", 1, "host/misc"},
        {"misc", 0, "misc"},
        {"misc", 1, "misc"},
        {"misc", 255, ""},
        {"/misc", 255, ""},
    };
    for (const auto &c : cases) {
        // The cutting mode writes into its argument, so each case works on a fresh array and not
        // on the string literal.
        char buf[128];
        std::strcpy(buf, c.path);
        char *r = path_tail(buf, c.mode);
        EXPECT_STREQ(r, c.want) << c.path << " mode " << c.mode;
        // The cut is made inside the caller's array, so the result has to be the same pointer, not
        // just equal text.
        if (c.mode == 255) {
            EXPECT_EQ(r, buf);
        }
    }
}

// Zero is a match and -1 is none. The pattern has to cover the whole text, so abc and abcd fail in
// both directions. A star may stand for nothing, while a question mark needs one character. The
// mississippi pair makes the matcher retry: after the second star it must move along the text
// until ppi fits.
TEST(WildcardMatch, Patterns) {
    struct Case {
        const char *text, *pattern;
        int want;
    } cases[] = {
        {"filesys.12", "filesys.*", 0},   {"filesys.12", "filesys.?", -1},
        {"filesys.1", "filesys.?", 0},    {"", "*", 0},
        {"", "?", -1},                    {"abc", "a*c", 0},
        {"abc", "a*b", -1},               {"ZORV Lumeris Storage Agent", "*Agent*", 0},
        {"aXbXc", "*X*X*", 0},            {"abc", "abc", 0},
        {"abc", "abcd", -1},              {"abcd", "abc", -1},
        {"mississippi", "m*iss*ppi", 0},  {"mississippi", "m*iss*ppx", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(wildcard_match(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
}

// 65539 keeps only 3 once cut to 16 bits, so index 2 is written and index 3 stays zero. 65535 is
// the largest count that copies in full, and 65536 wraps to 0.
TEST(CopyBytes, CountIsTakenModulo65536) {
    std::vector<unsigned char> src(70000, 7), dst(70000, 0);
    EXPECT_EQ(copy_bytes(dst.data(), src.data(), 65536 + 3), 3);
    EXPECT_EQ(dst[2], 7);
    EXPECT_EQ(dst[3], 0);
    EXPECT_EQ(copy_bytes(dst.data(), src.data(), 65535), 65535);
    EXPECT_EQ(copy_bytes(dst.data(), src.data(), 65536), 0);
}

// Quotes group characters and disappear from the word, touching pieces join, so e'f'g gives efg,
// and a lone semicolon is an ordinary word. An unclosed quote or a line of blanks gives false.
// Both good calls use the same vector, so the second also shows that earlier words are cleared.
TEST(SplitCommand, WordsAndQuotes) {
    std::vector<std::string> w;
    ASSERT_TRUE(split_command("/bin/mailx -s 'ZORV Management Agents Trap Alert' root", &w));
    EXPECT_EQ(w, (std::vector<std::string>{"/bin/mailx", "-s", "ZORV Management Agents Trap Alert", "root"}));
    ASSERT_TRUE(split_command("  a\t\"b c\\\"d\"  e'f'g ; h\\ i ", &w));
    EXPECT_EQ(w, (std::vector<std::string>{"a", "b c\"d", "efg", ";", "h i"}));
    EXPECT_FALSE(split_command("a 'b", &w));
    EXPECT_FALSE(split_command("   ", &w));
}

TEST(ReadCommandOutput, RunsWithoutAShellAndJoinsStandardError) {
    char buf[64];
    // A shell would expand $(id) and the backquotes; here they must come back as typed, with both
    // blanks inside the quotes kept.
    ASSERT_EQ(read_command_output("/bin/echo 'a  b' \"c;d\" $(id) `x`", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a  b c;d $(id) `x`\n");
    // ls fails for this directory, yet the call returns 0: the result says whether the program
    // could be run, not how it exited.
    ASSERT_EQ(read_command_output("/bin/ls /nonexistent-dir-of-test", buf, sizeof buf), 0);
    EXPECT_NE(std::strstr(buf, "nonexistent-dir-of-test"), nullptr);  // from standard error
    // Size 5 leaves room for four characters and the terminator, so the rest of the digits are
    // dropped without an error.
    ASSERT_EQ(read_command_output("echo 0123456789", buf, 5), 0);        // found on the search path
    EXPECT_STREQ(buf, "0123");
    std::vector<char> big(40000);
    ASSERT_EQ(read_command_output("/usr/bin/seq 1 6000", big.data(), (int)big.size()), 0);
    // With the newline, 9 numbers take 2 bytes, 90 take 3, 900 take 4 and 5001 take 5: 18 + 270 +
    // 3600 + 25005 = 28893.
    EXPECT_EQ(std::strlen(big.data()), 28893u);  // the whole output, past any fixed block
    std::strcpy(buf, "untouched");
    // A program that cannot start gives -1 and must leave the caller's buffer as it was.
    EXPECT_EQ(read_command_output("/no/such/program arg", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "untouched");
}

// The script answers at once and then turns into a 60 second sleep; exec keeps it a single
// process. Being ended must not cost the answer or turn the result into an error. The lower bound
// shows that the command was given its waiting time, and the upper one leaves slack for a busy
// machine.
TEST(ReadCommandOutput, ACommandThatLingersAfterItsAnswerIsEndedWithinFiveSeconds) {
    write_file(rooted("/opt/varnel/linger"), "#!/bin/sh\necho answer\nexec sleep 60\n", 0755);
    char buf[64];
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(read_command_output("/opt/varnel/linger", buf, sizeof buf), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_STREQ(buf, "answer\n");
    EXPECT_GE(took, 4.8);
    EXPECT_LE(took, 8.0);
}

class Mail : public testing::Test {
protected:
    void SetUp() override {
        write_file(rooted("/opt/varnel/fakemail"),
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VARNEL_ROOT/tmp/mail.argv\"\n"
                   "cat > \"$VARNEL_ROOT/tmp/mail.stdin\"\nls \"$VARNEL_ROOT/tmp\" > \"$VARNEL_ROOT/tmp/mail.ls\"\n",
                   0755);
    }
};

TEST_F(Mail, TextGoesOnStandardInputFromAPrivateFileThatIsRemoved) {
    // Quotes, a semicolon and a command substitution would be altered by a shell, so the exact
    // comparison below shows that the text travels only as data.
    const char *text = "Trap 6021\n'; rm -rf / ; echo \"$(id)\"\n";
    ASSERT_EQ(send_mail("/opt/varnel/fakemail -s 'ZORV Management Agents Trap Alert' root", text), 0);
    // The quoted subject must arrive as one argument without its quotes.
    EXPECT_EQ(read_file(rooted("/tmp/mail.argv")), "-s\nZORV Management Agents Trap Alert\nroot\n");
    EXPECT_EQ(read_file(rooted("/tmp/mail.stdin")), text);
    // While the command ran, its text file was there; afterwards it is gone.
    std::string ls = read_file(rooted("/tmp/mail.ls"));
    EXPECT_NE(ls.find("vnlmail." + std::to_string(getpid()) + "."), std::string::npos) << ls;
    for (const auto &e : std::filesystem::directory_iterator(rooted("/tmp")))
        EXPECT_EQ(e.path().filename().string().find("vnlmail."), std::string::npos);
}

// The message has to repeat the command exactly as the caller gave it, before any splitting.
TEST_F(Mail, ACommandThatCannotStartIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_mail("/no/such/mailer root", "x"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("send_mail: Can't send UNIX mail message: /no/such/mailer root  (SMUX3021)\n"),
              std::string::npos)
        << err;
}

TEST_F(Mail, ATemporaryFileThatCannotBeMadeIsReported) {
    // With the directory gone no temporary file can be created, so send_mail has to stop before it
    // runs the mailer.
    std::filesystem::rename(rooted("/tmp"), rooted("/tmp.away"));
    testing::internal::CaptureStderr();
    int rc = send_mail("/opt/varnel/fakemail root", "x");
    std::string err = testing::internal::GetCapturedStderr();
    // The directory is put back before anything is checked, so a failed check does not leave later
    // tests without it.
    std::filesystem::rename(rooted("/tmp.away"), rooted("/tmp"));
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("send_mail: Can't open file: " + rooted("/tmp/vnlmail.")), std::string::npos) << err;
    EXPECT_NE(err.find("(SMUX3020)\n"), std::string::npos);
}

// The script is written again before each test because one of them deletes it. A package is
// installed when tmp holds a pkg file for it, whose content is the version.
class PackageVersion : public testing::Test {
protected:
    void SetUp() override {
        // pkginfo -l NAME: the VERSION line from tmp/pkg.NAME, else an error.
        write_file(rooted("/usr/bin/pkginfo"),
                   "#!/bin/sh\n[ \"$1\" = -l ] || exit 2\n"
                   "f=\"$VARNEL_ROOT/tmp/pkg.$2\"\n"
                   "if [ -f \"$f\" ]; then printf '   PKGINST:  %s\\n   VERSION:  %s\\n' \"$2\" \"$(cat \"$f\")\";"
                   " else echo \"UX:pkginfo: ERROR: information for \\\"$2\\\" was not found\" >&2; exit 1; fi\n",
                   0755);
    }
};

TEST_F(PackageVersion, VersionsCompareAsTexts) {
    struct Case {
        const char *installed, *major, *minor;
        int want;
        const char *message;
    } cases[] = {
        {"7.8", "7", "74", 1, nullptr},      // minor text 8 sorts after 74
        {"7.100", "7", "74", 0, "Incompatible package found: \"p\" version 7.100. Expecting version 7.74.\n"},
        {"7.74", "7", "74", 1, nullptr},
        {"7.73", "7", "74", 0, "version 7.73. Expecting version 7.74.\n"},
        {"8.0", "7", "74", 1, nullptr},
        {"6.99", "7", "74", 0, "version 6.99. Expecting version 7.74.\n"},
        {"10.1", "7", "74", 1, nullptr},     // a longer major text is newer
        {"7", "7", "74", 0, "version 7. Expecting version 7.74.\n"},
        {"7", "7", "", 1, nullptr},
        {"6.9", "10", "1", 0, "version 6.9. Expecting version 10.1.\n"},  // a shorter major text is older
    };
    for (const auto &c : cases) {
        write_file(rooted("/tmp/pkg.p"), c.installed);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_package_version("p", c.major, c.minor, 1), c.want) << c.installed;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "") << c.installed;
    }
}

TEST_F(PackageVersion, VersionTextIsTheSecondFieldOfTheFirstVersionLine) {
    const std::string v79(79, '7');
    struct Case {
        const char *listing;
        std::string want;
    } cases[] = {
        {"   PKGINST:  p\n   VERSION:  7.80\n", "7.80"},
        {"VERSION: 7.80:rev 2\nVERSION: 9\n", "7.80"},  // cut -d: -f2, first line only
        {"VERSION 7.80\n", "VERSION 7.80"},              // no ':': the line whole
        {"VERSION:\t \n", ""},
        {"NAME: p\n", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(version_text_of(c.listing), c.want) << c.listing;
    // A line longer than a read of 80 bytes keeps 79 characters.
    EXPECT_EQ(version_text_of("VERSION: " + v79 + "99\n"), v79);
    // One character under the limit, 78 in all, comes back whole.
    EXPECT_EQ(version_text_of("VERSION: " + v79.substr(1) + "\n"), v79.substr(1));

    write_file(rooted("/tmp/pkg.p"), "7.80");
    EXPECT_EQ(package_version_text("p"), "7.80");
    // A file left by an earlier run would make the package look installed.
    std::remove(rooted("/tmp/pkg.gone").c_str());
    EXPECT_EQ(package_version_text("gone"), "");
}

// A missing package fails the check only when it is required, and passes silently otherwise. When
// pkginfo itself cannot be run the check passes even for a required package, but reports the
// failed command.
TEST_F(PackageVersion, MissingPackageAndMissingTool) {
    std::remove(rooted("/tmp/pkg.gone").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_package_version("gone", "7", "74", 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Required package \"gone\" not found. Exiting ...\n"),
              std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_package_version("gone", "7", "74", 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::remove(rooted("/usr/bin/pkginfo").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_package_version("gone", "7", "74", 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Process command \"/usr/bin/pkginfo -l gone\" failed!\n"),
              std::string::npos);
}

// The spellings cover doubled and trailing slashes, dot, dot-dot and a symbolic link. The link can
// only be recognised by resolving it, as its text has nothing in common with the end of the root
// path. A refusal also returns 0, so the surviving file is the real evidence.
TEST(RegistryDirs, TheRootIsRefusedHoweverItIsSpelt) {
    const std::string root = "/var/spool/varnel/foundation/registry";
    std::filesystem::create_directories(rooted(root + "/host/sub"));
    write_file(rooted(root + "/host/sub/f"), "x");
    std::filesystem::create_directories(rooted("/var/spool/varnel/foundation/alias.d"));
    std::filesystem::create_symlink(rooted(root), rooted("/var/spool/varnel/foundation/alias.d/reg"));
    for (const std::string &spelling : std::vector<std::string>{root, root + "/", "//var//spool/varnel//foundation//registry", root + "/.", root + "/host/..",
          root + "//", std::string("/var/spool/varnel/foundation/alias.d/reg")}) {
        EXPECT_EQ(remove_registry_dir(spelling.c_str()), 0);
        EXPECT_TRUE(std::filesystem::exists(rooted(root + "/host/sub/f"))) << spelling;
    }
    EXPECT_EQ(remove_registry_dir((root + "/host").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(rooted(root + "/host")));
    EXPECT_TRUE(std::filesystem::exists(rooted(root)));
    // This removes the link itself and not the registry it points to.
    std::filesystem::remove_all(rooted("/var/spool/varnel/foundation/alias.d"));
}

TEST(RegistryDirs, MakeIterateCopyAndRemove) {
    const std::string base = "/var/spool/varnel/foundation/registry/threshold";
    // Flag 0 makes just the parents, as wanted for a path that will name a file; flag 1 makes the
    // last component too.
    EXPECT_EQ(make_registry_path((base + "/a/b").c_str(), 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(rooted(base + "/a")));
    EXPECT_FALSE(std::filesystem::exists(rooted(base + "/a/b")));
    make_registry_path((base + "/a/b").c_str(), 1);
    struct stat st;
    ASSERT_EQ(stat(rooted(base + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(dir_is_empty((base + "/a/b").c_str()), 1);
    // A directory that cannot be opened counts as empty.
    EXPECT_EQ(dir_is_empty((base + "/missing").c_str()), 1);
    write_file(rooted(base + "/a/b/one"), "1");
    write_file(rooted(base + "/a/b/two"), "22");
    write_file(rooted(base + "/a/b/.hidden"), "h");
    EXPECT_EQ(dir_is_empty((base + "/a/b").c_str()), 0);

    std::vector<std::string> names;
    // The handle has to start out null. The loop ends when the call returns -1, at which point the
    // directory is closed and the handle is null again, ready for another listing.
    DIR *h = nullptr;
    char name[DIR_ENTRY_NAME_SIZE];
    while (dir_next_entry((base + "/a/b").c_str(), name, &h) == 0) names.push_back(name);
    EXPECT_EQ(h, nullptr);
    // Directory order is not defined, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "two"}));
    EXPECT_EQ(dir_next_entry((base + "/missing").c_str(), name, &h), -1);

    make_registry_path((base + "/copy").c_str(), 1);
    EXPECT_EQ(copy_registry_dir((base + "/a/b").c_str(), (base + "/copy").c_str()), 0);
    EXPECT_EQ(read_file(rooted(base + "/copy/two")), "22");
    EXPECT_FALSE(std::filesystem::exists(rooted(base + "/copy/.hidden")));  // as "*" would
    copy_registry_file((base + "/a/b/one").c_str(), (base + "/copy/uno").c_str());
    EXPECT_EQ(read_file(rooted(base + "/copy/uno")), "1");

    EXPECT_EQ(unlink_file((base + "/copy/uno").c_str()), 0);
    // Removing a file that is already gone still returns 0.
    EXPECT_EQ(unlink_file((base + "/copy/uno").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(rooted(base + "/copy/uno")));
    // The directory still holds one and two, so it must be refused here and needs the recursive
    // removal below.
    EXPECT_NE(remove_empty_dir((base + "/copy").c_str()), 0);
    remove_registry_dir((base + "/copy").c_str());
    EXPECT_FALSE(std::filesystem::exists(rooted(base + "/copy")));
    make_registry_path((base + "/empty").c_str(), 1);
    EXPECT_EQ(remove_empty_dir((base + "/empty").c_str()), 0);
}

TEST(FindExecutable, AbsoluteNamesAndThePath) {
    write_file(rooted("/opt/varnel/bin/vnltool"), "#!/bin/sh\n", 0755);
    EXPECT_STREQ(find_executable("/opt/varnel/bin/vnltool"), "/opt/varnel/bin/vnltool");
    EXPECT_EQ(find_executable("/opt/varnel/bin/none"), nullptr);
    // The search path belongs to the whole process, so it is saved here and put back at the end
    // for later tests.
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nowhere:/opt/varnel/bin:/bin", 1);
    EXPECT_STREQ(find_executable("vnltool"), "/opt/varnel/bin/vnltool");
    EXPECT_STREQ(find_executable("sh"), "/bin/sh");
    EXPECT_EQ(find_executable("no-such-tool-anywhere"), nullptr);
    setenv("PATH", old.c_str(), 1);
}

}  // namespace
