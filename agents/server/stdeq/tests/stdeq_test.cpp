// The standard equipment agent's pieces in-process: the shared segment (its
// rows, buses, attach and removal), the calculations, the ROM system
// information table lookups and the serial number against a /dev/mem and a
// /dev/nvfw node of the test's own, and the port controls of every chipset
// kind against the simulated machine's port models.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

#include "agents/server/common/hwaccess.h"
#include "agents/server/common/segment.h"
#include "tests/support/mem_node.h"
#include "agents/server/stdeq/stdeq_groups.h"
#include "platform/devio/sysi86.h"
#include "sim/machine.h"
#include "sim/pc_legacy.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

namespace {

// ---- nodes of the test ----

using vnltest::MemNode;

// ROM calls: 0xD8A0 answers the block set here, or "not supported".
class NvfwNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        all_reg_t r;
        // The returned value is the request's error number; 0 means the registers were handed
        // back.
        if (cmd != NVFW_ROM_CALL || copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
        std::lock_guard lk(m);
        // The registers are checked as well: the call number in the low half of EAX and a buffer
        // of exactly 17 bytes in ESI. A caller that prepares the block differently gets a failed
        // request.
        if (r.eax_reg.data16 != 0xD8A0 || r.esi_reg.opcode != VNL_REG_BUFFER || r.esi_reg.length != 17) return 1;
        if (serial.empty()) {
            // An unsupported service is still a successful request. The refusal travels in the
            // registers, as 0x86 in the low byte of EAX and the carry flag, so the caller must
            // look at them and not just at the ioctl result.
            r.eax_reg.data = (r.eax_reg.data & 0xFFFFFF00) | 0x86;
            r.eflags_reg.data = 1;
        } else if (copyout(serial.data(), reinterpret_cast<void *>(r.esi_reg.data), 17)) {
            return EFAULT;
        }
        return copyout(&r, reinterpret_cast<void *>(arg), sizeof r);
    }
    std::mutex m;
    // Guarded by m. It is either empty or at least 17 bytes long, since the handler copies 17
    // bytes without asking for the size.
    std::vector<std::uint8_t> serial;
};

// The simulated machine's ports and CMOS, on a machine the test replaces.
class PortNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        port_request r;
        if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
        std::lock_guard lk(m);
        // A write hands nothing back. Any other command is served as a one-byte read whose value
        // returns in the same request block.
        if (cmd == PORT_NODE_OUT) {
            machine->ports.out(static_cast<std::uint16_t>(r.port), 1, r.value);
            return 0;
        }
        r.value = machine->ports.in(static_cast<std::uint16_t>(r.port), 1);
        return copyout(&r, reinterpret_cast<void *>(arg), sizeof r);
    }
    std::mutex m;
    // Replaced for each port case while m is held, so a request in progress cannot lose the
    // machine under it.
    std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>();
};

class CmosNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::uint8_t req[2];
        if (cmd != RAMWIN_CMOS_READ || copyin(reinterpret_cast<void *>(arg), req, 2)) return EFAULT;
        std::lock_guard lk(m);
        // The index arrives in byte 0 and the value goes back in byte 1; an index the CMOS refuses
        // fails the request with EINVAL.
        if (!cmos.read(req[0], &req[1])) return EINVAL;
        return copyout(req, reinterpret_cast<void *>(arg), 2);
    }
    std::mutex m;
    sim::Cmos cmos;
};

