// Home-page copies against their source copies, and the empty MOF parser.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <vector>

#include "extension_fixture.h"
#include "kivo_test.h"
#include "vnl/kivo_mof.h"
#include "webagent/base/working_set.h"
#include "webagent/server/homepage.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// Writes the text and then sets the file time back by age seconds, so a larger age means an older
// file.
void write_aged(const std::string &path, const std::string &text, time_t age) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary and closes at the end of this statement. It has to be closed
    // before utimes runs, or the late write would set the time back to now.
    std::ofstream(path) << text;
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - age;
    times[0].tv_usec = times[1].tv_usec = 0;
    utimes(path.c_str(), times);
}

// Returns the paths in list order and checks each node on the way: its stored length must match
// its path and its time must not be zero.
std::vector<std::string> ignored(KIVOWorkingSet *ws) {
    std::vector<std::string> out;
    for (auto *n = static_cast<KivoIgnoredFile *>(ws->IgnoredFiles); n; n = n->Next) {
        EXPECT_EQ(n->Length, std::strlen(n->Path));
        EXPECT_NE(n->Time, 0u);
        out.push_back(n->Path);
    }
    return out;
}

}  // namespace

// Each row puts a source and a home-page copy on disk and says whether the home-page copy ends up
// on the ignored list. With the version mode the stamps decide before the ages do: source 2.1 aged
// 100 beats site 2.0 aged 10. Equal stamps, or none on either side, fall back to the newer file,
// and an unstamped source loses even to 0.1.
TEST(KivoHomePage, SourceOrSiteCopyTable) {
    struct Case {
        const char *what;
        uint32_t mode;
        std::string source, site;
        // Ages are in seconds before now, so 10 against 100 makes the source the newer file.
        time_t sourceAge, siteAge;
        bool ignored;
    } cases[] = {
        {"newer source", KIVO_HOMEPAGE_NEWER, "SRC", "SITE", 10, 100, true},
        {"older source", KIVO_HOMEPAGE_NEWER, "SRC", "SITE", 100, 10, false},
        {"always", KIVO_HOMEPAGE_ALWAYS, "SRC", "SITE", 100, 10, true},
        {"no mode, newer", 0, "SRC", "SITE", 10, 100, false},
        {"higher stamp", KIVO_HOMEPAGE_VERSION, "<!DOCVERSION \"2.1\">SRC", "<!docversion\n\"2.0\">SITE", 100, 10, true},
        {"lower stamp", KIVO_HOMEPAGE_VERSION, "<!DOCVERSION \"2.0\">SRC", "<!DOCVERSION \"2.1\">SITE", 10, 100, false},
        {"higher major", KIVO_HOMEPAGE_VERSION, "<!DOCVERSION \"3.0\">", "<!DOCVERSION \"2.9\">", 100, 10, true},
        {"equal, source newer", KIVO_HOMEPAGE_VERSION, "<!DOCVERSION \"2.0\">SRC", "<!DOCVERSION \"2.0\">SITE", 10, 100, true},
        {"equal, source older", KIVO_HOMEPAGE_VERSION, "<!DOCVERSION \"2.0\">SRC", "<!DOCVERSION \"2.0\">SITE", 100, 10, false},
        {"unstamped source", KIVO_HOMEPAGE_VERSION, "SRC", "<!DOCVERSION \"0.1\">SITE", 10, 100, false},
        {"both unstamped, newer", KIVO_HOMEPAGE_VERSION, "SRC", "SITE", 10, 100, true},
        {"stamp past 8192 bytes", KIVO_HOMEPAGE_VERSION, std::string(9000, ' ') + "<!DOCVERSION \"9.0\">", "SITE", 100, 10, false},
    };
    for (const Case &c : cases) {
        // A new set for each row gives an empty ignored list and an empty directory, so no row
        // sees the result of the one before.
        RegistryWorkingSet set;
        std::string source = set.data + "/base/x.htm", site = set.data + "/homepage/x.htm";
        write_aged(source, c.source, c.sourceAge);
        write_aged(site, c.site, c.siteAge);
        ExamineHomePageFile(set.ws, source.c_str(), site.c_str(), c.mode);
        auto list = ignored(set.ws);
        EXPECT_EQ(!list.empty(), c.ignored) << c.what;
        if (!list.empty()) {
            EXPECT_EQ(list.size(), 1u) << c.what;
            // The entry names the home-page copy, not the source, since that is the file to be
            // passed over.
            EXPECT_EQ(list[0], site) << c.what;
        }
    }
}

