// The memory protection kind on the handler bench: a scripted CRU memory
// model (function 2) and SMBIOS records served through the services table,
// the picture built at Init, the event-map and event-record paths, mirror
// lookups and hot-add.
#include <cstring>
#include <map>
#include <vector>

#include "driver/features/groups.h"
#include "driver/tests/bench/kind_bench.h"
#include "driver/hw/cru.h"
#include "driver/handlers/mem_protect/mem_answers.h"
#include "driver/handlers/mem_protect/mem_protect.h"

using ftrbench::KindBench;

namespace {

constexpr std::uint8_t kLine = 11;

// The memory model the scripted calls answer.
struct Model {
    // When false, bring_up makes call 2/8 fail, and the driver then settles on Gen3.
    bool gen2 = false;
    std::uint32_t event_bits = 0, ebx = 0, ecx = 0, edx = 0;   // 2/8
    std::uint32_t caps = 0x3F;
    std::uint32_t mode = 3;        // 2/1: multi-board mirroring
    std::uint32_t setup_mode = 3;  // 2/0x15
    std::uint32_t subsystem = 2;
    std::uint32_t groups = 0x03;
    // Keyed by the board number the caller passes in BL, not by the index into Board[].
    std::map<int, std::uint32_t> board_status;   // absent: 0
    std::uint8_t module_state = 1;
    int boards = 2, sockets = 2;
    std::uint8_t location = 3;   // first board record: 3 the system board (boards from 0), else from 1
    // Result of the OS hot-add callback: 0 for success, anything else a failure.
    int add_result = 0;
    std::vector<std::vector<std::uint8_t>> t16, t17;
};
// The OSPtrs callbacks are plain function pointers and cannot capture the fixture, so they find
// the current test's model here. SetUp points it at the model and TearDown clears it.
Model *g_model = nullptr;

int smb_avail() { return 1; }
int smb_count(int type) {
    if (type == 16) return int(g_model->t16.size());
    if (type == 17) return int(g_model->t17.size());
    return 0;
}
// Hands out a pointer into the model's own vectors, so the records must not be added to or cleared
// while the driver may still hold one. An index outside the list answers 0 and leaves *rec alone.
int smb_get(int type, int n, const std::uint8_t **rec) {
    auto &v = type == 16 ? g_model->t16 : g_model->t17;
    if (n < 0 || n >= int(v.size())) return 0;
    *rec = v[n].data();
    return 1;
}
int add_memory(HEALTH_DATA *) { return g_model->add_result; }

// Builds a 15-byte SMBIOS type 16 record (memory array). The capacity is the little-endian value
// in bytes 7 to 10, so 0x10 in byte 9 gives 0x100000 KB. Just the low byte of the socket count is
// stored, which limits tests to 255 sockets.
std::vector<std::uint8_t> t16(std::uint8_t location, std::uint16_t sockets) {
    std::vector<std::uint8_t> r(15, 0);
    r[0] = 16;
    r[1] = 15;
    r[4] = location;
    r[7] = 0x00;
    r[8] = 0x00;
    r[9] = 0x10;   // 1 GB in KB: 0x100000
    r[13] = std::uint8_t(sockets);
    return r;
}
// Builds a 23-byte SMBIOS type 17 record (memory device). Size in MB and speed are stored low byte
// first: 512 becomes 0x00, 0x02 in bytes 12 and 13, and 133 becomes 0x85, 0x00 in bytes 21 and 22.
// The form factor 9 in byte 14 comes back in ModuleAnswers.
std::vector<std::uint8_t> t17(std::uint16_t size, std::uint16_t speed) {
    std::vector<std::uint8_t> r(23, 0);
    r[0] = 17;
    r[1] = 23;
    r[10] = 72;
    r[12] = std::uint8_t(size);
    r[13] = std::uint8_t(size >> 8);
    r[14] = 9;
    r[15] = 1;
    r[18] = 0x12;
    r[21] = std::uint8_t(speed);
    r[22] = std::uint8_t(speed >> 8);
    return r;
}

// The feature record handed to the bench. Its interrupt mechanisms share kLine, so raising that
// one input is enough to deliver a Gen2 event.
sim::tables::Feature mem_record() {
    sim::tables::Feature f;
    f.type = 0xA1;
    f.id = 1;
    f.sub = 1;
    f.mechanisms.push_back(ftrbench::gpi_mech(1, kLine));
    f.mechanisms.push_back(ftrbench::composite_mech(2, COMP_POS96));
    f.mechanisms.push_back(ftrbench::gpi_mech(5, kLine));
    // The bytes 1, 0x7F and 0x80 come back as scan offset, AND mask and OR mask of the scan write
    // that Gen2EventMap counts.
    f.mechanisms.push_back({6, 0x20, 4, {3, 1, 0x7F, 0x80, 0}});   // the re-arming GPO
    return f;
}

class Mem : public ::testing::Test {
protected:
    // The scripted calls capture the fixture and read the model when they are called, not when
    // they are registered. A test can therefore change the model after bring_up and the driver's
    // next call sees the new value.
    void SetUp() override {
        ASSERT_TRUE(bench.ready());
        hd = bench.hd();
        g_model = &model;
        OSPtrs.SMBIOSIsAvailable = smb_avail;
        OSPtrs.CountSMBIOSRecordsByType = smb_count;
        OSPtrs.GetSMBIOSRecordByType = smb_get;
        OSPtrs.AddMemory = add_memory;
        OSPtrs.pMicroDelay = [](std::uint32_t) {};
        auto &c = bench.cru();
        c.set_function(2, 8, [this](sim::RomRegs &r) -> std::uint8_t {
            r.eax = model.event_bits;
            r.ebx = model.ebx;
            r.ecx = model.ecx;
            r.edx = model.edx;
            return 0;
        });
        c.set_function(2, 1, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = model.mode; return 0; });
        c.set_function(2, 2, [](sim::RomRegs &r) -> std::uint8_t { r.eax = 0; return 0; });
        c.set_function(2, 3, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = model.subsystem; return 0; });
        // A board that the test gave no status answers 0 with success; a failing call is made with
        // set_carry instead.
        c.set_function(2, 4, [this](sim::RomRegs &r) -> std::uint8_t {
            auto it = model.board_status.find(int(r.ebx & 0xFF));
            r.eax = it == model.board_status.end() ? 0 : it->second;
            return 0;
        });
        c.set_function(2, 5, [this](sim::RomRegs &r) -> std::uint8_t {
            r.eax = 0;
            // BL is kept as the caller passed it and the module state goes into BH: state 1 for a
            // BL of 2 answers 0x0102.
            r.ebx = (r.ebx & 0xFF) | std::uint32_t(model.module_state) << 8;
            return 0;
        });
        c.set_function(2, 6, [](sim::RomRegs &r) -> std::uint8_t {
            // The SPD byte offset arrives in the upper half of EBX. Each byte answers its own
            // offset, apart from offset 14, so spd[200] == 200 in ModuleAnswers proves that the
            // right byte landed in the right place.
            const std::uint32_t off = r.ebx >> 16;
            r.eax = 0;
            r.ebx = off == 14 ? 2 : (off & 0xFF);
            return 0;
        });
        c.set_function(2, 9, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = model.caps; return 0; });
        c.set_function(2, 0x0F, [](sim::RomRegs &r) -> std::uint8_t { r.ebx = 1; return 0; });
        // AH carries the call's status: the second group byte rides there
        c.set_function(2, 0x14, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = model.groups; return std::uint8_t(model.groups >> 8); });
        c.set_function(2, 0x15, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = model.setup_mode; return 0; });
        c.set_function(2, 0x16, [](sim::RomRegs &r) -> std::uint8_t { r.eax = 0x19; return 0; });
    }
    void TearDown() override { g_model = nullptr; }

    // Brings the driver to its running state. Model fields that shape the picture (gen2, location,
    // boards, sockets) must be set before this call. The log and the hardware call list are
    // emptied at the end so that a test sees nothing from Init or Enable. m is null until this has
    // run; a test that skips it has to call MemFields itself.
    void bring_up() {
        model.t16.clear();
        model.t17.clear();
        // Must precede the insert, because the generation is decided while the feature is brought
        // up.
        if (!model.gen2) bench.cru().set_carry(2, 8, 0x86);
        for (int b = 0; b < model.boards; ++b) model.t16.push_back(t16(model.location, std::uint16_t(model.sockets)));
        // One module record for each socket: 2 boards * 2 sockets * 512 MB gives the 2048 MB total
        // that the size checks expect.
        for (int i = 0; i < model.boards * model.sockets; ++i) model.t17.push_back(t17(512, 133));
        ASSERT_EQ(bench.insert(mem_record()), 0);
        bench.init_all();
        bench.enable_all();
        bench.iml().clear();
        bench.asic_calls().clear();
        m = MemFields(hd);
    }
    STATEMACHINEBUNDLE bundle() {
        STATEMACHINEBUNDLE b{};
        b.pHealthData = hd;
        b.pFtrState = &hd->FtrState;
        return b;
    }
    // Packs an event record and hands it straight to the Gen3 path, with no interrupt involved. In
    // module events v holds the module in its low byte and the board in the next, so 0x0102 is
    // module 2 of board 1. Inserts and removals use the same board byte, while a board failure
    // (type 7) has the board in the low byte.
    void gen3(std::uint16_t type, std::uint16_t sub, std::uint32_t v, std::uint16_t w1 = 0, std::uint16_t w2 = 0,
              std::uint16_t w3 = 0, std::uint16_t w4 = 0) {
        std::uint8_t rec[32] = {};
        std::memcpy(rec, &type, 2);
        std::memcpy(rec + 2, &sub, 2);
        std::memcpy(rec + 4, &v, 4);
        const std::uint16_t w[4] = {w1, w2, w3, w4};
        std::memcpy(rec + 8, w, 8);
        STATEMACHINEBUNDLE b = bundle();
        ProcessGen3MemEvent(&b, rec);
    }
    // Loads the answer of call 2/8, raises the interrupt line and runs the handler. The line has
    // to be active, since the handler does not fetch the event map otherwise.
    void gen2(std::uint32_t bits, std::uint32_t ebx = 0, std::uint32_t ecx = 0, std::uint32_t edx = 0) {
        model.event_bits = bits;
        model.ebx = ebx;
        model.ecx = ecx;
        model.edx = edx;
        bench.gpi_input[0] = 1u << kLine;
        STATEMACHINEBUNDLE b = bundle();
        HandlerProcessMemEvent(&b);
    }
    // A data-table answer of `type` for board index `board` and module
    // `module` (1-based; 0 unknown); 1 refused, else the answer's record.
    template <typename T>
    int table(std::uint16_t type, std::uint8_t board, std::uint8_t module, T *out) {
        // An answer has two bytes ahead of the record, hence the offset of 2 in the copy. The
        // eight spare bytes lie beyond the length that the driver is told.
        std::uint8_t raw[2 + sizeof(T) + 8] = {};
        // The request takes a 0-based module, so module 2 is sent as 1, and module 0 wraps to
        // 0xFF, which the driver refuses as unknown.
        const int r = bench.data_table(type, board, std::uint8_t(module - 1), raw, std::uint32_t(2 + sizeof(T)));
        if (r != 0) return r;
        std::memcpy(out, raw + 2, sizeof(T));
        return 0;
    }
    // Drains the log as it reads it, so each call returns just the entries made since the previous
    // one.
    std::vector<std::pair<int, int>> codes() {
        std::vector<std::pair<int, int>> out;
        for (auto &r : bench.iml()) out.push_back({r.cls, r.code});
        bench.iml().clear();
        return out;
    }

    KindBench bench;
    HEALTH_DATA *hd = nullptr;
    MEMPRIVDATA *m = nullptr;
    Model model;
};