struct Nodes {
    sim::NodeServer server;
    // The nodes are shared with the server, which lets a test change their contents while the
    // server is answering requests.
    std::shared_ptr<MemNode> mem = std::make_shared<MemNode>();
    std::shared_ptr<NvfwNode> nvfw = std::make_shared<NvfwNode>();
    std::shared_ptr<PortNode> ports = std::make_shared<PortNode>();
    std::shared_ptr<CmosNode> cmos = std::make_shared<CmosNode>();
    Nodes() {
        // Called for its effect: the test root has to exist before vnl_path builds the device
        // paths that go under it.
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(server.add(vnl_path("/dev/mem"), mem, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/nvfw"), nvfw, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/ports"), ports, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/ramwin"), cmos, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
Nodes &nodes() {
    // Built at first use and kept for the whole process, so the four device paths are added once.
    // Node contents therefore outlive a test, and a test must set what it reads.
    static Nodes n;
    return n;
}

std::vector<std::uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// ---- the segment ----

stdeq_shared_segment empty_segment() {
    stdeq_shared_segment s;
    // With every byte zero, a write beyond one array shows up as a nonzero value in the field
    // behind it.
    std::memset(&s, 0, sizeof s);
    return s;
}

TEST(Segment, BusesAreInsertedInOrderOnceAndTheListHoldsThirtyTwo) {
    struct Case {
        std::vector<int> found;
        std::vector<int> buses;
    } cases[] = {
        {{5, 0, 3, 0}, {0, 3, 5}},
        {{-1, 2, -128, 2, 127}, {-128, -1, 2, 127}},   // signed 8-bit order
        {{}, {}},
    };
    for (const Case &c : cases) {
        stdeq_shared_segment s = empty_segment();
        for (int b : c.found) segment_insert_bus(&s, b);
        ASSERT_EQ(s.pci_bus_count, static_cast<int>(c.buses.size()));
        for (std::size_t i = 0; i < c.buses.size(); ++i) EXPECT_EQ(s.pci_buses[i], c.buses[i]) << i;
    }
    stdeq_shared_segment s = empty_segment();
    // Buses 40 down to 9 fill the 32 places. The remaining 8 to 1 would sort to the front, but a
    // full list is left as it is and pushes nothing out.
    for (int b = 40; b > 0; --b) segment_insert_bus(&s, b);   // 40 buses: the last 8 are dropped
    EXPECT_EQ(s.pci_bus_count, 32);
    EXPECT_EQ(s.pci_buses[0], 9);
    EXPECT_EQ(s.pci_buses[31], 40);
    EXPECT_EQ(s.cpu_count, 0);   // the byte after the list is untouched
}

TEST(Segment, RowsAreAddedOrUpdatedAndASeventeenthIsDropped) {
    stdeq_shared_segment s = empty_segment();
    // The flags start at 1 so that a new row can be seen clearing its own.
    std::memset(s.cpu_corrected_flag, 1, sizeof s.cpu_corrected_flag);
    // The four values are unit, slot, socket and status. A new row copies the status into the last
    // status and the condition too, as the second row shows with 5.
    EXPECT_EQ(segment_register_cpu(&s, {0, 1, 1, 2}), 0);
    EXPECT_EQ(segment_register_cpu(&s, {1, 1, 2, 5}), 0);
    ASSERT_EQ(s.cpu_count, 2);
    EXPECT_EQ(s.cpu_socket[1], 2);
    EXPECT_EQ(s.cpu_status[1], 5);
    EXPECT_EQ(s.cpu_last_status[1], 5);
    EXPECT_EQ(s.cpu_condition[1], 5);
    EXPECT_EQ(s.cpu_corrected_flag[1], 0);
    // The same unit, slot and socket: only the status changes.
    s.cpu_condition[0] = 3;
    EXPECT_EQ(segment_register_cpu(&s, {0, 1, 1, 4}), 0);
    EXPECT_EQ(s.cpu_count, 2);
    EXPECT_EQ(s.cpu_status[0], 4);
    EXPECT_EQ(s.cpu_last_status[0], 2);
    EXPECT_EQ(s.cpu_condition[0], 3);
    // Another socket is another row, up to 16.
    for (int u = 2; u < 20; ++u) segment_register_cpu(&s, {u, 2, u, 2});
    EXPECT_EQ(s.cpu_count, 16);
    EXPECT_EQ(s.cpu_id[15], 15);
    EXPECT_EQ(s.ready, 0);   // nothing written past the arrays
    // Without a segment, registering does nothing and still counts as success.
    EXPECT_EQ(segment_register_cpu(nullptr, {0, 0, 0, 2}), 0);
}

int segment_attachments(key_t key) {
    // Size 0 and no flags look up an existing segment and never create one, so a missing segment
    // gives -1. The count returned is the kernel's number of attachments, independent of the
    // attach_count kept inside the segment.
    int id = shmget(key, 0, 0);
    if (id < 0) return -1;
    shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_nattch) : -1;
}

TEST(Segment, CreatedAttachedAgainAndRemovedAtTheLastDetach) {
    vnl_test::root();
    const key_t key = stdeq_segment_key();
    // The support code works out the key for the same root separately; both must agree for the
    // tests to meet the agent's segment.
    ASSERT_EQ(key, vnl_test::segment_key(vnl_test::root()));
    const std::uint8_t id[5] = {'V', 'N', 'L', 0x16, 0x03};
    // The arguments are the EISA decision, the result of reading the board id, and the id. With
    // result 0 the five id bytes are copied into the segment.
    ASSERT_EQ(stdeq_segment_attach(0, 0, id), 0);
    stdeq_shared_segment *s = stdeq_segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->attach_count, 1);
    EXPECT_EQ(s->cpu_handshake, 1);
    EXPECT_EQ(s->ready, 1);
    // The braces make a copy, because EXPECT_EQ takes references and a packed field cannot be
    // bound to one.
    EXPECT_EQ(std::int32_t{s->non_eisa}, 0);
    EXPECT_EQ(std::memcmp(s->board_id, id, 5), 0);
    shmid_ds ds;
    ASSERT_EQ(shmctl(stdeq_segment_id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 179u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    // Leaves a processor row, a bus and the done mark behind, then detaches with attach_count at
    // 1, which must take the segment away with its contents.
    register_cpu_in_segment({0, 1, 1, 2});
    segment_add_pci_bus(7);
    s->collection_done = 1;
    stdeq_segment_detach();
    EXPECT_FALSE(stdeq_segment());
    EXPECT_LT(shmget(key, 0, 0), 0);   // the last attachment removed it

    // A segment left behind by a copy that was killed: attached again, its
    // count raised, everything else new; its own end leaves it at count 1.
    int left = shmget(key, 179, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(left, 0);
    auto *old = static_cast<stdeq_shared_segment *>(shmat(left, nullptr, 0));
    // The filler makes every field that attaching should renew visibly wrong beforehand. The count
    // is then set to 1, as a process that never detached would have left it.
    std::memset(old, 0x55, sizeof *old);
    old->attach_count = 1;
    std::memcpy(old->board_id, "XYZ12", 5);
    // Both results are -1 this time: not an EISA system and no board id read. The count rises from
    // 1 to 2 while the rows, buses and done mark start again from zero.
    ASSERT_EQ(stdeq_segment_attach(-1, -1, id), 0);
    s = stdeq_segment();
    EXPECT_EQ(s->attach_count, 2);
    EXPECT_EQ(s->cpu_count, 0);
    EXPECT_EQ(s->pci_bus_count, 0);
    EXPECT_EQ(s->collection_done, 0);
    EXPECT_EQ(s->cpu_handshake, 1);
    EXPECT_EQ(std::int32_t{s->non_eisa}, -1);
    EXPECT_EQ(std::int32_t{s->board_id_result}, -1);
    EXPECT_EQ(std::memcmp(s->board_id, "XYZ12", 5), 0);   // an id not read leaves the bytes alone
    EXPECT_EQ(segment_attachments(key), 2);
    // The count falls from 2 to 1, not to 0, so the segment must survive. The one remaining kernel
    // attachment is the test's own.
    stdeq_segment_detach();
    EXPECT_EQ(old->attach_count, 1);
    EXPECT_EQ(segment_attachments(key), 1);
    shmdt(old);
    // A System V segment outlives its process, and here the count never reached 0, so the test has
    // to remove it by hand.
    shmctl(left, IPC_RMID, nullptr);
}

// ---- calculations ----

TEST(Calculations, MemsizeBytesAboveFourGigabytes) {
    // Bytes are shifted right by 10, so 6442450944 becomes 6291456 and anything under 1024 becomes
    // 0. A text without a number, such as an error message, gives 0 as well.
    const struct {
        const char *text;
        unsigned long kb;
    } cases[] = {
        {"4294967296\n", 4194304},          // 4 GB: a 32-bit long would wrap to 0
        {"6442450944\n", 6291456},
        {"  1073741824\n", 1048576},
        {"1023\n", 0},
        {"memsize: cannot read /proc/meminfo\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(memsize_kilobytes(c.text), c.kb) << c.text;
}

TEST(Calculations, RomDateBytes) {
    using B = std::vector<unsigned char>;
    // Bytes 1 to 3 of the block are month, day and two-digit year. The result has the year in two
    // bytes, high byte first, then month, day and three zeros: 2005 is 0x07D5. Years from 93 on
    // belong to the 1900s and lower ones to the 2000s, so 92 in the block means 2092. A zero date
    // falls back to the ROM's text, while a block of 0xFF or an empty one does not.
    const struct {
        B qxhcsm;
        const char *text;
        B want;
    } cases[] = {
        {{0x00, 0x0B, 0x07, 0x05}, nullptr, {0x07, 0xD5, 0x0B, 0x07, 0, 0, 0}},     // 05: 2005
        {{0x00, 0x0C, 0x1F, 0x5D}, nullptr, {0x07, 0xC9, 0x0C, 0x1F, 0, 0, 0}},     // 93: 1993
        {{0x00, 0x01, 0x02, 0x5C}, nullptr, {0x08, 0x2C, 0x01, 0x02, 0, 0, 0}},     // 92: 2092
        {{0x00, 0xFF, 0xFF, 0xFF}, "11/07/05", B(7, 0)},                            // unset: no date
        {{}, "11/07/05", B(7, 0)},                                                  // unreadable or empty
        {{0x00, 0x00, 0x00, 0x00}, "11/07/05", {0x07, 0xD5, 0x0B, 0x07, 0, 0, 0}},  // from the ROM's text
        {{0x00, 0x00}, "06/26/1992", {0x07, 0xC8, 0x06, 0x1A, 0, 0, 0}},
        {{0x00, 0x00}, "01/02/95", {0x07, 0xCB, 0x01, 0x02, 0, 0, 0}},
        {{0x00, 0x00}, nullptr, B(7, 0)},
    };
    for (const auto &c : cases) {
        // Left unset, so the function has to fill all seven bytes in every case, including those
        // without a date.
        unsigned char out[7];
        rom_date_bytes(c.qxhcsm.data(), c.qxhcsm.size(), c.text, out);
        EXPECT_EQ(B(out, out + 7), c.want) << (c.text ? c.text : "-");
    }
}

TEST(Calculations, RomDatesCompareYearMonthDay) {
    // The year is compared first, then the month, then the day, and the sign tells which date is
    // earlier. The reference date is passed as month, day and year.
    EXPECT_LT(compare_rom_date("11/07/05", 6, 26, 92), 0);   // two digits as numbers: 05 is before 92
    EXPECT_GT(compare_rom_date("12/01/99", 6, 26, 92), 0);
    EXPECT_GT(compare_rom_date("06/27/92", 6, 26, 92), 0);
    EXPECT_EQ(compare_rom_date("06/26/92", 6, 26, 92), 0);
    EXPECT_LT(compare_rom_date("05/26/92", 6, 26, 92), 0);
    EXPECT_GT(compare_rom_date("11/07/2005", 6, 26, 92), 0);   // four digits: against 1992
    EXPECT_LT(compare_rom_date("05/14/1990", 5, 15, 90), 0);
}

TEST(Calculations, TablesOfFormFactorsDisksAndChipsets) {
    // Pairs of chassis type and form factor. Type 23 is the rack chassis and gives 7, the value
    // the form factor flag is set for; types without an entry of their own give 1.
    const int chassis[][2] = {{23, 7}, {6, 6}, {7, 5}, {3, 4}, {8, 2}, {9, 3}, {1, 1}, {24, 1}, {0, 1}, {25, 1}};
    for (auto &c : chassis) EXPECT_EQ(chassis_form_factor(c[0]), c[1]) << c[0];
    // The ROM's codes 1 to 3 are rearranged to 2, 3 and 1, 4 to 7 stay as they are, and 8 falls
    // back to 1.
    const int sit[][2] = {{1, 2}, {2, 3}, {3, 1}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 1}};
    for (auto &c : sit) EXPECT_EQ(sit_form_factor(c[0]), c[1]) << c[0];
    // 306 * 4 * 17 = 20808 sectors of 512 bytes are 10653696 bytes, a little over 10 MB, and the
    // fraction is cut. A single sector therefore gives 0.
    EXPECT_EQ(disk_capacity_mb(306, 4, 17), 10);
    EXPECT_EQ(disk_capacity_mb(1024, 16, 63), 504);
    EXPECT_EQ(disk_capacity_mb(1, 1, 1), 0);
    // Several system ids share a kind, and -1 means that the id names none. The port cases below
    // use id 0 for that and expect the kind to be probed.
    const long kinds[][2] = {{0x1201, 1}, {0x0101, 1}, {0x0401, 2}, {0x0571, 5}, {0x0686, 6}, {0x0808, 6}, {0, -1},
                             {0x0602, -1}};
    for (auto &k : kinds) EXPECT_EQ(chipset_kind_of(k[0]), k[1]) << k[0];
    // A false first argument gives 1 even when the second is true; otherwise the second one
    // chooses between 2 and 3.
    EXPECT_EQ(tri_state(false, true), 1);
    EXPECT_EQ(tri_state(true, false), 2);
    EXPECT_EQ(tri_state(true, true), 3);
}

TEST(Calculations, MountTableFieldsKeepBlanksOfTheirEscapes) {
    // The line is split at blanks before the octal escapes are decoded. In the other order \040
    // would cut the path in two and shift the file system type out of its place. The shell
    // characters come through as plain text.
    auto f = mount_fields("/dev/loop3 - /tmp/r/a;b\\040$(touch\\040PWNED) dosfs - no rw,relatime");
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[2], "/tmp/r/a;b $(touch PWNED)");
    EXPECT_EQ(f[3], "dosfs");
    // \134 is a backslash and \011 a tab; the tab made by decoding does not split the field again.
    EXPECT_EQ(mount_fields("a\\134b\\011c")[0], "a\\b\tc");
    EXPECT_TRUE(mount_fields("   ").empty());
}

TEST(Calculations, TheCfExeSearchWalksTheTreeButNoLinks) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(vnl_test::root()) / "tmp" / "cftree";
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "other");
    EXPECT_EQ(tree_holds_cf_exe(dir.string()), 0);
    std::ofstream(dir / "other" / "cf.exe") << "x";
    // The link under a/b leads to the directory holding the file. Following it would make the
    // search below a succeed and could take a walk outside its tree or round in a circle.
    fs::create_symlink(dir / "other", dir / "a" / "b" / "link");
    EXPECT_EQ(tree_holds_cf_exe((dir / "a").string()), 0);   // found only through the link
    EXPECT_EQ(tree_holds_cf_exe(dir.string()), 1);
    // The starting path may be the file itself, and a path that does not exist simply gives 0.
    EXPECT_EQ(tree_holds_cf_exe((dir / "other" / "cf.exe").string()), 1);
    EXPECT_EQ(tree_holds_cf_exe((dir / "missing").string()), 0);
    fs::remove_all(dir);
}

// ---- ROM system information table and serial number ----

std::vector<std::uint8_t> sit_pointer(std::uint16_t offset) { return {std::uint8_t(offset), std::uint8_t(offset >> 8)}; }

TEST(RomSit, LookupsAndTheAbsentFlag) {
    Nodes &n = nodes();
    // The node is shared by the process, so bytes set earlier must go before the missing pointer
    // can be tested.
    n.mem->clear();
    unsigned char buf[8];
    int length = sizeof buf;
    // No pointer word at all (open bus: the table would lie at 0xFFFFF), then a wrong signature.
    EXPECT_EQ(rom_sit_first(5, buf, &length), -1);
    // The word at 0xF8026 is an offset into the segment at 0xF0000, low byte first: 0x9000 puts
    // the table at 0xF9000.
    n.mem->set(0xF8026, sit_pointer(0x9000));
    n.mem->set(0xF9000, bytes_of("!SIX"));
    EXPECT_EQ(rom_sit_first(5, buf, &length), -1);
    EXPECT_EQ(rom_sit_absent(), 1);

    // Entries: type 5 (2 bytes), type 7 (12 bytes), type 5 again (3 bytes), end.
    std::vector<std::uint8_t> t = bytes_of("!SIT");
    // An entry is a type byte, a length byte and that many data bytes; type 0 ends the table.
    // Lookups step from entry to entry by the length, which is why the 12-byte entry lies between
    // the two of type 5.
    for (auto b : {5, 2, 0xA1, 0xA2}) t.push_back(std::uint8_t(b));
    t.push_back(7);
    t.push_back(12);
    for (int i = 0; i < 12; ++i) t.push_back(std::uint8_t(0x70 + i));
    for (auto b : {5, 3, 0xB1, 0xB2, 0xB3, 0}) t.push_back(std::uint8_t(b));
    n.mem->set(0xF9000, t);
    std::memset(buf, 0xEE, sizeof buf);
    // The length goes in as the room in the buffer and comes back as the entry's full length, so
    // it has to be set before every call.
    length = 4;
    ASSERT_EQ(rom_sit_read(5, 2, buf, &length), 0);   // the second of its type
    EXPECT_EQ(length, 3);
    // The fifth byte keeps its 0xEE, showing that nothing is written beyond the four bytes of
    // room.
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), (std::vector<std::uint8_t>{0xB1, 0xB2, 0xB3, 0, 0xEE}));
    // A lookup that finds the table clears the flag again, so an earlier failure does not stick.
    EXPECT_EQ(rom_sit_absent(), 0);
    length = 4;
    ASSERT_EQ(rom_sit_first(7, buf, &length), 0);     // cut to the buffer, the entry's length kept
    EXPECT_EQ(length, 12);
    EXPECT_EQ(buf[3], 0x73);
    EXPECT_EQ(buf[4], 0xEE);
    // The last call left 12 here. Passing that on would promise more room than the 8 bytes of buf.
    length = 4;
    EXPECT_EQ(rom_sit_read(5, 3, buf, &length), -1);
    length = 4;
    EXPECT_EQ(rom_sit_first(9, buf, &length), -1);
}

