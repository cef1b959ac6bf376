// Check lists: the walk below the instance's root, the callbacks' queries,
// lists queued during a walk, loops and deep trees, and the shutdown.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance_fixture.h"
#include "kivo_test.h"
#include "vnl/kivo_search.h"
#include "webagent/app/file_search.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// What the queries answered during one callback. Name and size are filled in for KIVO_CHECK_FOUND
// alone and otherwise stay empty and 0.
struct Call {
    uint32_t state, node, user;
    std::string name;
    uint32_t size;
};

std::mutex g_lock;
// Collects the calls of all lists in one place, so each list needs a user number of its own for
// calls_of to tell them apart.
std::vector<Call> g_calls;
std::vector<uint32_t> g_empty_items;  // items 4-11, 13, 15 seen non-zero
// Runs once, at the first queued call, to slip in a second list while the first is under way.
std::function<void()> g_on_start;

int progress(KIVOWorkingSet *ws) {
    Call c{KIVOCheckListState(ws), KIVOGetFileNode(ws), KIVOGetCheckListUserObject(ws), "", 0};
    EXPECT_EQ(KIVOCheckListError(ws), 0u);
    if (c.state == KIVO_CHECK_FOUND) {
        // Item 3 is an integer that carries the address of the path text. The text is copied here,
        // so the record does not depend on how long the original lives.
        c.name = reinterpret_cast<const char *>(uintptr_t(KIVOGetFileInfo(ws, 3)));
        c.size = KIVOGetFileInfo(ws, 1);
        for (uint32_t item : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 13u, 15u, 99u})
            if (KIVOGetFileInfo(ws, item) != 0) g_empty_items.push_back(item);
    }
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_calls.push_back(c);
    }
    if (c.state == KIVO_CHECK_QUEUED && g_on_start) {
        // Taken out and cleared before it runs, so a later queued call cannot start it again. The
        // explicit nullptr is needed because a moved-from std::function has no specified content.
        auto start = std::move(g_on_start);
        g_on_start = nullptr;
        start();
    }
    return 1;
}

std::vector<Call> calls_of(uint32_t user) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<Call> out;
    for (const Call &c : g_calls)
        if (c.user == user) out.push_back(c);
    return out;
}

// A linked list of file names whose nodes point into the object's own two vectors, so the object
// must outlive the check and must not be copied. Nodes are numbered from 1: {"a.txt", "B.TXT"}
// gives node 1, then node 2, then null.
struct Names {
    explicit Names(std::vector<std::string> names) : text(std::move(names)) {
        // The full size is set before linking, because growing the vector later would move the
        // nodes and break the Next pointers.
        nodes.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            nodes[i] = FileListNode{i + 1 < text.size() ? &nodes[i + 1] : nullptr, text[i].data(), uint32_t(i + 1)};
    }
    FileListNode *head() { return nodes.empty() ? nullptr : &nodes[0]; }
    std::vector<std::string> text;
    std::vector<FileListNode> nodes;
};

void stop_search(KIVOWorkingSet *ws) {
    // The flag goes up before the signal, so that the woken thread finds it. SearchThread
    // returning to 0 tells that the thread has ended.
    ws->Flags |= KIVO_FLAG_SHUT_DOWN;
    VnlKivoSignalSearchThread(ws);
    EXPECT_TRUE(eventually([&] { return ws->SearchThread == 0; }, 10000));
}

}  // namespace