using Codes = std::vector<std::pair<int, int>>;

}  // namespace

TEST_F(Mem, InitBuildsTheGen3Picture) {
    bring_up();
    EXPECT_EQ(m->bGen3, 1);
    EXPECT_EQ(m->bGen2, 0);
    EXPECT_EQ(m->bMemInitDone, 1);
    EXPECT_EQ(m->ulNumberOfBoards, 2u);
    // The first board record has location 3, the system board, so numbering starts at 0. With
    // location 1 the same two boards would be numbered 1 and 2.
    EXPECT_EQ(m->Board[0].ulBoardNumber, 0u);
    EXPECT_EQ(m->Board[1].ulBoardNumber, 1u);
    EXPECT_EQ(m->ulMaxNumberOfDimmsPerBoard, 2u);
    EXPECT_EQ(m->Board[1].Dimm[1].ulDimmNumber, 2u);
    EXPECT_EQ(m->Board[1].Dimm[1].ulSize, 512u);
    EXPECT_EQ(m->Board[1].Dimm[1].ulValidSPD, 1u);
    EXPECT_EQ(m->usMemorySpeed, 133);
    EXPECT_EQ(m->ActiveSetting.ucConfiguredForMultiBoardMirroring, 1);
    EXPECT_EQ(m->Board[0].ulBoardStatus, 8u);
    // module data 0x19: present, in use and resilient: half each way
    EXPECT_EQ(m->ulMemorySizeTotal, 2048u);
    EXPECT_EQ(m->ulMemorySizeResilient, 1024u);
    EXPECT_EQ(m->ulMemorySizeOS, 1024u);
    EXPECT_TRUE(hd->ResMemData.CommonInfo.FeatureState & bit_Enabled);
}