TEST(RomCalls, SerialNumberBlock) {
    Nodes &n = nodes();
    char text[17];
    const struct {
        std::vector<std::uint8_t> block;   // empty: the service is not supported
        int rc;
        const char *want;
    } cases[] = {
        {{6, 'V', 'N', 'L', '0', '4', '2', 'x'}, 0, "VNL042"},
        {{0, 'Z', 'Z'}, 0, ""},
        {{40, 'A', 'B'}, 0, "AB"},   // a length beyond the block is cut to its 16 characters
        {{}, -1, nullptr},
    };
    for (const auto &c : cases) {
        {
            // The lock must be released before the read below, because the node takes the same
            // mutex to answer it and would otherwise wait forever.
            std::lock_guard lk(n.nvfw->m);
            n.nvfw->serial = c.block;
            // The padding brings the block to the 17 bytes the node copies. It also ends the text
            // of the over-long case after AB, although 16 characters are taken.
            if (!c.block.empty()) n.nvfw->serial.resize(17, 0);
        }
        // The filler proves that the terminator is written by the call and not left over from an
        // earlier case.
        std::memset(text, 'q', sizeof text);
        ASSERT_EQ(read_serial_number(text), c.rc);
        if (c.want) {
            EXPECT_STREQ(text, c.want);
        }
    }
}