TEST(KivoHomePage, MissingCopiesAddNothing) {
    RegistryWorkingSet set;
    std::string source = set.data + "/base/x.htm", site = set.data + "/homepage/x.htm";
    write_aged(source, "SRC", 10);
    // No home-page copy: nothing to ignore, no node.
    ExamineHomePageFile(set.ws, source.c_str(), site.c_str(), KIVO_HOMEPAGE_ALWAYS | KIVO_HOMEPAGE_NEWER);
    EXPECT_TRUE(ignored(set.ws).empty());
    // No source copy: the home-page copy stays in use.
    write_aged(site, "SITE", 100);
    std::string none = set.data + "/base/none.htm";
    ExamineHomePageFile(set.ws, none.c_str(), site.c_str(), KIVO_HOMEPAGE_ALWAYS);
    EXPECT_TRUE(ignored(set.ws).empty());
    // Version check: only the first file opens → 1; the first missing → 0.
    uint32_t root = set.ws->PoolRoot, group = set.ws->PoolGroup;
    // The last argument is the answer for two files that open but carry no deciding stamp, so 7
    // can come back only when the comparison was reached.
    EXPECT_EQ(CheckHomePageVersion(&root, &group, source.c_str(), none.c_str(), 7), 1);
    EXPECT_EQ(CheckHomePageVersion(&root, &group, none.c_str(), site.c_str(), 7), 0);
    // Both files exist now and neither has a stamp, so the caller's 7 is handed back.
    EXPECT_EQ(CheckHomePageVersion(&root, &group, source.c_str(), site.c_str(), 7), 7);
    EXPECT_EQ(CheckHomePageVersion(&root, &group, nullptr, site.c_str(), 7), 0);
    // Nothing is created by the look.
    EXPECT_FALSE(fs::exists(none));
    // A directory in place of the first file counts like a missing one and gives 0, not the 5
    // passed in.
    EXPECT_EQ(CheckHomePageVersion(&root, &group, set.data.c_str(), site.c_str(), 5), 0);
    // A time of zero adds no node, which keeps the rule that ignored() checks on every entry.
    IgnoreHomepageFile(set.ws, site.c_str(), 0);
    EXPECT_TRUE(ignored(set.ws).empty());
}