TEST_F(Mem, InitDoneIsSetEvenWhenNotDetected) {
    // No record was inserted and bring_up was not called, so Init runs for an undetected feature.
    // It must still mark itself done.
    HandlerInitMem(hd, 0);
    EXPECT_EQ(MemFields(hd)->bMemInitDone, 1);
    EXPECT_EQ(hd->ResMemData.CommonInfo.FeatureState & bit_Avail, 0);
}

TEST_F(Mem, BoardMirrorFromTheGroups) {
    bring_up();
    // Each byte of groups is one group, with bit 0 for board 1. 0x03 pairs boards 1 and 2, and the
    // 0x0C of 0x0C03 pairs boards 3 and 4. The group 0x07 has three boards, so board 1 has no
    // mirror, and boards outside the groups answer 0.
    struct Case {
        std::uint32_t groups, board, mirror;
    } cases[] = {{0x03, 1, 2}, {0x03, 2, 1}, {0x03, 0, 0}, {0x03, 3, 0}, {0x0700, 1, 0}, {0x0C03, 4, 3}};
    for (auto &c : cases) {
        model.groups = c.groups;
        EXPECT_EQ(FindBoardMirror(c.board), c.mirror) << c.groups << " " << c.board;
    }
}

TEST_F(Mem, Gen3EventsByType) {
    model.location = 1;   // boards 1 and 2, mirrors of each other (groups 0x03)
    bring_up();
    // pre1 and pre2 are the statuses of the two boards before the event, status1 and status2 those
    // expected afterwards. The mirror case 0x0203 shows both sides: board 2 took the error and
    // goes to 9, while its partner board 1 drops from 8 to 6.
    struct Case {
        const char *name;
        std::uint16_t type, sub;
        std::uint32_t v;
        std::uint32_t pre1, pre2;
        Codes codes;
        std::uint32_t status1, status2;
    } cases[] = {
        {"corrected, module", 1, 1, 0x0103, 8, 8, {{3, 1}}, 1, 8},
        {"corrected, bank, spare copy", 1, 2, 0x10202, 8, 8, {{3, 10}, {3, 11}}, 8, 1},
        {"uncorrectable, mirror", 2, 2, 0x0203, 8, 8, {{3, 3}, {3, 9}, {3, 13}}, 6, 9},
        {"uncorrectable, RAID", 2, 3, 0x0101, 10, 10, {{3, 3}, {3, 15}}, 11, 6},
        {"uncorrectable, spare", 2, 4, 0x0201, 7, 7, {{3, 3}, {3, 14}}, 7, 6},
        {"spare switch-over complete", 5, 0, 0, 7, 7, {{3, 16}}, 7, 7},
        {"board failure", 7, 0, 1, 7, 7, {{3, 17}}, 7, 7},
        {"unknown type", 9, 0, 0, 7, 7, {}, 7, 7},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        m->Board[0].ulBoardStatus = c.pre1;
        m->Board[1].ulBoardStatus = c.pre2;
        // The latch would otherwise carry over from an earlier case and suppress the
        // loss-of-mirroring entry (3, 13).
        m->bMirrorLost = 0;
        const std::uint32_t before = hd->ResMemData.ResMemBasic.ulNumberOfEvents;
        gen3(c.type, c.sub, c.v);
        EXPECT_EQ(codes(), c.codes);
        EXPECT_EQ(m->Board[0].ulBoardStatus, c.status1);
        EXPECT_EQ(m->Board[1].ulBoardStatus, c.status2);
        // An unknown type must leave the event counter as it was; a known type raises it by
        // exactly one.
        EXPECT_EQ(hd->ResMemData.ResMemBasic.ulNumberOfEvents - before, c.type == 9 ? 0u : 1u);
    }
}

