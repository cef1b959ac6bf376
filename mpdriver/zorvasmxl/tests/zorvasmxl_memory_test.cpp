// The memory model over a scripted CRU memory service and SMBIOS tables:
// configuration, status and sizes, the data-table answers, and memory
// events turned into IML entries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "mpdriver/zorvasmxl/tests/zorv_fixture.h"
#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"
#include "mpdriver/zorvasmxl/zorvasmxl_memory.h"

namespace {

using namespace zorvasmxl;
using Bytes = std::vector<std::uint8_t>;

// What the firmware says of one DIMM. In the data word bit 0 is present, 0x08 in use and 0x10 held
// in reserve, so 0x19 is a DIMM half in use and half in reserve.
struct Dimm {
    std::uint32_t data = 0x09;   // present, in use
    std::uint8_t bank_designation = 'A', group_size = 2, group = 1;
};

// The platform: CRU memory calls and events, SMBIOS structures.
struct Platform {
    // Whole answers to single sub-functions: caps for 9, active_mode for 1, setup_mode for 21,
    // subsystem for 3 and groups for 20. The active and set-up modes are separate so that a test
    // can make them differ.
    std::uint32_t caps = 0, active_mode = 1, setup_mode = 1, subsystem = 1, groups = 0;
    std::map<std::uint32_t, std::uint32_t> board_status;   // board -> EAX
    std::map<std::uint32_t, std::uint8_t> board_bits;
    std::map<std::pair<int, int>, Dimm> dimms;
    // Board, slot and offset of SPD bytes whose read reports an error in the reply while the call
    // itself succeeds, unlike the entries in failing.
    std::set<std::tuple<int, int, int>> bad_spd;
    std::set<int> failing;   // sub-functions that fail
    std::vector<std::array<std::uint32_t, 3>> events;   // type|sub<<16, word1, word2
    std::vector<std::tuple<int, int, int, int>> calls;  // sub, bytes 4, 5, 6
    std::vector<Bytes> t16, t202;
    std::map<std::uint16_t, Bytes> t17;
    std::uint64_t delayed = 0;
    int delays = 0;
};
// The hooks are plain function pointers with no context argument, so they reach the script through
// this global. It is set while a Model lives, and two Models must not overlap.
Platform *g_p = nullptr;
std::vector<Bytes> g_logged;
// Raised before each use, so the first entry gets 101. A new Model does not reset it.
std::int32_t g_next = 100;

// Makes bytes differ by slot and offset, so a read from the wrong place shows. Board 0, slot 1,
// offset 200 gives 201; sums past 255 wrap.
std::uint8_t spd_byte(int board, int slot, int off) { return std::uint8_t(board * 16 + slot + off); }

// Stands in for the ROM service. The function is in the high byte of the first register and the
// sub-function in the low byte; the reply goes into the same registers. Returning 0 means the
// function is not served, while 1 with the low flag bit set means it was served and failed.
int fake_cru(CMN_REGISTERS *r) {
    Platform &p = *g_p;
    const int fn = r->u1.b.h, sub = r->u1.b.l;
    // The arguments are copied out first because the reply clears the whole register block.
    const int a = r->u2.b.l, b = r->u2.b.h, c = r->u2.b.b2;
    if (fn == 10 && sub == 1) {
        std::memset(r, 0, sizeof *r);
        // Each call hands over one event and drops it from the queue. An empty queue answers with
        // all registers zero.
        if (!p.events.empty()) {
            r->u1.l = p.events.front()[0];
            r->u2.l = p.events.front()[1];
            r->u3.l = p.events.front()[2];
            p.events.erase(p.events.begin());
        }
        return 1;
    }
    if (fn != 2) return 0;
    // Recorded before the failure check, so calls() counts failed calls as well.
    p.calls.emplace_back(sub, a, b, c);
    std::memset(r, 0, sizeof *r);
    if (p.failing.count(sub)) {
        r->reflags = 1;
        return 1;
    }
    switch (sub) {
    case 1: r->u1.l = p.active_mode; break;
    case 3: r->u1.l = p.subsystem; break;
    case 4:
        r->u1.l = p.board_status.count(a) ? p.board_status[a] : 0;
        r->u2.b.l = p.board_bits.count(a) ? p.board_bits[a] : 0;
        break;
    case 6:
        // The error comes back in the first register with the flag bit clear, so a caller has to
        // look at both.
        if (p.bad_spd.count({a, b, c})) r->u1.l = 1;
        else r->u2.b.l = spd_byte(a, b, c);
        break;
    case 9: r->u1.l = p.caps; break;
    case 20: r->u1.l = p.groups; break;
    case 21: r->u1.l = p.setup_mode; break;
    case 22: {
        auto it = p.dimms.find({a, b});
        // A slot that is not scripted answers zeros, which reads as no DIMM present.
        if (it == p.dimms.end()) break;
        r->u1.l = it->second.data;
        r->u2.b.l = it->second.bank_designation;
        r->u2.b.h = it->second.group_size;
        r->u2.b.b2 = it->second.group;
        break;
    }
    default: r->reflags = 1;
    }
    return 1;
}

int fake_count(int type) {
    if (type == 16) return int(g_p->t16.size());
    if (type == 202) return int(g_p->t202.size());
    return 0;
}
// Hands out a pointer to the scripted record itself, not a copy. On a miss the caller's pointer is
// left as it was.
int fake_by_type(int type, int n, std::uint8_t **rec) {
    auto &v = type == 16 ? g_p->t16 : g_p->t202;
    if ((type != 16 && type != 202) || n < 0 || n >= int(v.size())) return 0;
    *rec = v[n].data();
    return 1;
}
int fake_by_handle(std::uint16_t h, std::uint8_t **rec) {
    auto it = g_p->t17.find(h);
    if (it == g_p->t17.end()) return 0;
    *rec = it->second.data();
    return 1;
}
// Adds up the requested time without waiting; the 512 delays of the first test would otherwise
// take over five seconds.
std::uint32_t fake_delay(std::uint32_t usec) {
    g_p->delayed += usec;
    ++g_p->delays;
    return 0;
}
// Takes the place of the log. It numbers the entry in the caller's buffer, then keeps a copy of
// wEvtLength bytes, header and data together, so a wrong length shows in the copy.
std::int32_t capture_log(void *record, std::uint32_t) {
    auto *e = static_cast<EVT_LOG_ENTRY *>(record);
    e->Hdr.dwEvtNumber = std::uint32_t(++g_next);
    const auto *b = static_cast<std::uint8_t *>(record);
    g_logged.emplace_back(b, b + e->Hdr.wEvtLength);
    return g_next;
}

// Builds a type 16 record: location at offset 4, capacity in KB at 7, device count at 13. The
// fields are copied bytewise because 7 and 13 are odd offsets.
Bytes array16(std::uint8_t location, std::uint32_t capacity_kb, std::uint16_t devices) {
    Bytes s(15, 0);
    s[0] = 16;
    s[1] = 15;
    s[4] = location;
    std::memcpy(&s[7], &capacity_kb, 4);
    std::memcpy(&s[13], &devices, 2);
    return s;
}
// A type 202 record ties a type 17 handle to a board byte and a slot; the driver needs it to place
// the DIMM.
Bytes location202(std::uint16_t handle, std::uint8_t board, std::uint8_t slot) {
    Bytes s(8, 0);
    s[0] = 202;
    s[1] = 8;
    std::memcpy(&s[4], &handle, 2);
    s[6] = board;
    s[7] = slot;
    return s;
}
// Builds a type 17 record with the width at offset 10, size at 12 and speed at 21. The fixed width
// 72, form factor 9 and bank 3 come back in the DIMM answers.
Bytes device17(std::uint16_t size_mb, std::uint16_t speed, std::uint8_t type) {
    Bytes s(23, 0);
    s[0] = 17;
    s[1] = 23;
    const std::uint16_t width = 72;
    std::memcpy(&s[10], &width, 2);
    // 1024 is stored as 0x8400, and the tests expect 1024 back.
    const std::uint16_t sz = size_mb | 0x8000;   // bit 15 dropped
    std::memcpy(&s[12], &sz, 2);
    s[14] = 9;   // form factor
    s[15] = 3;   // bank
    s[18] = type;
    std::memcpy(&s[21], &speed, 2);
    return s;
}

// A machine whose memory hooks are replaced by the fakes above. A test fills p, calls
// InitializeMemory itself and then reads the answers or drains events. Member order matters: hd
// comes from m, and saved copies the hooks before the body changes them.
struct Model {
    zorvtest::Machine m;
    HEALTH_DATA *hd;
    OSUTILITYHANDLERS saved;
    Platform p;
    Model() : hd(m.inst->pHlthData), saved(OSPtrs) {
        g_p = &p;
        g_logged.clear();
        OSPtrs.CRURequest = fake_cru;
        OSPtrs.SMBIOSIsAvailable = [] { return 1; };
        OSPtrs.CountSMBIOSRecordsByType = fake_count;
        OSPtrs.GetSMBIOSRecordByType = fake_by_type;
        OSPtrs.GetSMBIOSRecordByHandle = fake_by_handle;
        OSPtrs.pMicroDelay = fake_delay;
        OSPtrs.ImlLog = capture_log;
        OSPtrs.ImlModify = nullptr;
        OSPtrs.ImlDisplay = nullptr;
        // Clears what building the Machine left in the private and public memory data, so that a
        // test starts from an empty model.
        std::memset(&zorvasmxl_hlth(hd)->MemoryData, 0, sizeof(_PRIVMEMORYDATA));
        std::memset(&hd->Public.ResMemData[0], 0, sizeof hd->Public.ResMemData[0]);
    }
    ~Model() {
        // The destructor body runs before the members are destroyed, so the Machine is taken down
        // with its own hooks back in place.
        OSPtrs = saved;
        g_p = nullptr;
    }
    // Describes one DIMM in all three sources: location record, device record and firmware reply.
    // board_byte is what the table says and board is where the firmware lists it, since 0xFF also
    // stands for board 0.
    void dimm(int board_byte, int board, int slot, std::uint16_t size, Dimm d = {}, std::uint8_t type = 19) {
        // Handles stay unique while slots are below 40: board 2 slot 1 gives 0x1100 + 81 = 0x1151,
        // and slot 40 would collide with slot 0 of the next board.
        const std::uint16_t h = std::uint16_t(0x1100 + board * 40 + slot);
        p.t202.push_back(location202(h, std::uint8_t(board_byte), std::uint8_t(slot)));
        p.t17[h] = device17(size, 667, type);
        p.dimms[{board, slot}] = d;
    }
    // A data-table answer: -1 refused, else the bytes copied.
    int table(std::uint16_t type, Bytes *out, std::uint8_t i0 = 0, std::uint8_t i1 = 0,
              std::vector<std::uint8_t> more = {}) {
        MGMTINFO_INPUT in{};
        in.usTypeofData = type;
        in.usSizeofDataAppWants = 400;
        in.ucIndex[0] = i0;
        in.ucIndex[1] = i1;
        // The extra bytes start at index 2, and those past index 7 are dropped.
        for (std::size_t k = 0; k < more.size() && k + 2 < 8; ++k) in.ucIndex[k + 2] = more[k];
        // Two bytes for the length word in front plus the 400 bytes asked for.
        std::uint8_t buf[402] = {};
        if (zorvtest::ops.DtAcquireBuffer(hd, &in, sizeof in, buf, sizeof buf) != 0) return -1;
        std::uint16_t len;
        std::memcpy(&len, buf, 2);
        out->assign(buf + 2, buf + 2 + len);
        return len;
    }
    // Fails the test when the answer's length differs from the structure, and then returns a
    // zeroed structure so the caller's checks still run on defined values.
    template <class T> T answer(std::uint16_t type, std::uint8_t i0 = 0, std::uint8_t i1 = 0) {
        Bytes b;
        T t{};
        EXPECT_EQ(table(type, &b, i0, i1), int(sizeof(T))) << type;
        if (b.size() == sizeof t) std::memcpy(&t, b.data(), sizeof t);
        return t;
    }
    int calls(int sub) const {
        int n = 0;
        for (auto &c : p.calls) n += std::get<0>(c) == sub;
        return n;
    }
    _PRIVMEMORYDATA &mem() { return zorvasmxl_hlth(hd)->MemoryData; }
};

void install_tables() {
    zorvtest::asr_rows();
    zorvtest::memory_rows();
}

TEST(ZorvMemory, OneArrayOnTheSystemBoard) {
    Model t;
    install_tables();
    Bytes b;
    EXPECT_EQ(t.table(1700, &b), -1) << "before the start";
    t.p.caps = 0x1D;   // spare, hot replace, hot add, single-board mirroring
    // The set-up mode says mirrored while the active mode says advanced ECC. The configuration
    // must follow the first and the status the second.
    t.p.setup_mode = 7;
    t.p.active_mode = 1;
    t.p.subsystem = 2;
    t.p.t16.push_back(array16(3, 8 * 1024 * 1024, 4));
    // Board byte 0xFF here and 0 on the next line both have to land on board 0.
    t.dimm(0xFF, 0, 1, 1024);
    t.dimm(0, 0, 2, 2048);
    t.p.dimms[{0, 3}] = Dimm{0};   // an empty socket the tables do not list
    EXPECT_EQ(InitializeMemory(t.hd), 1);

    EXPECT_EQ(t.calls(4), 0) << "one board: no board-status call";
    EXPECT_EQ(t.calls(6), 512) << "256 SPD bytes per present DIMM";
    EXPECT_EQ(t.p.delays, 512);
    EXPECT_EQ(t.p.delayed, 512u * 10000u);

    auto cfg = t.answer<_RESMEM_CONFIG>(1700);
    EXPECT_EQ(cfg.ulNumberModules, 4u);
    EXPECT_EQ(cfg.ulNumberCartridges, 1u);
    EXPECT_EQ(cfg.ulSupportsHotPlug, 1u);
    EXPECT_EQ(cfg.ulSupportsHotAdd, 1u);
    EXPECT_EQ(cfg.ulSupportsOnlineSpare, 1u);
    EXPECT_EQ(cfg.ulSupportsAdvancedEcc, 1u);
    EXPECT_EQ(cfg.ulSupportsMirrored, 1u);
    EXPECT_EQ(cfg.ulConfiguredForMirrored, 1u) << "the setup utility's mode wins";
    EXPECT_EQ(cfg.ulConfiguredForAdvancedEcc, 0u);
    EXPECT_EQ(cfg.ulSupportsRAID, 0u);

    auto st = t.answer<_RESMEM_STATUS>(1701);
    EXPECT_EQ(st.ulMemorySubsystemStatus, 12u) << "degraded, advanced ECC active";
    EXPECT_EQ(st.ulMemoryOperatingSpeed, 667u);
    EXPECT_EQ(st.ulMemorySizeOS, 3072u);
    // 1024 + 2048; both DIMMs are wholly in use, so nothing counts as resilient.
    EXPECT_EQ(st.ulMemorySizeTotal, 3072u);
    EXPECT_EQ(st.ulMemorySizeResilient, 0u);

    auto bc = t.answer<_RESMEM_CARTRIDGE_CONFIG>(1702, 0);
    EXPECT_EQ(bc.ulNumModules, 4u);
    EXPECT_EQ(bc.ulMemorySizeTotal, 3072u);
    auto bs = t.answer<_RESMEM_CART_STATUS>(1705, 0);
    EXPECT_EQ(bs.ulCartStatus, 2u);
    // The system board cannot be removed and answers all ones here, where the standup boards of a
    // later test answer 0 or 1.
    EXPECT_EQ(bs.ulCartPIRN, 0xFFFFFFFFu);
    EXPECT_EQ(bs.ulCartError, 6u);
    EXPECT_EQ(bs.ulRemovable, 0u);
    EXPECT_EQ(std::memcmp(bs.LEDStatus, "\xFF\xFF\xFF\xFF", 4), 0);

    auto dc = t.answer<_RESMEM_DIMM_CONFIG>(1706, 0, 1);
    EXPECT_EQ(dc.ulPresent, 1u);
    EXPECT_EQ(dc.dimmInfo.ulSize, 1024u);
    EXPECT_EQ(dc.dimmInfo.ulSpeed, 667u);
    EXPECT_EQ(dc.dimmInfo.ulWidth, 72u);
    EXPECT_EQ(dc.dimmInfo.ulFormFactor, 9u);
    EXPECT_EQ(dc.dimmInfo.ulMemType, 19u);
    EXPECT_EQ(dc.dimmInfo.ulValidSPD, 1u);
    // For type 19 the fields come from SPD offsets 14, 17 and 18, and the top bit of the ECC byte
    // is masked off. Here byte 14 is 0 * 16 + 1 + 14 = 15.
    EXPECT_EQ(dc.dimmInfo.ulEcc, spd_byte(0, 1, 14) & 0x7Fu);
    EXPECT_EQ(dc.dimmInfo.ulBanks, spd_byte(0, 1, 17));
    EXPECT_EQ(dc.dimmInfo.ulCASLatency, spd_byte(0, 1, 18));
    EXPECT_EQ(dc.dimmInfo.spd[200], spd_byte(0, 1, 200));
    auto ds = t.answer<_RESMEM_DIMM_STATUS>(1707, 0, 2);
    // Matches the 3 that device17 puts at offset 15.
    EXPECT_EQ(ds.ulBankID, 3u);
    EXPECT_EQ(ds.ulStatus, 2u);
    auto empty = t.answer<_RESMEM_DIMM_STATUS>(1707, 0, 3);
    EXPECT_EQ(empty.ulStatus, 0u);

    // Out of range, and types with no answer, are refused.
    for (auto [type, i0, i1] : {std::tuple<int, int, int>{1702, 10, 0}, {1705, 10, 0}, {1706, 0, 33}, {1707, 10, 1},
                                {1707, 0, 33}, {1703, 0, 0}, {1713, 0, 0}})
        EXPECT_EQ(t.table(std::uint16_t(type), &b, std::uint8_t(i0), std::uint8_t(i1)), -1) << type;

    // Command 14 answers the basic block's data-available byte.
    std::uint32_t word = 0;
    EXPECT_EQ(t.m.ioctl(ZC_ECC_SUPPORTED, &word), 0);
    EXPECT_EQ(word, 1u);
}

TEST(ZorvMemory, SpdFieldsByMemoryType) {
    // The SPD layout depends on the memory type. With byte k set to 0xA0 + k, 0xAE is offset 14,
    // 0xB1 is 17 and 0xB2 is 18. Type 20 uses the low three bits of offset 7, the low two of
    // offset 4, and offset 13. Types 21 and 0 have no layout and give zeros.
    struct Case {
        std::uint8_t type;
        std::uint32_t ecc, banks, cas;
    } cases[] = {
        {18, 0x7Fu & 0xAE, 0xB1, 0xB2},
        {19, 0x7Fu & 0xAE, 0xB1, 0xB2},
        {20, 0xA7u & 7, 0xA4u & 3, 0xAD},
        {21, 0, 0, 0},
        {0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Model t;
        _PRIVMEMORYDATA &m = t.mem();
        for (int k = 0; k < 256; ++k) m.Memory.Board[2].Dimm[5].spd[k] = std::uint8_t(0xA0 + k);
        m.ucMemoryType = c.type;
        EXPECT_EQ(GetSpecificSPDInfo(t.hd, 2, 5, 0), c.ecc) << int(c.type);
        EXPECT_EQ(GetSpecificSPDInfo(t.hd, 2, 5, 1), c.banks) << int(c.type);
        EXPECT_EQ(GetSpecificSPDInfo(t.hd, 2, 5, 2), c.cas) << int(c.type);
        // Board 10 and slot 33 are each one past the last valid index and answer 0.
        EXPECT_EQ(GetSpecificSPDInfo(t.hd, 10, 5, 0), 0u);
        EXPECT_EQ(GetSpecificSPDInfo(t.hd, 2, 33, 0), 0u);
    }
}

// Two standup boards with online spare; a half-spare DIMM.
void two_boards(Model &t, std::uint32_t mode) {
    // Must run before InitializeMemory, which reads all of this. Of 4096 MB, 1024 + 512 are in use
    // and 512 + 2048 in reserve, the DIMM marked 0x19 being split in halves.
    t.p.caps = 0x01;
    t.p.setup_mode = mode;
    t.p.active_mode = mode;
    t.p.subsystem = 1;
    t.p.t16.push_back(array16(8, 4 * 1024 * 1024, 4));
    t.p.t16.push_back(array16(8, 4 * 1024 * 1024, 4));
    t.p.board_status = {{1, 0}, {2, 4}};
    // The two values differ so that the lock state can be told apart per board: board 1 answers 0
    // and board 2 answers 1.
    t.p.board_bits = {{1, 0x01}, {2, 0x02}};
    t.dimm(1, 1, 1, 1024, Dimm{0x09});
    t.dimm(1, 1, 3, 1024, Dimm{0x19});   // half in use, half in reserve
    t.dimm(2, 2, 1, 2048, Dimm{0x11});   // held in reserve
}

TEST(ZorvMemory, TwoStandupBoardsWithOnlineSpare) {
    Model t;
    install_tables();
    two_boards(t, 2);
    ASSERT_EQ(InitializeMemory(t.hd), 1);
    EXPECT_EQ(t.calls(4), 2);
    auto st = t.answer<_RESMEM_STATUS>(1701);
    EXPECT_EQ(st.ulMemorySubsystemStatus, 7u);
    EXPECT_EQ(st.ulMemorySizeTotal, 4096u);
    EXPECT_EQ(st.ulMemorySizeOS, 1024u + 512u);
    EXPECT_EQ(st.ulMemorySizeResilient, 512u + 2048u);
    auto b1 = t.answer<_RESMEM_CART_STATUS>(1705, 1);
    auto b2 = t.answer<_RESMEM_CART_STATUS>(1705, 2);
    EXPECT_EQ(b1.ulCartStatus, 2u);
    EXPECT_EQ(b1.ulRemovable, 1u);
    EXPECT_EQ(b1.ulCartPIRN, 0u);
    EXPECT_EQ(b1.ulCartError, 7u);
    EXPECT_EQ(b2.ulCartPIRN, 1u) << "unlocked";
    EXPECT_EQ(t.answer<_RESMEM_DIMM_STATUS>(1707, 1, 3).ulStatus, 1u) << "half spare with online spare";
    EXPECT_EQ(t.answer<_RESMEM_DIMM_STATUS>(1707, 2, 1).ulStatus, 1u);
    auto c1 = t.answer<_RESMEM_CARTRIDGE_CONFIG>(1702, 1);
    // The split also holds per board: 1024 + 512 in use and 512 in reserve on board 1.
    EXPECT_EQ(c1.ulMemorySizeOS, 1536u);
    EXPECT_EQ(c1.ulMemorySizeResilient, 512u);

    // The spare takes over: the in-use sizes stay as first computed.
    t.p.dimms[{2, 1}].data = 0x09;
    t.p.dimms[{1, 3}].data = 0x03;
    // An event of type 7 makes the driver read the DIMM states again. The register block is static
    // so that the pointer outlives the lambda.
    EXPECT_EQ(ProcessSingleMemoryEvent(t.hd, [] {
                  static CMN_REGISTERS r{};
                  r.u1.l = 7;
                  return &r;
              }()),
              1u);
    st = t.answer<_RESMEM_STATUS>(1701);
    EXPECT_EQ(st.ulMemorySizeOS, 1536u);
    // No DIMM is marked in reserve any more, so this total drops from 2560 to 0 although the
    // in-use total keeps its old value.
    EXPECT_EQ(st.ulMemorySizeResilient, 0u);
    EXPECT_EQ(t.answer<_RESMEM_DIMM_STATUS>(1707, 1, 3).ulStatus, 9u) << "failed";
    Bytes basic;
    // Of the five bytes, the first says data is available and the second counts events.
    ASSERT_EQ(t.table(1711, &basic), 5);
    EXPECT_EQ(basic[0], 1);
    EXPECT_EQ(basic[1], 1) << "one event";
}

TEST(ZorvMemory, MissingTablesAndFailingReads) {
    {
        Model t;
        install_tables();
        EXPECT_EQ(InitializeMemory(t.hd), 1) << "no arrays, no DIMMs";
        auto cfg = t.answer<_RESMEM_CONFIG>(1700);
        EXPECT_EQ(cfg.ulNumberCartridges, 0u);
        auto st = t.answer<_RESMEM_STATUS>(1701);
        EXPECT_EQ(st.ulMemorySizeTotal + st.ulMemorySizeOS + st.ulMemorySizeResilient, 0u);
    }
    {
        Model t;
        install_tables();
        // Without the hook the configuration step fails, and InitializeMemory returns before it
        // asks for the status.
        OSPtrs.SMBIOSIsAvailable = nullptr;
        EXPECT_EQ(InitializeMemory(t.hd), 0);
        EXPECT_EQ(t.calls(3), 0) << "no status after a failed configuration";
        Bytes b;
        EXPECT_EQ(t.table(1701, &b), 24) << "answered from the empty model";
    }
    {
        Model t;
        install_tables();
        t.p.t16.push_back(array16(3, 0, 2));
        t.dimm(0, 0, 1, 512);
        t.dimm(0, 0, 2, 512);
        t.p.bad_spd.insert({0, 1, 40});
        ASSERT_EQ(InitializeMemory(t.hd), 1);
        // Offsets 0 to 40 make 41 calls for the first DIMM; the second is still read in full.
        EXPECT_EQ(t.calls(6), 41 + 256) << "the bad byte ends that DIMM's read";
        EXPECT_EQ(t.answer<_RESMEM_DIMM_CONFIG>(1706, 0, 1).dimmInfo.ulValidSPD, 0u);
        // Offset 14 was read before the error at 40, yet the field stays 0 because the SPD as a
        // whole is not valid.
        EXPECT_EQ(t.answer<_RESMEM_DIMM_CONFIG>(1706, 0, 1).dimmInfo.ulEcc, 0u);
        EXPECT_EQ(t.answer<_RESMEM_DIMM_CONFIG>(1706, 0, 2).dimmInfo.ulValidSPD, 1u);
    }
    {
        // A board byte of 10 and a slot of 33 are never written.
        Model t;
        install_tables();
        t.p.t16.push_back(array16(3, 0, 40));
        // Board 10 and slot 33 lie just past the model's arrays, so both DIMMs must be dropped
        // before anything is stored or any SPD byte is read.
        t.dimm(10, 10, 1, 512);
        t.dimm(0, 0, 33, 512);
        EXPECT_EQ(InitializeMemory(t.hd), 1);
        EXPECT_EQ(t.calls(22), 32) << "only the status walk's 32 slots";
        EXPECT_EQ(t.calls(6), 0);
    }
}

struct Entry {
    unsigned code, severity, length;
    Bytes data;
};
// Copies just the header out of the raw bytes, since the entry may be shorter than the full
// structure. The event data starts at offset 28.
Entry entry(const Bytes &e) {
    EVT_LOG_ENTRY h;
    std::memcpy(&h, e.data(), sizeof h.Hdr);
    return {h.Hdr.wCode, h.Hdr.bSeverity, h.Hdr.wEvtLength, Bytes(e.begin() + 28, e.end())};
}

TEST(ZorvMemory, EventsToEntries) {
    // type_sub holds the event type in the low half and the sub-kind in the high half. In word1
    // the low byte is the slot and the next the board, so 0x00000103 is board 1, slot 3. That case
    // expects errors {1, 6}: board 1 shows the threshold and board 2 keeps its advanced ECC value.
    struct Case {
        const char *name;
        std::uint32_t mode, type_sub, word1;
        std::vector<unsigned> codes;
        std::vector<std::uint32_t> errors;   // boards 1 and 2 after
    } cases[] = {
        {"ECC threshold, DIMM", 1, 1, 0x00000103, {1}, {1, 6}},
        {"ECC threshold, bank", 1, 1, 0x00010202, {10}, {6, 1}},
        {"ECC threshold, group", 1, 1, 0x03010000, {19}, {6, 6}},
        {"ECC threshold, unplaced", 1, 1, 0xFF01FFFF, {19}, {6, 6}},
        {"ECC threshold, second step", 1, 1 | 2 << 16, 0x00000103, {1, 8}, {1, 6}},
        {"uncorrectable, sub-kind 4", 1, 2 | 4 << 16, 0x00000201, {3, 14}, {6, 6}},
        {"uncorrectable, mirror, no partner", 7, 2 | 2 << 16, 0x00000101, {3, 9, 13}, {6, 6}},
        {"no form", 1, 1, 0x0001FF05, {}, {6, 6}},
        {"type 5", 1, 5, 0, {16}, {6, 6}},
        {"type 3", 1, 3, 0, {}, {6, 6}},
    };
    for (const Case &c : cases) {
        Model t;
        install_tables();
        two_boards(t, c.mode);
        t.p.groups = 0xFF;   // no partner
        ASSERT_EQ(InitializeMemory(t.hd), 1);
        // In mode 7 the boards start at 8, so the 6 expected afterwards shows that the event took
        // mirroring away.
        if (c.mode == 7) {
            EXPECT_EQ(t.answer<_RESMEM_CART_STATUS>(1705, 2).ulCartError, 8u);
        }
        g_logged.clear();
        // The case's event, then a type 6 event that stops the drain, then a threshold event that
        // must still be queued when the first alert returns.
        t.p.events = {{c.type_sub, c.word1, 0}, {6, 0, 0}, {1, 0x00000101, 0}};
        zorvtest::ops.MemoryProcessEvents(t.hd, nullptr);
        std::vector<unsigned> codes;
        for (auto &e : g_logged) codes.push_back(entry(e).code);
        EXPECT_EQ(codes, c.codes) << c.name;
        EXPECT_EQ(t.answer<_RESMEM_CART_STATUS>(1705, 1).ulCartError, c.errors[0]) << c.name;
        EXPECT_EQ(t.answer<_RESMEM_CART_STATUS>(1705, 2).ulCartError, c.errors[1]) << c.name;
        EXPECT_EQ(t.p.events.size(), 1u) << c.name << ": the type 6 event ends the drain";
        Bytes basic;
        ASSERT_EQ(t.table(1711, &basic), 5);
        // The count rises by one per alert here, also for events that write no entry.
        EXPECT_EQ(basic[1], 1) << c.name;
        // The next memory alert fetches what stood behind.
        g_logged.clear();
        // The second alert finds just the leftover threshold event: one more entry, and the count
        // goes to 2.
        zorvtest::ops.MemoryProcessEvents(t.hd, nullptr);
        EXPECT_EQ(g_logged.size(), 1u) << c.name;
        t.table(1711, &basic);
        EXPECT_EQ(basic[1], 2) << c.name;
    }
}

TEST(ZorvMemory, ThresholdEntryFieldByField) {
    Model t;
    install_tables();
    two_boards(t, 1);   // advanced ECC
    ASSERT_EQ(InitializeMemory(t.hd), 1);
    t.p.events = {{1, 0x00000103, 0}};
    zorvtest::ops.MemoryProcessEvents(t.hd, nullptr);
    ASSERT_EQ(g_logged.size(), 1u);
    EVT_LOG_ENTRY h;
    std::memcpy(&h, g_logged[0].data(), sizeof h.Hdr);
    EXPECT_EQ(h.Hdr.wClass, 3u);
    EXPECT_EQ(h.Hdr.wCode, 1u);
    EXPECT_EQ(h.Hdr.bSeverity, 9u);
    // The 28-byte header plus three data bytes: board 1, slot 3 and a zero.
    EXPECT_EQ(h.Hdr.wEvtLength, 31u);
    EXPECT_EQ(Bytes(g_logged[0].begin() + 28, g_logged[0].end()), (Bytes{1, 3, 0}));
    // The threshold is remembered both on the DIMM and for the memory as a whole.
    EXPECT_EQ(t.mem().Memory.Board[1].Dimm[3].bReachedEccThreshold, 1);
    EXPECT_EQ(t.mem().Memory.bReachedECCThreshold, 1);
}

TEST(ZorvMemory, OneEventThroughTheDataTable) {
    Model t;
    install_tables();
    Bytes b;
    EXPECT_EQ(t.table(1712, &b, 5), -1) << "before the start";
    two_boards(t, 1);
    ASSERT_EQ(InitializeMemory(t.hd), 1);
    // The request's index bytes carry the event, with its type in the first. A length of 0 means
    // it was accepted with no data to return, unlike the refusal of -1 above.
    EXPECT_EQ(t.table(1712, &b, 5, 0, {0, 0}), 0) << "type 5, no data";
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(entry(g_logged[0]).code, 16u);
    ASSERT_EQ(t.table(1711, &b), 5);
    EXPECT_EQ(b[1], 1);
}

TEST(ZorvMemory, SpdUpdatesAndMirrorPartners) {
    // Action 1 stores d1, 2 ORs it, 3 ANDs it, 4 adds and 5 subtracts, both wrapping in a byte:
    // 0xFF + 2 gives 0x01 and 0 - 1 gives 0xFF. Action 6 masks with d1 and then ORs d2: 0xF3 &
    // 0x0F | 0x40 = 0x43. Actions 0 and 7 change nothing.
    struct Upd {
        std::uint8_t before, action, d1, d2, after;
    } upd[] = {
        {0xFF, 4, 2, 0, 0x01}, {0x10, 1, 0x22, 0, 0x22}, {0x10, 2, 0x01, 0, 0x11}, {0x13, 3, 0x06, 0, 0x02},
        {0x00, 5, 1, 0, 0xFF}, {0xF3, 6, 0x0F, 0x40, 0x43}, {0x55, 0, 1, 2, 0x55}, {0x55, 7, 1, 2, 0x55},
    };
    for (const Upd &u : upd) {
        Model t;
        t.mem().Memory.Board[2].Dimm[4].spd[9] = u.before;
        // Packs offset, action, d1 and d2 from the low byte up; the first row gives 0x00020409.
        const std::uint32_t w2 = 9u | std::uint32_t(u.action) << 8 | std::uint32_t(u.d1) << 16 | std::uint32_t(u.d2) << 24;
        // The board is in the high byte and the slot in the low one: board 2, slot 4.
        UpdateSPDByte(t.hd, 0x0204, w2);
        EXPECT_EQ(t.mem().Memory.Board[2].Dimm[4].spd[9], u.after) << int(u.action);
        UpdateSPDByte(t.hd, 0x0A04, w2);   // board 10: ignored, no crash
        UpdateSPDByte(t.hd, 0x0221, w2);   // slot 33
    }
    // Each byte of groups is one mirror group with bit n - 1 for board n. 0x00000C00 has 0x0C in
    // its second byte, which pairs boards 3 and 4. A byte of 0xFF answers 0xFF for no partner, and
    // three boards in a group, an empty word or board 0xFF answer 0.
    struct Mirror {
        std::uint32_t groups, board, partner;
    } mir[] = {
        {0x00000003, 1, 2}, {0x00000003, 2, 1}, {0x00000C00, 3, 4}, {0x000000FF, 1, 0xFF},
        {0x00000007, 1, 0}, {0x00000000, 1, 0}, {0x00000003, 0xFF, 0},
    };
    for (const Mirror &x : mir) {
        Model t;
        t.p.groups = x.groups;
        // The groups word is fetched through the fake service on each call, so InitializeMemory is
        // not needed first.
        EXPECT_EQ(FindBoardMirror(x.board), x.partner) << std::hex << x.groups << " " << x.board;
    }
}

}  // namespace
