// The page engine in-process: pages, tags, parameters, includes, the
// recursion limit, page files under descriptor pressure, the search, the
// translations, archives and the built-in response page.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "extension_fixture.h"
#include "webagent/app/page.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/homepage.h"

using namespace kivo_test;

namespace {

// Tag handlers hand their text to the engine through print and return 0. AlphaOne and AlphaTwo
// print different words, so a test can tell which row a shortened tag has reached.
uint32_t alpha_one(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t) {
    print(cb, "one");
    return 0;
}
uint32_t alpha_two(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t) {
    print(cb, "two");
    return 0;
}
// The output is itself a parameter tag with a default, which shows that handler output is expanded
// again: with the query a=7 the page gets "7", without it "none".
uint32_t emits_tag(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t) {
    print(cb, "[<!^a=none>]");
    return 0;
}
// Prints a form tag whose translation in loopmsg.fmg holds EmitsLoop again, which closes the
// circle for the recursion test.
uint32_t emits_loop(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t) {
    print(cb, "<!=Loop=loopmsg>");
    return 0;
}
uint32_t silent(_EXTENSION_CONTROL_BLOCK *, KivoPrintCallback, uint32_t) { return 0; }

// Row order matters: a tag name may be a mere prefix and takes the first row it begins. "Alpha"
// gives AlphaOne, "AlphaT" gives AlphaTwo, and "Emits" must stand before "EmitsLoop". The null row
// ends the table.
KIVOHtmlTags user_tags[] = {
    {"AlphaOne", alpha_one}, {"AlphaTwo", alpha_two}, {"Emits", emits_tag}, {"Silent", silent}, {"EmitsLoop", emits_loop}, {nullptr, nullptr}};

// Creates the parent directories first, so a test can write straight into language directories
// such as FRE or ENG/ext.
void put(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, text);
}

// A working set with a client cache, an extension "/ext" with its base, and
// a request on it.
struct PageSetup {
    // Links the extension at the front of the working set's list and points the request at the
    // fixture's own buffers. Later changes to method or query are therefore seen by the request
    // without another assignment.
    PageSetup() : request(w.ws) {
        base = w.data + "/ext";
        std::filesystem::create_directories(base);
        std::filesystem::create_directories(w.data + "/cache");
        std::filesystem::create_directories(w.data + "/homepage");
        VnlKivoCopyString(&w.ws->ClientCache, (w.data + "/cache").c_str(), &w.ws->PoolRoot, &w.ws->PoolGroup,
                          "test", __LINE__);
        std::memset(&ref, 0, sizeof ref);
        ref.Size = sizeof ref;
        std::strcpy(ref.Name, "/ext");
        std::snprintf(ref.UrlBase, sizeof ref.UrlBase, "%s", base.c_str());
        // Port 2301 is 0x08FD, which is where the PORT08FD directory in the expected cache paths
        // comes from.
        std::strcpy(ref.HostInetPort, "2301");
        ref.Next = w.ws->ExtensionList;
        w.ws->ExtensionList = &ref;
        request.packet.Extension = &ref;
        request.block.Method = method;
        request.block.QueryString = query;
    }
    // The page request is ended while the extension is still linked. Then the list heads are
    // reset, because ref dies before w, and the archive and ignore entries are locals of a test
    // that have already gone by now.
    ~PageSetup() {
        HTTPRequestPacket *r = &request.packet;
        KivoEndPageRequest(r);
        KivoPopIncludeFiles(r);
        w.ws->ExtensionList = ref.Next;
        w.ws->Archives = nullptr;
        w.ws->IgnoredFiles = nullptr;
    }
    // Copies the name into the fixture, cut to seven characters, and points the packet at the
    // copy. Null clears the packet's language instead of setting an empty one.
    void language(const char *l) {
        std::snprintf(lang, sizeof lang, "%s", l ? l : "");
        request.packet.Language = l ? lang : nullptr;
    }
    // Takes effect as long as the block's QueryString still points at this buffer; a test that
    // redirects the pointer no longer gets its query from here.
    void set_query(const char *q) { std::snprintf(query, sizeof query, "%s", q); }
    // Expands `path` as a nested page into a fresh output and returns it.
    std::string expand_file(const std::string &path, int search = 0, KIVOHtmlTags *tags = user_tags) {
        // A fresh number for each call keeps the output of one expansion from overwriting that of
        // another within the same data directory.
        static int serial = 0;
        std::string out = w.data + "/out" + std::to_string(++serial) + ".txt";
        HTTPRequestPacket *r = &request.packet;
        // Section 7 is held around each OpenExtendedFile call in these tests and left again before
        // the file is read or written.
        OSCriticalSection(7, "test", __LINE__);
        ExtendedFile *f = OpenExtendedFile(r, out.c_str(), "wb");
        OSEndCriticalSection(7, "test", __LINE__);
        uint32_t changes = 0;
        // Passing an open output file makes this a nested expansion, with the text going into f.
        // The return value is not looked at; callers judge the text. The file is closed before it
        // is read back so that the text is complete.
        VnlKivoProcessHtmlForm(&request.block, HSE_REQ_SEND_AS_FORM, search, path.c_str(), tags, f, &changes, 0);
        VnlKivoCloseExtendedFile(&f);
        return read_file(out);
    }
    // The page name matters as well as its text: translations are looked up by it, so page.frm
    // uses FRE/page.fmg and index.frm uses FRE/index.fmg. No search is done, since the exact path
    // is known.
    std::string expand(const std::string &page, const std::string &name = "page.frm") {
        put(base + "/" + name, page);
        return expand_file(base + "/" + name);
    }
    RegistryWorkingSet w;
    SocketRequest request;
    KIVOIsapiReference ref;
    std::string base;
    char method[8] = "GET";
    char query[256] = "";
    char lang[8] = "";
};

}  // namespace