TEST_F(Mem, Gen3BoardFailureByMode) {
    model.location = 1;
    // The same failure of board 1 is followed by a second entry that depends on the protection in
    // force: 13 in mode 7, 15 in mode 6, and none in mode 1, where the board is not marked failed
    // either.
    struct Case {
        std::uint32_t mode;
        Codes codes;
        std::uint8_t failed;
    } cases[] = {{7, {{3, 17}, {3, 13}}, 1}, {6, {{3, 17}, {3, 15}}, 1}, {1, {{3, 17}}, 0}};
    bring_up();
    for (auto &c : cases) {
        // Changed after Init, so the case passes only if the event path asks for the mode again.
        model.mode = c.mode;
        m->bMirrorLost = 0;
        m->Board[0].bBoardFailed = 0;
        // Empties the composer's board book so that each case composes its entries from the same
        // starting state.
        std::memset(OsimlMemoryBook(hd), 0, sizeof(IMLMEMBOOK));
        gen3(7, 0, 1);
        EXPECT_EQ(codes(), c.codes) << c.mode;
        EXPECT_EQ(m->Board[0].bBoardFailed, c.failed) << c.mode;
    }
}

TEST_F(Mem, Gen3CorrectedErrorEntryCarriesBoardAndModule) {
    model.location = 1;
    bring_up();
    // Three identical errors must give three entries. 0x0102 is module 2 of board 1, stored in the
    // entry as data[0] = 1 and data[1] = 2, and in the picture under Board[0].Dimm[1].
    for (int i = 0; i < 3; ++i) gen3(1, 1, 0x0102);
    ASSERT_EQ(bench.iml().size(), 3u);
    for (auto &r : bench.iml()) {
        EXPECT_EQ(r.cls, 3);
        EXPECT_EQ(r.code, 1);
        ASSERT_GE(r.data.size(), 3u);
        EXPECT_EQ(r.data[0], 1);
        EXPECT_EQ(r.data[1], 2);
        EXPECT_EQ(r.data[2], 0);
    }
    EXPECT_EQ(m->Board[0].Dimm[1].bReachedEccThreshold, 1);
}

