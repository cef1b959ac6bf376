// The SMBIOS reader against a /dev/mem node serving a hand-made BIOS area,
// and the ROM-variable module against a /dev/nvfw node that checks the
// register block and answers as the firmware would.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/romvar.h"
#include "framework/smbios.h"
#include "platform/ddi/ddi.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/mem_node.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

namespace {

using vnltest::MemNode;

// ROM calls: the variable service over a map, with the last request kept.
class NvfwNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    // Plays the firmware: takes the register block, follows esi to the variable's name and edi to
    // the data buffer, then reads or writes the map and copies buffer and registers back. Failures
    // of the call itself are returned as errno values, while a missing variable is a successful
    // call with the carry flag set.
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        all_reg_t r;
        if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
        std::lock_guard lk(m);
        // Kept before the answer changes r, and before the fail check, so tests see the registers
        // exactly as sent, even for a call that fails.
        last = r;
        last_cmd = cmd;
        // Leaves before anything is copied back, so the caller's registers and buffer keep their
        // contents.
        if (fail) return EIO;
        std::vector<char> name(r.esi_reg.length);
        if (copyin(reinterpret_cast<void *>(r.esi_reg.data), name.data(), name.size())) return EFAULT;
        // The length in esi includes the NUL, which must not become part of the map key: "QXLONG"
        // arrives as 7 bytes and is stored under 6. strnlen also bounds a name without a NUL.
        last_name.assign(name.data(), strnlen(name.data(), name.size()));
        std::vector<std::uint8_t> buf(r.edi_reg.length);
        if (copyin(reinterpret_cast<void *>(r.edi_reg.data), buf.data(), buf.size())) return EFAULT;
        if (r.eax_reg.data16 == NVFW_WRITE_VARIABLE) {
            // ecx gives the number of bytes to store and must not exceed the length in edi, as the
            // range would otherwise run past buf.
            vars[last_name].assign(buf.begin(), buf.begin() + r.ecx_reg.data16);
            r.eflags_reg.data = 0;
        } else if (vars.count(last_name)) {
            auto &v = vars[last_name];
            // Copies no more than the buffer holds, but ecx reports the full stored size: a 3-byte
            // variable read into 2 bytes copies 2 and reports 3.
            std::size_t n = std::min<std::size_t>(v.size(), buf.size());
            std::memcpy(buf.data(), v.data(), n);
            r.ecx_reg.data16 = static_cast<std::uint16_t>(v.size());
            r.eflags_reg.data = 0;
        } else {
            // A recognisable size goes with the carry flag, so a test can tell that the size is
            // taken over even when the variable is missing.
            r.ecx_reg.data16 = 0x55;
            r.eflags_reg.data = 1;
        }
        if (copyout(buf.data(), reinterpret_cast<void *>(r.edi_reg.data), buf.size())) return EFAULT;
        return copyout(&r, reinterpret_cast<void *>(arg), sizeof r);
    }
    std::mutex m;
    all_reg_t last{};
    int last_cmd = 0;
    bool fail = false;
    std::string last_name;
    std::map<std::string, std::vector<std::uint8_t>> vars;
};