TEST(KivoPageEngine, TagFormsTable) {
    PageSetup s;
    // The string literals are split after the hex escapes because an escape takes in all hex
    // digits that follow: "\xa9" joined to "c" would be read as one longer number.
    put(s.base + "/FRE/page.fmg", "<!=PreviousPage>Page pr\xc3\xa9" "c\xc3\xa9" "dente<!/PreviousPage>\n"
                                  "<!=Cut>coupe<!/Cut>\n<!=Self>[<!=Self>x<!/Self>]<!/Self>\n");
    // Some rows in detail: of a=1&a=2 the last value wins; "%3Cb%3E" is decoded to <b> and then
    // escaped, so a tag inside a parameter is shown and not run; a form tag with no closing tag
    // takes the rest of the page as its default text, so "a coupe" ends there; a tag broken by a
    // newline is passed through unchanged.
    struct Case {
        const char *lang, *query, *page, *expected;
    } cases[] = {
        {nullptr, "", "<!=PreviousPage>Previous Page<!/PreviousPage>", "Previous Page"},
        {"FRE", "", "<!=PreviousPage>Previous Page<!/PreviousPage>", "Page pr\xc3\xa9" "c\xc3\xa9" "dente"},
        {"FRE", "", "<!=Missing>kept<!/Missing>", "kept"},
        {"FRE", "", "a <!=Cut>cut and the rest\nof the page", "a coupe"},
        {nullptr, "", "<!.StringHttp\nRequest>", "<!.StringHttp\nRequest>"},
        {nullptr, "", "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\n",
         "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\n"},
        {nullptr, "", "a\xff" "b \\ c\t<b>", "a\xff" "b \\ c\t<b>"},
        {nullptr, "a=1&a=2", "<!^a>", "2"},
        {nullptr, "b=1", "<!^a=dflt>|<!^a>|", "dflt||"},
        {nullptr, "a=%3Cb%3E", "<!^a>", "&lt;b&gt;"},
        {nullptr, "a=%3C!.AlphaOne%3E", "<!^a>", "&lt;!.AlphaOne&gt;"},
        {nullptr, "a=x+y&b=2", "<!^a>", "x y"},
        {nullptr, "", "<!.Alpha>", "one"},
        {nullptr, "", "<!.AlphaT>", "two"},
        {nullptr, "a=7", "<!.Emits>", "[7]"},
        {nullptr, "", "<!.Emits>", "[none]"},
        {nullptr, "", "<!.Silent>|<!.NoSuchTag>|<!.DOCFORM=x>|", "|||"},
        {nullptr, "", "<!/Stray>x", "x"},
        {nullptr, "", "<!.StringHttpRequest=UserId>", "0000"},
    };
    // One fixture serves all rows, so language and query are set again each time; a null language
    // undoes the FRE of an earlier row.
    for (const Case &c : cases) {
        s.language(c.lang);
        s.set_query(c.query);
        EXPECT_EQ(s.expand(c.page), c.expected) << c.page;
    }
}