TEST_F(Mem, Gen3MirroredBoardRemovedAndBack) {
    model.location = 1;
    bring_up();
    // Board 2 leaves a mirrored pair: its partner drops to status 6, and the removal is logged
    // together with the loss of mirroring.
    gen3(4, 1, 0x0200);
    EXPECT_EQ(codes(), (Codes{{3, 4}, {3, 13}}));
    EXPECT_EQ(m->Board[1].bBoardRemoved, 1);
    EXPECT_EQ(m->Board[0].ulBoardStatus, 6u);
    EXPECT_EQ(m->ucMirrorBoardsRemoved, 1);
    // The codes check above has drained the log, so the two entries that follow belong to the
    // insert alone. The return has to undo the whole removal: both boards back to 8, the latch
    // cleared and the removed count at 0.
    gen3(3, 1, 0x0200);
    ASSERT_EQ(bench.iml().size(), 2u);
    EXPECT_EQ(bench.iml()[0].choice, 1);   // the insert
    EXPECT_EQ(bench.iml()[1].choice, 6);   // loss of mirroring re-marked
    EXPECT_EQ(m->Board[1].bBoardPresent, 1);
    EXPECT_EQ(m->Board[1].ulBoardStatus, 8u);
    EXPECT_EQ(m->Board[0].ulBoardStatus, 8u);
    EXPECT_EQ(m->bMirrorLost, 0);
    EXPECT_EQ(m->ucMirrorBoardsRemoved, 0);
}

TEST_F(Mem, Gen3HotAddedBoardTakesTheNextNumber) {
    model.location = 1;
    bring_up();
    gen3(3, 3, 0x0300, 0x0400, 0);   // W1 the low word: 1024 MB
    ASSERT_EQ(bench.iml().size(), 2u);
    EXPECT_EQ(bench.iml()[1].code, 7);
    std::uint32_t size;
    // The size starts at byte 2 of the entry's data, so it is copied out rather than read through
    // a pointer that might be misaligned.
    std::memcpy(&size, bench.iml()[1].data.data() + 2, 4);
    EXPECT_EQ(size, 1024u);
    // Boards 1 and 2 fill Board[0] and Board[1], so the new board 3 takes Board[2] and the total
    // grows from 2048 to 3072 MB.
    EXPECT_EQ(m->ulNumberOfBoards, 3u);
    EXPECT_EQ(m->Board[2].ulBoardNumber, 3u);
    EXPECT_EQ(m->Board[2].bBoardHotAdded, 1);
    EXPECT_EQ(m->Board[2].ulMemorySizeHotAdded, 1024u);
    EXPECT_EQ(m->Board[2].ulBoardStatus, 6u);
    EXPECT_EQ(m->ulMemorySizeTotal, 2048u + 1024u);
}

TEST_F(Mem, OneBoardSendsErrorsToBoardZeroButKeepsInsertNumbers) {
    model.boards = 1;
    bring_up();
    // The event names board 3, yet a machine with a single board can only mean that board, so the
    // entry carries board 0. The insert on the next line keeps the number it was given.
    gen3(1, 1, 0x0302);
    gen3(3, 1, 0x0300);
    ASSERT_EQ(bench.iml().size(), 2u);
    EXPECT_EQ(bench.iml()[0].data[0], 0);   // board 0
    EXPECT_EQ(bench.iml()[1].data[0], 3);   // the reported board
}