// One server carries both device nodes for all tests here. The shared pointers keep the nodes
// reachable for the tests, which change their contents while the server runs.
struct Nodes {
    sim::NodeServer server;
    std::shared_ptr<MemNode> mem = std::make_shared<MemNode>();
    std::shared_ptr<NvfwNode> nvfw = std::make_shared<NvfwNode>();
    Nodes() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(server.add(vnl_path("/dev/mem"), mem, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/nvfw"), nvfw, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
// Built on first use and kept until the process ends. Node contents therefore survive from one
// test to the next, and each fixture resets what it depends on in SetUp.
Nodes &nodes() {
    static Nodes n;
    return n;
}

// Turns two hex digits at a time into a byte, so "1104" gives 0x11 and 0x04. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes stoul throw.
std::vector<std::uint8_t> hexb(const std::string &h) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A 31-byte entry point of version major.minor for a table at `table` of `len` bytes.
std::vector<std::uint8_t> entry_point(int major, int minor, std::uint32_t table, std::uint16_t len, bool good_sum = true) {
    std::vector<std::uint8_t> e(31, 0);
    std::memcpy(e.data(), "_SM_", 4);
    e[5] = 31;
    e[6] = static_cast<std::uint8_t>(major);
    e[7] = static_cast<std::uint8_t>(minor);
    std::memcpy(e.data() + 0x10, "_DMI_", 5);
    // Length and address are copied in host byte order, which gives the little-endian fields of
    // the entry point on a little-endian machine.
    std::memcpy(e.data() + 0x16, &len, 2);
    std::memcpy(e.data() + 0x18, &table, 4);
    std::uint8_t sum = 0;
    for (auto b : e) sum = static_cast<std::uint8_t>(sum + b);
    // Byte 4 was still zero while summing, so storing the negated sum brings the total to 0 modulo
    // 256. A sum of 0x30 stores 0xD0; with good_sum false it stores 0xD1 and the total becomes 1.
    e[4] = static_cast<std::uint8_t>(-sum + (good_sum ? 0 : 1));
    return e;
}

// The adjacent literals join into one string for hexb. The order of the structures matters, since
// the tests look them up by position as well as by type and handle.
const std::string kTable = "00040000" "41424300" "00"   // type 0, "ABC"
                           "11041000" "0000"              // memory devices, handles 0x10-0x12
                           "11041100" "0000"
                           "11041200" "4400" "455800" "00" // strings "D", "EX"
                           "7f047f00" "0000";

// Starts every test with cleared memory that holds the table but no entry point, so each test
// places its own. TearDown frees the loaded table, because the reader keeps it between calls.
class Smbios : public ::testing::Test {
protected:
    void SetUp() override {
        nodes().mem->clear();
        table = hexb(kTable);
        nodes().mem->set(0x80000, table);
    }
    void TearDown() override { smbios_free(); }
    void place(std::uint32_t at, const std::vector<std::uint8_t> &bytes) {
        nodes().mem->set(at, bytes);
    }
    std::vector<std::uint8_t> table;
};

TEST_F(Smbios, FindsTheFirstValidEntryPointAndWalksTheTable) {
    const auto len = static_cast<std::uint16_t>(table.size());
    // The three decoys name a table at 0x90000, where nothing is placed, so the walk below can
    // only give the expected types if the entry point at 0xF0040 was chosen.
    place(0xF0000, entry_point(2, 0, 0x90000, 10));            // version 2.0: skipped
    place(0xF0010, entry_point(2, 3, 0x90000, 10, false));     // bad sum: skipped
    place(0xF0028, entry_point(2, 3, 0x90000, 10));            // not on a 16-byte boundary
    place(0xF0040, entry_point(2, 3, 0x80000, len));
    ASSERT_EQ(smbios_load(), 1);
    EXPECT_EQ(smbios_present(), 1);
    EXPECT_EQ(smbios_entry_point()[7], 3);

    std::vector<int> types;
    // A null cursor starts the walk at the first structure; each call moves it on, and 0 marks the
    // end.
    unsigned char *c = nullptr;
    while (smbios_next_structure(&c)) types.push_back(c[0]);
    EXPECT_EQ(types, (std::vector<int>{0, 17, 17, 17, 127}));

    unsigned char *s = nullptr;
    // The position counts from 0 within the type, so 2 is the third structure of type 17 and 3
    // finds none.
    ASSERT_EQ(smbios_find_structure(17, 2, &s), 1);      // the third memory device
    EXPECT_EQ(s[2], 0x12);
    EXPECT_EQ(smbios_find_structure(17, 3, &s), 0);
    // 0x10000 cut to 16 bits is 0, so this finds the first memory device, handle 0x10.
    EXPECT_EQ(smbios_find_structure(17, 0x10000, &s), 1);   // n taken as 16 bits: 0
    EXPECT_EQ(s[2], 0x10);
    ASSERT_EQ(smbios_find_handle(0x11, &s), 1);
    EXPECT_EQ(s[0], 17);
    EXPECT_EQ(smbios_find_handle(0x99, &s), 0);
    // Here the position counts from 0 over all types: 4 is the last of the five structures and 5
    // is past the end.
    ASSERT_EQ(smbios_nth_structure(4, &s), 1);
    EXPECT_EQ(s[0], 127);
    EXPECT_EQ(smbios_nth_structure(5, &s), 0);

    ASSERT_EQ(smbios_find_handle(0x12, &s), 1);
    // String numbers start at 1, so 0 means no string, and 3 lies beyond the two strings this
    // structure has. Both give null.
    EXPECT_EQ(smbios_get_string(s, 0), nullptr);
    EXPECT_STREQ(smbios_get_string(s, 1), "D");
    EXPECT_STREQ(smbios_get_string(s, 2), "EX");
    EXPECT_EQ(smbios_get_string(s, 3), nullptr);
    ASSERT_EQ(smbios_find_handle(0x10, &s), 1);
    EXPECT_EQ(smbios_get_string(s, 1), nullptr);          // an empty string set
    smbios_free();
    EXPECT_EQ(smbios_present(), 0);
    // Back to null, so that the call starts a new walk and does not continue from a pointer
    // obtained before smbios_free.
    c = nullptr;
    EXPECT_EQ(smbios_next_structure(&c), 0);
}

TEST_F(Smbios, NothingFoundOrATableThatCannotBeRead) {
    EXPECT_EQ(smbios_load(), 0);   // no anchor at all
    // The address is that of the fixture's table, but the declared length is 0, so there is
    // nothing to load.
    place(0xF0000, entry_point(2, 1, 0x80000, 0));
    EXPECT_EQ(smbios_load(), 0);   // an empty table
    EXPECT_EQ(smbios_present(), 0);
}

TEST_F(Smbios, AWalkNeverLeavesTheCopiedTable) {
    // the last structure's length byte points past the end; the one before has no double NUL end
    std::vector<std::uint8_t> t = hexb("00040000" "0000" "01ff0100" "41");
    // Replaces the fixture's table with 11 bytes. The second structure starts at offset 6 and
    // claims 255 bytes, so it would end at 261.
    place(0x80000, t);
    place(0xF0000, entry_point(2, 4, 0x80000, static_cast<std::uint16_t>(t.size())));
    ASSERT_EQ(smbios_load(), 1);
    unsigned char *c = nullptr;
    ASSERT_EQ(smbios_next_structure(&c), 1);
    EXPECT_EQ(c[0], 0);
    // The structure that does not fit is not handed out at all, and the search by type below does
    // not find it either.
    EXPECT_EQ(smbios_next_structure(&c), 0);
    unsigned char *s = nullptr;
    EXPECT_EQ(smbios_find_structure(1, 0, &s), 0);
}

// Calls nodes() first so that the server is running, then resets the fail switch and the variables
// under the node's lock. The record of the last request is not reset, so a test has to make a call
// before reading it.
class RomVar : public ::testing::Test {
protected:
    void SetUp() override {
        nodes();
        std::lock_guard lk(nodes().nvfw->m);
        nodes().nvfw->fail = false;
        nodes().nvfw->vars = {{"QXHSTS", {'1'}}, {"QXLONG", {'a', 'b', 'c'}}};
    }
};

TEST_F(RomVar, ReadPacksTheRegistersAndTakesTheSize) {
    char buf[8] = {};
    // Goes in as the capacity of buf and comes back as the size of the variable. The stored value
    // has no NUL; the string comparison below works because buf starts zeroed.
    unsigned int size = 8;
    ASSERT_EQ(rom_read_variable("QXLONG", buf, &size), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(size, 3u);
    const all_reg_t r = nodes().nvfw->last;
    EXPECT_EQ(nodes().nvfw->last_cmd, NVFW_ROM_CALL);
    EXPECT_EQ(r.eax_reg.data, NVFW_READ_VARIABLE);
    EXPECT_EQ(r.ecx_reg.data, 8u);
    EXPECT_EQ(r.esi_reg.opcode, VNL_REG_BUFFER);
    EXPECT_EQ(r.esi_reg.length, 7u);   // the name and its NUL
    EXPECT_EQ(r.edi_reg.opcode, VNL_REG_BUFFER);
    EXPECT_EQ(r.edi_reg.length, 8u);
    // The register holds only 32 bits, so the buffer has to lie at an address that fits in them.
    EXPECT_EQ(r.edi_reg.data, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf)));
    // The OR is 0 only if each of the four opcodes is 0: these registers carry plain values, not
    // buffers.
    EXPECT_EQ(r.ebx_reg.opcode | r.ecx_reg.opcode | r.edx_reg.opcode | r.eflags_reg.opcode, 0);
    EXPECT_EQ(nodes().nvfw->last_name, "QXLONG");
}

TEST_F(RomVar, WriteAndTheFailures) {
    ASSERT_EQ(rom_write_variable("QXNEW", "xyz", 3), 0);
    EXPECT_EQ(nodes().nvfw->last.eax_reg.data, NVFW_WRITE_VARIABLE);
    EXPECT_EQ(nodes().nvfw->vars["QXNEW"], (std::vector<std::uint8_t>{'x', 'y', 'z'}));
    // the firmware's carry flag: -1 after the size was stored
    char buf[4];
    unsigned int size = 4;
    // The size changes although the call fails, so a caller has to look at the return value before
    // using it.
    EXPECT_EQ(rom_read_variable("QXNONE", buf, &size), -1);
    EXPECT_EQ(size, 0x55u);
    // a failing ioctl: -1, the size left alone
    nodes().nvfw->fail = true;
    // Set again because the call before left 0x55 here.
    size = 4;
    // QXHSTS exists in the map, so this -1 comes from the failing ioctl and not from a missing
    // variable.
    EXPECT_EQ(rom_read_variable("QXHSTS", buf, &size), -1);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(rom_write_variable("QXHSTS", "0", 1), -1);
    all_reg_t z;
    // Filled with a nonzero pattern first, so that any byte rom_request_init leaves out shows up
    // in the loop, padding included.
    std::memset(&z, 0xAB, sizeof z);
    rom_request_init(&z);
    for (std::size_t i = 0; i < sizeof z; ++i) EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&z)[i], 0);
}

}  // namespace