TEST(KivoFileSearch, ListsWalksQueriesAndShutdown) {
    BareWorkingSet bare;
    KIVOWorkingSet *ws = bare.ws;
    // Before any list the queries answer 0.
    EXPECT_EQ(KIVOCheckListState(ws), 0u);
    EXPECT_EQ(KIVOGetFileNode(ws), 0u);
    EXPECT_EQ(KIVOGetFileInfo(ws, 3), 0u);

    std::string root = vnl_test::root();
    std::string top = root + "/search" + std::to_string(getpid());
    fs::create_directories(top + "/sub");
    std::ofstream(top + "/a.txt") << "12345";
    std::ofstream(top + "/sub/b.txt") << "1234567";
    // A loop through a link, a link to the root and a deep tree.
    fs::create_directory_symlink(top, top + "/sub/loop");
    fs::create_directory_symlink("/", top + "/slash");
    std::string deep = top + "/deep";
    for (int i = 0; i < 120; ++i) deep += "/d";
    fs::create_directories(deep);
    std::ofstream(deep + "/deep.dat") << "x";

    Names first({"a.txt", "B.TXT"});
    Names second({"deep.dat"});
    std::thread joiner;
    std::atomic<int> second_result{-1};
    g_on_start = [&] {
        // KIVOCheckList returns with the final state of its list, so the second list waits on a
        // thread of its own and leaves the callback free to return.
        joiner = std::thread([&] { second_result = KIVOCheckList(ws, second.head(), progress, 2); });
    };
    EXPECT_EQ(KIVOCheckList(ws, first.head(), progress, 1), int(KIVO_CHECK_DONE));
    joiner.join();
    auto calls = calls_of(1);
    std::string seen;
    for (const Call &c : g_calls) seen += std::to_string(c.user) + ":" + std::to_string(c.state) + " " + c.name + "\n";
    // One queued call, two finds and one completion. A third find would mean that a file was
    // reached again through the looping link.
    ASSERT_EQ(calls.size(), 4u) << seen;
    EXPECT_EQ(calls[0].state, KIVO_CHECK_QUEUED);
    EXPECT_EQ(calls[0].node, 1u);  // the first node is current
    std::vector<std::pair<uint32_t, std::string>> found;
    for (int i : {1, 2}) {
        EXPECT_EQ(calls[i].state, KIVO_CHECK_FOUND);
        found.push_back({calls[i].node, calls[i].name});
    }
    // The order of the finds follows the directory walk and is not fixed, so they are sorted by
    // node number. "B.TXT" finds b.txt, so case does not matter.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found[0], std::make_pair(1u, top + "/a.txt"));
    EXPECT_EQ(found[1], std::make_pair(2u, top + "/sub/b.txt"));
    EXPECT_EQ(calls[3].state, KIVO_CHECK_DONE);
    EXPECT_EQ(calls[3].node, 0u);
    EXPECT_TRUE(g_empty_items.empty());

    EXPECT_EQ(second_result.load(), int(KIVO_CHECK_DONE));
    auto two = calls_of(2);
    // No queued call here, just the find and the completion. The file lies 121 directories below
    // the top, so the walk must not stop early on depth.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].state, KIVO_CHECK_FOUND);
    EXPECT_EQ(two[0].name, deep + "/deep.dat");
    EXPECT_EQ(two[1].state, KIVO_CHECK_DONE);

    // A name found nowhere: one completion after a full walk.
    Names none({"nowhere.none"});
    EXPECT_EQ(KIVOCheckList(ws, none.head(), progress, 3), int(KIVO_CHECK_DONE));
    auto three = calls_of(3);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].state, KIVO_CHECK_DONE);

    // After the thread ended a list is refused at once.
    stop_search(ws);
    // A refusal shows up twice, as the return value and as a single callback with the same state.
    EXPECT_EQ(KIVOCheckList(ws, first.head(), progress, 4), int(KIVO_CHECK_ABORTED));
    auto four = calls_of(4);
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].state, KIVO_CHECK_ABORTED);
}

TEST(KivoFileSearch, AbortAtTheFirstCallStartsNoThread) {
    BareWorkingSet bare;
    Names names({"a.txt"});
    auto abort_first = [](KIVOWorkingSet *) { return int(KIVO_CHECK_ABORTED); };
    EXPECT_EQ(KIVOCheckList(bare.ws, names.head(), abort_first, 5), int(KIVO_CHECK_ABORTED));
    // The answer to the first callback already ends the list, before a thread is created.
    EXPECT_EQ(bare.ws->SearchThread, 0u);
}