// ---- port controls ----

struct PortCase {
    const char *what;
    long system_id;
    const char *chipset;   // the profile's "chipset" value, or null
    const char *cmos;      // "INDEX=BYTE" (hex) of the CMOS, or null
    long want[5];          // serial A, serial B, parallel, diskette, fixed disk
};

// The expected values are those of tri_state: 1 absent, 2 disabled, 3 enabled. In the probed kind
// 4 case the c9b values 1, 0, 1 come out as 3, 2, 3 for the two serial ports and the parallel
// port, c98 = 1 as diskette 3 and c99 = 0 as disk 2. The probed cases have system id 0; the others
// name their kind by the id.
const PortCase kPortCases[] = {
    {"no chipset: probed to kind 0", 0, nullptr, nullptr, {1, 1, 1, 1, 1}},
    {"0xC94 reads 0xBC: kind 0", 0, R"({"c94": "0xBC"})", nullptr, {1, 1, 1, 1, 1}},
    {"probed kind 4", 0,
     R"({"c94": "0x50", "c94_keeps": "0x07", "c9b": [1, 0, 1, 0], "c9a": 0, "c98": 1, "c99": 0})", nullptr,
     {3, 2, 3, 3, 2}},
    {"probed kind 3, serial B absent, diskette and disk bits set", 0,
     R"({"c94": "0x60", "c94_keeps": "0x03", "c9b": [0, 2, 1, 0], "c9a": 3, "c98": 0, "c99": 0})", nullptr,
     {2, 1, 3, 1, 3}},
    {"probed kind 3, the disk takes the diskette's register", 0,
     R"({"c94": "0x60", "c94_keeps": "0x03", "c9b": [1, 1, 0, 0], "c9a": 2, "c98": 1, "c99": 0})", nullptr,
     {3, 3, 2, 3, 3}},
    {"kind 1: second select register", 0x1201,
     R"({"c94": "0x50", "c94_keeps": "0x03", "c9b": [0, 1, 0, 0], "c9a": 3, "c98": 1, "c99": 1,
         "dc94": "0x50", "dc94_keeps": "0x03", "dc9b": [1, 0, 1, 1]})",
     nullptr, {3, 2, 2, 1, 3}},
    {"kind 2 without the second register", 0x0401,
     R"({"c94": "0x50", "c94_keeps": "0x03", "c9b": [1, 0, 1, 0], "c9a": 0, "c98": 0, "c99": 1})", nullptr,
     {3, 1, 3, 2, 3}},
    {"kind 5: index 0x398, diskettes by CMOS 0x29", 0x0571, R"({"index_398": {"0": "0x05"}})", "29=10",
     {2, 3, 3, 3, 1}},
    {"kind 6: logical devices behind 0x15C", 0x0679, R"({"index_15c": {"6": 1, "5": 0, "4": 1}})", nullptr,
     {3, 2, 3, 2, 1}},
};