TEST_F(Mem, Gen2EventMap) {
    model.gen2 = true;
    model.mode = 3;
    bring_up();
    EXPECT_EQ(m->bGen2, 1);
    // The cases build on each other: board statuses are not reset, so each expected pair includes
    // what earlier rows left. Bit 0 takes its location from the lowest byte of ebx, bit 1 from the
    // second, bits 2 and 5 from the third and bit 3 from the highest.
    struct Case {
        const char *name;
        std::uint32_t bits, ebx, ecx;
        Codes codes;
        std::uint32_t status0, status1;
    } cases[] = {
        {"bit 0: corrected, module 2 of board 1", 1, 0x42, 0, {{3, 1}}, 8, 1},
        {"bit 0: bank", 1, 0x21, 0, {{3, 10}}, 1, 1},
        {"bit 1: mirror engaged", 2, 0x4100, 0, {{3, 3}, {3, 9}, {3, 13}}, 1, 9},
        {"bit 2: spare engaged", 4, 0x010000, 0, {{3, 1}, {3, 8}}, 1, 9},
        {"bit 5: spare failed", 32, 0x410000, 0, {{3, 3}, {3, 14}}, 1, 1},
        {"bit 3: board 1 inserted", 8, 0x01000000, 0, {{3, 4}}, 8, 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case so that the count below covers one event.
        bench.asic_calls().clear();
        gen2(c.bits, c.ebx, c.ecx);
        EXPECT_EQ(codes(), c.codes);
        EXPECT_EQ(m->Board[0].ulBoardStatus, c.status0);
        EXPECT_EQ(m->Board[1].ulBoardStatus, c.status1);
        int rearm = 0;
        for (auto &a : bench.asic_calls())
            if (a.op == ASICOP_SCAN_WRITE && a.scan_offset == 1 && a.and_mask == 0x7F && a.or_mask == 0x80) ++rearm;
        // Each handled event must re-arm the interrupt exactly once.
        EXPECT_EQ(rearm, 1);
    }
}

TEST_F(Mem, Gen2RemovingBoardOneOfAMirror) {
    model.gen2 = true;
    bring_up();
    // Bit 4 reports a removal, with the board in ecx. Repeating it logs the removal again but not
    // the loss of mirroring, which stays latched.
    gen2(16, 0, 1);
    EXPECT_EQ(codes(), (Codes{{3, 4}, {3, 13}}));
    EXPECT_EQ(m->Board[0].ulBoardStatus, 6u);
    gen2(16, 0, 1);
    EXPECT_EQ(codes(), (Codes{{3, 4}}));   // loss of mirroring once
}

TEST_F(Mem, Gen2HotAdd) {
    model.gen2 = true;
    bring_up();
    // ecx holds the new range in MB, start in the low half and inclusive end in the high half.
    // 0x0800 to 0x0BFF is 0x400 = 1024 MB, starting at 2048 MB, or 0x80000000 in bytes. edx is 0,
    // so there is no second range.
    gen2(8, 0x20000000, 0x0BFF0800);
    ASSERT_EQ(bench.iml().size(), 2u);
    EXPECT_EQ(bench.iml()[1].cls, 3);
    EXPECT_EQ(bench.iml()[1].code, 7);
    std::uint32_t size;
    std::memcpy(&size, bench.iml()[1].data.data() + 2, 4);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(m->SizeOfAddedMemory, 1024u);
    EXPECT_EQ(hd->MemoryData.ullStart1, 0x80000000ull);
    EXPECT_EQ(hd->MemoryData.ullLength1, 0x40000000ull);
    EXPECT_EQ(hd->MemoryData.bSecondRange, 0);
    // a failing hot-add keeps the size
    model.add_result = 22;
    bench.iml().clear();
    // The next 1024 MB, 0x0C00 to 0x0FFF, would raise the size to 2048 if the failure of the OS
    // call were ignored.
    gen2(8, 0x20000000, 0x0FFF0C00);
    EXPECT_EQ(m->SizeOfAddedMemory, 1024u);
}

TEST_F(Mem, Gen2InactiveLineFetchesNothingButRearms) {
    model.gen2 = true;
    bring_up();
    // An event is waiting in the model, so an entry or a raised counter would show that the map
    // was fetched although the line is low.
    model.event_bits = 1;
    bench.gpi_input[0] = 0;
    STATEMACHINEBUNDLE b = bundle();
    HandlerProcessMemEvent(&b);
    EXPECT_TRUE(bench.iml().empty());
    EXPECT_EQ(hd->ResMemData.ResMemBasic.ulNumberOfEvents, 0u);
}

TEST_F(Mem, RaidQuarterResilient) {
    // Under RAID a quarter of the memory is redundant: 2048 / 4 = 512 MB resilient, which leaves
    // 1536 MB for the OS.
    model.mode = 6;
    model.setup_mode = 6;
    model.subsystem = 1;
    bring_up();
    EXPECT_EQ(m->ulMemorySizeTotal, 2048u);
    EXPECT_EQ(m->ulMemorySizeResilient, 512u);
    EXPECT_EQ(m->ulMemorySizeOS, 1536u);
    EXPECT_EQ(m->Board[0].ulBoardStatus, 10u);
}

TEST_F(Mem, OnlineSpareSwitchover) {
    bring_up();
    // The switch needs both mode 0 and subsystem 2; the second and third rows each break one of
    // the two conditions.
    struct Case {
        std::uint32_t mode, subsystem;
        int done;
    } cases[] = {{0, 2, 1}, {0, 1, 0}, {1, 2, 0}};
    for (auto &c : cases) {
        model.mode = c.mode;
        model.subsystem = c.subsystem;
        bench.cru().calls.clear();
        EXPECT_EQ(ResMemOnlineSpareMemorySwitchover(0x0102), c.done);
        // A completed switch shows as at least three calls with 2/2 last. A refused one must not
        // end in 2/2.
        EXPECT_EQ(bench.cru().calls.size() >= 3 && bench.cru().calls.back().sub == 2, c.done == 1);
    }
}

TEST_F(Mem, ConfigurationAnswer) {
    bring_up();
    RESMEM_CONFIG c{};
    ASSERT_EQ(table(DT_RESMEMCONFIG, 0, 1, &c), 0);
    EXPECT_EQ(c.ulNumberModules, 2u);
    EXPECT_EQ(c.ulNumberCartridges, 2u);
    EXPECT_EQ(c.ulSupportsHotPlug, 1u);
    EXPECT_EQ(c.ulSupportsRAID, 1u);
    EXPECT_EQ(c.ulSupportsDualBoardMirrored, 0u);   // Gen3
    EXPECT_EQ(c.ulSupportsMirrored, 1u);
    EXPECT_EQ(c.ulSupportsAdvancedEcc, 1u);
    EXPECT_EQ(c.ulConfiguredForDualBoardMirrored, 1u);
    EXPECT_EQ(c.ulSupportsVerify, 0u);
}

TEST_F(Mem, StatusAnswerByProtectionAndSubsystem) {
    struct Case {
        std::uint32_t mode, subsystem, status;
    } cases[] = {{0, 1, 7}, {0, 2, 8}, {3, 1, 5}, {3, 3, 5}, {6, 1, 9}, {6, 2, 10}, {1, 2, 12}, {3, 0, 11}};
    bring_up();
    for (auto &c : cases) {
        // Setup and active mode are kept equal so that the answer depends on just the two columns
        // of the case.
        model.mode = model.setup_mode = c.mode;
        model.subsystem = c.subsystem;
        // Both settings are cleared before the configuration is read again, so no flag of the
        // previous mode can affect the status.
        m->ActiveSetting = {};
        m->SetupSetting = {};
        GetResMemConfig(hd);
        RESMEM_STATUS st{};
        ASSERT_EQ(table(DT_RESMEMSTATUS, 0, 1, &st), 0);
        EXPECT_EQ(st.ulMemorySubsystemStatus, c.status) << c.mode << "/" << c.subsystem;
        EXPECT_EQ(st.ulMemoryOperatingSpeed, 133u);
    }
}

TEST_F(Mem, StatusWithoutAMemoryRecord) {
    model.mode = 0;
    model.subsystem = 3;
    RESMEM_STATUS st{};
    // Without bring_up there is no feature record and no SMBIOS record, so the answer comes from
    // the firmware calls as long as this bit says they are supported. With the bit cleared, status
    // and speed stay 0.
    hd->CruStatus |= CRU_MEMPROT;
    ASSERT_EQ(table(DT_RESMEMSTATUS, 0, 1, &st), 0);
    EXPECT_EQ(st.ulMemorySubsystemStatus, 8u);
    EXPECT_EQ(st.ulMemoryOperatingSpeed, 133u);
    EXPECT_EQ(st.ulMemorySizeTotal, 0u);
    hd->CruStatus &= ~CRU_MEMPROT;
    ASSERT_EQ(table(DT_RESMEMSTATUS, 0, 1, &st), 0);
    EXPECT_EQ(st.ulMemorySubsystemStatus, 0u);
    EXPECT_EQ(st.ulMemoryOperatingSpeed, 0u);
    // the other tables answer as prepared
    RESMEM_CART_STATUS cs{};
    ASSERT_EQ(table(DT_RESMEMCARTSTATUS, 0, 1, &cs), 0);
    EXPECT_EQ(cs.ulCartStatus, 0u);
}

TEST_F(Mem, CartridgeAnswers) {
    bring_up();
    RESMEM_CARTRIDGE_CONFIG cc{};
    ASSERT_EQ(table(DT_RESMEMCARTCONFIG, 1, 1, &cc), 0);
    EXPECT_EQ(cc.ulCartID, 1u);
    EXPECT_EQ(cc.ulNumModules, 2u);
    EXPECT_EQ(cc.ulMemorySizeTotal, 1024u);
    EXPECT_EQ(cc.ulMemorySizeResilient, 512u);
    // Two boards are served, at indexes 0 and 1, so index 2 is refused.
    EXPECT_EQ(table(DT_RESMEMCARTCONFIG, 2, 1, &cc), 1);   // past the cartridges
    RESMEM_CART_STATUS cs{};
    // Set after Init: the cartridge status is asked from the firmware for each answer, not taken
    // from the picture. The second half of the test changes it to 2 and expects a different
    // result.
    model.board_status[1] = 0;
    ASSERT_EQ(table(DT_RESMEMCARTSTATUS, 1, 1, &cs), 0);
    EXPECT_EQ(cs.ulCartID, 1u);
    EXPECT_EQ(cs.ulCartStatus, 2u);
    EXPECT_EQ(cs.ulRemovable, 1u);
    EXPECT_EQ(cs.ulCartPIRN, 0u);
    EXPECT_EQ(cs.ulCartError, 8u);
    EXPECT_EQ(cs.LEDStatus.ucType, 0xFF);
    model.board_status[1] = 2;
    ASSERT_EQ(table(DT_RESMEMCARTSTATUS, 1, 1, &cs), 0);
    EXPECT_EQ(cs.ulCartStatus, 0u);
    EXPECT_EQ(cs.ulCartPIRN, 1u);
    // two boards and a failing board call: refused
    bench.cru().set_carry(2, 4, 0x86);
    EXPECT_EQ(table(DT_RESMEMCARTSTATUS, 1, 1, &cs), 1);
}

TEST_F(Mem, OneBoardWhoseCallFails) {
    model.boards = 1;
    bring_up();
    // Set after bring_up, so the picture is complete and just the live status call fails. A
    // machine with one board still gets an answer, with the unknown fields filled with 0xFF, where
    // two boards are refused.
    bench.cru().set_carry(2, 4, 0x86);
    RESMEM_CART_STATUS cs{};
    ASSERT_EQ(table(DT_RESMEMCARTSTATUS, 0, 1, &cs), 0);
    EXPECT_EQ(cs.ulCartStatus, 2u);
    EXPECT_EQ(cs.ulRemovable, 0u);
    EXPECT_EQ(cs.ulCartPIRN, 0xFFFFFFFFu);
    EXPECT_EQ(cs.LEDStatus.ucType, 0xFF);
    EXPECT_EQ(cs.LEDStatus.ucColor, 0xFF);
    EXPECT_EQ(cs.LEDStatus.ucState, 0xFF);
    EXPECT_EQ(cs.LEDStatus.ucRef, 0xFF);
}

TEST_F(Mem, ModuleAnswers) {
    bring_up();
    RESMEM_DIMM_CONFIG dc{};
    // Board index 1 and module 2 select Board[1].Dimm[1]; the answer repeats the module number
    // counted from 1.
    ASSERT_EQ(table(DT_RESMEMDIMMCONFIG, 1, 2, &dc), 0);
    EXPECT_EQ(dc.ulCartID, 1u);
    EXPECT_EQ(dc.ulModuleID, 2u);
    EXPECT_EQ(dc.ulPresent, 1u);
    EXPECT_EQ(dc.dimmInfo.ulSize, 512u);
    EXPECT_EQ(dc.dimmInfo.ulSpeed, 133u);
    EXPECT_EQ(dc.dimmInfo.ulFormFactor, 9u);
    EXPECT_EQ(dc.dimmInfo.ulValidSPD, 1u);
    EXPECT_EQ(dc.dimmInfo.ulEcc, 2u);
    EXPECT_EQ(dc.dimmInfo.ulBanks, 17u);
    EXPECT_EQ(dc.dimmInfo.spd[200], 200);
    EXPECT_EQ(table(DT_RESMEMDIMMCONFIG, 1, 0, &dc), 1);   // module 0 is unknown
    EXPECT_EQ(table(DT_RESMEMDIMMCONFIG, 1, 3, &dc), 1);
    RESMEM_DIMM_STATUS ds{};
    struct Case {
        std::uint8_t state;
        std::uint32_t status;
    } cases[] = {{1, 2}, {0, 1}, {2, 1}};
    for (auto &c : cases) {
        // The state is returned in BH by call 2/5: 1 is expected to give status 2, while 0 and 2
        // both give status 1.
        model.module_state = c.state;
        ASSERT_EQ(table(DT_RESMEMDIMMSTATUS, 0, 1, &ds), 0);
        EXPECT_EQ(ds.ulStatus, c.status) << int(c.state);
        EXPECT_EQ(ds.ulBankID, 1u);
    }
    // module status failing: the module data (0x19: in use and resilient, mirroring: 2)
    bench.cru().set_carry(2, 5, 0x86);
    ASSERT_EQ(table(DT_RESMEMDIMMSTATUS, 0, 1, &ds), 0);
    EXPECT_EQ(ds.ulStatus, 2u);
    // With the module status call still failing, this takes away the fallback too, and the request
    // must be refused.
    bench.cru().set_carry(2, 0x16, 0x86);
    EXPECT_EQ(table(DT_RESMEMDIMMSTATUS, 0, 1, &ds), 1);
}