// The [HomePageFiles] entries of the installation file, each examined with
// its own mode; records other than File are passed over.
TEST(KivoHomePage, EntriesOfTheInstallationFile) {
    RegistryWorkingSet set;
    KIVOStartupBlock *block = set.ws->StartupBlock;
    // The installation file and the source copies are both looked up below this directory, while
    // the home-page copies lie below the data directory.
    std::snprintf(block->ExtensionBase, sizeof block->ExtensionBase, "%s/base", set.data.c_str());
    // The entries vary on purpose: a blank before the semicolon, a blank after it, two modes
    // joined by an ampersand, a key other than File, and File lines in the sections before and
    // after the right one.
    write_aged(set.data + "/base/vnlkivd.ini",
               "[Other]\r\nFile=o.htm;UseAlways\r\n[HomePageFiles]\r\nFile=new.htm ;UseNewer\r\n"
               "File=old.htm;UseNewer\r\nFile=all.htm; CopyAlways & UseVersion\r\nNote=note.htm;UseAlways\r\n"
               "File=gone.htm;UseAlways\r\n[Later]\r\nFile=l.htm;UseAlways\r\n",
               0);
    const char *names[] = {"o.htm", "new.htm", "old.htm", "all.htm", "note.htm", "l.htm"};
    for (const char *n : names) {
        // Only old.htm has the older source. The files named in other sections or under Note have
        // a newer source and UseAlways, so they would show up in the list if their lines were
        // wrongly read.
        write_aged(set.data + "/base/" + n, "SRC", std::strcmp(n, "old.htm") == 0 ? 100 : 10);
        write_aged(set.data + "/homepage/" + n, "SITE", std::strcmp(n, "old.htm") == 0 ? 10 : 100);
    }
    // This one has a home-page copy but no source, so even UseAlways must leave it in use.
    write_aged(set.data + "/homepage/gone.htm", "SITE", 100);
    ExamineHomePage(set.ws);
    auto list = ignored(set.ws);
    // The list holds the later entry first: new.htm stands before all.htm in the installation file
    // but comes after it here. A change in how nodes are linked in breaks this comparison.
    std::vector<std::string> expected = {set.data + "/homepage/all.htm", set.data + "/homepage/new.htm"};
    EXPECT_EQ(list, expected);
    EXPECT_FALSE(fs::exists(set.data + "/base/gone.htm"));
}

namespace {
// Every field starts with a value other than the expected zero or empty text, so a query that
// leaves its output untouched fails the test instead of passing by luck.
struct MofSeen {
    int calls = 0;
    uint32_t user = 99, state = 99, error = 99, header[5] = {9, 9, 9, 9, 9};
    int results = 0;
    char texts[4][8] = {"a", "b", "c", "d"};
} g_mof;

// Runs every query once from inside the parser's callback and keeps what it wrote. The return
// values are joined with OR, so a single nonzero one still shows at the end.
int mof_callback(KIVOMofContext *context) {
    ++g_mof.calls;
    g_mof.user = KIVOMofParseGetUserObject(context);
    g_mof.state = KIVOMofParseState(context);
    g_mof.results |= KIVOMofParseError(context, &g_mof.error);
    g_mof.results |= KIVOMofParseGetHeader(context, &g_mof.header[0], &g_mof.header[1], &g_mof.header[2],
                                           &g_mof.header[3], &g_mof.header[4]);
    // Each output pointer may be null, and the query must still return zero.
    g_mof.results |= KIVOMofParseGetHeader(context, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_mof.results |= KIVOMofParseGetProperty(context, g_mof.texts[0], g_mof.texts[1], g_mof.texts[2], g_mof.texts[3]);
    g_mof.results |= KIVOMofParseGetProperty(context, nullptr, nullptr, nullptr, nullptr);
    g_mof.results |= KIVOMofParseResetProperty(context);
    // A nonzero result that the parser is expected not to pass on, since the test wants 0 from it.
    return 7;
}
}  // namespace

TEST(KivoMof, OneCallbackEveryQueryEmpty) {
    char error[16] = "old";
    // The callback sees user object 0 although 42 is passed in, and the old error text is emptied.
    EXPECT_EQ(KIVOMofParser(12345, error, mof_callback, 42), 0);
    EXPECT_EQ(g_mof.calls, 1);
    EXPECT_EQ(error[0], '\0');
    EXPECT_EQ(g_mof.user, 0u);
    EXPECT_EQ(g_mof.state, 0u);
    EXPECT_EQ(g_mof.error, 0u);
    EXPECT_EQ(g_mof.results, 0);
    for (uint32_t w : g_mof.header) EXPECT_EQ(w, 0u);
    for (auto &t : g_mof.texts) EXPECT_EQ(t[0], '\0');
    // Without a callback or an error buffer the parser still returns 0, and the count below stays
    // at 1.
    EXPECT_EQ(KIVOMofParser(0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(g_mof.calls, 1);
}