TEST(PortControls, EveryChipsetKind) {
    Nodes &n = nodes();
    for (const PortCase &c : kPortCases) {
        // Starts as an empty object, not null, so a case with neither setting still hands over a
        // valid profile.
        nlohmann::json profile = nlohmann::json::object();
        if (c.chipset) profile["chipset"] = nlohmann::json::parse(c.chipset);
        if (c.cmos) {
            const std::string spec = c.cmos;
            const std::size_t index = std::stoul(spec.substr(0, spec.find('=')), nullptr, 16);
            // The CMOS contents are hex text with two digits to a byte, so zeros fill the places
            // before the wanted index. For "29=10" the index is 41, and 82 zeros put 0x10 at byte
            // 0x29.
            profile["cmos"] = std::string(2 * index, '0') + spec.substr(spec.find('=') + 1);
        }
        {
            std::lock_guard lk(n.ports->m);
            // A new machine for every case keeps the ports of the previous chipset from answering
            // the probe. The ports must be installed before the controls are read, and both steps
            // happen under the node's lock.
            n.ports->machine = std::make_unique<sim::Machine>();
            std::string err;
            ASSERT_TRUE(sim::install_legacy_ports(*n.ports->machine, profile, &err)) << c.what << ": " << err;
        }
        {
            std::lock_guard lk(n.cmos->m);
            n.cmos->cmos.load(profile);
        }
        sinfo_data d{};
        // The system id is the one input; the call works out the chipset kind from it, or by
        // probing, and fills in the five controls.
        d.system_id = c.system_id;
        sinfo_port_controls(&d);
        // The fields are copied into a plain array because references to members of the packed
        // record cannot be given to EXPECT_EQ.
        const long got[5] = {d.serial_a, d.serial_b, d.parallel, d.floppy, d.fixed_disk};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.want[i]) << c.what << ", value " << i;
    }
}

}  // namespace