// The system table as the engine reaches it: a prefix takes the first row of
// the table it begins, and a user row of the same name comes first.
TEST(KivoPageEngine, SystemRowsInTableOrder) {
    PageSetup s;
    // The angle brackets in the name show that a system value is escaped on its way into the page,
    // just like a parameter.
    std::snprintf(s.w.ws->SystemName, sizeof s.w.ws->SystemName, "%s", "box<7>");
    char cookie[] = "Varnel-KIVD=abc";
    s.request.packet.Cookie = cookie;
    EXPECT_EQ(s.expand("[<!.StringSys>]"), "[box&lt;7&gt;]");
    struct Case {
        const char *prefix, *first, *later;
    } cases[] = {
        {"StringU", "StringUserCookie", "StringUserExpirationDays"},
        {"StringRe", "StringRedirectUrl", "StringReleaseFreeMemoryMinutes"},
        {"StringS", "StringSessionKey", "StringSystemName"},
    };
    // Each prefix begins both names in its row. The second check is needed because the first would
    // prove nothing if both table rows gave the same text.
    for (const Case &c : cases) {
        std::string got = s.expand(std::string("[<!.") + c.prefix + ">]");
        EXPECT_EQ(got, s.expand(std::string("[<!.") + c.first + ">]")) << c.prefix;
        EXPECT_NE(got, s.expand(std::string("[<!.") + c.later + ">]")) << c.prefix;
    }
    // This user table reuses a system name with another handler, so "one" instead of the system
    // name shows that the user row came first.
    KIVOHtmlTags own[] = {{"StringSystemName", alpha_one}, {nullptr, nullptr}};
    put(s.base + "/own.frm", "[<!.StringSystemName>]");
    EXPECT_EQ(s.expand_file(s.base + "/own.frm", 0, own), "[one]");
    // The cookie array is a local that ends before the fixture does, so the packet must not keep
    // pointing at it.
    s.request.packet.Cookie = nullptr;
}

TEST(KivoPageEngine, ParametersOfAPostBody) {
    PageSetup s;
    std::strcpy(s.method, "POST");
    char body[] = "a=<b>&c=2";
    // With POST the parameters come from the body. Available and total bytes are equal, which
    // means the whole body is already in memory and nothing is left to be read.
    s.request.block.Data = reinterpret_cast<uint8_t *>(body);
    s.request.block.AvailableBytes = s.request.block.TotalBytes = uint32_t(std::strlen(body));
    EXPECT_EQ(s.expand("<!^a>|<!^c>"), "&lt;b&gt;|2");
    char query[] = "x=%41+b";
    std::strcpy(s.method, "GET");
    // Now the query string is the source again. In x=%41+b the escape becomes "A" and the plus a
    // space, giving "x=A b".
    s.request.block.QueryString = query;
    EXPECT_STREQ(VnlKivoParseMethod(&s.request.block), "x=A b");
    // Escapes without two hex digits stay as they are: "%4g" and "%+" are kept, while the valid
    // "%41" at the end becomes "A".
    char odd[] = "%4g%+%41";
    EXPECT_STREQ(VnlKivoTranslateEcbString(odd, ""), "%4g%+A");
}

TEST(KivoPageEngine, TagStackPushesOnceAndIsLookedUpFirst) {
    PageSetup s;
    HTTPRequestPacket *r = &s.request.packet;
    // The push functions take the address of the stack head, so it is worked out from the field's
    // offset in the packet.
    auto **stack = reinterpret_cast<TagStack **>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, TagStack));
    EXPECT_EQ(VnlKivoPushTag(r, stack, "SampleTag", "pushed"), 0);
    // Names are compared without regard to case, and the first value stays: this push also returns
    // 0, yet the page below still shows "pushed".
    EXPECT_EQ(VnlKivoPushTag(r, stack, "sampletag", "other"), 0);
    // AlphaOne is also a row of the user table that would print "one"; the different text proves
    // that the stack is asked first.
    VnlKivoPushTag(r, stack, "AlphaOne", "from the stack");
    EXPECT_EQ(s.expand("<p><!.SampleTag></p><!.AlphaOne>"), "<p>pushed</p>from the stack");
    // A pushed value that holds itself ends at the nesting limit.
    VnlKivoPushTag(r, stack, "Loop", "x<!.Loop>");
    // The number of rounds is left open. What counts is that the error comment appears and that no
    // unexpanded tag is left in the page.
    std::string out = s.expand("<!.Loop>");
    EXPECT_NE(out.find("<!-- Error; recursion or other error parsing "), std::string::npos);
    EXPECT_EQ(out.find("<!.Loop>"), std::string::npos);
}

