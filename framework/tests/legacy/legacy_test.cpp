// The older library variants, linked in place of the current ones as the
// older programs link them.
#include "framework/registry.h"
#include "framework/tests/fakes.h"
#include "framework/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

using fakes::rooted;

// Exercises the older registry file routines and the older community search, and pins down where
// their behaviour can be observed: file size and mode, silence on failure, short reads, and the
// order of the getone calls. The registry tests share this path, so each writes the file before
// reading it. The key counter and the count of failed searches last for the whole process, which
// fixes the first and the last test in their places.
const char *kPath = "/var/spool/varnel/storage/registry/yeb/cntlr.1";

// Nothing else in this binary takes keys, so the counter is fresh here.
TEST(LegacyRegistry, KeysStartAtOne) {
    EXPECT_EQ(next_object_key(), 1u);
    EXPECT_EQ(next_object_key(), 2u);
}

TEST(LegacyRegistry, WritesThroughATruncatingStreamWithTheDefaultMode) {
    // With 027 masked out, 0666 becomes 0640, the mode expected below. The old mask is put back so
    // that later tests are unaffected.
    mode_t old = umask(027);
    list_node *list = nullptr;
    registry_object *big = create_obj(&list, 1, kPath, 1, 400, 0);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(log_data(big), 0);
    delete_obj(&list, big, 0);
    registry_object *small = create_obj(&list, 2, kPath, 1, 4, 1);
    item_init(0, &small->items[0], "vnlDaCntlrIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, small->data,
              nullptr);
    ASSERT_EQ(log_data(small), 0);
    umask(old);

    struct stat st;
    ASSERT_EQ(stat(rooted(kPath).c_str(), &st), 0);
    // 336 bytes in all, fewer than the 400 data bytes of the first object alone.
    EXPECT_EQ(st.st_size, 252 + 80 + 4);  // truncated
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask; no set-group-id
    registry_object *r = object_read(kPath);
    ASSERT_NE(r, nullptr);
    // The object was created with parse set to 1 and a path ending in cntlr.1, which gives one
    // instance number, 1.
    EXPECT_EQ(r->instance_count, 1);
    EXPECT_EQ(r->instance[0], 1);
    delete_obj(&list, nullptr, 0);
}

TEST(LegacyRegistry, FailsQuietlyWhenTheFileCannotBeOpened) {
    // A plain file stands where the object's path needs a directory, so the open has to fail.
    fakes::write_file(rooted("/var/spool/varnel/storage/registry/blocker"), "file");
    // Created without a list, so it is released with a plain free below and not through
    // delete_obj.
    registry_object *o = create_obj(nullptr, 1, "/var/spool/varnel/storage/registry/blocker/x", 0, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_data(o), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::free(o);
}

TEST(LegacyRegistry, ASingleShortReadGivesNull) {
    list_node *list = nullptr;
    registry_object *o = create_obj(&list, 1, kPath, 1, 4, 1);
    ASSERT_EQ(log_data(o), 0);
    std::string f = fakes::read_file(rooted(kPath));
    // Cuts off only the last byte. Writing back the full text afterwards makes the read succeed,
    // which ties the null to that missing byte.
    fakes::write_file(rooted(kPath), f.substr(0, f.size() - 1));
    EXPECT_EQ(object_read(kPath), nullptr);
    fakes::write_file(rooted(kPath), f);
    EXPECT_NE(object_read(kPath), nullptr);
    delete_obj(&list, nullptr, 0);
}

TEST(LegacyCommunity, FirstWorkingLineWinsWithSysDescr) {
    fakes::install_getone();
    struct Case {
        const char *what, *comm;
        std::vector<std::string> good;
        const char *want;
        std::vector<std::string> tested;
    } cases[] = {
        {"first working local line at once", "ip ro 127.0.0.1 READ\nip rw 127.0.0.1 WRITE\n", {"ro", "rw"}, "ro", {"ro"}},
        {"no WRITE preference", "ip bad 127.0.0.1 WRITE\nip ro 0.0.0.0 READ\nip rw 127.0.0.1 WRITE\n", {"ro", "rw"}, "ro", {"bad", "ro"}},
        {"remote newest first", "ip w1 10.0.0.1 WRITE\nip r2 10.0.0.2 READ\n", {"w1", "r2"}, "r2", {"r2"}},
        {"local before remote", "ip rem 10.0.0.1 WRITE\nip bad 127.0.0.1 READ\nip ok 127.0.0.1 READ\n", {"rem", "ok"}, "ok", {"bad", "ok"}},
    };
    for (const auto &c : cases) {
        fakes::write_comm(c.comm);
        fakes::set_good_communities(c.good);
        char *got = find_community();
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_STREQ(got, c.want) << c.what;
        std::free(got);
        std::vector<std::string> tested;
        for (const auto &argv : fakes::getone_calls()) {
            // Putting argv[1] into the expected vector checks the number of arguments, the host
            // and the OID at once, and leaves the community to the comparison after the loop.
            EXPECT_EQ(argv, (std::vector<std::string>{"127.0.0.1", argv[1], "1.3.6.1.2.1.1.1.0"}));
            tested.push_back(argv[1]);
        }
        EXPECT_EQ(tested, c.tested) << c.what;
    }
}

// Last: the failures count for the whole process.
TEST(LegacyCommunity, TheFiftyFirstFailureNamesSysDescr) {
    fakes::install_getone();
    fakes::write_comm("ip bad 127.0.0.1 READ\n");
    fakes::set_good_communities({});
    std::string err;
    // The searches in the test before all succeed and add nothing to the count, so failure 51
    // falls on i = 51.
    for (int i = 1; i <= 51; ++i) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_community(), nullptr);
        // Overwritten in each round, so after the loop it holds the output of the 51st search.
        err = testing::internal::GetCapturedStderr();
        if (i < 51) {
            EXPECT_EQ(err, "");
        }
    }
    EXPECT_NE(err.find("   \"getone 127.0.0.1 your_community_string 1.3.6.1.2.1.1.1.0\n"), std::string::npos) << err;
}

}  // namespace
