/*
 * Tests the registry objects that an agent keeps in memory and in files, and the linked list that
 * holds them. An object is one block made of a header, an item table and a data area; log_data
 * writes that block to the object's path and object_read loads it back with its addresses rebuilt.
 * The expected file image is built by hand from byte offsets, so a change in the structs shows up
 * as a difference. File paths go through rooted, which puts them under the test's own root.
 * Objects in the fixture's list are deleted with their files at teardown, while those made with a
 * null list are freed by their test.
 */
#include "framework/registry.h"
#include "framework/tests/fakes.h"
#include "vnl/run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fakes::read_file;
using fakes::rooted;

const char *kMisc = "/var/spool/varnel/foundation/registry/host/misc";

// Captures whatever reaches standard error while fn runs; the stream argument has no effect.
std::string capture(FILE *stream, const std::function<void()> &fn) {
    (void)stream;
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// host/misc with an UNSIGNED and a STRING item, as an agent builds it.
registry_object *make_misc(list_node **list, const char *path = kMisc, unsigned long key = 7) {
    // Asks for 12 data bytes and 2 items: the count takes bytes 0 to 3 and the name bytes 4 to 11.
    // With a header of 252 bytes and 80 for each item, the object is 252 + 160 + 12 = 424 bytes
    // long.
    registry_object *o = create_obj(list, key, path, 1, 12, 2);
    if (!o) return nullptr;
    std::uint32_t count = 0x11223344;
    std::memcpy(o->data, &count, 4);
    // Copies no terminator; the string ends because the rest of the data area is zero, which the
    // golden image checks too.
    std::memcpy(o->data + 4, "abc", 3);
    item_init(0, &o->items[0], "vnlHoCount", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, o->data, nullptr);
    item_init(1, &o->items[1], "vnlHoName", 8, REG_STRING, REG_RDWR, REG_ENABLED, o->data + 4,
              nullptr);
    return o;
}

// Writes the low byte first whatever the host's byte order, so 0x11223344 is stored as 44 33 22
// 11.
void put32(std::vector<unsigned char> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (unsigned char)(v >> (8 * i));
}
void put16(std::vector<unsigned char> &b, std::size_t at, std::uint16_t v) {
    b[at] = (unsigned char)v;
    b[at + 1] = (unsigned char)(v >> 8);
}
// Leaves out the terminator, so it relies on the image being zero-filled beforehand.
void puts_at(std::vector<unsigned char> &b, std::size_t at, const char *s) {
    std::memcpy(&b[at], s, std::strlen(s));
}

// The file image written by hand from the layout, independent of the structs.
std::vector<unsigned char> golden_misc(std::uint32_t items_addr, std::uint32_t data_addr) {
    // The header takes 252 bytes, the two items start at 252 and 332, the data at 412, and the
    // image ends at 424. The two address fields hold pointers of the writing process, which is why
    // the caller has to supply them.
    std::vector<unsigned char> b(424, 0);
    put32(b, 0x00, 4242);
    // The path field has 100 bytes and the sub-path field 60, up to the key at 0xA4. Fifteen
    // instance slots of 4 bytes follow from 0xA8 up to the instance count at 0xE4.
    puts_at(b, 0x04, kMisc);
    puts_at(b, 0x68, "host/misc");
    put32(b, 0xA4, 7);
    put32(b, 0xE4, 0);
    put32(b, 0xE8, 424);
    put32(b, 0xEC, 2);
    put32(b, 0xF0, 12);
    put32(b, 0xF4, items_addr);
    put32(b, 0xF8, data_addr);
    // item 0 at 252
    puts_at(b, 252 + 0x00, "vnlHoCount");
    put16(b, 252 + 0x3C, 4);
    put16(b, 252 + 0x3E, 4);
    b[252 + 0x40] = 0;  // UNSIGNED
    b[252 + 0x41] = 2;  // RD
    b[252 + 0x42] = 1;  // ENABLED
    // The value is found by its distance from its own item, not from the start of the object: 252
    // + 160 = 412 here, and 332 + 84 = 416 for the second item.
    put32(b, 252 + 0x48, 160);
    put16(b, 252 + 0x4C, 0);
    // item 1 at 332
    puts_at(b, 332 + 0x00, "vnlHoName");
    put16(b, 332 + 0x3C, 8);
    put16(b, 332 + 0x3E, 8);
    b[332 + 0x40] = 2;  // STRING
    b[332 + 0x41] = 0;  // RD/WR
    b[332 + 0x42] = 1;
    put32(b, 332 + 0x48, 84);
    put16(b, 332 + 0x4C, 1);
    // data at 412
    put32(b, 412, 0x11223344);
    puts_at(b, 416, "abc");
    return b;
}

class Registry : public testing::Test {
protected:
    // The fixed owner makes the owner field at offset 0 predictable. Clearing the directory
    // matters because writing over a longer file doesn't shorten it.
    void SetUp() override {
        set_owner_pid(4242);
        std::filesystem::remove_all(rooted("/var/spool/varnel/foundation/registry"));
    }
    // A null object means the whole list, so the records and their files go together.
    void TearDown() override { delete_obj(&list, nullptr, 0); }
    list_node *list = nullptr;
};

TEST_F(Registry, TwoItemObjectFileHasTheGoldenBytes) {
    registry_object *o = make_misc(&list);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(log_data(o), 0);
    std::string file = read_file(rooted(kMisc));
    // The file holds the item and data addresses as they were in this process, so the expected
    // ones are worked out from the object itself.
    auto *base = reinterpret_cast<unsigned char *>(o);
    std::vector<unsigned char> want =
        golden_misc((std::uint32_t)(std::uintptr_t)(base + 252), (std::uint32_t)(std::uintptr_t)(base + 412));
    ASSERT_EQ(file.size(), want.size());
    EXPECT_EQ(std::memcmp(file.data(), want.data(), want.size()), 0);

    struct stat st;
    ASSERT_EQ(stat(rooted(kMisc).c_str(), &st), 0);
    // The mask 07777 keeps the setgid bit in view: 02640 is read and write for the owner, read for
    // the group, plus setgid. The directory is checked for its permission bits only.
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    ASSERT_EQ(stat(rooted("/var/spool/varnel/foundation/registry/host").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Registry, AnotherProcessReadsTheFileBack) {
    const char *build = std::getenv("VNL_BUILD_DIR");
    if (!build) GTEST_SKIP() << "VNL_BUILD_DIR not set";
    registry_object *o = make_misc(&list);
    ASSERT_EQ(log_data(o), 0);
    // A second program must find the values without the writer's pointers, which mean nothing in
    // its own address space. The count 0x11223344 comes out as 287454020.
    std::string tool = std::string(build) + "/framework/vnl_libtool";
    const char *argv[] = {tool.c_str(), "dump", kMisc, nullptr};
    char out[1024];
    run_request req;
    req.argv = argv;
    req.output = out;
    req.output_size = sizeof out;
    run_result res;
    ASSERT_EQ(run_program(req, &res), 0);
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(std::string(out),
              "\n*** host/misc - /var/spool/varnel/foundation/registry/host/misc\n"
              "\"          vnlHoCount\"  UNSIGNED ENABLED    RD: 287454020\n"
              "\"           vnlHoName\"    STRING ENABLED RD/WR: \nabc\n");
}

TEST_F(Registry, ReadRebuildsTheAddressesAndSharesOneBuffer) {
    registry_object *a = make_misc(&list);
    registry_object *b = make_misc(&list, "/var/spool/varnel/foundation/registry/host/other", 8);
    std::uint32_t other = 99;
    std::memcpy(b->data, &other, 4);
    ASSERT_EQ(log_data(a), 0);
    ASSERT_EQ(log_data(b), 0);

    registry_object *r1 = object_read(kMisc);
    ASSERT_NE(r1, nullptr);
    // The addresses in the file belong to the object that was written. After reading they must
    // point into the buffer returned, at the same distances of 252 and 412.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(r1->items), reinterpret_cast<unsigned char *>(r1) + 252);
    EXPECT_EQ(r1->data, reinterpret_cast<unsigned char *>(r1) + 412);
    EXPECT_EQ(std::memcmp(registry_item_value(&r1->items[0]), "\x44\x33\x22\x11", 4), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(registry_item_value(&r1->items[1])), "abc");

    registry_object *r2 = object_read("/var/spool/varnel/foundation/registry/host/other");
    // Reading again reuses the buffer, so a caller must copy what it needs from one object before
    // it reads the next.
    EXPECT_EQ(r2, r1);
    EXPECT_STREQ(r1->subpath, "host/other");  // the first object's contents are gone
}

TEST_F(Registry, RewriteOfASmallerRecordLeavesTheFileLengthButReadsTheRecord) {
    registry_object *big = create_obj(nullptr, 1, kMisc, 0, 400, 1);
    item_init(0, &big->items[0], "vnlBig", 400, REG_RAW, REG_RD, REG_ENABLED, big->data, nullptr);
    ASSERT_EQ(log_data(big), 0);
    delete_obj(nullptr, big, 0);  // removes the file too: write it again below
    // This second object leaves its item blank, as only the length of its file matters.
    big = create_obj(nullptr, 1, kMisc, 0, 400, 1);
    ASSERT_EQ(log_data(big), 0);
    // Frees the record alone; delete_obj would remove the file that the next step has to write
    // over.
    std::free(big);

    registry_object *small = make_misc(&list);
    ASSERT_EQ(log_data(small), 0);
    // The file stays at 252 + 80 + 400 = 732 bytes although the new record has only 424. Reading
    // must therefore go by the record's total size and not by the file's length.
    EXPECT_EQ(read_file(rooted(kMisc)).size(), 252u + 80 + 400);
    registry_object *r = object_read(kMisc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->total_size, 424);
    EXPECT_EQ(r->item_count, 2);
}

// Records far larger than any read before, and a small one after them with
// a long tail past its end, each read whole and only as far as the record.
TEST_F(Registry, RecordsOfAnySizeReadWhole) {
    for (std::size_t size : {20000u, 60000u, 8u}) {
        registry_object *o = create_obj(nullptr, 1, kMisc, 0, (int)size, 1);
        ASSERT_NE(o, nullptr);
        item_init(0, &o->items[0], "vnlBig", (int)size, REG_RAW, REG_RD, REG_ENABLED, o->data, nullptr);
        // The pattern depends on the size, so bytes left in the read buffer by an earlier record
        // would not match.
        for (std::size_t i = 0; i < size; ++i) o->data[i] = (unsigned char)(i * 7 + size);
        ASSERT_EQ(log_data(o), 0);
        if (size == 8) {
            // The file keeps the length of the last large record.
            std::string f = read_file(rooted(kMisc));
            // The file is already 60332 bytes long from the previous round, and this makes it
            // longer still; the record in front has only 252 + 80 + 8 = 340 bytes.
            f.append(70000, '\x5A');
            fakes::write_file(rooted(kMisc), f);
        }
        registry_object *r = object_read(kMisc);
        ASSERT_NE(r, nullptr) << size;
        EXPECT_EQ(r->total_size, (long)(252 + 80 + size));
        EXPECT_EQ(std::memcmp(registry_item_value(&r->items[0]), o->data, size), 0) << size;
        std::free(o);
    }
}

// A file that does not describe itself consistently reads as missing.
TEST_F(Registry, MalformedFilesReadAsMissing) {
    registry_object *o = make_misc(&list);
    ASSERT_EQ(log_data(o), 0);
    const std::string good = read_file(rooted(kMisc));
    auto set32 = [](std::string &f, std::size_t at, std::int32_t v) { std::memcpy(&f[at], &v, 4); };
    auto set16 = [](std::string &f, std::size_t at, std::uint16_t v) { std::memcpy(&f[at], &v, 2); };
    // Each case damages one rule of an otherwise good 424-byte file: three items would need 252 +
    // 240 + 12 = 504 bytes, an offset of -400 from the item at 332 lands before the record, and a
    // length of 200 from 412 ends at 612.
    struct Case {
        const char *what;
        std::function<void(std::string &)> spoil;
    } cases[] = {
        {"cut short", [](std::string &f) { f.resize(423); }},
        {"header cut short", [](std::string &f) { f.resize(100); }},
        {"empty", [](std::string &f) { f.clear(); }},
        {"total size past the file", [&](std::string &f) { set32(f, 0xE8, 100000); }},
        {"total size below the header", [&](std::string &f) { set32(f, 0xE8, 100); }},
        {"item count past the file", [&](std::string &f) { set32(f, 0xEC, 3); }},
        {"huge item count", [&](std::string &f) { set32(f, 0xEC, 0x7fffffff); }},
        {"negative item count", [&](std::string &f) { set32(f, 0xEC, -1); }},
        {"data size does not add up", [&](std::string &f) { set32(f, 0xF0, 1000); }},
        {"value offset past the file", [&](std::string &f) { set32(f, 332 + 0x48, 10000); }},
        {"value offset before the record", [&](std::string &f) { set32(f, 332 + 0x48, -400); }},
        {"maximum size past the file", [&](std::string &f) { set16(f, 332 + 0x3C, 0xFFFF); }},
        {"length past the file", [&](std::string &f) { set16(f, 252 + 0x3E, 200); }},
        {"integer value past the end", [&](std::string &f) {
             // With both sizes at 0 only the item's type tells how much is read. The offset 424 -
             // 252 - 2 = 170 puts the value at 422, where 2 bytes are left for a 4-byte integer.
             set16(f, 252 + 0x3C, 0);
             set16(f, 252 + 0x3E, 0);
             set32(f, 252 + 0x48, 424 - 252 - 2);
         }},
        {"instance count over 15", [&](std::string &f) { set32(f, 0xE4, 16); }},
        {"path not terminated", [](std::string &f) { std::memset(&f[0x04], 'x', 100); }},
        {"sub-path not terminated", [](std::string &f) { std::memset(&f[0x68], 'x', 60); }},
    };
    for (const auto &c : cases) {
        // Every case starts again from the good bytes, so the damage doesn't add up.
        std::string bad = good;
        c.spoil(bad);
        fakes::write_file(rooted(kMisc), bad);
        EXPECT_EQ(object_read(kMisc), nullptr) << c.what;
    }
    // The good file must read again afterwards, which shows that a refused file leaves nothing
    // behind that blocks later reads.
    fakes::write_file(rooted(kMisc), good);
    EXPECT_NE(object_read(kMisc), nullptr);
    EXPECT_EQ(object_read("/var/spool/varnel/foundation/registry/host/absent"), nullptr);
}

TEST_F(Registry, CreateFillsPathsInstancesAndRefusesDuplicates) {
    // The sub-path is the last two parts of the path. With flag 1 the trailing numbers of the name
    // become instances: "if.1.2" gives 1 and 2, "a.b.7" only 7, and "ss.-1.20" shows that negative
    // numbers count. With flag 0 "filesys.4" has none, though its name keeps the number.
    struct Case {
        const char *path;
        int flag;
        std::vector<long> instance;
        const char *subpath;
    } cases[] = {
        {"/var/spool/varnel/nic/registry/nic/if.1.2", 1, {1, 2}, "nic/if.1.2"},
        {"/var/spool/varnel/foundation/registry/host/misc", 1, {}, "host/misc"},
        {"/var/spool/varnel/foundation/registry/host/filesys.3", 1, {3}, "host/filesys.3"},
        {"/var/spool/varnel/foundation/registry/host/filesys.4", 0, {}, "host/filesys.4"},
        {"/var/spool/varnel/server/registry/health/ss.-1.20", 1, {-1, 20}, "health/ss.-1.20"},
        {"/var/spool/varnel/server/registry/stdeq/a.b.7", 1, {7}, "stdeq/a.b.7"},
    };
    for (const auto &c : cases) {
        registry_object *o = create_obj(&list, next_object_key(), c.path, c.flag, 0, 0);
        ASSERT_NE(o, nullptr) << c.path;
        EXPECT_STREQ(o->path, c.path);
        EXPECT_STREQ(o->subpath, c.subpath);
        EXPECT_EQ(o->owner, 4242);
        // Without items and data the object is just its header.
        EXPECT_EQ(o->total_size, 252);
        ASSERT_EQ(o->instance_count, (long)c.instance.size()) << c.path;
        for (std::size_t i = 0; i < c.instance.size(); ++i) EXPECT_EQ(o->instance[i], c.instance[i]);
    }
    int before = list_count(&list);
    // Both the path and the key are new here; the sub-path "nic/if.1.2" alone makes it a
    // duplicate. The refused object must not stay in the list.
    EXPECT_EQ(create_obj(&list, 99, "/elsewhere/nic/if.1.2", 1, 0, 0), nullptr);
    EXPECT_EQ(list_count(&list), before);
    EXPECT_EQ(find_obj(&list, 99, nullptr), nullptr);
}

TEST_F(Registry, CreateRejectsObjectsBeyondTheLimits) {
    std::string dir = "/var/spool/varnel/foundation/registry/";
    // The padding brings the path to 99 characters, since "/host/misc" has 10. That fills the
    // 100-byte field with its terminator, so one more character is refused.
    std::string p99 = dir + std::string(99 - dir.size() - 10, 'd') + "/host/misc";
    ASSERT_EQ(p99.size(), 99u);
    EXPECT_NE(create_obj(&list, 1, p99.c_str(), 0, 0, 0), nullptr);
    EXPECT_EQ(create_obj(&list, 2, (p99 + "n").c_str(), 0, 0, 0), nullptr);
    // The sub-path has 30 + 1 + 29 = 60 characters, which leaves no room for a terminator in its
    // 60 bytes.
    std::string sub60 = "/x/" + std::string(30, 'g') + "/" + std::string(29, 'n');
    EXPECT_EQ(create_obj(&list, 3, sub60.c_str(), 0, 0, 0), nullptr);
    std::string inst = "/x/g/t";
    // Builds ".0" to ".14", which fills the fifteen instance slots; adding ".15" makes a sixteenth
    // and is refused.
    for (int i = 0; i < 15; ++i) inst += "." + std::to_string(i);
    EXPECT_NE(create_obj(&list, 4, inst.c_str(), 1, 0, 0), nullptr);
    EXPECT_EQ(create_obj(&list, 5, (inst + ".15").c_str(), 1, 0, 0), nullptr);
}

TEST_F(Registry, ListKeepsAscendingUnsignedKeysAndInsertionOrderForEqualKeys) {
    // The largest key must come last; compared as a signed 32-bit number it would be -1 and come
    // first. The two objects with key 3 keep the order in which they were added, so a search by
    // key finds "host/o3".
    const unsigned long keys[] = {5, 0xFFFFFFFFul, 1, 3, 3};
    for (int i = 0; i < 5; ++i) {
        std::string p = "/var/spool/varnel/foundation/registry/host/o" + std::to_string(i);
        ASSERT_NE(create_obj(&list, keys[i], p.c_str(), 0, 0, 0), nullptr);
    }
    std::vector<std::string> order;
    list_node *cur = list;
    while (void *p = list_walk(&list, &cur, LIST_CURSOR))
        order.push_back(static_cast<registry_object *>(p)->subpath);
    EXPECT_EQ(order, (std::vector<std::string>{"host/o2", "host/o3", "host/o4", "host/o0", "host/o1"}));
    EXPECT_STREQ(find_obj(&list, 3, nullptr)->subpath, "host/o3");
    // When a sub-path is given, it decides the search: the key passed is 0 although this object's
    // key is 0xFFFFFFFF.
    EXPECT_STREQ(find_obj(&list, 0, "host/o1")->subpath, "host/o1");
    EXPECT_EQ(find_obj(&list, 0, "host/none"), nullptr);
}

TEST_F(Registry, DeleteRemovesFilesAndRecords) {
    registry_object *a = make_misc(&list, kMisc, 1);
    registry_object *b = make_misc(&list, "/var/spool/varnel/foundation/registry/host/b", 2);
    registry_object *c = make_misc(&list, "/var/spool/varnel/foundation/registry/host/c", 3);
    for (auto *o : {a, b, c}) ASSERT_EQ(log_data(o), 0);

    EXPECT_EQ(delete_obj(&list, b, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(rooted("/var/spool/varnel/foundation/registry/host/b")));
    EXPECT_EQ(list_count(&list), 2);
    // An object that is not in the list is refused with -1, and the list is left as it was.
    registry_object stranger{};
    stranger.sort_key = 77;
    EXPECT_EQ(delete_obj(&list, &stranger, 0), -1);

    // With a null list, the file and the record of a single object are removed without any search.
    registry_object *loose = make_misc(nullptr, "/var/spool/varnel/foundation/registry/host/loose", 9);
    ASSERT_EQ(log_data(loose), 0);
    EXPECT_EQ(delete_obj(nullptr, loose, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(rooted("/var/spool/varnel/foundation/registry/host/loose")));

    EXPECT_EQ(delete_obj(&list, nullptr, 0), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(std::filesystem::exists(rooted(kMisc)));
    EXPECT_FALSE(std::filesystem::exists(rooted("/var/spool/varnel/foundation/registry/host/c")));
}

TEST_F(Registry, LogDataReportsAFileItCannotOpen) {
    // A plain file stands where the path needs a directory, so the open fails even for a
    // privileged user.
    fakes::write_file(rooted("/var/spool/varnel/foundation/registry/blocker"), "not a directory");
    registry_object *o = create_obj(nullptr, 1, "/var/spool/varnel/foundation/registry/blocker/x", 0, 0, 0);
    ASSERT_NE(o, nullptr);
    int rc = 0;
    std::string err = capture(stderr, [&] { rc = log_data(o); });
    EXPECT_EQ(rc, -1);
    // The message names the path as the object holds it, without the test root in front.
    EXPECT_NE(err.find("log_data: open failed, file = /var/spool/varnel/foundation/registry/blocker/x\n"),
              std::string::npos)
        << err;
    std::free(o);
}

TEST_F(Registry, DumpWritesEveryTypeStateAndAccessWord) {
    registry_object *o = create_obj(nullptr, 1, "/r/grp/obj", 0, 40, 5);
    unsigned char *d = o->data;
    std::int32_t neg = -5;
    std::memcpy(d, &neg, 4);
    // Copies 11 characters and a terminator, which fill the 12 bytes of the item.
    std::memcpy(d + 4, "1.3.6.1.4.1\0", 12);
    d[16] = 0xAB, d[17] = 0x01, d[18] = 0x00;
    std::uint32_t big = 4000000000u;
    std::memcpy(d + 20, &big, 4);
    item_init(0, &o->items[0], "s", 4, REG_SIGNED, REG_WR, REG_RESET, d, nullptr);
    item_init(1, &o->items[1], "oid", 12, REG_OID, REG_RD, REG_DISABLED, d + 4, nullptr);
    item_init(2, &o->items[2], "raw", 4, REG_RAW, REG_RDWR, REG_ENABLED, d + 16, nullptr);
    // Cuts the length to 3 while the maximum stays 4, so the dump must print three bytes. They
    // appear in hexadecimal without leading zeros, as "AB 1 0".
    o->items[2].length = 3;
    item_init(3, &o->items[3], "u", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, d + 20, nullptr);
    // Type, access and state are all outside the known values; the dump prints a question mark for
    // each and no value.
    item_init(4, &o->items[4], "odd", 4, 9, 7, 2, d + 24, nullptr);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // The last argument chooses the detail: 0 gives the heading alone, 1 adds the items.
    dump_object(f, o, 0);
    dump_object(f, o, 1);
    fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "\n*** grp/obj - /r/grp/obj\n"
              "\n*** grp/obj - /r/grp/obj\n"
              "\"                   s\"    SIGNED   RESET    WR: -5\n"
              "\"                 oid\"       OID DISABLED    RD: \n1.3.6.1.4.1\n"
              "\"                 raw\"       RAW ENABLED RD/WR: \nAB 1 0 \n"
              "\"                   u\"  UNSIGNED ENABLED    RD: 4000000000\n"
              "\"                 odd\"         ?       ?     ?: \n");
    std::free(buf);
    std::free(o);
}

TEST_F(Registry, ItemNameOfSixtyCharactersHasNoTerminator) {
    registry_object *o = create_obj(nullptr, 1, "/r/grp/obj", 0, 4, 1);
    std::string name(70, 'n');
    // Marks the last character that fits, at index 59, so a copy that stops early or puts a
    // terminator there is noticed.
    name[59] = 'z';
    item_init(0, &o->items[0], name.c_str(), 4, REG_UNSIGNED, REG_RD, REG_ENABLED, o->data, nullptr);
    EXPECT_EQ(std::memcmp(o->items[0].name, name.data(), 60), 0);
    EXPECT_EQ(o->items[0].max_size, 4);  // the byte after the name is not a terminator
    // The search must stop after 60 characters, because the stored name has no end mark. A shorter
    // beginning such as "nnn" is not a match.
    EXPECT_EQ(find_item(o, name.substr(0, 60).c_str()), 0);
    EXPECT_EQ(find_item(o, "nnn"), -1);
    std::free(o);
}

TEST_F(Registry, KeysCountUpOneAtATime) {
    // Takes the current value as the base, because other tests in the same process may have drawn
    // keys already.
    unsigned long k = next_object_key();
    EXPECT_GE(k, 1u);
    EXPECT_EQ(next_object_key(), k + 1);
}

TEST(List, AddPopRemoveFindAndWalk) {
    int v[5] = {0, 1, 2, 3, 4};
    list_node *l = nullptr;
    auto cmp = [](const void *a, const void *b) { return *(const int *)a - *(const int *)b; };
    auto walk = [&] {
        std::vector<int> out;
        // The cursor mode returns the node under the cursor and then moves on, so starting at the
        // head yields every entry once and null after the tail.
        list_node *c = l;
        while (void *p = list_walk(&l, &c, LIST_CURSOR)) out.push_back(*(int *)p);
        return out;
    };
    EXPECT_EQ(list_pop(&l, LIST_HEAD), nullptr);
    // On an empty list, both pop and walk give null instead of failing.
    EXPECT_EQ(list_walk(&l, &l, LIST_CURSOR), nullptr);
    EXPECT_EQ(list_add(&l, &v[2], LIST_TAIL), &v[2]);
    list_add(&l, &v[3], LIST_TAIL);
    list_add(&l, &v[1], LIST_HEAD);
    EXPECT_EQ(walk(), (std::vector<int>{1, 2, 3}));
    list_insert_sorted(&l, &v[0], cmp);
    list_insert_sorted(&l, &v[4], cmp);
    EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2, 3, 4}));
    // The key is a separate variable, so entries are matched by the comparison and not by address;
    // what comes back is the stored pointer.
    int key = 3;
    EXPECT_EQ(list_find(&l, &key, cmp), &v[3]);
    EXPECT_EQ(list_remove(&l, &key, cmp), &v[3]);
    EXPECT_EQ(list_find(&l, &key, cmp), nullptr);
    EXPECT_EQ(list_pop(&l, LIST_HEAD), &v[0]);
    EXPECT_EQ(list_pop(&l, LIST_TAIL), &v[4]);
    EXPECT_EQ(walk(), (std::vector<int>{1, 2}));
    EXPECT_EQ(l->prev->payload, &v[2]);  // the tail is the head's previous node
    list_pop(&l, LIST_HEAD);
    list_pop(&l, LIST_HEAD);
    // Popping the last node must set the head back to null, since the caller's pointer is all that
    // stands for the list.
    EXPECT_EQ(l, nullptr);
}

// Walks from the head forwards and from the tail backwards.
TEST(List, WalksFromHeadAndTailBothWays) {
    int v[3] = {10, 20, 30};
    list_node *l = nullptr;
    auto walk = [&](int start, int step) {
        std::vector<int> out;
        list_node *c = nullptr;
        // The first call returns the end entry and also places the cursor beside it, so the next
        // step gives its neighbour. The bound of 10 stops the loop if a walk runs round the ring.
        void *p = list_walk(&l, &c, start);
        for (int i = 0; p && i < 10; ++i, p = list_walk(&l, &c, step)) out.push_back(*(int *)p);
        return out;
    };
    struct Case {
        int start, step;
        std::vector<int> one, three;
    } cases[] = {
        {LIST_HEAD, LIST_CURSOR, {10}, {10, 20, 30}},
        {LIST_TAIL, LIST_CURSOR_BACK, {10}, {30, 20, 10}},
    };
    // The same walks run with zero, one and three entries; with one entry both directions must end
    // after it.
    for (const auto &c : cases) EXPECT_TRUE(walk(c.start, c.step).empty());
    list_add(&l, &v[0], LIST_TAIL);
    for (const auto &c : cases) EXPECT_EQ(walk(c.start, c.step), c.one) << c.start << " " << c.step;
    list_add(&l, &v[1], LIST_TAIL);
    list_add(&l, &v[2], LIST_TAIL);
    for (const auto &c : cases) EXPECT_EQ(walk(c.start, c.step), c.three) << c.start << " " << c.step;
    // Without a cursor the head and the tail are read alone; a cursor mode needs one.
    EXPECT_EQ(list_walk(&l, nullptr, LIST_HEAD), &v[0]);
    EXPECT_EQ(list_walk(&l, nullptr, LIST_TAIL), &v[2]);
    EXPECT_EQ(list_walk(&l, nullptr, LIST_CURSOR_BACK), nullptr);
    // The cursor starts on the middle node: stepping back returns that node's entry, 20, and
    // leaves the cursor on the head.
    list_node *c = l->next;
    EXPECT_EQ(list_walk(&l, &c, LIST_CURSOR_BACK), &v[1]);
    EXPECT_EQ(c, l);
    // A mode that the list doesn't know gives null.
    EXPECT_EQ(list_walk(&l, &c, 9), nullptr);
    // Releases the nodes only; the entries are local integers and must not be freed.
    while (list_pop(&l, LIST_HEAD)) {
    }
}

}  // namespace