TEST(KivoPageEngine, IncludesAndRecursion) {
    PageSetup s;
    // Twenty files in a row, each printing its number and including the next; the last includes
    // nothing. This depth must still work, so the expected text is "0123" and so on up to "19".
    for (int i = 0; i < 20; ++i)
        put(s.base + "/inc" + std::to_string(i) + ".frm",
            std::to_string(i) + (i < 19 ? "<!#inc" + std::to_string(i + 1) + ".frm>" : std::string()));
    put(s.base + "/self.frm", "a<!#self.frm>b");
    // Neither a name that climbs out of the directory nor one with a backslash is included.
    // outside.frm does exist, so its empty result is not due to an absent file.
    put(s.base + "/up.frm", "<!#../outside.frm>|<!#sub\\x.frm>|");
    put(s.w.data + "/outside.frm", "outside");
    // A form tag whose translation comes back to the same form tag.
    put(s.base + "/FRE/loopmsg.fmg", "<!=Loop>[<!.EmitsLoop>]<!/Loop>");
    std::string chain;
    for (int i = 0; i < 20; ++i) chain += std::to_string(i);

    // Carries the results out of the thread, so that the comparisons are made on the test's own
    // thread after the join.
    struct Run {
        PageSetup *s;
        std::string chain, self, up, loop;
    } run{&s, "", "", "", ""};
    // On a request thread's 32 KiB stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer makes stack frames much larger, so its builds get 1 MiB. The other builds
    // keep the small stack, because deep nesting has to fit into it.
    pthread_attr_setstacksize(&attr, 1 << 20);
#else
    pthread_attr_setstacksize(&attr, 32768);
#endif
    pthread_t thread;
    // The lambda captures nothing, as it must to convert to the plain function pointer that
    // pthread_create takes; everything it needs comes through the Run pointer.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *p) -> void * {
                      auto *run = static_cast<Run *>(p);
                      run->chain = run->s->expand_file(run->s->base + "/inc0.frm");
                      run->self = run->s->expand_file(run->s->base + "/self.frm");
                      run->up = run->s->expand_file(run->s->base + "/up.frm");
                      // Set just before the last expansion, since loopmsg.fmg exists under FRE and
                      // the runs above need no translation.
                      run->s->language("FRE");
                      run->loop = run->s->expand("<!=Loop=loopmsg>", "loop.frm");
                      return nullptr;
                  },
                  &run),
              0);
    // The thread writes to both the fixture and run, so neither may be touched here before the
    // join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.chain, chain);
    // A page that includes itself is stopped at the first repeat: "a" and "b" appear once, with
    // the comment naming the file in the place of the include.
    std::string comment = "<!-- Error; recursion or other error parsing " + s.base + "/self.frm -->";
    EXPECT_EQ(run.self, "a" + comment + "b");
    EXPECT_EQ(run.up, "||");
    EXPECT_NE(run.loop.find("<!-- Error; recursion or other error parsing "), std::string::npos);
    EXPECT_EQ(run.loop.find("<!=Loop"), std::string::npos);
}

TEST(KivoPageEngine, TokensAndFileStacks) {
    PageSetup s;
    HTTPRequestPacket *r = &s.request.packet;
    put(s.base + "/t.txt", "ab  <!x> <a<b>\r\n<!tag\nend");
    OSCriticalSection(7, "test", __LINE__);
    ExtendedFile *f = OpenExtendedFile(r, (s.base + "/t.txt").c_str(), "rb");
    OSEndCriticalSection(7, "test", __LINE__);
    std::vector<std::string> tokens;
    char buffer[2048];
    while (GetToken(f, buffer, sizeof buffer)) tokens.push_back(buffer);
    // Tokens joined together give back the input. A run of blanks is one token, "\r" and "\n" are
    // one each, a new "<" ends the token before it, and a tag not closed on its line ends at the
    // newline.
    std::vector<std::string> expected{"ab", "  ", "<!x>", " ", "<a", "<b>", "\r", "\n", "<!tag", "\n", "end"};
    EXPECT_EQ(tokens, expected);
    VnlKivoCloseExtendedFile(&f);
    EXPECT_EQ(f, nullptr);

    FileNameStack *stack = nullptr;
    std::string page = s.base + "/t.txt";
    // The flag after the path shifts the result by one. For the existing page it is 1 with flag 0
    // and 0 with flag 1; for the absent file it is 0 and -1.
    EXPECT_EQ(VnlKivoPushFileName(r, &stack, page.c_str(), 0, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(VnlKivoPushFileName(r, &stack, page.c_str(), 1, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VnlKivoPushFileName(r, &stack, (s.base + "/none").c_str(), 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VnlKivoPushFileName(r, &stack, (s.base + "/none").c_str(), 1, nullptr, nullptr, nullptr, nullptr), -1);
    // The last two arguments replace the file name but keep the directory: t.txt turns into
    // other.htm. That file does not exist, hence -1, yet its entry is on top of the stack, as the
    // next line shows.
    EXPECT_EQ(VnlKivoPushFileName(r, &stack, page.c_str(), 1, nullptr, nullptr, "other", ".htm"), -1);
    EXPECT_EQ(std::string(stack->Path), s.base + "/other.htm");
    while (stack) VnlKivoPopFileName(r, &stack);

    // These are arrays and not string literals because the functions change the text in place. The
    // ending is matched without regard to case, and "htm" is too short to hold ".htm", so it gives
    // 0.
    char a[] = "index.htm", b[] = "INDEX.HTM", c[] = "htm";
    EXPECT_EQ(VnlKivoStringTruncate(a, ".HTM"), 1);
    EXPECT_STREQ(a, "index");
    EXPECT_EQ(VnlKivoStringTruncate(b, ".htm"), 1);
    EXPECT_STREQ(b, "INDEX");
    EXPECT_EQ(VnlKivoStringTruncate(c, ".htm"), 0);
    char d[] = "a\\b\\c";
    EXPECT_STREQ(VnlKivoForwardSlash(d), "a/b/c");
}

TEST(KivoPageEngine, APageStillReadsWithEveryDescriptorInUse) {
    PageSetup s;
    HTTPRequestPacket *r = &s.request.packet;
    std::string big(20000, 'x'), small = "small page";
    put(s.base + "/big.txt", big);
    put(s.base + "/small.txt", small);
    OSCriticalSection(7, "test", __LINE__);
    ExtendedFile *old = OpenExtendedFile(r, (s.base + "/big.txt").c_str(), "rb");
    OSEndCriticalSection(7, "test", __LINE__);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(old->Stream, nullptr);  // more than one buffer: the stream stays open
    std::string got;
    // Reading 100 bytes first puts the reader in the middle of the file, so that it later has a
    // position to return to.
    for (int i = 0; i < 100; ++i) got += char(ReadExtendedFile(old));

    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit low = saved;
    // Lowers just the soft limit; the hard limit stays, so the saved value can be set again
    // afterwards.
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> held;
    // Opens files until the system refuses. The fixed count merely bounds the loop should the
    // lower limit not apply.
    for (int i = 0; i < 1024; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    OSCriticalSection(7, "test", __LINE__);
    // No descriptor is free at this point, so the open can succeed only if another file gives one
    // up, here the stream of old.
    ExtendedFile *fresh = OpenExtendedFile(r, (s.base + "/small.txt").c_str(), "rb");
    OSEndCriticalSection(7, "test", __LINE__);
    std::string second;
    for (int c; (c = ReadExtendedFile(fresh)) != -1;) second += char(c);
    // Noted now, because the next reads from old may open its stream again. The checks wait until
    // the descriptors are released and the limit is restored.
    bool oldGaveWay = old->Stream == nullptr;
    // The old reader goes on where it was once a descriptor is free.
    close(held.back());
    held.pop_back();
    for (int c; (c = ReadExtendedFile(old)) != -1;) got += char(c);
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(second, small);
    EXPECT_TRUE(oldGaveWay);
    EXPECT_EQ(got, big);
    VnlKivoCloseExtendedFile(&fresh);
    VnlKivoCloseExtendedFile(&old);

    // Without an open reader a writer gives way and later appends.
    std::string written = s.base + "/written.txt";
    OSCriticalSection(7, "test", __LINE__);
    ExtendedFile *writer = OpenExtendedFile(r, written.c_str(), "wb");
    OSEndCriticalSection(7, "test", __LINE__);
    ExtendedFileWrite(writer, "first ");
    setrlimit(RLIMIT_NOFILE, &low);
    // The vector still holds numbers that have been closed; closing them a second time could hit
    // descriptors that now belong to something else.
    held.clear();
    for (int i = 0; i < 1024; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    OSCriticalSection(7, "test", __LINE__);
    fresh = OpenExtendedFile(r, (s.base + "/small.txt").c_str(), "rb");
    OSEndCriticalSection(7, "test", __LINE__);
    second.clear();
    for (int c; (c = ReadExtendedFile(fresh)) != -1;) second += char(c);
    // The mode must have changed from "wb" to one that starts with "a", since opening again for
    // writing would cut off the "first " already in the file.
    bool writerGaveWay = writer->Stream == nullptr && writer->Mode[0] == 'a';
    // Descriptors are given back before the next write, because the writer has to open its file
    // again for it.
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ExtendedFileWrite(writer, "second");
    VnlKivoCloseExtendedFile(&writer);
    VnlKivoCloseExtendedFile(&fresh);
    EXPECT_EQ(second, small);
    EXPECT_TRUE(writerGaveWay);
    EXPECT_EQ(read_file(written), "first second");
}

TEST(KivoPageSearch, LanguagesFormsAndIgnoredCopies) {
    PageSetup s;
    s.language("FRE");
    std::string home = s.w.data + "/homepage";
    // The extension's own copy in FRE, the site copy only under ENG.
    put(s.base + "/FRE/a.htm", "ext fre");
    put(home + "/ENG/ext/a.htm", "site eng");
    // A form of the extension beats a plain site copy.
    put(s.base + "/b.frm", "ext form");
    put(home + "/ext/b.htm", "site plain");
    // A site copy on the ignore list gives way.
    put(s.base + "/c.htm", "ext c");
    put(home + "/ext/c.htm", "site c");
    struct Case {
        const char *url, *chosen;
    } cases[] = {
        {"/a.htm", "/homepage/ENG/ext/a.htm"},
        {"/b.htm", "/ext/b.frm"},
        {"/c.htm", "/homepage/ext/c.htm"},
        {"/none.htm", "/ext/none.htm"},
    };
    for (const Case &c : cases) {
        // The path buffer is both input and output: it goes in as the requested file and comes
        // back as the chosen one.
        char path[260], relative[260], ext[260];
        std::snprintf(path, sizeof path, "%s%s", s.base.c_str(), c.url);
        int htm = 0, cache = 0;
        // The result is 0 even for none.htm, which exists nowhere; its path then comes back as it
        // was asked for.
        EXPECT_EQ(VnlKivoSearchHtmlForm(&s.request.block, nullptr, path, relative, ext, &htm, &cache, nullptr, 0), 0);
        EXPECT_EQ(std::string(path), s.w.data + c.chosen) << c.url;
        // The flag follows the requested ending, so it is 1 for b.htm too, although the chosen
        // file is b.frm.
        EXPECT_EQ(htm, 1);
    }
    KivoIgnoredFile ignore{nullptr, 0, nullptr, 0xFFFFFFFF};
    std::string ignored = home + "/ext/c.htm";
    // The entry holds the full path of the site copy with its length and points into the string,
    // which must stay unchanged while the entry is in the list.
    ignore.Length = uint32_t(ignored.size());
    ignore.Path = ignored.data();
    s.w.ws->IgnoredFiles = &ignore;
    char path[260];
    std::snprintf(path, sizeof path, "%s/c.htm", s.base.c_str());
    // The output arguments may be null when just the path is wanted. With the site copy ignored,
    // the search now settles on the extension's own c.htm.
    VnlKivoSearchHtmlForm(&s.request.block, nullptr, path, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(std::string(path), s.base + "/c.htm");
    s.w.ws->IgnoredFiles = nullptr;
    // A searched .htm provided as a form is expanded.
    put(s.base + "/d.frm", "<!.AlphaOne>");
    EXPECT_EQ(s.expand_file(s.base + "/d.htm", 1), "one");
}

TEST(KivoPageSearch, TopLevelPagesGoToTheUserCache) {
    PageSetup s;
    HTTPRequestPacket *r = &s.request.packet;
    put(s.base + "/p.frm", "<!.AlphaTwo>");
    uint32_t changes = 0;
    s.w.ws->Flags |= 0x2000000;  // cached pages are kept
    // The second round meets the cached copy left by the first and must give the same path and the
    // same text.
    for (int round = 0; round < 2; ++round) {
        // Without an output file the page is a top-level one: its text goes into the user's cache
        // and FilePath names the result. The form p.frm is stored under the requested name, p.htm.
        EXPECT_EQ(VnlKivoProcessHtmlForm(&s.request.block, HSE_REQ_SEND_GENERIC_FORM, 1, (s.base + "/p.htm").c_str(),
                                         user_tags, nullptr, &changes, 0),
                  0);
        std::string cached = s.w.data + "/cache/USER0000/PORT08FD/ext/p.htm";
        EXPECT_EQ(std::string(r->FilePath), cached);
        EXPECT_EQ(read_file(cached), "two");
        EXPECT_FALSE(std::filesystem::exists(s.w.data + "/cache/USER0000/PORT08FD/ext/p.HHH"));
    }
    s.w.ws->Flags &= ~0x2000000u;
    // A plain .htm is sent as it stands.
    put(s.base + "/plain.htm", "<!.AlphaTwo>");
    // The file holds a tag, but it is found as .htm and not as a form, so FilePath names the
    // source itself and nothing is expanded.
    VnlKivoProcessHtmlForm(&s.request.block, HSE_REQ_SEND_GENERIC_FORM, 1, (s.base + "/plain.htm").c_str(), user_tags,
                           nullptr, &changes, 0);
    EXPECT_EQ(std::string(r->FilePath), s.base + "/plain.htm");
}

TEST(KivoTranslations, FilesAndArchives) {
    PageSetup s;
    s.language("FRE");
    std::string home = s.w.data + "/homepage";
    put(s.base + "/FRE/vnlpdmsg.fmg", "<!=Upload>Envoyer<!/Upload>");
    // A closing tag with no opening before it makes an empty translation, so the "never" after it
    // is not used and the page shows just "|".
    put(s.base + "/FRE/index.fmg", "<!=T>base<!/T><!/Closed><!=Closed>never<!/Closed>");
    // The site's translation file is asked before the extension's own, which is why T gives "site"
    // and not "base".
    put(home + "/FRE/ext/index.fmg", "<!=T>site<!/T><!/Closed>");
    // This file can be reached only by climbing out of the extension; the tag that names "../x"
    // keeps its default text "Up".
    put(s.w.data + "/x.fmg", "<!=Up>outside<!/Up>");
    struct Case {
        const char *page, *expected;
    } cases[] = {
        {"<!=Upload=vnlpdmsg>Upload<!/Upload>", "Envoyer"},
        {"<!=T>default<!/T>", "site"},
        {"<!=Closed>default<!/Closed>|", "|"},
        {"<!=Up=../x>Up<!/Up>", "Up"},
    };
    for (const Case &c : cases) EXPECT_EQ(s.expand(c.page, "index.frm"), c.expected) << c.page;

    // Stored members of an archive, extracted into the user's cache.
    std::string zip = s.base + "/pages.zip";
    // Builds a ZIP local file header of 30 bytes, followed by name and body. The zero method field
    // means stored, so both sizes are the body's length. No central directory is written, which
    // leaves the local headers as the way to find members.
    auto header = [](const std::string &name, const std::string &body) {
        std::string h(30, '\0');
        auto put32 = [&](int at, uint32_t v) {
            // ZIP numbers are little-endian: 0x04034b50 is written as the bytes 50 4b 03 04, which
            // begin with "PK".
            for (int i = 0; i < 4; ++i) h[std::size_t(at + i)] = char(v >> (8 * i));
        };
        put32(0, 0x04034b50);
        put32(18, uint32_t(body.size()));
        put32(22, uint32_t(body.size()));
        h[26] = char(name.size() & 0xFF);
        h[27] = char(name.size() >> 8);
        return h + name + body;
    };
    // Distinct first and last bytes make a shifted or shortened copy of this large member show up.
    std::string big(10000, 'z');
    big[0] = 'a';
    big[9999] = 'q';
    // The first member has to be stepped over to reach the others. The last one is stored under a
    // name that climbs upwards, so its refusal below is not for want of a member.
    write_file(zip, header("first.txt", "skipped") + header("Form.frm", "<!.AlphaOne>") + header("big.htm", big) +
                        header("sub/deep.htm", "deep") + header("../evil.htm", "evil"));
    KivoArchive archive{nullptr, nullptr, nullptr};
    char name[] = "/ext", file[] = "pages.zip";
    archive.Name = name;
    archive.ArchiveFile = file;
    s.w.ws->Archives = &archive;
    HTTPRequestPacket *r = &s.request.packet;
    char out[260];
    // The request form.htm finds Form.frm: case is ignored and a form stands in for the .htm. The
    // member is extracted as it is, with its tag not yet expanded.
    EXPECT_EQ(CheckArchive(r, zip.c_str(), "/form.htm", "/ext", out), 1);
    EXPECT_EQ(read_file(out), "<!.AlphaOne>");
    EXPECT_EQ(CheckArchive(r, zip.c_str(), "/big.htm", "/ext", out), 1);
    EXPECT_EQ(read_file(out), big);
    EXPECT_EQ(CheckArchive(r, zip.c_str(), "/sub/deep.htm", "/ext", out), 1);
    EXPECT_EQ(std::string(out), s.w.data + "/cache/USER0000/PORT08FD/ext/ext/sub/deep.htm");
    EXPECT_EQ(read_file(out), "deep");
    EXPECT_EQ(CheckArchive(r, zip.c_str(), "/../evil.htm", "/ext", out), 0);
    EXPECT_EQ(CheckArchive(r, zip.c_str(), "/absent.htm", "/ext", out), 0);
    // The search finds the form inside the archive and expands it.
    s.language(nullptr);
    // Form.htm is not on disk in any form, so the text can come only through the archive list set
    // above.
    EXPECT_EQ(s.expand_file(s.base + "/Form.htm", 1), "one");
}

TEST(KivoPageEngine, BuiltInResponsePageExpands) {
    PageSetup s;
    HTTPRequestPacket *r = &s.request.packet;
    r->Status = 404;
    // The markup in the address must come out escaped in the page, as the expected
    // "/missing&lt;b&gt;" shows.
    char url[] = "/missing<b>";
    r->Url = url;
    SendHttpStatus(r, 404);
    s.request.received();
    ASSERT_NE(r->ResponseBody, nullptr);
    EXPECT_EQ(SendHttpForm(r), 0);
    ASSERT_NE(r->FilePath, nullptr);
    std::string page = read_file(r->FilePath);
    for (const char *part : {"HTTP Status", "404", "Not Found", "/webbum.gif", "/missing&lt;b&gt;",
                             "<!DOCTYPE HTML PUBLIC"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // Looks for the three openings the engine expands, and not for "<!" alone, because the DOCTYPE
    // line has to remain.
    for (const char *tag : {"<!.", "<!=", "<!/"}) EXPECT_EQ(page.find(tag), std::string::npos) << tag;
    // The section stays held after SendHttpForm returns and is given up by KivoEndRequest, so the
    // request has to be ended even when its page is finished.
    EXPECT_EQ(r->FormSectionHeld, 1u);
    KivoEndRequest(r);
    EXPECT_EQ(r->FormSectionHeld, 0u);
}

namespace {
// Another instance on 127.0.0.1: answers each connection in turn with the
// next scripted answer and records the request lines.
class OtherInstance {
public:
    // Port 0 lets the system choose a free port, which getsockname then reports. The socket
    // listens before the constructor returns, so a client may connect at once, even if the thread
    // has not yet started to accept.
    explicit OtherInstance(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (std::size_t i = 0; i < answers_.size(); ++i) {
                pollfd p{fd_, POLLIN, 0};
                // The time limit lets the thread end when fewer requests arrive than there are
                // answers; otherwise the join in the destructor would wait forever.
                if (poll(&p, 1, 5000) <= 0) return;
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::string text;
                char buffer[4096];
                // Reads until the blank line that ends the headers, since a request may arrive in
                // several pieces.
                while (text.find("\r\n\r\n") == std::string::npos) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 5000) <= 0) break;
                    ssize_t got = recv(c, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    text.append(buffer, std::size_t(got));
                }
                // Recorded before the answer is sent, so a client that has received its answer
                // finds its request already in the list, which has no lock.
                lines.push_back(text.substr(0, text.find("\r\n")));
                send(c, answers_[i].data(), answers_[i].size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~OtherInstance() {
        // The thread uses the listening socket until it ends, so the join has to come before the
        // close.
        thread_.join();
        close(fd_);
    }
    uint16_t port = 0;
    std::vector<std::string> lines;

private:
    std::vector<std::string> answers_;
    int fd_;
    std::thread thread_;
};

// An empty body gives a 200 answer with length 0, which the forwarding test uses as a case of its
// own.
std::string ok_answer(const std::string &body) {
    return "HTTP/1.0 200 Ok\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
}  // namespace

TEST(KivoPageEngine, TagsOfAnotherInstanceAreForwarded) {
    KIVO_NEED_PRIVATE_NETWORK();
    const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-length: 0\r\n\r\n";
    std::vector<std::string> lines;
    {
        // Answers are used up in order, one for each forwarded tag, so changing the order of the
        // expectations below means changing this list too.
        OtherInstance other({ok_answer("far <!^a=one>"), ok_answer("Titre"), missing, missing, ok_answer("")});
        PageSetup s;
        s.language("FRE");
        KIVOIsapiReference far;
        std::memset(&far, 0, sizeof far);
        far.Size = sizeof far;
        std::strcpy(far.Name, "/far");
        std::snprintf(far.HostInetPort, sizeof far.HostInetPort, "%u", unsigned(other.port));
        // Put in front of the fixture's own extension. This entry is a local that ends before the
        // fixture, so it is taken out of the list again at the end of the block.
        far.Next = s.w.ws->ExtensionList;
        s.w.ws->ExtensionList = &far;
        // The answer is expanded like an include; a translation replaces the default text.
        EXPECT_EQ(s.expand("[<!./far/Tag=opt>]"), "[far one]");
        EXPECT_EQ(s.expand("[<!=/far/Title=msg>x<!/Title>]"), "[Titre]");
        // Not found there: the general look-up (the stack, the tables), the default text.
        EXPECT_EQ(s.expand("[<!./far/AlphaOne>]"), "[one]");
        EXPECT_EQ(s.expand("[<!=/far/Title>x<!/Title>]"), "[x]");
        // 200 without content counts as not found.
        EXPECT_EQ(s.expand("[<!=/far/T>x<!/T>]"), "[x]");
        // Unknown extensions are not asked for look-ups.
        EXPECT_EQ(s.expand("[<!./none/Tag>]"), "[]");
        // Popping the include files comes first; after it, the cache directory must hold no .tmp
        // file from the forwarded answers.
        KivoPopIncludeFiles(&s.request.packet);
        for (auto &e : std::filesystem::directory_iterator(s.w.data + "/cache"))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        s.w.ws->ExtensionList = far.Next;
        lines = other.lines;
    }
    // Plain tags go to LookupTag and form tags to TranslateTag, with the rest of the tag as the
    // query: /far/Tag=opt becomes far?Tag=opt. The tag for /none leaves no line here.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET /Proxy/LookupTag/far?Tag=opt HTTP/1.0", "GET /Proxy/TranslateTag/far?Title=msg HTTP/1.0",
                         "GET /Proxy/LookupTag/far?AlphaOne HTTP/1.0", "GET /Proxy/TranslateTag/far?Title HTTP/1.0",
                         "GET /Proxy/TranslateTag/far?T HTTP/1.0"}));
}
