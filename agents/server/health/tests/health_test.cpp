// The health agent's groups in-process against scripted /dev/sysst and
// /dev/hwtbl nodes of the test's own: the overall condition, the thermal
// object and its ROM variable, the simple and fault tolerant fan tables,
// the temperature sensors, the power supplies, ftps and the converters,
// with the traps each poll sends; the bus utilisation, management processor
// and IRC objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "agents/server/health/health_groups.h"
#include "agents/server/common/segment.h"
#include "eventstr.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/mem_node.h"
#include "tests/support/test_root.h"
#include "vnl/tovek_records.h"
#include "vnl/vnl_path.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Declared ahead of its definition because the node classes below call it in member initialisers.
// The object it returns lives in a shared anonymous mapping, so a forked child and the process
// serving the nodes work on the same bytes.
template <class T> T *shared_state();

// The utilisation answers of sysst (0x32; 0x34's size query and buffer),
// shared with the children the cases run in.
struct BusState {
    // With `on` at 0 both commands fall through to the `answers` map like the rest. `size` is what
    // the size query reports and `pci_len` what the buffer request really copies. They are
    // separate so that a case can report 10244 bytes while the buffer itself stays small.
    int on;
    int eisa_fail;
    std::uint8_t eisa[496];
    int size_fail;
    std::uint32_t size;
    int pci_fail, pci_len;
    std::uint8_t pci[12288];
};

// sysst: each command answers its bytes, or fails with 1 when it has none.
class SysstNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        void *user = reinterpret_cast<void *>(arg);
        if (bus->on && cmd == 0x32) return bus->eisa_fail ? 1 : copyout(bus->eisa, user, sizeof bus->eisa);
        if (bus->on && cmd == 0x34) {
            // Command 0x34 has two uses, told apart by the first word the caller passes in.
            // 0xFFFFFFFF asks for the size and gets one word back; any other value asks for the
            // buffer. The word therefore has to be read before anything is written over it.
            std::uint32_t w = 0;
            if (copyin(user, &w, sizeof w)) return EFAULT;
            if (w == 0xFFFFFFFF) return bus->size_fail ? 1 : copyout(&bus->size, user, sizeof bus->size);
            return bus->pci_fail ? 1 : copyout(bus->pci, user, std::uint32_t(bus->pci_len));
        }
        std::lock_guard lk(m);
        auto it = answers.find(cmd);
        if (it == answers.end()) return 1;
        return copyout(it->second.data(), reinterpret_cast<void *>(arg), it->second.size());
    }
    std::mutex m;
    std::map<int, Bytes> answers;
    BusState *bus = shared_state<BusState>();
};

// The management processor's tables on hwtbl (LCD 1071/1072, indicator
// 1500-1503, processor 5000/5001): the answers, the UID light's state byte
// that 1503 reports and switches, and the requests seen. Shared with the
// children the cases run in.
struct MgmtState {
    // An entry whose type is 0 is free. at() claims free entries from the front, so the used ones
    // stay together at the start until the whole state is cleared by fresh_mgmt.
    struct Answer {
        int type, fail;
        std::uint8_t bytes[16];
    };
    struct Request {
        int type, function, subfunction;
    };
    int on;
    Answer answers[8];
    int light, control_fail;
    int count;
    Request seen[32];
    // These eight types are answered by this state while `on` is set; other types go on to the
    // node's own map. The eight answer slots match the eight types, so at() finds room for each of
    // them.
    bool handles(int type) const {
        return type == 1071 || type == 1072 || (type >= 1500 && type <= 1503) || type == 5000 || type == 5001;
    }
    // Returns the slot of the type, or claims the first free one by writing the type into it. The
    // search stops at the first match or free slot, which is right only because slots are not
    // freed singly. With the table full of other types the last slot is handed out.
    Answer &at(int type) {
        for (Answer &a : answers)
            if (a.type == type || a.type == 0) {
                a.type = type;
                return a;
            }
        return answers[7];
    }
    // Storing an answer also clears an earlier fail(). The sixteen bytes are zeroed first, so a
    // short list such as {1, 0} is followed by zeros and not by the tail of the previous answer.
    void set(int type, const std::vector<std::uint8_t> &b) {
        Answer &a = at(type);
        a.fail = 0;
        std::memset(a.bytes, 0, sizeof a.bytes);
        std::memcpy(a.bytes, b.data(), b.size() < 16 ? b.size() : 16);
    }
    void fail(int type) { at(type).fail = 1; }
    std::vector<Request> requests(int type) const {
        std::vector<Request> r;
        for (int i = 0; i < count && i < 32; ++i)
            if (seen[i].type == type) r.push_back(seen[i]);
        return r;
    }
    int answer(const DT_IOCTL &req) {
        const int type = req.DtHdr.DT_Type;
        // Only the first 32 requests are kept, but `count` goes on rising past them. Readers
        // therefore have to bound their loop by both, as requests() does.
        if (count < 32) seen[count] = {type, req.DtHdr.CRUFunction, req.DtHdr.CRUSubfunction};
        ++count;
        std::uint8_t b[16] = {};
        // 1501 and 1503 are not looked up in the table: both answer 1 and then the light's state
        // byte. For 1503, subfunction 1 sets the state to 1, 2 sets it to 0 and 3 sets it to 2,
        // while 4 only reports. Another function or subfunction, or control_fail, gives an error
        // and leaves the light as it was.
        if (type == 1503 || type == 1501) {
            if (type == 1503) {
                const int sub = req.DtHdr.CRUSubfunction;
                if (control_fail || req.DtHdr.CRUFunction != 1 || sub < 1 || sub > 4) return 1;
                if (sub < 4) light = sub == 1 ? 1 : sub == 2 ? 0 : 2;
            }
            b[0] = 1;
            b[1] = static_cast<std::uint8_t>(light);
        } else {
            int i = 0;
            while (i < 8 && answers[i].type != type) ++i;
            // A type that was never given an answer fails the same way as one marked by fail(), so
            // a case can leave a table out and need not mark it.
            if (i == 8 || answers[i].fail) return 1;
            std::memcpy(b, answers[i].bytes, sizeof b);
        }
        // No more than sixteen bytes are copied, even when the caller asked for more. The 13-byte
        // common records fit, and the rest of a larger buffer keeps what the caller had in it.
        const std::uint32_t n = req.DtHdr.size < sizeof b ? req.DtHdr.size : sizeof b;
        return copyout(b, reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.pData)), n);
    }
};

// hwtbl: a DT_IOCTL answers the bytes of its (type, index), cut to the size
// asked; a request with no bytes fails.
class HwtblNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        DT_IOCTL req;
        if (cmd != DT_IOCTL_CMD || copyin(reinterpret_cast<void *>(arg), &req, sizeof req)) return EFAULT;
        // The management processor's types are taken before the map is consulted, so while `on` is
        // set an entry in `answers` for the same type has no effect. Its state is shared memory,
        // whereas the map below belongs to the process that filled it.
        if (mgmt->on && mgmt->handles(req.DtHdr.DT_Type)) return mgmt->answer(req);
        std::lock_guard lk(m);
        auto it = answers.find({int(req.DtHdr.DT_Type), int(req.DtHdr.Index)});
        if (it == answers.end()) return 1;
        // The copy is resized to the size the caller asked for, so a shorter record is filled up
        // with zeros and a longer one is cut. The stored record keeps its own length for the next
        // request.
        Bytes b = it->second;
        b.resize(req.DtHdr.size, 0);
        return copyout(b.data(), reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.pData)), b.size());
    }
    void set(int type, int index, Bytes b) {
        std::lock_guard lk(m);
        answers[{type, index}] = std::move(b);
    }
    std::mutex m;
    std::map<std::pair<int, int>, Bytes> answers;
    struct MgmtState *mgmt = shared_state<MgmtState>();
};

// wdrec: 6 answers `enabled` (or fails), 9 answers `running`, 5 the status
// block; 3 and 4 are kept in `commands`. The state is shared with the
// children the ASR cases run in (the node is served from this process).
struct WdrecState {
    // `enabled` and `running` are set by the cases alone: commands 3 and 4 are recorded but change
    // neither. A case that wants the watchdog to read as switched on or off has to write the field
    // itself.
    std::int32_t enabled, running;
    int fail6;
    int count;
    int commands[16];
    unsigned char block[10];
    std::vector<int> list() const { return std::vector<int>(commands, commands + count); }
};
class WdrecNode : public sim::NodeOps {
public:
    // The mapping is made when the node is built, before a case forks its child, so that both
    // processes share it. The start values describe a watchdog that is enabled and running, with
    // no command seen yet.
    WdrecNode() {
        void *p = mmap(nullptr, sizeof(WdrecState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        st = static_cast<WdrecState *>(p);
        *st = WdrecState{1, 1, 0, 0, {}, {10, 2, 7, 10, 0, 0, 0, 0, 0, 0}};
    }
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        void *to = reinterpret_cast<void *>(arg);
        switch (cmd) {
        case 3:
        case 4:
            // After sixteen commands further ones are accepted but not kept, so a case that checks
            // list() has to set `count` back to 0 before the steps it is interested in.
            if (st->count < 16) st->commands[st->count++] = cmd;
            return 0;
        case 5: return copyout(st->block, to, sizeof st->block);
        case 6: return st->fail6 ? 1 : copyout(&st->enabled, to, sizeof st->enabled);
        case 9: return copyout(&st->running, to, sizeof st->running);
        default: return 1;
        }
    }
    WdrecState *st;
};

// nvfw: 0xD8A2's two logs (BL 0 critical, 1 correctable); memfault: the
// 0x14 and 0x15 answers, the 0x25 and 0x26 calls kept. Shared with the
// children the cases run in.
struct LogState {
    // Index 0 and 1 are the two logs selected by BL. Each has room for 24 entries of 8 bytes;
    // `bytes` is the length the size query reports, and it also limits what a read copies.
    std::uint8_t entries[2][8 * 24];
    std::uint32_t bytes[2];
    std::uint8_t entry_size[2], position[2];
    int fail_size[2], fail_read[2];
    std::int32_t supported, correction;
    int fail_supported, fail_correction;
    int calls;
    int call_cmd[16];
    long call_arg[16];
};
// MAP_SHARED is what makes changes on one side of a fork visible on the other; with a private
// mapping the child's settings would not reach the node. T must hold its data inline, since a
// pointer to memory allocated after the fork would mean nothing in the other process. The mapping
// stays for the life of the process.
template <class T> T *shared_state() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (p) T{};
}
class NvfwNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        all_reg_t r;
        // While copy_only is off this command is not handled here and ends in the EFAULT of the
        // next check. The caller's registers are read first and only EAX, EBX and ECX replaced, so
        // the others go back unchanged.
        if (cmd == NVFW_COPY_ONLY && copy_only->on) {
            if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
            if (copy_only->fail) return 1;
            r.eax_reg.data = copy_only->eax;
            r.ebx_reg.data = copy_only->ebx;
            r.ecx_reg.data = copy_only->ecx;
            return copyout(&r, reinterpret_cast<void *>(arg), sizeof r);
        }
        if (cmd != NVFW_ROM_CALL || copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
        // The log number is the low byte of EBX. Only 0 and 1 exist; another log, or another
        // function number in AX, fails the ioctl itself and does not set the carry flag.
        const unsigned log = r.ebx_reg.data & 0xFF;
        if (r.eax_reg.data16 != 0xD8A2 || log > 1) return 1;
        // ECX of 0 asks for the sizes: ECX returns the log's length in bytes and DH the size of
        // one entry. An entry size of 8 thus comes back as EDX 0x0800. The failing form puts 0x86
        // in AH and sets the carry flag, bit 0 of EFLAGS, while the ioctl itself succeeds.
        if (r.ecx_reg.data == 0) {
            if (st->fail_size[log]) {
                r.eax_reg.data = 0x8600 | 0xA2;
                r.eflags_reg.data = 1;
            } else {
                r.eax_reg.data = 0xA2;
                r.ecx_reg.data = st->bytes[log];
                r.edx_reg.data = std::uint32_t(st->entry_size[log]) << 8;
            }
        } else if (st->fail_read[log]) {
            r.eflags_reg.data = 1;
        } else {
            // A read needs ESI to be marked as a buffer and its length to equal ECX. A caller that
            // fills in one and not the other is turned away with 1 and gets no entries.
            if (r.esi_reg.opcode != VNL_REG_BUFFER || r.esi_reg.length != r.ecx_reg.data) return 1;
            std::uint32_t n = r.ecx_reg.data < st->bytes[log] ? r.ecx_reg.data : st->bytes[log];
            if (copyout(st->entries[log], reinterpret_cast<void *>(r.esi_reg.data), n)) return EFAULT;
            // EDX carries the current position, which is where the critical and correctable passes
            // begin. It is an entry index and not a byte offset.
            r.edx_reg.data = st->position[log];
            r.eflags_reg.data = 0;
        }
        return copyout(&r, reinterpret_cast<void *>(arg), sizeof r);
    }
    LogState *st = shared_state<LogState>();
    // 0x4502's answer registers (off: the call fails as above).
    struct CopyOnly {
        int on, fail;
        std::uint32_t eax, ebx, ecx;
    } *copy_only = shared_state<CopyOnly>();
};
class MemfaultNode : public sim::NodeOps {
public:
    // Works on the log state owned by the nvfw node and not on one of its own, so the 0x25 and
    // 0x26 calls end up beside the entries they refer to. The calls are only recorded: the ROM
    // entry stays as it was until the case changes it.
    explicit MemfaultNode(LogState *s) : st(s) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        switch (cmd) {
        case 0x14:
            return st->fail_supported ? 1 : copyout(&st->supported, reinterpret_cast<void *>(arg), 4);
        case 0x15:
            return st->fail_correction ? 1 : copyout(&st->correction, reinterpret_cast<void *>(arg), 4);
        case 0x25:
        case 0x26:
            // The ioctl argument is kept as a plain number and not followed as a pointer, because
            // for these two commands it is the log position. Calls after the sixteenth succeed but
            // are not recorded.
            if (st->calls < 16) {
                st->call_cmd[st->calls] = cmd;
                st->call_arg[st->calls++] = static_cast<long>(arg);
            }
            return 0;
        default: return 1;
        }
    }
    LogState *st;
};

// hotmem0: ioctl 0x721E0 answers the bytes kept for (type, index 1, index 2)
// with the size the driver has; a request with no bytes fails.
struct HotmemAnswer {
    // The three numbers together are the key, compared as a whole. `size` is reported to the
    // caller as the length the driver has, and also sets how many bytes are copied, so an answer
    // must fit in the 400 bytes kept here.
    int type, index1, index2;
    std::uint16_t size;
    std::uint8_t bytes[400];
};
struct HotmemState {
    int count;
    HotmemAnswer answers[64];
    // An answer with the same key is replaced in place, so a case can change one record between
    // polls. Only a new key uses up a slot, and once the 64 are taken it is ignored.
    void set(int type, int i1, int i2, const Bytes &b) {
        HotmemAnswer *a = nullptr;
        for (int i = 0; i < count; ++i)
            if (answers[i].type == type && answers[i].index1 == i1 && answers[i].index2 == i2) a = &answers[i];
        if (!a && count < 64) a = &answers[count++];
        if (!a) return;
        *a = HotmemAnswer{type, i1, i2, static_cast<std::uint16_t>(b.size()), {}};
        std::memcpy(a->bytes, b.data(), b.size() < 400 ? b.size() : 400);
    }
    // Dropping an answer overwrites its type with -1, which no request of the cases uses, so the
    // lookup falls through to the failure. The slot is not given back: setting the same key again
    // takes a new one.
    void drop(int type, int i1, int i2) {
        for (int i = 0; i < count; ++i)
            if (answers[i].type == type && answers[i].index1 == i1 && answers[i].index2 == i2) answers[i].type = -1;
    }
};
class HotmemNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        MGMTINFO_INPUTOUTPUT b;
        if (cmd != 0x721E0 || copyin(reinterpret_cast<void *>(arg), &b, sizeof b)) return EFAULT;
        for (int i = 0; i < st->count; ++i) {
            const HotmemAnswer &a = st->answers[i];
            if (a.type != b.MgmtInput.usTypeofData || a.index1 != b.MgmtInput.ucIndex[0] ||
                a.index2 != b.MgmtInput.ucIndex[1])
                continue;
            b.MgmtOutput.usSizeofDataDriverHas = a.size;
            // The data goes into the caller's own structure from byte 18 on, and the whole
            // structure is copied back. The request fields before it therefore return as they were
            // sent.
            std::memcpy(reinterpret_cast<std::uint8_t *>(&b) + 18, a.bytes, a.size);
            return copyout(&b, reinterpret_cast<void *>(arg), sizeof b);
        }
        return 1;
    }
    HotmemState *st = shared_state<HotmemState>();
};

// imlx: the event log as the driver keeps it (choices 1 append, 2 read at
// or after, 3 modify, 5 clear; 1 no more entries, 3 too small with the
// length needed, 4 no such entry) and EVT_JALOG's summary. Shared with the
// children the cases run in.
struct ImlEntry {
    // Number and length are held beside the raw bytes as well as inside them. The copy outside
    // lets the node search and compare sizes without decoding the entry.
    std::uint32_t number;
    std::uint16_t length;
    std::uint8_t bytes[512];
};
// `next` is the number the next entry will get and `total` counts changes to the log's contents.
// Clearing does not reset `next`, so numbers are not used twice within a case. `reads` and `grown`
// let a case prove that a poll made no request, or had to ask again with a larger buffer.
struct ImlState {
    int count;
    ImlEntry entries[16];
    std::uint32_t next, total;
    int fail_jalog, fail_read_from;   // fail_read_from: reads at or after this number fail (0 none)
    int reads, grown;                 // read requests answered, and of them longer than the first size
    int modifies, clears, appends;
    // The entry gets its number here, whatever the caller put in bytes 2 to 5. Anything shorter
    // than the 28-byte header is filled up to it, and the length stored at byte 0 is the one after
    // filling. An entry over 512 bytes, or a seventeenth one, is ignored.
    void add(Bytes b) {
        if (count >= 16 || b.size() > sizeof entries[0].bytes) return;
        ImlEntry &e = entries[count++];
        e.number = next++;
        b.resize(b.size() < 28 ? 28 : b.size(), 0);
        e.length = static_cast<std::uint16_t>(b.size());
        std::memcpy(b.data(), &e.length, 2);
        std::memcpy(b.data() + 2, &e.number, 4);
        std::memcpy(e.bytes, b.data(), b.size());
        ++total;
    }
    ImlEntry *find(std::uint32_t number) {
        for (int i = 0; i < count; ++i)
            if (entries[i].number == number) return &entries[i];
        return nullptr;
    }
};
class ImlxNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        void *user = reinterpret_cast<void *>(arg);
        if (cmd == EVT_JALOG) {
            if (st->fail_jalog) return 1;
            EVENTLOGJADATA d{};
            // These two numbers are how a poll can tell whether anything was added or cleared
            // without reading the log. A modify changes neither of them, so a repaired entry does
            // not look like a new log.
            d.dwEvtNumber = st->next;
            d.ulTotalEventLogsByDriverThisBoot = st->total;
            return copyout(&d, user, sizeof d);
        }
        if (cmd != EVT_PASSTHROUGH) return 1;
        LOG_INFO info;
        if (copyin(user, &info, sizeof info)) return EFAULT;
        // The request is variable in length and states it in its own header. That header has to be
        // read and bounded before the rest is copied, because the second copy trusts the length.
        if (info.length < sizeof(EVT_IOCTL_ENTRY) || info.length > 2048) return EINVAL;
        Bytes req(info.length);
        if (copyin(user, req.data(), req.size())) return EFAULT;
        // The request header takes 16 bytes and the entry follows it, so the room for an entry is
        // the request length less 16.
        std::uint8_t *entry = req.data() + 16;
        std::uint16_t length;
        std::memcpy(&length, entry, 2);
        switch (info.choice) {
        case EVT_CHOICE_READ: {
            ++st->reads;
            // 312 is the size of the first request, which leaves 312 - 16 = 296 bytes for the
            // entry. A longer request shows that the reader was told the entry is too small a fit
            // and asked again.
            if (info.length > 312) ++st->grown;
            if (st->fail_read_from && info.EvtNumber >= std::uint32_t(st->fail_read_from)) return 9;
            // Picks the lowest number at or above the one asked for. A reader walks the log by
            // asking for the last number plus one, and this also carries it over gaps left by
            // entries that are gone.
            ImlEntry *e = nullptr;
            for (int i = 0; i < st->count; ++i)
                if (st->entries[i].number >= info.EvtNumber && (!e || st->entries[i].number < e->number))
                    e = &st->entries[i];
            if (!e) return EVT_NO_MORE;
            // Only the request header and the length field go back, 18 bytes in all. That is
            // enough for the caller to size its second request, and no part of the entry is
            // delivered.
            if (e->length > info.length - 16) {
                std::memcpy(entry, &e->length, 2);
                if (copyout(req.data(), user, 18)) return EFAULT;
                return EVT_TOO_SMALL;
            }
            std::memcpy(entry, e->bytes, e->length);
            return copyout(req.data(), user, 16 + e->length) ? EFAULT : EVT_OK;
        }
        case EVT_CHOICE_MODIFY: {
            ++st->modifies;
            ImlEntry *e = st->find(info.EvtNumber);
            if (!e) return EVT_NO_ENTRY;
            if (length < 28 || length > info.length - 16 || length > sizeof e->bytes) return EVT_REFUSED;
            std::memcpy(e->bytes, entry, length);
            e->length = length;
            // The whole entry is replaced by the caller's bytes, so the number inside it is
            // written back from the stored one. Without this a caller could renumber an entry, and
            // its bytes would disagree with the key used to find it.
            std::memcpy(e->bytes + 2, &e->number, 4);
            return EVT_OK;
        }
        // Clearing removes the entries but adds one to `total` and leaves `next` alone. A poll
        // therefore sees a change, and the next entry appended carries on the old numbering.
        case EVT_CHOICE_CLEAR:
            ++st->clears;
            st->count = 0;
            ++st->total;
            return EVT_OK;
        case EVT_CHOICE_APPEND:
            ++st->appends;
            if (length < 28 || length > info.length - 16) return EVT_REFUSED;
            st->add(Bytes(entry, entry + length));
            return EVT_OK;
        default: return EVT_NOT_ENABLED;
        }
    }
    ImlState *st = shared_state<ImlState>();
};

// The order of the members matters: memfault is built from the state of nvfw, so nvfw has to be
// declared before it.
struct Nodes {
    sim::NodeServer server;
    std::shared_ptr<SysstNode> sysst = std::make_shared<SysstNode>();
    std::shared_ptr<HwtblNode> hwtbl = std::make_shared<HwtblNode>();
    std::shared_ptr<WdrecNode> wdrec = std::make_shared<WdrecNode>();
    std::shared_ptr<NvfwNode> nvfw = std::make_shared<NvfwNode>();
    std::shared_ptr<MemfaultNode> memfault = std::make_shared<MemfaultNode>(nvfw->st);
    std::shared_ptr<HotmemNode> hotmem = std::make_shared<HotmemNode>();
    std::shared_ptr<ImlxNode> imlx = std::make_shared<ImlxNode>();
    std::shared_ptr<vnltest::MemNode> mem = std::make_shared<vnltest::MemNode>();
    // The test root is set up first because the node paths are resolved under it. Nodes are added
    // before the server starts and the agent's descriptors are opened after it, since an open
    // needs a node that is being served.
    Nodes() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(server.add(vnl_path("/dev/sysst"), sysst, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/hwtbl"), hwtbl, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/wdrec"), wdrec, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/nvfw"), nvfw, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/memfault"), memfault, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/hotmem0"), hotmem, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/imlx"), imlx, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/mem"), mem, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        make_registry_path((std::string(vnl_package.registry_root) + "/health").c_str(), 1);
        health.sysst = devio_open("/dev/sysst", O_RDONLY);
        health.hwtbl = devio_open("/dev/hwtbl", O_RDONLY);
        health.wdrec = devio_open("/dev/wdrec", O_RDONLY);
        health.rom = devio_open("/dev/nvfw", O_RDONLY);
        health.memfault = devio_open("/dev/memfault", O_RDONLY);
        health.hotmem = devio_open("/dev/hotmem0", O_RDONLY);
        health.imlx = devio_open("/dev/imlx", O_RDONLY);
        EXPECT_GE(health.sysst, 0);
        EXPECT_GE(health.hwtbl, 0);
    }
};
// One set of nodes serves the whole program and is built at the first call. SetUp makes that call,
// so the server and the open descriptors exist before a case forks a child.
Nodes &nodes() {
    static Nodes n;
    return n;
}

struct Trap {
    int number;
    std::string object;   // sub-path
    std::vector<long> items;
    std::string text;
};
std::vector<Trap> g_traps;
// Stands in for the agent's sender and copies everything, since the object and items belong to the
// caller. A null object or text is kept as an empty string, which is how the cases see that a trap
// was sent without an object.
int record_trap(registry_object *o, const long *items, int count, const char *text, int number) {
    g_traps.push_back({number, o ? o->subpath : "", std::vector<long>(items, items + count), text ? text : ""});
    return 0;
}
// Returns the numbers in the order sent and empties the record, so each call covers just the traps
// since the previous one. Cases that check texts or items look at g_traps before calling it.
std::vector<int> take_traps() {
    std::vector<int> n;
    for (const Trap &t : g_traps) n.push_back(t.number);
    g_traps.clear();
    return n;
}

unsigned char g_qxhcsm[6];
bool g_rom_ok = true;
// The other variables: their bytes as written (absent: unreadable).
std::map<std::string, std::string> g_rom;
int rom_read(const char *name, void *buffer, unsigned int *size) {
    // Clearing g_rom_ok makes reads and writes of any variable fail, as if the ROM could not be
    // reached. A single unreadable variable is made by leaving it out of g_rom.
    if (!g_rom_ok) return -1;
    if (std::strcmp(name, "QXHCSM") != 0) {
        auto it = g_rom.find(name);
        if (it == g_rom.end()) return -1;
        // The copy is limited to the caller's buffer and the size is set to what was really
        // copied. A longer value is cut without an error.
        unsigned n = it->second.size() < *size ? unsigned(it->second.size()) : *size;
        std::memcpy(buffer, it->second.data(), n);
        *size = n;
        return 0;
    }
    std::memcpy(buffer, g_qxhcsm, 6);
    *size = 6;
    return 0;
}
int rom_write(const char *name, const void *value, unsigned int size) {
    if (!g_rom_ok) return -1;
    if (std::strcmp(name, "QXHCSM") != 0) {
        // The bytes are kept exactly as written, with any NUL that the caller counted in the size.
        // Comparing the stored string therefore also checks the length that was written.
        g_rom[name] = std::string(static_cast<const char *>(value), size);
        return 0;
    }
    if (size != 6) return -1;
    std::memcpy(g_qxhcsm, value, 6);
    return 0;
}

// The fixture resets only the hooks and the trap record. The `health` structure, the ROM variables
// and the registry files carry over from case to case in this process, so a case sets what it
// relies on or runs in a child.
class Health : public ::testing::Test {
protected:
    void SetUp() override {
        nodes();
        health_send_trap = record_trap;
        health_rom = {rom_read, rom_write};
        g_traps.clear();
    }
};

Bytes word(std::uint32_t v) { return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
                                      Bytes::value_type(v >> 24)}; }

// The reader's buffer is the library's own: never freed here.
registry_object *read_object(const std::string &name) { return object_read(health_path(name.c_str()).c_str()); }

// Reads the object by its path each time, so it checks what the poll wrote out and not what the
// agent holds in memory. An object that cannot be read gives -999, which no expected value uses.
std::int32_t item(const std::string &name, int index) {
    registry_object *o = read_object(name);
    if (!o) return -999;
    std::int32_t v;
    std::memcpy(&v, registry_item_value(&o->items[index]), 4);
    return v;
}

std::uintmax_t file_size(const std::string &name) { return std::filesystem::file_size(vnl_path(health_path(name.c_str()))); }

TEST_F(Health, OverallConditionIsTheWorstReportedSlot) {
    // The overall object is created by hand with its one item, because this case calls
    // set_group_condition directly and no poll has built it.
    registry_object *o = create_obj(&agent_objects, next_object_key(), health_path("health").c_str(), 0, 4, 1);
    ASSERT_TRUE(o);
    item_init(0, &o->items[0], "vnlHeMibCondition", 4, REG_SIGNED, REG_RD, REG_ENABLED, o->data, nullptr);
    struct Case {
        std::vector<int> slots;
        int expect;
    } cases[] = {
        {{2, 2, 2, 2, 2, 2, 2}, 2},
        {{2, 3, 2, 4, 2, 2, 2}, 4},
        {{4, 3, 0, 0, 0, 0, 0}, 4},   // the walk ends at the first 4
        {{0, 0, 0, 0, 0, 0, 0}, 1},
        {{0, 2, 0, 3, 1, 0, 0}, 3},
        {{1, 1, 0, 0, 0, 0, 0}, 1},
    };
    for (const Case &c : cases) {
        // The first slots are filled directly and the last goes through set_group_condition, which
        // also works out the overall value. For 2, 3, 2, 4, 2, 2, 2 the result is 4; with only
        // zeros it is 1, as no group has reported.
        for (int s = 0; s < SLOT_COUNT - 1; ++s) health.slots[s] = c.slots[s];
        ASSERT_EQ(set_group_condition(c.slots[SLOT_COUNT - 1], SLOT_COUNT - 1), 0);
        EXPECT_EQ(item("health", 0), c.expect) << c.slots[0] << c.slots[1] << c.slots[3];
    }
    // An ok group reports once; a non-ok spell re-arms it.
    int flag = -1;
    // The flag starts at -1, so the first 2 is written to the slot. The 7 is a marker: it survives
    // the second 2, which shows that a repeated ok leaves the slot alone. After a 3 the next 2 is
    // written again.
    health.slots[SLOT_THERMAL] = 0;
    report_condition(2, SLOT_THERMAL, &flag);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 2);
    health.slots[SLOT_THERMAL] = 7;
    report_condition(2, SLOT_THERMAL, &flag);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 7);
    report_condition(3, SLOT_THERMAL, &flag);
    report_condition(2, SLOT_THERMAL, &flag);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 2);
    // The slots are global and later cases compare them, so the values put in here are cleared.
    std::memset(health.slots, 0, sizeof health.slots);
}

TEST_F(Health, ThermalWithoutSourcesHoldsOtherInEveryItem) {
    // The child keeps the zero status word and driver flag away from the cases that follow. Both
    // polls must give 1 in the five items and send no trap.
    EXPECT_EXIT(
        {
            health.status_word = 0;
            health.health_driver = 0;
            nodes().sysst->answers[0x23] = word(1);
            bool ok = do_thermal() == 0;
            for (int i = 0; i < 5; ++i) ok = ok && item("thermal", i) == 1;
            nodes().sysst->answers[0x23] = word(0x80);
            ok = ok && do_thermal() == 0;
            for (int i = 0; i < 5; ++i) ok = ok && item("thermal", i) == 1;
            _exit(ok && g_traps.empty() ? 0 : 1);   // no static destructors: the nodes are the parent's
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Health, ThermalActionTrapsAndTheShutdownFlag) {
    health.status_word = 1;
    health.temperature_absent = health.redundantfan_absent = -1;
    health.required_fans = 1;
    health.cpu_fans = 2;
    // Byte 4 is the one that marks an earlier thermal shutdown: 0x05 brings trap 6026 once, and
    // the poll writes the byte back as 0. Byte 0 at 0xF0 reads as action 2, so its high bits do
    // not select the shutdown action.
    const unsigned char start[6] = {0xF0, 0, 0, 0, 0x05, 0};
    std::memcpy(g_qxhcsm, start, 6);
    nodes().sysst->answers[0x23] = word(0);
    nodes().sysst->answers[0x22] = word(0);
    ASSERT_EQ(do_thermal(), 0);
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].number, 6026);
    EXPECT_EQ(g_traps[0].text,
              "The server has previously been shutdown due to a thermal\nanonamly and has just become operational "
              "again.\n");
    g_traps.clear();
    EXPECT_EQ(g_qxhcsm[4], 0);
    EXPECT_EQ(item("thermal", 0), 2);
    EXPECT_EQ(item("thermal", 1), 2);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 2);

    registry_object *o = health_find("thermal");
    ASSERT_TRUE(o);
    registry_item *action = &o->items[1];
    struct Case {
        std::int32_t value;
        int result;
        unsigned char byte0;
    } cases[] = {{3, 0, 0x01}, {2, 0, 0x00}, {1, -1, 0x00}, {4, -1, 0x00}, {3, 0, 0x01}};
    for (const Case &c : cases) {
        std::int32_t v = c.value;
        // Operation 1 only checks the value and operation 2 writes it, so the commit is made just
        // for values that passed. Refused values have to leave byte 0 as the previous set made it.
        // The last case puts action 3 back for the steps after the loop.
        EXPECT_EQ(thermal_set_action(1, o, action, &v), c.result) << c.value;
        if (c.result == 0) EXPECT_EQ(thermal_set_action(2, o, action, &v), 0);
        EXPECT_EQ(g_qxhcsm[0], c.byte0) << c.value;
    }
    // Action 3: a degraded temperature announces the shutdown.
    nodes().sysst->answers[0x23] = word(1);
    ASSERT_EQ(do_thermal(), 0);
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].number, 6018);
    EXPECT_EQ(g_traps[0].text,
              "The server's temperature is outside of normal operating range.\nThe system will be shutdown.\n");
    EXPECT_EQ(g_traps[0].items, std::vector<long>{1});
    EXPECT_EQ(item("thermal", 0), 3);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 3);
    g_traps.clear();
    // A required fan failing, then all back.
    nodes().sysst->answers[0x22] = word(1);
    ASSERT_EQ(do_thermal(), 0);
    EXPECT_EQ(take_traps(), std::vector<int>{6020});
    EXPECT_EQ(item("thermal", 3), 4);
    EXPECT_EQ(item("thermal", 0), 4);
    nodes().sysst->answers[0x22] = word(0);
    nodes().sysst->answers[0x23] = word(0);
    ASSERT_EQ(do_thermal(), 0);
    // Both sources recover in the same poll, so two traps are expected, with the temperature's
    // before the fan's.
    EXPECT_EQ(take_traps(), (std::vector<int>{6019, 6022}));
    // The ROM variable unreadable: the action reads 1 and cannot be set.
    g_rom_ok = false;
    std::int32_t v = 3;
    // A value that was accepted before is now refused already in the test phase, because the
    // action has to read the variable before it can change it.
    EXPECT_EQ(thermal_set_action(1, o, action, &v), -1);
    ASSERT_EQ(do_thermal(), 0);
    EXPECT_EQ(item("thermal", 1), 1);
    // The flag is global to the process and the next cases need a readable ROM.
    g_rom_ok = true;
}

TEST_F(Health, SimpleFanTableFromTheMasks) {
    health.status_word = 1;
    // Each bit stands for a fan counted from 1, so 0x05 gives fan.1 and fan.3. The answer 0x04
    // reports the third as failed, which is why its condition reads 4 while fan.1 stays at 2. Bit
    // 1 is clear, so no fan.2 object may appear.
    health.present_fans = 0x05;    // fans 1 and 3
    health.required_fans = 0x01;
    health.cpu_fans = 0x04;
    nodes().sysst->answers[0x22] = word(0x04);
    ASSERT_EQ(do_fan(), 0);
    EXPECT_EQ(item("fan.1", 0), 1);
    EXPECT_EQ(item("fan.1", 1), 3);
    EXPECT_EQ(item("fan.1", 3), 2);
    EXPECT_EQ(item("fan.1", 4), 2);
    EXPECT_EQ(item("fan.3", 3), 3);
    EXPECT_EQ(item("fan.3", 4), 4);
    EXPECT_FALSE(std::filesystem::exists(vnl_path(health_path("fan.2"))));
    nodes().sysst->answers.erase(0x22);   // the ioctl failing: all four items 1
    ASSERT_EQ(do_fan(), 0);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(item("fan.3", i), 1);
}

// A private temperature record: severity byte 5, locale 10, Celsius 11, threshold 44.
Bytes private_temperature(int severity, int celsius) {
    // Only the bytes a case looks at are filled in. The threshold is fixed at 70 and comes back as
    // item 4 of the sensor's object.
    Bytes b(48, 0);
    b[5] = static_cast<std::uint8_t>(severity);
    b[10] = 2;
    b[11] = static_cast<std::uint8_t>(celsius);
    b[44] = 70;
    return b;
}

TEST_F(Health, TemperatureSensorsAndTheirTraps) {
    HwtblNode &h = *nodes().hwtbl;
    // Two sensors, both with a zero first byte in their 253 record, so the poll takes them from
    // the private record 252 and not from the basic tables.
    h.set(251, 0, {2, 1, 2});
    h.set(253, 0, {0, 0, 0, 0, 0});
    h.set(253, 1, {0, 0, 0, 0, 0});
    h.set(252, 1, private_temperature(10, 50));   // the second sensor degraded from the first poll
    health.status_word = 1;
    struct Poll {
        int severity;
        // The list is the first sensor's history; the second stays degraded throughout. The 6041
        // of the first poll therefore belongs to the second sensor, and the one of the second poll
        // to the first. A state that does not change sends nothing.
        std::vector<int> traps;
    } polls[] = {{0, {6041}}, {10, {6041}}, {10, {}}, {0, {6042}}, {16, {6040}}};
    bool first = true;
    for (const Poll &p : polls) {
        h.set(252, 0, private_temperature(p.severity, 40));
        ASSERT_EQ(do_temperature(), 0);
        if (first) {
            ASSERT_EQ(g_traps.size(), 1u);
            EXPECT_EQ(g_traps[0].object, "health/trap_6041.1.2");
            EXPECT_EQ(g_traps[0].items, (std::vector<long>{2, 0, 1}));
            EXPECT_EQ(g_traps[0].text, "The temperature status is degraded.\n");
            first = false;
        }
        EXPECT_EQ(take_traps(), p.traps) << p.severity;
    }
    EXPECT_EQ(file_size("temperature.1.1"), 840u);
    EXPECT_EQ(file_size("trap_6041.1.1"), 504u);
    EXPECT_EQ(item("temperature.1.1", 3), 40);
    EXPECT_EQ(item("temperature.1.1", 2), 5);
    EXPECT_EQ(item("temperature.1.1", 4), 70);
    EXPECT_EQ(item("temperature.1.1", 5), 4);
    // The trap object carries the locale in its index item.
    EXPECT_EQ(item("trap_6041.1.1", 0), 1);
    EXPECT_EQ(item("trap_6041.1.1", 1), 5);
    // The basic path: an over-threshold sensor whose reaction is a shutdown.
    h.set(253, 0, {1, 0, 0, 1, 0});
    // With byte 0 of the 253 record set, the readings come from the basic records instead: 61
    // degrees against a threshold of 60. The condition was already 4 after severity 16 and stays
    // 4, so the switch of source sends no trap.
    h.set(254, 0, {1, 1, 61, 1, 60, 0});
    Bytes common(13, 0);
    common[0] = 1;
    common[7] = 0x1F;   // no location
    common[11] = 0x20;
    h.set(256, 0, common);
    ASSERT_EQ(do_temperature(), 0);
    EXPECT_EQ(item("temperature.1.1", 2), 1);
    EXPECT_EQ(item("temperature.1.1", 3), 61);
    EXPECT_EQ(item("temperature.1.1", 4), 60);
    EXPECT_EQ(item("temperature.1.1", 5), 4);
    EXPECT_EQ(item("temperature.1.1", 6), 15);
    EXPECT_TRUE(take_traps().empty());
}

// A fan's basic and common records: present, failing, redundant, group 0 with its minimum.
void set_fan(HwtblNode &h, int index, bool present, bool failing, int minimum) {
    h.set(353, index, {1, 4, 0, 1, 1, 1, 1, 0, 0, 0, 0});
    Bytes c(13, 0);
    c[0] = 1;
    // Bit 0 is presence and bit 1 failure, with bit 2 set throughout. Byte 9 holds the group's
    // minimum from bit 1 on, above a set bit 0, so a minimum of 2 gives 2 << 1 | 1 = 5.
    c[1] = static_cast<std::uint8_t>((present ? 1 : 0) | (failing ? 2 : 0) | 4);
    c[7] = 2;
    c[9] = static_cast<std::uint8_t>(1 | minimum << 1);
    h.set(356, index, c);
}

TEST_F(Health, RedundantFanGroupConditionsAndTraps) {
    HwtblNode &h = *nodes().hwtbl;
    h.set(351, 0, {2, 1, 1, 2});
    struct Poll {
        // The rows depend on their order, because each poll is compared with the state the
        // previous one left. The repeated second row expects no trap although fan 2 is still
        // failing. In the fourth row fan 1 fails as fan 2 recovers, and that one change gives both
        // 6036 and 6037.
        bool present1, failing1, present2, failing2;
        std::vector<int> traps;
        int cond1, cond2;
    } polls[] = {
        {true, false, true, true, {6037}, 2, 3},   // fan 2 fails first: degraded, fan 1 loses redundancy
        {true, false, true, true, {}, 2, 3},       // once
        {true, false, true, false, {}, 2, 2},
        {true, true, true, false, {6036, 6037}, 4, 2},   // another fan failing after the first: failed
        {true, false, false, false, {6039}, 2, 1},
        {true, false, true, false, {6038}, 2, 2},
    };
    for (const Poll &p : polls) {
        set_fan(h, 0, p.present1, p.failing1, 2);
        set_fan(h, 1, p.present2, p.failing2, 2);
        ASSERT_EQ(do_redundantfan(), 0);
        std::vector<int> got = take_traps();
        EXPECT_EQ(got, p.traps);
        EXPECT_EQ(item("redundantfan.1.1", 8), p.cond1);
        if (p.present2) EXPECT_EQ(item("redundantfan.1.2", 8), p.cond2);
        EXPECT_EQ(item("redundantfan.1.1", 7), 2);
        EXPECT_EQ(item("redundantfan.1.2", 7), 1);
    }
    EXPECT_EQ(item("redundantfan.1.1", 2), 5);
    EXPECT_EQ(item("redundantfan.1.1", 9), 3);
}

// A supply's data record: present, severity, status byte 22.
void set_supply(HwtblNode &h, int severity, int redundant) {
    h.set(151, 0, {1, 1, 1, static_cast<std::uint8_t>(redundant), 1});
    // The voltage and the two capacities are stored in thousandths: 230500 becomes 230, 500000
    // becomes 500 and 120000 becomes 120. Bytes 134 and 135 form the firmware text "2.5".
    Bytes d(136, 0);
    d[0] = 1;
    Bytes volts = word(230500), cap = word(500000), used = word(120000);
    std::copy(volts.begin(), volts.end(), d.begin() + 1);
    std::copy(cap.begin(), cap.end(), d.begin() + 5);
    std::copy(used.begin(), used.end(), d.begin() + 9);
    d[17] = static_cast<std::uint8_t>(severity);
    d[22] = 1;
    std::memcpy(&d[67], "SN123", 5);
    std::memcpy(&d[99], "PS-900", 6);
    d[134] = 2;
    d[135] = 5;
    h.set(156, 0, d);
    h.set(162, 0, Bytes(13, 0));
    h.set(159, 0, {1, 1, 0});
}

TEST_F(Health, PowerSuppliesAndTheirTraps) {
    HwtblNode &h = *nodes().hwtbl;
    struct Poll {
        // Severity 15 means failed, 9 degraded and 0 ok, each change sending its own trap. Trap
        // 6032 comes when redundancy goes from 1 to 0, as in the second and the last row. In the
        // last row the supply's own trap is sent before it.
        int severity, redundant;
        std::vector<int> traps;
    } polls[] = {
        {15, 1, {6050}}, {15, 0, {6032}}, {0, 0, {6048}}, {9, 1, {6049}}, {0, 0, {6048, 6032}},
    };
    bool first = true;
    for (const Poll &p : polls) {
        set_supply(h, p.severity, p.redundant);
        ASSERT_EQ(do_ps(), 0);
        if (first) {
            ASSERT_EQ(g_traps.size(), 1u);
            EXPECT_EQ(g_traps[0].items, (std::vector<long>{0, 1, 4, 9, 10, 13}));
            EXPECT_EQ(g_traps[0].text, "The power supply  has failed.\n");
            EXPECT_EQ(g_traps[0].object, "health/ps.0.1");
            first = false;
        }
        EXPECT_EQ(take_traps(), p.traps) << p.severity << p.redundant;
    }
    // The items are read through the data structure here, which also checks that its layout
    // matches the 140 bytes written. Redundant reads 2 because the last poll passed 0.
    registry_object *o = read_object("ps.0.1");
    ASSERT_TRUE(o);
    auto *d = reinterpret_cast<ps_data *>(o->data);
    EXPECT_EQ(o->data_size, 140);
    EXPECT_EQ(d->main_voltage, 230);
    EXPECT_EQ(d->capacity_used, 120);
    EXPECT_EQ(d->capacity_maximum, 500);
    EXPECT_STREQ(d->model, "PS-900");
    EXPECT_STREQ(d->serial, "SN123");
    EXPECT_STREQ(d->firmware_rev, "2.5");
    EXPECT_EQ(d->hot_plug, 3);
    EXPECT_EQ(d->redundant, 2);
}

TEST_F(Health, FtpsUnderTheHealthDriverBeforeAnyAnswerReadsOther) {
    // Run in a child so that the driver flag and the slot it leaves do not reach the next case,
    // which sets its own starting state.
    EXPECT_EXIT(
        {
            health.status_word = 0;
            health.health_driver = 1;
            health.ps_absent = -1;
            nodes().sysst->answers[0x24] = word(2);   // not asked while the driver keeps the state
            bool ok = do_ftps() == 0 && item("ftps", 0) == 1 && item("ftps", 1) == 3;
            ok = ok && health.slots[SLOT_FTPS] == 1 && g_traps.empty();
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Health, FtpsDegradedFromTheStartIsReportedOnlyAfterAnOk) {
    health.status_word = 1;
    health.health_driver = 0;
    health.ps_absent = -1;
    struct Poll {
        std::int32_t condition;
        std::vector<int> traps;
        int slot;
    } polls[] = {{3, {6028}, 0}, {3, {}, 0}, {2, {}, 2}, {3, {6028}, 3}, {3, {}, 3}};
    // The answer is two words, a status of 1 and then the condition. The first 3 sends its trap
    // but leaves the slot at 0; the slot only starts to follow once a 2 has been reported, and
    // from then on a 3 is written to it as well.
    for (const Poll &p : polls) {
        Bytes a = word(1), c = word(static_cast<std::uint32_t>(p.condition));
        a.insert(a.end(), c.begin(), c.end());
        nodes().sysst->answers[0x24] = a;
        ASSERT_EQ(do_ftps(), 0);
        EXPECT_EQ(take_traps(), p.traps) << p.condition;
        EXPECT_EQ(health.slots[SLOT_FTPS], p.slot);
        EXPECT_EQ(item("ftps", 0), p.condition);
    }
    // Without an answer the condition is taken as failed, 4, while the status falls to 1. A silent
    // source is thus not read as ok.
    nodes().sysst->answers.erase(0x24);   // no answer: failed, status 1
    ASSERT_EQ(do_ftps(), 0);
    EXPECT_EQ(item("ftps", 0), 4);
    EXPECT_EQ(item("ftps", 1), 1);
    std::memset(health.slots, 0, sizeof health.slots);
}

TEST_F(Health, ConverterRedundancyAndCondition) {
    HwtblNode &h = *nodes().hwtbl;
    h.set(451, 0, {1, 1, 1});
    h.set(453, 0, {1, 0, 0, 0, 3, 7});
    // The summary column trails the condition by one poll. The fifth row sets condition 3 and the
    // sixth shows it in the summary; the sixth sets 4 and the last shows 4 although the converter
    // is back at 2.
    struct Poll {
        int state, redundancy;
        std::vector<int> traps;
        int condition, summary;
    } polls[] = {
        {5, 0, {}, 2, 2}, {1, 0, {6045}, 2, 2}, {5, 0, {}, 2, 2}, {1, 0, {6045}, 2, 2},
        {7, 1 << 1, {6043}, 3, 2}, {7, 2 << 1, {6044}, 4, 3}, {1, 0, {6045}, 2, 4},
    };
    for (const Poll &p : polls) {
        Bytes c(13, 0);
        c[0] = 1;
        c[1] = static_cast<std::uint8_t>(p.state);
        // The redundancy value sits above bit 0 and the fixed 3 in the top two bits, which is read
        // back as item 6. A redundancy of 1 gives condition 3 and a redundancy of 2 gives 4.
        c[9] = static_cast<std::uint8_t>(p.redundancy | 3 << 6);
        h.set(456, 0, c);
        ASSERT_EQ(do_power_conv(), 0);
        EXPECT_EQ(take_traps(), p.traps) << p.state;
        EXPECT_EQ(item("power_conv.0.1", 7), p.condition);
        EXPECT_EQ(item("power_conv_status", 1), p.summary);
    }
    EXPECT_EQ(item("power_conv.0.1", 3), 3);
    EXPECT_EQ(item("power_conv.0.1", 4), 7);
    EXPECT_EQ(item("power_conv.0.1", 6), 3);
}

}  // namespace

namespace {

// The ASR object's first poll reads its settings once per agent: each case
// runs in a child of its own.
void in_child(const std::function<void()> &body) {
    // An expectation that fails in the child would be lost with it, so HasFailure is turned into
    // the exit code the parent checks. An ASSERT inside the body only leaves the body, and the
    // exit code still reports it. The body's changes to ordinary memory end with the child; shared
    // node state and registry files remain.
    EXPECT_EXIT(
        {
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);   // no static destructors: the nodes are the parent's
        },
        ::testing::ExitedWithCode(0), "");
}

// Positions of the items in the asr object. Items 1, 2 and 4 have no name here and are checked by
// number.
enum { ASR_STATUS = 0, ASR_TIMEOUT = 3, ASR_RESET = 5, ASR_REBOOT = 6, ASR_LIMIT = 7, ASR_COUNT = 8,
       ASR_PAGER = 9, ASR_PAGER_NUMBER = 10, ASR_PORT = 11, ASR_BAUD = 12, ASR_MESSAGE = 13, ASR_CONDITION = 14,
       ASR_DIAL_IN = 15, ASR_DIAL_OUT = 16, ASR_DIAL_OUT_NUMBER = 17, ASR_NETWORK = 18 };

std::string text_item(const std::string &name, int index) {
    registry_object *o = read_object(name);
    if (!o) return "?";
    return reinterpret_cast<const char *>(registry_item_value(&o->items[index]));
}

// A manager's set: the test, then (when it passes) the commit. The test's answer.
int asr_set(int index, const void *value) {
    // The results tell the phases apart: -2 when there is no object, the action's own answer when
    // the test refuses, and -3 when the test passed but the commit failed.
    registry_object *o = health_find("asr");
    if (!o) return -2;
    registry_item *it = &o->items[index];
    void *v = const_cast<void *>(value);
    int r = asr_set_action(1, o, it, v);
    if (r != 0) return r;
    r = asr_set_action(2, o, it, v);
    // A successful commit changes the object in memory; log_data writes it out, so that a
    // following item() sees the new value.
    if (r == 0) log_data(o);
    return r == 0 ? 0 : -3;
}
// This overload takes a literal 0 as a value. It is an exact match, so asr_set(ASR_COUNT, 0) does
// not turn into a null pointer passed to the other one.
int asr_set(int index, std::int32_t value) { return asr_set(index, static_cast<const void *>(&value)); }

void asr_defaults() {
    health.health_driver = 1;
    // Together these give a known first poll: a reset count of 2 under a limit of 3, the pager and
    // dial-out on, dial-in off. The "x" is not a number and makes network access read 1, unknown.
    g_rom = {{"QXHSTS", "1"}, {"QXHRST", "1"}, {"QXHBOS", "0"}, {"QXHRLM", "3"},  {"QXHRCN", "2"},
             {"QXHPGN", "1"}, {"QXHPNM", "555"}, {"QXHCOM", "1"}, {"QXHBPS", "4"}, {"QXHMSG", "12"},
             {"QXHDIS", "0"}, {"QXHDOS", "1"}, {"QXHDON", "8-1"}, {"QXHNET", "x"}};
}

}  // namespace

TEST_F(Health, AsrFromTheWatchdogAndTheRomVariables) {
    in_child([&] {
        asr_defaults();
        ASSERT_EQ(do_asr(), 0);
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6025);
        EXPECT_TRUE(g_traps[0].items.empty());
        EXPECT_EQ(g_traps[0].text,
                  "An 'ASR Recover Complete' trap signifies that the system has\nbeen shutdown by the ASR feature and "
                  "has just become operational\nagain.\n");
        g_traps.clear();
        EXPECT_EQ(file_size("asr"), 1964u);
        // The on and off variables map "1" to 3 and "0" to 2, the port is the stored digit plus
        // one, and baud code "4" reads as 9600. The condition is 3 because the count 2 is still
        // below the limit 3.
        const std::pair<int, std::int32_t> want[] = {
            {ASR_STATUS, 4}, {1, 2},         {2, 7},         {ASR_TIMEOUT, 10}, {4, 0},          {ASR_RESET, 3},
            {ASR_REBOOT, 2}, {ASR_LIMIT, 3}, {ASR_COUNT, 2}, {ASR_PAGER, 3},    {ASR_PORT, 2},   {ASR_BAUD, 9600},
            {ASR_CONDITION, 3}, {ASR_DIAL_IN, 2}, {ASR_DIAL_OUT, 3}, {ASR_NETWORK, 1}};
        for (auto [index, value] : want) EXPECT_EQ(item("asr", index), value) << index;
        EXPECT_EQ(text_item("asr", ASR_PAGER_NUMBER), "555");
        EXPECT_EQ(text_item("asr", ASR_MESSAGE), "12");
        EXPECT_EQ(text_item("asr", ASR_DIAL_OUT_NUMBER), "8-1");
        EXPECT_EQ(health.slots[SLOT_ASR], 3);
        // Settings are cached; the status and the texts are read each poll.
        g_rom["QXHRCN"] = "3";
        g_rom["QXHMSG"] = "9#";
        nodes().wdrec->st->enabled = 0;
        // The reset count was changed in the ROM to 3 but the object keeps 2, so it comes from the
        // value remembered at the first poll. The watchdog state and the message are taken afresh
        // and do change.
        ASSERT_EQ(do_asr(), 0);
        EXPECT_TRUE(g_traps.empty());
        EXPECT_EQ(item("asr", ASR_COUNT), 2);
        EXPECT_EQ(item("asr", ASR_STATUS), 3);
        EXPECT_EQ(text_item("asr", ASR_MESSAGE), "9#");
        // The count set to 0: "0" and its NUL.
        EXPECT_EQ(asr_set(ASR_COUNT, 5), -1);
        EXPECT_EQ(asr_set(ASR_COUNT, 0), 0);
        // The count is written with its terminating NUL, two bytes for "0". The explicit length is
        // needed, because a string built from the literal alone would stop before the NUL.
        EXPECT_EQ(g_rom["QXHRCN"], std::string("0", 2));
        EXPECT_EQ(item("asr", ASR_COUNT), 0);
        ASSERT_EQ(do_asr(), 0);
        EXPECT_EQ(item("asr", ASR_COUNT), 0);
    });
}

TEST_F(Health, AsrConditionFromResetCountAndLimit) {
    struct Case {
        // With reset "1" the count decides: 2 of 3 gives 3 and 3 of 3 gives 4. Reset "0" or "4"
        // gives 2 whatever the count is. The count "-2" against a limit of 1 must give 3, which
        // holds only if the two are compared as signed numbers.
        const char *reset, *count, *limit;
        bool fail6;
        std::int32_t enabled;
        int condition;
    } cases[] = {
        {"1", "2", "3", false, 1, 3}, {"1", "3", "3", false, 1, 4}, {"0", "9", "3", false, 1, 2},
        {"4", "0", "0", false, 1, 2}, {"x", "0", "3", false, 1, 1}, {"1", "2", "3", false, -1, 1},
        {"1", "2", "3", true, 1, 1},  {"1", "-2", "1", false, 1, 3},
    };
    for (const Case &c : cases) {
        in_child([&] {
            asr_defaults();
            g_rom["QXHRST"] = c.reset;
            g_rom["QXHRCN"] = c.count;
            g_rom["QXHRLM"] = c.limit;
            nodes().wdrec->st->fail6 = c.fail6;
            nodes().wdrec->st->enabled = c.enabled;
            bool ok = do_asr() == 0;
            // The watchdog's state is shared memory and outlives the child. It is put back before
            // the first assertion, as a failing ASSERT would leave the body and pass the altered
            // values on to later cases.
            nodes().wdrec->st->fail6 = false;
            nodes().wdrec->st->enabled = 1;
            ASSERT_TRUE(ok);
            EXPECT_EQ(item("asr", ASR_CONDITION), c.condition) << c.reset << " " << c.count << " " << c.limit;
        });
    }
}

TEST_F(Health, AsrSetsWriteTheRomAndSwitchTheWatchdog) {
    in_child([&] {
        asr_defaults();
        nodes().wdrec->st->count = 0;
        ASSERT_EQ(do_asr(), 0);
        // Disabling clears pager, dial-in and dial-out in the ROM and the object.
        EXPECT_EQ(asr_set(ASR_STATUS, 3), 0);
        EXPECT_EQ(g_rom["QXHSTS"], "0");
        for (const char *v : {"QXHPGN", "QXHDIS", "QXHDOS"}) EXPECT_EQ(g_rom[v], "0") << v;
        for (int i : {ASR_PAGER, ASR_DIAL_IN, ASR_DIAL_OUT}) EXPECT_EQ(item("asr", i), 2) << i;
        EXPECT_EQ(asr_set(ASR_STATUS, 4), 0);
        EXPECT_EQ(g_rom["QXHSTS"], "1");
        // Command 3 came from switching off and 4 from switching on. The node only records them,
        // so the case sets `enabled` itself where the next step depends on it.
        EXPECT_EQ(nodes().wdrec->st->list(), (std::vector<int>{3, 4}));
        // Dial-out on: dial-in on too, and the watchdog enabled.
        nodes().wdrec->st->enabled = 1;
        EXPECT_EQ(asr_set(ASR_STATUS, 3), 0);
        EXPECT_EQ(asr_set(ASR_DIAL_OUT, 3), 0);
        EXPECT_EQ(g_rom["QXHDOS"], "1");
        EXPECT_EQ(g_rom["QXHDIS"], "1");
        EXPECT_EQ(item("asr", ASR_DIAL_IN), 3);
        EXPECT_EQ(item("asr", ASR_STATUS), 4);
        EXPECT_EQ(g_rom["QXHSTS"], "1");
        struct Case {
            // The limits are tested at their edge: 59 digits of pager number are accepted and 60
            // refused. The message allows digits, # and *, but not a letter and not eight
            // characters. An empty dial-out number is a valid value.
            int index;
            std::string text;
            int result;
            const char *variable;
        } texts[] = {
            {ASR_MESSAGE, "12#*", 0, "QXHMSG"},   {ASR_MESSAGE, "12a", -1, "QXHMSG"},
            {ASR_MESSAGE, "1234567#", -1, "QXHMSG"}, {ASR_PAGER_NUMBER, std::string(59, '7'), 0, "QXHPNM"},
            {ASR_PAGER_NUMBER, std::string(60, '6'), -1, "QXHPNM"}, {ASR_DIAL_OUT_NUMBER, "", 0, "QXHDON"},
        };
        for (const Case &c : texts) {
            std::string before = g_rom[c.variable];
            EXPECT_EQ(asr_set(c.index, c.text.c_str()), c.result) << c.text;
            // A refused text must leave the variable as it was. An accepted one is stored without
            // its terminator, unlike the reset count.
            EXPECT_EQ(g_rom[c.variable], c.result == 0 ? c.text : before) << c.text;
            if (c.result == 0) EXPECT_EQ(text_item("asr", c.index), c.text);
        }
        struct Value {
            // Refused values follow accepted ones for the same variable, so the expected ROM text
            // shows that the refusal wrote nothing. For example the reset setting goes to "4" and
            // stays there when 3 is refused.
            int index;
            std::int32_t value;
            int result;
            const char *variable, *written;
        } values[] = {
            {ASR_RESET, 4, 0, "QXHRST", "4"}, {ASR_RESET, 3, -1, "QXHRST", "4"},
            {ASR_REBOOT, 3, 0, "QXHBOS", "1"}, {ASR_REBOOT, 5, -1, "QXHBOS", "1"},
            {ASR_PORT, 1, 0, "QXHCOM", "0"}, {ASR_PORT, 3, -1, "QXHCOM", "0"},
            {ASR_NETWORK, 2, -1, "QXHNET", "x"},   // network access unknown (1): refused
            {ASR_PAGER, 3, 0, "QXHPGN", "1"},   {ASR_STATUS, 1, -1, "QXHSTS", "1"},
            {ASR_BAUD, 300, -1, "QXHBPS", "4"},
        };
        for (const Value &c : values) {
            EXPECT_EQ(asr_set(c.index, c.value), c.result) << c.index << " " << c.value;
            EXPECT_EQ(g_rom[c.variable], c.written) << c.index;
        }
        EXPECT_EQ(item("asr", ASR_RESET), 4);
        EXPECT_EQ(item("asr", ASR_PORT), 1);
        // A failing ROM write refuses the commit and changes nothing.
        g_rom_ok = false;
        // The test phase passes, since the value is valid, and the failure comes only from the
        // write in the commit. That gives -3 here, and the object has to keep the old 3.
        EXPECT_EQ(asr_set(ASR_REBOOT, 2), -3);
        g_rom_ok = true;
        EXPECT_EQ(item("asr", ASR_REBOOT), 3);
    });
}

TEST_F(Health, AsrWithoutTheWatchdogNodeOrTheDaemon) {
    in_child([&] {
        asr_defaults();
        int fd = health.wdrec;
        health.wdrec = -1;
        ASSERT_EQ(do_asr(), 0);
        const std::pair<int, std::int32_t> want[] = {{ASR_STATUS, 2}, {ASR_TIMEOUT, 0}, {ASR_RESET, 1},
                                                     {ASR_COUNT, 0},  {ASR_BAUD, 0},    {ASR_CONDITION, 1},
                                                     {ASR_DIAL_OUT, 1}, {ASR_NETWORK, 1}};
        for (auto [index, value] : want) EXPECT_EQ(item("asr", index), value) << index;
        EXPECT_EQ(text_item("asr", ASR_PAGER_NUMBER), "");
        // Without the watchdog descriptor the set is refused in its test phase, and enabling
        // directly fails as well.
        EXPECT_EQ(asr_set(ASR_STATUS, 4), -1);
        EXPECT_EQ(asr_enable(4), -1);
        health.wdrec = fd;
    });
    // Without the health driver, enabling needs vnlasrd; the test root has
    // neither ps nor the daemon, so the set is refused in its test phase and
    // nothing is written.
    in_child([&] {
        asr_defaults();
        health.health_driver = 0;
        // `running` at 0 together with the cleared driver flag makes the agent depend on the
        // daemon. Both fields are in shared memory, and `running` is put back at the end for the
        // cases that follow.
        nodes().wdrec->st->running = 0;
        nodes().wdrec->st->count = 0;
        ASSERT_EQ(do_asr(), 0);
        EXPECT_EQ(item("asr", ASR_STATUS), 3);
        g_rom["QXHSTS"] = "0";
        EXPECT_EQ(asr_set(ASR_STATUS, 4), -1);
        EXPECT_EQ(g_rom["QXHSTS"], "0");
        // Refusal in the test phase must come before any command to the watchdog, so none may have
        // been recorded.
        EXPECT_TRUE(nodes().wdrec->st->count == 0);
        nodes().wdrec->st->running = 1;
    });
}

namespace {

// ---- the ROM's error logs ----

std::uint32_t event(std::uint32_t low, int hour, int day, int month, int year) {
    // The low byte holds the type or count, with 0x80 as the repaired mark of a critical entry.
    // Hour starts at bit 8, day at 13, month at 18 and year at 22. Year 99 is shown as 1999, 3 as
    // 2003 and 126 as 2026.
    return low | std::uint32_t(hour) << 8 | std::uint32_t(day) << 13 | std::uint32_t(month) << 18 |
           std::uint32_t(year) << 22;
}
void put_entry(int log, int pos, std::uint32_t w, std::uint32_t second) {
    // Writes the two words of the entry at the given position, 8 bytes apart. logs() has to come
    // first, because it zeroes the whole log.
    std::uint8_t *e = &nodes().nvfw->st->entries[log][pos * 8];
    std::memcpy(e, &w, 4);
    std::memcpy(e + 4, &second, 4);
}
// Each case starts from answers of its own and without the objects files
// an earlier case left.
LogState *fresh_logs() {
    namespace fs = std::filesystem;
    const fs::path dir = vnl_path(health_path(""));
    std::error_code ec;
    // Registry files stay on disk when a child ends. They are removed here since several cases
    // check that an object does not exist, which a file from an earlier case would spoil.
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        for (const char *prefix : {"crit_log", "corr_log", "res_mem", "cartridge.", "module."})
            if (name.rfind(prefix, 0) == 0) fs::remove(e.path(), ec);
    }
    LogState *st = nodes().nvfw->st;
    *st = LogState{};
    return st;
}
void logs(int log, int count, int position) {
    LogState *st = nodes().nvfw->st;
    // Positions not filled in later stay zero, and a zero entry counts as empty. That is how the
    // cases leave gaps in a log.
    std::memset(st->entries[log], 0, sizeof st->entries[log]);
    st->bytes[log] = static_cast<std::uint32_t>(count * 8);
    st->entry_size[log] = 8;
    st->position[log] = static_cast<std::uint8_t>(position);
}
std::vector<std::pair<int, long>> memfault_calls() {
    // Returns the calls recorded so far and empties the list, so that each check covers only the
    // set made just before it.
    LogState *st = nodes().nvfw->st;
    std::vector<std::pair<int, long>> v;
    for (int i = 0; i < st->calls; ++i) v.push_back({st->call_cmd[i], st->call_arg[i]});
    st->calls = 0;
    return v;
}
std::string raw_item(const std::string &name, int index, int size) {
    registry_object *o = read_object(name);
    if (!o) return "?";
    // Takes an explicit size because these items hold binary data, in which a NUL does not end the
    // value.
    return std::string(reinterpret_cast<const char *>(registry_item_value(&o->items[index])), size);
}
int set_item(const char *name, int index, std::int32_t v,
             int (*action)(long, registry_object *, registry_item *, void *)) {
    // Follows the same two phases and result codes as asr_set, but does not write the object
    // itself. The cases read the item straight after, so the action has to have written it.
    registry_object *o = health_find(name);
    if (!o) return -2;
    int r = action(1, o, &o->items[index], &v);
    if (r != 0) return r;
    return action(2, o, &o->items[index], &v) == 0 ? 0 : -3;
}

}  // namespace

TEST_F(Health, DecodersByBoardFamily) {
    // The family is global state that the whole agent decodes with. It is kept here and put back
    // at the end, because this case runs in the parent process.
    const board_family_state saved = board_family;
    // Decoder 1: the packed a bits first, then b; rows by check byte.
    struct D1 {
        unsigned syndrome;
        int module;
    } d1[] = {{0x2100, 2}, {0x4C00, 2}, {0x3020, 3}, {0x0122, 0}, {0xC000, 0}, {0xDDEF, 2}, {0x0123, -1}, {0, -1}};
    for (const D1 &c : d1) EXPECT_EQ(syndrome_decoder1(c.syndrome), c.module) << std::hex << c.syndrome;
    // Decoder 2: list 1 then list 2, P by position.
    struct D2 {
        unsigned byte;
        int position, module;
    } d2[] = {{22, 0, 1}, {14, 2, 4}, {208, 7, 8}, {64, 7, 7}, {16, 1, 2}, {2, 4, 6}, {22, 8, -1}, {0, 0, -1}};
    for (const D2 &c : d2) EXPECT_EQ(syndrome_decoder2(c.byte, c.position), c.module) << c.byte << " " << c.position;
    // The families A to F by board id.
    const std::pair<unsigned, int> ids[] = {{0x601, 0}, {0x711, 0}, {0x1509, 1}, {0x631, 2}, {0x811, 3},
                                            {0x541, 4}, {0x531, 5}, {0x999, -1}};
    for (auto [id, group] : ids) EXPECT_EQ(board_family_from_id(id), group) << std::hex << id;
    // Position and location: (family, ddr, syndrome) -> d, ok, kind, slot, module.
    struct L {
        // A row with group -1 leaves all families off, so that the SIT type alone selects the
        // decoding. `ddr` gives the position d first, and d together with the syndrome gives the
        // location.
        int group, sit;
        std::uint8_t mask;
        unsigned ddr, syndrome;
        int d;
        bool ok;
        int kind, slot, module;
    } loc[] = {
        {0, 0, 0, 0x0B00, 0, 4, true, 0, 0, 2},         // A: module d / 2
        {0, 0, 0, 0x0E00, 0, 1, true, 255, 0, 0},       // A: d below 2, the system board
        {1, 0, 0x05, 0x0C00, 0x2100, 2, true, 0, 0, 6},  // B: s 1, bit clear -> 2; module 2 + 4
        {1, 0, 0x2F, 0x0400, 0x0123, 5, true, 1, 0, 255},   // B: bit 5 set; decoder 1 fails
        {2, 0, 0, 0x0000, 0, 3, false, 0, 0, 0},        // C: always a failure
        {-1, 2, 0, 0x0003, 22, 3, true, 2, 0, 1},       // SIT 2: decoder 2 at d - 2
        {-1, 2, 0, 0x0000, 22, 0, true, 255, 0, 0},
        {-1, 2, 0, 0x0001, 22, 1, false, 0, 0, 0},
        {-1, 6, 0, 0x0002, 14, 2, true, 2, 0, 4},
        {-1, 3, 0, 0x0009, 14, 9, false, 0, 0, 0},
        {-1, 4, 0, 0x0001, 0x0203, 1, true, 3, 3, 2},   // SIT 4: module high byte, slot low
        {-1, 7, 0, 0x0001, 0x0200, 1, true, 0, 0, 2},
        {-1, 4, 0, 0x0001, 0x0003, 1, true, 255, 3, 0},
        {-1, 4, 0, 0x0001, 0x02FF, 1, false, 0, 255, 2},
        {-1, 5, 0, 0x0001, 0, -1, false, 0, 0, 0},
    };
    for (const L &c : loc) {
        // The state starts empty for each row; otherwise the group of an earlier row would still
        // be set and could take precedence.
        board_family = board_family_state{};
        if (c.group >= 0) board_family.group[c.group] = true;
        board_family.sit_type = c.sit;
        board_family.memory_mask = c.mask;
        const int d = ddr_position(c.ddr);
        EXPECT_EQ(d, c.d) << c.group << " " << c.sit << " " << std::hex << c.ddr;
        // A negative position means there is nothing to decode, so the location step is left out
        // for that row.
        if (d < 0) continue;
        memory_location m;
        ASSERT_EQ(decode_location(c.syndrome, d, &m), c.ok) << c.group << " " << c.sit;
        if (!c.ok) continue;
        EXPECT_EQ(m.kind, c.kind) << c.group << " " << c.sit;
        EXPECT_EQ(m.slot, c.slot) << c.group << " " << c.sit;
        EXPECT_EQ(m.module, c.module) << c.group << " " << c.sit;
    }
    // Texts: no decoding gives empty correctable texts and the raw critical one.
    board_family = board_family_state{};
    bool replace = true;
    EXPECT_EQ(corr_description(event(7, 1, 1, 1, 5), 0x16, 0x0003, &replace), "");
    EXPECT_FALSE(replace);
    // The second word holds the position in its high half and the syndrome in its low half, so
    // 0x0003ABCD gives DDR 3 and syndrome abcd. With SIT type 4 the same halves of 0x00010203 name
    // slot 3 and module 2.
    EXPECT_EQ(crit_error_text(1, 0x0003ABCD), "NMI - Uncorrectable memory error (DDR 3, Syndrome abcd)");
    board_family.sit_type = 4;
    EXPECT_EQ(crit_error_text(1, 0x00010203), "NMI - Uncorrectable memory error (Memory, Slot 3, Memory Module 2) ");
    EXPECT_EQ(crit_error_text(1, 0x000102FF), "NMI - Uncorrectable memory error (Bank 2)");
    board_family.sit_type = 7;
    EXPECT_EQ(corr_description(event(9, 12, 2, 3, 99), 0x0203, 0x0001, &replace),
              "!\t03/02/1999 12pm\tMemory board slot 3, Replace Memory Module in Pair 2");
    EXPECT_TRUE(replace);
    board_family = board_family_state{};
    // The three texts depend on the count: 9 above asks for replacement, 3 here is only counted,
    // and 0 below says the module was replaced. 0x0E00 gives position 1, the system board, and
    // 0x0B00 gives position 4, which is module 4 / 2 = 2.
    board_family.group[0] = true;
    EXPECT_EQ(corr_description(event(3, 0, 9, 10, 3), 0, 0x0E00, &replace),
              " \t10/09/2003   0am\tSystem board (Count = 003)");
    EXPECT_EQ(corr_description(event(0, 15, 9, 10, 3), 0, 0x0B00, &replace),
              " \t10/09/2003  3pm\tSystem board, Memory Module 2 Replaced");
    // The numbers in the texts come from single bytes of the second word. For the bus error
    // 0x02130000 the bus is 0x02, and 0x13 splits into device 0x13 >> 3 = 2 and function 0x13 & 7
    // = 3. In 0x0E010100 the exception is 0x0E, and CPU byte 1 is shown as CPU 2, counted from 1.
    const std::pair<std::pair<int, std::uint32_t>, const char *> texts[] = {
        {{9, 0x91000000}, "Processor failure on CPU 2 - built in self test failed"},
        {{10, 0x03010000}, "Caution temperature exceeded (Sensor 3, Auto Shutdown initiated)"},
        {{12, 0x0E010100}, "Processor exception (CPU 2, Exception E)"},
        {{29, 0x07000000}, "UPS - O/S shutdown initiated or battery almost depleted after \nA/C line failure"},
        {{32, 0x02130000}, "PCI bus parity error detected (bus 2) (device 2) (function 3)"},
        {{36, 0x05030100}, "A CPU power module has failed  (slot 3, converter socket 5)"},
        {{37, 0x00020102}, "A CPU has passed an internal corrected error threshold - Excessive interal ECC cache "
                           "errors (slot 2, cpu 1)."},
        {{40, 0}, "Unknown error (Type 40)"},
    };
    for (const auto &[key, text] : texts) EXPECT_EQ(crit_error_text(key.first, key.second), text) << key.first;
    board_family = saved;
}

TEST_F(Health, BoardFamilyFromTheSegmentBoardId) {
    in_child([&] {
        board_family = board_family_state{};
        health.non_eisa = 0;
        health.board_id_result = 0;
        const std::uint8_t id[5] = {'V', 'N', 'L', 0x15, 0x19};
        std::memcpy(health.board_id, id, 5);
        EXPECT_EQ(detect_board_family(), 0);
        EXPECT_TRUE(board_family.group[1]);
        EXPECT_EQ(board_family.threshold, 5);   // no SMBIOS and no SIT in the test root
    });
    in_child([&] {
        board_family = board_family_state{};
        // The id 06 01 belongs to the first family in the table tested above. No family may be
        // chosen even so, which shows that non_eisa at -1 switches the lookup off.
        health.non_eisa = -1;
        health.board_id_result = 0;
        const std::uint8_t id[5] = {'V', 'N', 'L', 0x06, 0x01};
        std::memcpy(health.board_id, id, 5);
        EXPECT_EQ(detect_board_family(), 0);
        for (bool g : board_family.group) EXPECT_FALSE(g);
    });
}

TEST_F(Health, CriticalLogEntriesFlagTheProcessorsAndAreRepaired) {
    in_child([&] {
        fresh_logs();
        board_family = board_family_state{};
        health.event_log_present = 0;
        g_rom = {{"ABEND", "kernel panic"}};
        // Four entries with the current position at 2. The objects are numbered from 1 going back
        // from there with a wrap: crit_log.1 is position 2, crit_log.2 is position 1, crit_log.3
        // would be position 0 and crit_log.4 is position 3.
        logs(0, 4, 2);
        put_entry(0, 2, event(37, 0, 5, 3, 99), 2 | 1 << 8);              // slot 2, cpu 1
        put_entry(0, 1, event(25 | 0x80, 13, 2, 1, 3), 0x01000000);       // repaired, marked "*"
        put_entry(0, 3, event(12, 12, 30, 12, 126), 0x0E000100);          // would be marked: once per pass
        const std::uint8_t id[5] = {};
        ASSERT_EQ(stdeq_segment_attach(0, 0, id), 0);
        // Two processors in slot 2, in sockets 1 and 2. Only the first matches the logged error,
        // so its flag alone may be set. The handshake at 1 means that the last batch was taken and
        // a new one may be posted.
        register_cpu_in_segment({0, 2, 1, 2});
        register_cpu_in_segment({1, 2, 2, 2});
        stdeq_segment()->cpu_handshake = 1;

        ASSERT_EQ(do_crit_log(), 0);
        EXPECT_EQ(item("crit_log_status", 0), 3);
        EXPECT_EQ(item("crit_log_status", 1), 3);
        EXPECT_EQ(text_item("crit_log_status", 2), "kernel panic");
        EXPECT_EQ(health.slots[SLOT_CRIT_LOG], 3);
        EXPECT_EQ(item("crit_log.1", 0), 2);
        EXPECT_EQ(item("crit_log.1", 1), 1);
        EXPECT_EQ(item("crit_log.1", 2), 39);
        EXPECT_EQ(raw_item("crit_log.1", 4, 4), std::string("\x02\x01\x00\x00", 4));
        const std::string desc = text_item("crit_log.1", 5);
        EXPECT_EQ(desc, "!   03/05/1999 12am A CPU has passed an internal corrected error threshold (slot 2, cpu 1).");
        EXPECT_EQ(desc.substr(0, 2), "! ");
        EXPECT_EQ(desc.find("A CPU"), 20u);
        EXPECT_EQ(text_item("crit_log.2", 5), "  * 01/02/2003  1pm Abnormal Program Termination");
        EXPECT_EQ(item("crit_log.2", 1), 2);
        EXPECT_EQ(read_object("crit_log.3"), nullptr);   // the empty entry at position 0
        EXPECT_EQ(text_item("crit_log.4", 5), "!   12/30/2026 12pm Processor exception (CPU 1, Exception E)");
        stdeq_shared_segment *s = stdeq_segment();
        EXPECT_EQ(s->cpu_corrected_flag[0], 1);
        EXPECT_EQ(s->cpu_corrected_flag[1], 0);
        // Posting the flags sets the handshake back to 0, and it is then up to the reader of the
        // segment to set it to 1 again.
        EXPECT_EQ(s->cpu_handshake, 0);

        // Repaired through the set: memfault 0x25 with the position; others refused.
        EXPECT_EQ(set_item("crit_log.1", 1, 1, crit_log_set_action), -1);
        EXPECT_EQ(set_item("crit_log.1", 0, 2, crit_log_set_action), -1);
        EXPECT_EQ(set_item("crit_log.1", 1, 2, crit_log_set_action), 0);
        // The driver gets the position in the ROM log, 2, and not the object's number, 1.
        EXPECT_EQ((memfault_calls()), (std::vector<std::pair<int, long>>{{0x25, 2}}));
        EXPECT_EQ(set_item("crit_log.2", 1, 2, crit_log_set_action), 0);   // already repaired
        EXPECT_TRUE(memfault_calls().empty());

        // The handshake 0: the flags are left alone. Then taken and the ROM entry repaired: cleared.
        ASSERT_EQ(do_crit_log(), 0);
        EXPECT_EQ(s->cpu_corrected_flag[0], 1);
        // The memfault node only records its calls, so the repaired mark is set in the ROM entry
        // by hand. The next pass then finds it as it would after a real repair.
        nodes().nvfw->st->entries[0][2 * 8] |= 0x80;
        s->cpu_handshake = 1;
        ASSERT_EQ(do_crit_log(), 0);
        EXPECT_EQ(s->cpu_corrected_flag[0], 0);
        EXPECT_EQ(item("crit_log.1", 1), 2);
        EXPECT_EQ(text_item("crit_log.1", 5).substr(0, 2), "  ");
        // One unrepaired entry is enough to hold the condition at 3; it falls to 2 only once
        // position 3 carries the mark too.
        EXPECT_EQ(item("crit_log_status", 1), 3);   // position 3 still not repaired
        nodes().nvfw->st->entries[0][3 * 8] |= 0x80;
        ASSERT_EQ(do_crit_log(), 0);
        EXPECT_EQ(item("crit_log_status", 1), 2);
        // A failed read: condition 4, the entries kept.
        nodes().nvfw->st->fail_read[0] = 1;
        ASSERT_EQ(do_crit_log(), 0);
        EXPECT_EQ(item("crit_log_status", 1), 4);
        // A failed read leaves the entry objects of the last good pass in place, so only the
        // condition shows the failure.
        EXPECT_EQ(item("crit_log.1", 0), 2);
        nodes().nvfw->st->fail_read[0] = 0;
        stdeq_segment_detach();
    });
}

TEST_F(Health, CorrectableLogReplacementTrapCountClearAndCorrectionOff) {
    in_child([&] {
        board_family = board_family_state{};
        board_family.group[0] = true;
        health.event_log_present = 0;
        LogState *st = fresh_logs();
        st->supported = 1;
        st->correction = 1;
        // Three entries with the current position at 0. Going back with a wrap gives positions 0,
        // 2 and 1, numbered here from 0: corr_log.0 is position 0, corr_log.1 is position 2, and
        // corr_log.2 would be the empty position 1.
        logs(1, 3, 0);
        put_entry(1, 0, event(7, 9, 7, 11, 5), 0x0B000000 | 0x1234);   // ddr 0x0B00: module 2
        put_entry(1, 2, event(3, 14, 1, 2, 99), 0x0B000000);
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_EQ(item("corr_log_status", 0), 4);
        EXPECT_EQ(item("corr_log_status", 1), 2);   // the replace flag comes from this pass
        EXPECT_EQ(item("corr_log_status", 2), 5);
        EXPECT_TRUE(g_traps.empty());
        EXPECT_EQ(item("corr_log.0", 0), 0);
        EXPECT_EQ(item("corr_log.0", 1), 7);
        // The two halves of the second word come out with the high byte first: 0x0B001234 gives 0B
        // 00 in item 3 and 12 34 in item 4.
        EXPECT_EQ(raw_item("corr_log.0", 3, 2), std::string("\x0B\x00", 2));
        EXPECT_EQ(raw_item("corr_log.0", 4, 2), std::string("\x12\x34", 2));
        EXPECT_EQ(text_item("corr_log.0", 5), "!\t11/07/2005  9am\tSystem board, Replace Memory Module 2");
        EXPECT_EQ(text_item("corr_log.1", 5), " \t02/01/1999  2pm\tCorrected Memory Event");
        EXPECT_EQ(read_object("corr_log.2"), nullptr);
        ASSERT_EQ(do_corr_log(), 0);
        // The condition is written before the entries of the same pass are judged, so the need for
        // replacement found in the first poll shows up in the second. The trap is sent then too,
        // and is not repeated while the condition holds.
        EXPECT_EQ(item("corr_log_status", 1), 3);
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6056);
        EXPECT_EQ(g_traps[0].object, "");
        EXPECT_EQ(g_traps[0].text, "Correctable memory errors require a replacement of the memory module");
        g_traps.clear();
        EXPECT_EQ(health.slots[SLOT_CORR_LOG], 3);
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_TRUE(g_traps.empty());

        // The count cleared: memfault 0x26 with the position, the mark blanked.
        EXPECT_EQ(set_item("corr_log.0", 1, 5, corr_log_set_action), -1);
        EXPECT_EQ(set_item("corr_log.0", 1, 0, corr_log_set_action), 0);
        EXPECT_EQ((memfault_calls()), (std::vector<std::pair<int, long>>{{0x26, 0}}));
        EXPECT_EQ(item("corr_log.0", 1), 0);
        EXPECT_EQ(text_item("corr_log.0", 5)[0], ' ');
        // The ROM's count cleared too (the driver does nothing): ok, then correction off.
        st->entries[1][0] = 0;
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_EQ(item("corr_log_status", 1), 2);
        EXPECT_EQ(text_item("corr_log.0", 5), " \t11/07/2005  9am\tSystem board, Memory Module 2 Replaced");
        st->correction = 0;
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_EQ(item("corr_log_status", 0), 3);
        EXPECT_EQ(item("corr_log_status", 1), 3);
        // Switching correction off brings the condition back to 3 and so sends 6056 again,
        // followed by 6016 for the correction itself.
        EXPECT_EQ(take_traps(), (std::vector<int>{6056, 6016}));
        // With the module table reporting, the log sends no 6056 of its own.
        st->correction = 1;
        ASSERT_EQ(do_corr_log(), 0);
        // Once the module table is in use, it reports replacement for the module concerned. The
        // log then leaves out its own 6056 and sends only 6016. The poll with correction back on
        // comes first, so that there is a new change to report.
        health_module_table = true;
        st->correction = 0;
        ASSERT_EQ(do_corr_log(), 0);
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6016);
        EXPECT_EQ(g_traps[0].object, "health/corr_log_status");
        EXPECT_EQ(g_traps[0].items, std::vector<long>{0});
        EXPECT_EQ(g_traps[0].text,
                  "The frequency of correctable memory errors is so high that correctable \nerror "
                  "detection/correction has been disabled.\n");
    });
}

TEST_F(Health, ErrorLogsWithTheImlOrWithoutAnswers) {
    // The IML present: both conditions 1, no entry objects, no ABEND.
    in_child([&] {
        health.event_log_present = 1;
        g_rom = {{"ABEND", "x"}};
        LogState *st = fresh_logs();
        st->supported = 1;
        st->correction = 1;
        logs(0, 2, 0);
        logs(1, 2, 0);
        put_entry(0, 0, event(37, 1, 1, 1, 1), 0);
        put_entry(1, 0, event(9, 1, 1, 1, 1), 0x0B000000);
        ASSERT_EQ(do_crit_log(), 0);
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_EQ(item("crit_log_status", 0), 3);
        EXPECT_EQ(item("crit_log_status", 1), 1);
        EXPECT_EQ(text_item("crit_log_status", 2), "");
        EXPECT_EQ(item("corr_log_status", 0), 4);
        EXPECT_EQ(item("corr_log_status", 1), 1);
        // Both logs do hold an entry, so the absence of objects shows that the event log takes
        // over and not that there was nothing to list.
        EXPECT_EQ(read_object("crit_log.1"), nullptr);
        EXPECT_EQ(read_object("corr_log.0"), nullptr);
    });
    // No ROM answers and memfault failing: supported 2, status 1, conditions 1.
    in_child([&] {
        health.event_log_present = 0;
        LogState *st = fresh_logs();
        st->fail_size[0] = st->fail_size[1] = 1;
        st->fail_supported = 1;
        ASSERT_EQ(do_crit_log(), 0);
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_EQ(item("crit_log_status", 0), 2);
        EXPECT_EQ(item("crit_log_status", 1), 1);
        EXPECT_EQ(item("corr_log_status", 0), 1);
        EXPECT_EQ(item("corr_log_status", 1), 1);
        // The log state is shared with the parent and the later children, so the failure marks are
        // taken back.
        st->fail_size[0] = st->fail_size[1] = 0;
        st->fail_supported = 0;
    });
    // Not supported, and a zero entry size: status 2.
    in_child([&] {
        health.event_log_present = 0;
        LogState *st = fresh_logs();
        st->supported = 0;
        logs(0, 2, 0);
        // An entry size of 0 cannot be used to divide the log into entries. It is treated as a ROM
        // without the log, not as an empty one.
        st->entry_size[0] = 0;
        ASSERT_EQ(do_crit_log(), 0);
        ASSERT_EQ(do_corr_log(), 0);
        EXPECT_EQ(item("crit_log_status", 0), 2);
        EXPECT_EQ(item("corr_log_status", 0), 2);
        EXPECT_EQ(item("corr_log_status", 1), 1);
    });
}

namespace {

// Builds a record that is zero except for 32-bit values at the given byte offsets. Each offset
// must leave four bytes before the end.
Bytes words(std::initializer_list<std::pair<int, std::uint32_t>> at, std::size_t size) {
    Bytes b(size, 0);
    for (auto [off, v] : at) std::memcpy(b.data() + off, &v, 4);
    return b;
}

}  // namespace

TEST_F(Health, AdvancedMemoryProtectionBoardsModulesAndTraps) {
    in_child([&] {
        fresh_logs();
        HotmemState *hm = nodes().hotmem->st;
        hm->count = 0;
        health.memdev = health.hotmem;
        // 12 modules, 2 boards, online spare supported and configured, hot plug, the rebuild rate.
        hm->set(1700, 1, 1, words({{0, 12}, {4, 2}, {8, 1}, {16, 1}, {28, 1}, {100, 1}, {68, 1}}, 108));
        hm->set(1708, 1, 1, words({{4, 2}}, 12));
        hm->set(1701, 1, 1, words({{0, 2}, {4, 133}, {8, 1024}, {16, 2048}}, 24));
        hm->set(1702, 1, 1, words({{0, 7}, {4, 8}}, 152));   // no size at 148: the first board is 0
        // The size at byte 148 is zero in the record for index 1, so boards are counted from 0:
        // cartridge.1 is read with index 0 and cartridge.2 with index 1. The same holds for the
        // 1705 records, and for the module records, which add the socket.
        hm->set(1702, 0, 1, words({{0, 5}, {4, 8}, {140, 512}, {148, 1024}}, 152));
        hm->set(1705, 0, 1, words({{4, 1}, {8, 1}, {12, 0}, {16, 1}}, 60));
        hm->set(1705, 1, 1, words({{4, 1}, {12, 9}}, 60));
        Bytes dimm = words({{0, 1}, {4, 2}, {122, 1}}, 382);
        std::memcpy(dimm.data() + 90, "PART-0042", 9);
        dimm[126] = 0x80;
        hm->set(1706, 0, 2, dimm);
        hm->set(1707, 0, 2, words({{12, 1}}, 56));
        ASSERT_EQ(do_res_mem(), 0);
        const std::int32_t want[] = {3, 3, 4, 3, 2, 133, 1024, 2048, 3};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(item("res_mem", i), want[i]) << i;
        // Engaging the online spare is reported once. The second poll finds the same state and
        // must stay silent.
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6047);
        EXPECT_EQ(g_traps[0].text,
                  "The Resilient Memory Protection subsystem has engaged the online spare memory .\n");
        g_traps.clear();
        ASSERT_EQ(do_res_mem(), 0);
        EXPECT_TRUE(g_traps.empty());

        ASSERT_EQ(do_cartridge(), 0);
        EXPECT_TRUE(g_traps.empty());
        const std::int32_t board[] = {5, 2, 2, 2, 8, 512, 1024, 2, 3};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(item("cartridge.1", i), board[i]) << i;
        // The error code at byte 12 appears raised by 2 in the item: 9 gives 11 here, 0 gives 2 on
        // the first board, and 4 gives 6 further down.
        EXPECT_EQ(item("cartridge.2", 2), 11);
        EXPECT_EQ(item("cartridge.2", 7), 4);
        EXPECT_EQ(item("module.1.2", 0), 1);
        EXPECT_EQ(item("module.1.2", 1), 2);
        EXPECT_EQ(text_item("module.1.2", 2), "PART-0042");
        EXPECT_EQ(item("module.1.2", 3), 3);
        EXPECT_EQ(item("module.1.2", 4), 2);
        EXPECT_EQ(raw_item("module.1.2", 5, 1), "\x80");
        // A module without a record still gets its object with default values. The number of
        // objects comes from the board's eight sockets and not from the records that answered.
        EXPECT_EQ(item("module.1.1", 3), 1);   // no answers: the defaults, still written
        EXPECT_NE(read_object("module.1.8"), nullptr);
        EXPECT_EQ(read_object("module.1.9"), nullptr);   // 8 modules a board
        EXPECT_NE(read_object("module.2.8"), nullptr);
        EXPECT_TRUE(health_module_table);

        // The board removed, then back; the module needing replacement once.
        hm->set(1705, 0, 1, words({{4, 0}, {8, 1}, {16, 1}}, 60));
        // Error code 9 marks the module as needing replacement. The modules are handled before
        // their board, so 6056 comes ahead of the 6057 for the removed board.
        hm->set(1707, 0, 2, words({{12, 9}}, 56));
        ASSERT_EQ(do_cartridge(), 0);
        ASSERT_EQ(g_traps.size(), 2u);
        EXPECT_EQ(g_traps[0].number, 6056);
        EXPECT_EQ(g_traps[0].object, "health/module.1.2");
        EXPECT_EQ(g_traps[0].items, (std::vector<long>{0, 1, 2, 5}));
        EXPECT_EQ(g_traps[0].text, "Correctable memory errors require a replacement of the                  "
                                   "memory module in slot 1, socket 2");
        EXPECT_EQ(g_traps[1].number, 6057);
        EXPECT_EQ(g_traps[1].object, "health/cartridge.1");
        EXPECT_EQ(g_traps[1].text, "Server Agents : An Advanced Memory Protection subsystem board or cartridge \t"
                                   "                   has been removed from the system from slot# 5.\n");
        g_traps.clear();
        EXPECT_EQ(item("module.1.2", 3), 11);
        EXPECT_EQ(item("cartridge.1", 1), 3);
        // Back, with a bus error: one 6058 and one 6059, not again while both hold.
        hm->set(1705, 0, 1, words({{4, 2}, {12, 4}}, 60));
        ASSERT_EQ(do_cartridge(), 0);
        EXPECT_EQ(take_traps(), (std::vector<int>{6058, 6059}));
        ASSERT_EQ(do_cartridge(), 0);
        EXPECT_TRUE(g_traps.empty());
        EXPECT_EQ(item("cartridge.1", 2), 6);

        // The status request failing: type active 1, status 1, and -1 (the board pass stops).
        hm->drop(1701, 1, 1);
        EXPECT_EQ(do_res_mem(), -1);
        // The object is still written when the request fails, so that it shows unknown values and
        // not the last good ones.
        EXPECT_EQ(item("res_mem", 0), 1);
        EXPECT_EQ(item("res_mem", 2), 1);
        EXPECT_EQ(item("res_mem", 3), 1);
    });
    // Through hwtbl (no hotmem0): 0-based indexes on the data-table request.
    nodes().hwtbl->set(1700, 0, words({{4, 1}, {84, 1}, {88, 1}}, 108));
    // Set in the parent, before the child is forked. The map of this node is ordinary memory, so
    // an answer stored by the child would not reach the process that serves the node.
    nodes().hwtbl->set(1701, 0, words({{0, 8}}, 24));
    in_child([&] {
        fresh_logs();
        health.memdev = health.hwtbl;
        ASSERT_EQ(do_res_mem(), 0);
        EXPECT_EQ(item("res_mem", 0), 5);
        EXPECT_EQ(item("res_mem", 1), 4);
        EXPECT_EQ(item("res_mem", 2), 9);
        EXPECT_EQ(take_traps(), std::vector<int>{6052});
    });
}

namespace {

// An IML entry: the header (length and number filled by the node) and its free-form bytes.
Bytes iml_entry(int severity, int cls, int code, const Bytes &free_form = {}, std::uint32_t count = 1) {
    // The fixed header takes 28 bytes: severity at 7, class at 8, code at 10, the two times at 12
    // and 18, and the count at 24. Class and code are stored low byte first, and free-form data
    // follows the header.
    Bytes b(28, 0);
    b[7] = static_cast<std::uint8_t>(severity);
    b[8] = static_cast<std::uint8_t>(cls);
    b[9] = static_cast<std::uint8_t>(cls >> 8);
    b[10] = static_cast<std::uint8_t>(code);
    b[11] = static_cast<std::uint8_t>(code >> 8);
    // A time starts with century and year as separate bytes. 20 and 26 make 2026, which the object
    // stores as 07 EA, and 19 and 99 make 1999, stored as 07 CF. The other four bytes are carried
    // over unchanged.
    const std::uint8_t init[6] = {20, 26, 12, 27, 14, 5}, update[6] = {19, 99, 1, 2, 3, 4};
    std::memcpy(&b[12], init, 6);
    std::memcpy(&b[18], update, 6);
    std::memcpy(&b[24], &count, 4);
    if (!free_form.empty()) b.insert(b.end(), free_form.begin(), free_form.end());
    return b;
}

// A fresh node and no event_log files left by an earlier case.
ImlState *fresh_iml() {
    const std::filesystem::path dir = vnl_path(std::string(vnl_package.registry_root) + "/health");
    // The names are collected first and removed afterwards, so that the directory is not changed
    // while it is being walked.
    std::vector<std::filesystem::path> old;
    for (const auto &f : std::filesystem::directory_iterator(dir))
        if (f.path().filename().string().rfind("event_log", 0) == 0) old.push_back(f.path());
    for (const auto &f : old) std::filesystem::remove(f);
    ImlState *st = nodes().imlx->st;
    *st = ImlState{};
    // Numbering starts at 1, so the first entry added becomes event_log.1.
    st->next = 1;
    health.event_log_present = 1;
    return st;
}

// The library's text of a stored entry.
std::string iml_text(const ImlEntry &e) {
    // The expected text is made by the same library call on the stored bytes. The case thus checks
    // that the agent passes on the right entry, and does not depend on the wording.
    char buf[256] = {};
    TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(e.bytes), buf, sizeof buf);
    return buf;
}

std::vector<std::string> event_log_objects() {
    std::vector<std::string> names;
    const std::filesystem::path dir = vnl_path(std::string(vnl_package.registry_root) + "/health");
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        const std::string n = f.path().filename().string();
        // The dot in the prefix leaves event_log_status out of the list.
        if (n.rfind("event_log.", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(Health, ImlEntriesTextsConditionAndRepair) {
    in_child([&] {
        ImlState *st = fresh_iml();
        // Empty: only the status object, condition 2.
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_TRUE(event_log_objects().empty());
        EXPECT_EQ(item("event_log_status", 0), 3);
        EXPECT_EQ(item("event_log_status", 1), 2);
        EXPECT_EQ(health.slots[SLOT_IML], 2);

        // A class outside the list at severity 15, a short entry, one longer than the first request.
        st->add(iml_entry(15, 2, 1, {7, 8, 9}, 4));
        st->add(iml_entry(2, 33, 1));
        Bytes big(300);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i);
        // 28 + 300 = 328 bytes do not fit in the 296 the first request leaves for an entry. The
        // reader has to ask again with the length it was told, and `grown` counts that one repeat.
        // Only 128 free-form bytes are kept in the object.
        st->add(iml_entry(2, 33, 1, big));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(event_log_objects(), (std::vector<std::string>{"event_log.1", "event_log.2", "event_log.3"}));
        // Severity 15 would be the worst condition, but class 2 is not among those that count, so
        // the condition stays at 2.
        EXPECT_EQ(item("event_log_status", 1), 2);
        EXPECT_EQ(file_size("event_log.1"), 1392u);
        EXPECT_EQ(item("event_log.1", 0), 1);
        EXPECT_EQ(item("event_log.1", 1), 15);
        EXPECT_EQ(item("event_log.1", 2), 2);
        EXPECT_EQ(item("event_log.1", 3), 1);
        EXPECT_EQ(item("event_log.1", 4), 4);
        EXPECT_EQ(raw_item("event_log.1", 5, 6), std::string("\x07\xEA\x0C\x1B\x0E\x05", 6));
        EXPECT_EQ(raw_item("event_log.1", 6, 6), std::string("\x07\xCF\x01\x02\x03\x04", 6));
        EXPECT_EQ(text_item("event_log.1", 7), iml_text(st->entries[0]));
        EXPECT_FALSE(text_item("event_log.1", 7).empty());
        EXPECT_EQ(raw_item("event_log.1", 8, 4), std::string("\x07\x08\x09\x00", 4));
        auto free_length = [](const std::string &name) {
            registry_object *o = read_object(name);
            std::uint32_t n;
            std::memcpy(&n, o->data + 416, 4);
            return n;
        };
        EXPECT_EQ(free_length("event_log.1"), 3u);
        EXPECT_EQ(free_length("event_log.2"), 0u);
        EXPECT_EQ(free_length("event_log.3"), 128u);
        EXPECT_EQ(raw_item("event_log.3", 8, 128), std::string(big.begin(), big.begin() + 128));
        EXPECT_EQ(st->grown, 1);

        // Nothing new: no read at all.
        const int reads = st->reads;
        ASSERT_EQ(do_event_log(), 0);
        // Neither the next number nor the total has changed, so the summary alone ends the poll
        // without a read request.
        EXPECT_EQ(st->reads, reads);

        // A caution of class 3 code 1 appended: condition 3 and one 6056.
        st->add(iml_entry(9, 3, 1));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(item("event_log_status", 1), 3);
        EXPECT_EQ(health.slots[SLOT_IML], 3);
        EXPECT_EQ(take_traps(), std::vector<int>{6056});
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_TRUE(take_traps().empty());

        // Repaired: the driver's entry at 6, the object too; the condition follows the next full read.
        EXPECT_EQ(set_item("event_log.4", 1, 5, event_log_set_action), -1);
        EXPECT_EQ(set_item("event_log.4", 0, 6, event_log_set_action), -1);
        EXPECT_EQ(set_item("event_log.4", 1, 6, event_log_set_action), 0);
        EXPECT_EQ(st->modifies, 1);
        EXPECT_EQ(st->find(4)->bytes[7], 6);
        EXPECT_EQ(item("event_log.4", 1), 6);
        EXPECT_EQ(g_rom.count("QXHPMS"), 0u);   // not a POST entry
        ASSERT_EQ(do_event_log(), 0);
        // The repair changes the entry but not the log's numbers, so no read follows and the
        // condition stays at 3. Adding an unrelated entry forces the read that brings it down to
        // 2.
        EXPECT_EQ(item("event_log_status", 1), 3);
        st->add(iml_entry(2, 33, 1));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(item("event_log_status", 1), 2);

        // A POST entry repaired: QXHPMS zeroed. An entry gone from the driver: refused.
        st->add(iml_entry(9, 10, 5));
        ASSERT_EQ(do_event_log(), 0);
        // The variable is removed first, so that finding nine zero bytes afterwards proves that
        // the repair wrote it.
        g_rom.erase("QXHPMS");
        EXPECT_EQ(set_item("event_log.6", 1, 6, event_log_set_action), 0);
        EXPECT_EQ(g_rom["QXHPMS"], std::string(9, '\0'));
        st->count = 5;   // entry 6 dropped
        // The test phase passes on the object alone; only the commit asks the driver for the entry
        // and finds it gone.
        EXPECT_EQ(set_item("event_log.6", 1, 6, event_log_set_action), -3);

        // A failing read in the middle: the objects and the list kept, condition 1.
        st->add(iml_entry(15, 3, 1));
        st->fail_read_from = 3;
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(item("event_log_status", 1), 1);
        // Six objects from the last complete read are still there. A read that stops halfway must
        // not remove objects, because entries that were not reached look the same as entries that
        // are gone.
        EXPECT_EQ(event_log_objects().size(), 6u);
        st->fail_read_from = 0;
        st->add(iml_entry(2, 33, 1));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(item("event_log_status", 1), 4);
        EXPECT_EQ(read_object("event_log.6"), nullptr);   // dropped from the driver: its object goes
        take_traps();

        // EVT_JALOG failing ends the poll.
        st->fail_jalog = 1;
        EXPECT_EQ(do_event_log(), -1);
    });
}

TEST_F(Health, ImlClearLeavesTheClearedEntry) {
    in_child([&] {
        ImlState *st = fresh_iml();
        // Clearing an empty log: the read at 0 fails, the set is refused.
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(set_item("event_log_status", 0, 4, event_log_set_action), -3);
        EXPECT_EQ(st->clears, 0);

        st->add(iml_entry(9, 3, 1));
        st->add(iml_entry(15, 20, 1));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(item("event_log_status", 1), 4);
        take_traps();
        EXPECT_EQ(set_item("event_log_status", 0, 3, event_log_set_action), -1);
        EXPECT_EQ(set_item("event_log_status", 0, 4, event_log_set_action), 0);
        EXPECT_EQ(st->clears, 1);
        // After the clear the log holds a single entry that records it. Its number is 3, since
        // numbers 1 and 2 were used and clearing does not reset the count.
        ASSERT_EQ(st->count, 1);
        EXPECT_EQ(event_log_objects(), std::vector<std::string>{"event_log.3"});
        registry_object *o = read_object("event_log.3");
        ASSERT_NE(o, nullptr);
        std::int32_t cls;
        std::memcpy(&cls, o->data + 8, 4);
        EXPECT_EQ(cls, 33);
        EXPECT_STREQ(reinterpret_cast<const char *>(o->data) + 288, "IML Log file cleared by SNMP Agents");
        EXPECT_EQ(item("event_log.3", 3), 1);
        EXPECT_EQ(item("event_log.3", 1), 2);
        EXPECT_EQ(item("event_log_status", 1), 2);
        const ImlEntry &e = st->entries[0];
        // The 28 bytes of header, the text and two bytes more make up the entry's length.
        EXPECT_EQ(e.length, std::strlen("IML Log file cleared by SNMP Agents") + 30);
        // The forced re-read stays: every later poll reads the log again.
        const int reads = st->reads;
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_GT(st->reads, reads);
    });
}

TEST_F(Health, ImlFlagWaitsForTheTakenBatchNotForALogChange) {
    in_child([&] {
        ImlState *st = fresh_iml();
        const std::uint8_t id[5] = {};
        ASSERT_EQ(stdeq_segment_attach(0, 0, id), 0);
        register_cpu_in_segment({0, 2, 1, 2});   // slot 2, socket 1
        stdeq_shared_segment *s = stdeq_segment();
        s->cpu_handshake = 0;   // the standard equipment agent still holds the last batch
        // The first free-form byte is the socket and the second the slot, so 1, 2 matches the
        // processor registered for slot 2, socket 1.
        st->add(iml_entry(9, 5, 1, {1, 2}));
        // Two polls while the last batch is still held: the flag has to wait in both, and the
        // handshake must not be touched, or the reader would lose the batch it has not taken.
        for (int poll = 0; poll < 2; ++poll) {
            ASSERT_EQ(do_event_log(), 0);
            EXPECT_EQ(s->cpu_corrected_flag[0], 0) << poll;
            EXPECT_EQ(s->cpu_handshake, 0) << poll;
        }
        // Taken: the next poll posts the flag though the log is unchanged.
        const int reads = st->reads;
        s->cpu_handshake = 1;
        ASSERT_EQ(do_event_log(), 0);
        // The flag is posted without a read request. The finding from the earlier pass was kept,
        // and only the handshake held it back.
        EXPECT_EQ(st->reads, reads);
        EXPECT_EQ(s->cpu_corrected_flag[0], 1);
        EXPECT_EQ(s->cpu_handshake, 0);
        // Posted once: a later taken batch is left alone until the log changes.
        s->cpu_handshake = 1;
        s->cpu_corrected_flag[0] = 0;
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(s->cpu_corrected_flag[0], 0);
        EXPECT_EQ(s->cpu_handshake, 1);
        stdeq_segment_detach();
    });
}

TEST_F(Health, ImlFlagsTheProcessorsAndSendsTheCacheTrap) {
    in_child([&] {
        ImlState *st = fresh_iml();
        const std::uint8_t id[5] = {};
        ASSERT_EQ(stdeq_segment_attach(0, 0, id), 0);
        register_cpu_in_segment({0, 2, 1, 2});   // slot 2, socket 1
        register_cpu_in_segment({1, 1, 2, 2});   // slot 1, socket 2
        stdeq_shared_segment *s = stdeq_segment();
        s->cpu_handshake = 1;
        st->add(iml_entry(9, 5, 1, {1, 2}));
        // Severity 6 is the repaired state, so the processor in slot 1, socket 2 must not be
        // flagged although its entry is in the log.
        st->add(iml_entry(6, 5, 1, {2, 1}));   // severity 6: not counted
        st->add(iml_entry(9, 4, 1));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(s->cpu_corrected_flag[0], 1);
        EXPECT_EQ(s->cpu_corrected_flag[1], 0);
        EXPECT_EQ(s->cpu_handshake, 0);
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6046);
        EXPECT_EQ(g_traps[0].object, "");
        EXPECT_EQ(g_traps[0].text, "Cache accelerator parity error occured. A cache module needs to be replaced.");
        g_traps.clear();
        EXPECT_EQ(item("event_log_status", 1), 3);
        // The handshake 0: flags left; the entries still there: no second 6046.
        s->cpu_corrected_flag[0] = 0;
        // The new entry forces another pass over the log, in which the class 4 entry is met again.
        // That its trap is not repeated shows that the report is remembered and not tied to
        // reading.
        st->add(iml_entry(2, 33, 1));
        ASSERT_EQ(do_event_log(), 0);
        EXPECT_EQ(s->cpu_corrected_flag[0], 0);
        EXPECT_TRUE(take_traps().empty());
        stdeq_segment_detach();
    });
}

TEST_F(Health, PostMessagesFromQxhpmsAndTheirClear) {
    // 05 00 07 and six zeros, no IML: condition 3, objects 1 and 3, one 6027.
    in_child([&] {
        health.event_log_present = 0;
        g_rom = {{"QXHPMS", std::string("\x05\x00\x07\0\0\0\0\0\0", 9)}};
        health.slots[SLOT_POSTMSG] = 0;
        ASSERT_EQ(do_postmsg(), 0);
        EXPECT_EQ(item("postmsg_cond", 0), 3);
        // The item stops at the first zero byte: 05 is kept and the 07 after the gap is not. The
        // message objects do not stop there, and are numbered by the byte's place in the variable,
        // so 07 becomes postmsg.3.
        EXPECT_EQ(raw_item("postmsg_cond", 1, 9), std::string("\x05\0\0\0\0\0\0\0\0", 9));
        EXPECT_EQ(health.slots[SLOT_POSTMSG], 3);
        EXPECT_EQ(item("postmsg.1", 0), 1);
        EXPECT_EQ(item("postmsg.1", 1), 5);
        EXPECT_EQ(text_item("postmsg.1", 2), "101-I/O ROM Error");
        EXPECT_EQ(read_object("postmsg.2"), nullptr);
        EXPECT_EQ(item("postmsg.3", 1), 7);
        EXPECT_EQ(text_item("postmsg.3", 2), "162-System Options Not Set");
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6027);
        EXPECT_EQ(g_traps[0].text,
                  "Power on Self-Test (POST) errors occurred during the\nserver restart process.\n");
        g_traps.clear();
        // Clear: QXHPMS zeroed, postmsg.1 gone, the walk stops at the missing postmsg.2.
        EXPECT_EQ(set_item("postmsg_cond", 0, 0, postmsg_set_action), -1);
        g_rom_ok = false;
        // When the variable cannot be written the commit fails before any object is removed, so
        // postmsg.1 has to be there still.
        EXPECT_EQ(set_item("postmsg_cond", 1, 0, postmsg_set_action), -3);
        g_rom_ok = true;
        EXPECT_NE(read_object("postmsg.1"), nullptr);
        EXPECT_EQ(set_item("postmsg_cond", 1, 0, postmsg_set_action), 0);
        EXPECT_EQ(g_rom["QXHPMS"], std::string(9, '\0'));
        EXPECT_EQ(read_object("postmsg.1"), nullptr);
        EXPECT_NE(read_object("postmsg.3"), nullptr);
        EXPECT_EQ(item("postmsg_cond", 0), 2);
        EXPECT_EQ(raw_item("postmsg_cond", 1, 9), std::string(9, '\0'));
        EXPECT_EQ(health.slots[SLOT_POSTMSG], 2);
    });
    struct Case {
        const char *what;
        std::uint32_t iml;
        bool readable;
        std::string bytes;
        int condition;
        int traps;
    };
    const Case cases[] = {
        {"all zero", 0, true, std::string(9, '\0'), 2, 0},
        {"the IML present", 1, true, std::string("\x05\0\0\0\0\0\0\0\0", 9), 1, 0},
        {"unreadable", 0, false, "", 1, 0},
        {"codes without text", 0, true, std::string("\x08\x96\0\0\0\0\0\0\0", 9), 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            // The IML's presence outweighs the variable: the code 05 is there, but the condition
            // is 1, no message object appears and no trap is sent.
            health.event_log_present = c.iml;
            g_rom.clear();
            if (c.readable) g_rom["QXHPMS"] = c.bytes;
            // Files of earlier children are still on disk, and the cases without messages check
            // that postmsg.1 does not exist.
            for (int n = 1; n <= 9; ++n)
                std::filesystem::remove(vnl_path(health_path(("postmsg." + std::to_string(n)).c_str())));
            ASSERT_EQ(do_postmsg(), 0);
            EXPECT_EQ(item("postmsg_cond", 0), c.condition);
            EXPECT_EQ(static_cast<int>(g_traps.size()), c.traps);
            if (c.condition != 3) {
                EXPECT_EQ(read_object("postmsg.1"), nullptr);
                EXPECT_EQ(raw_item("postmsg_cond", 1, 9), c.iml ? std::string(9, '\0') : c.bytes.empty() ? std::string(9, '\0') : c.bytes);
            } else {
                // 0x08 and 0x96 are the codes 8 and 150, which have no text. They still get their
                // objects and count as errors, only with an empty message.
                EXPECT_EQ(item("postmsg.1", 1), 8);
                EXPECT_EQ(text_item("postmsg.1", 2), "");
                EXPECT_EQ(item("postmsg.2", 1), 150);
                EXPECT_EQ(text_item("postmsg.2", 2), "");
            }
        });
    }
    // The code table: every code from 4 to 187 with text, the others empty.
    int with_text = 0;
    for (int code = 0; code < 256; ++code)
        if (*post_code_text(code)) ++with_text;
    // The count catches a text lost or added anywhere in the table, which the few spot checks
    // below would not show.
    EXPECT_EQ(with_text, 85);
    EXPECT_STREQ(post_code_text(52), "611-Primary  Floppy Port Address Assignment  Conflict");
    EXPECT_STREQ(post_code_text(61), "1771-Primary Disk Port Address  Assignment Conflict ");
    EXPECT_STREQ(post_code_text(187), "211-Cache Switch Set Incorrectly");
    EXPECT_STREQ(post_code_text(188), "");
}

// ---- bus utilisation, the management processor and the IRC ----
namespace {

// Time moves only when a case adds to this, so the minute and five-minute steps are exact and need
// no waiting.
std::time_t g_now = 100000;
std::time_t fake_clock() { return g_now; }

std::uint32_t uitem(const std::string &name, int index) { return static_cast<std::uint32_t>(item(name, index)); }
// The value of an average that has not been formed yet. It is compared as unsigned, while item()
// would show the same bytes as -1.
constexpr std::uint32_t kUnset = 0xFFFFFFFF;

BusState *fresh_bus() {
    BusState *b = nodes().sysst->bus;
    std::memset(b, 0, sizeof *b);
    b->on = 1;
    return b;
}

void put32(std::uint8_t *p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// An EISA answer of 60 X samples x and 60 Y samples y, scales a and b.
void eisa_answer(BusState *bus, std::int32_t a, std::int32_t b, std::uint32_t x, std::uint32_t y, int count = 60) {
    std::memset(bus->eisa, 0, sizeof bus->eisa);
    // The header holds the two scales and the sample count, then X samples start at 16 and Y
    // samples at 256. Sixty words take 240 bytes, so Y follows X directly and ends at 256 + 240 =
    // 496, the size of the answer.
    put32(bus->eisa, std::uint32_t(a));
    put32(bus->eisa + 4, std::uint32_t(b));
    put32(bus->eisa + 8, std::uint32_t(count));
    for (int i = 0; i < 60; ++i) {
        put32(bus->eisa + 16 + 4 * i, x);
        put32(bus->eisa + 256 + 4 * i, y);
    }
}
// With A at 10^9: the value v (percent) for B = (100 - v) * 10.
std::int32_t scale_for(int v) { return (100 - v) * 10; }

// A PCI buffer: interval, 1 ms ticks, buses × samples, bus b's samples all busy[b] ticks.
void pci_answer(BusState *bus, std::uint32_t interval, std::uint32_t buses, std::int32_t samples,
                const std::vector<std::uint32_t> &busy, std::int32_t index = 0) {
    // One bus with 60 samples makes 28 + 240 = 268 bytes. The samples begin at byte 24 and lie bus
    // by bus, so sample s of bus b is word b * samples + s. A `busy` list shorter than the bus
    // count is repeated.
    bus->size = 28 + 4 * buses * std::uint32_t(samples);
    bus->pci_len = int(bus->size);
    std::memset(bus->pci, 0, sizeof bus->pci);
    put32(bus->pci + 4, interval);
    put32(bus->pci + 8, 1000000);
    put32(bus->pci + 12, buses);
    put32(bus->pci + 16, std::uint32_t(samples));
    put32(bus->pci + 20, std::uint32_t(index));
    for (std::uint32_t b = 0; b < buses; ++b)
        for (std::int32_t s = 0; s < samples; ++s) put32(bus->pci + 24 + 4 * (b * samples + s), busy[b % busy.size()]);
}

// The standard equipment agent's bus list.
void segment_buses(const std::vector<int> &buses, int done) {
    stdeq_shared_segment *s = stdeq_segment();
    s->pci_bus_count = static_cast<std::int8_t>(buses.size());
    // The segment keeps bus numbers as signed bytes, so 200 is stored as -56 and no longer counts
    // as a bus.
    for (std::size_t i = 0; i < buses.size(); ++i) s->pci_buses[i] = static_cast<std::int8_t>(buses[i]);
    s->collection_done = static_cast<std::int8_t>(done);
}

bool exists(const std::string &name) { return std::filesystem::exists(vnl_path(health_path(name.c_str()))); }

double proc_uptime_minutes() {
    FILE *f = std::fopen("/proc/uptime", "r");
    double up = 0;
    if (f) {
        if (std::fscanf(f, "%lf", &up) != 1) up = 0;
        std::fclose(f);
    }
    return up / 60;
}

}  // namespace

TEST(HealthSysutil, UptimeLineForms) {
    const struct {
        const char *line;
        // Worked out in minutes: 5 days and 3:22 are 5 * 1440 + 202 = 7402, and 12 days and 0:05
        // are 17280 + 5 = 17285. The user count after the time must not be taken for minutes.
        unsigned minutes;
    } cases[] = {
        {" 16:05:33 up 5 days,  3:22,  2 users,  load average: 0.00, 0.01, 0.05", 7402},
        {" 16:05:33 up 1 day,  3:22,  1 user,  load average: 0.00, 0.01, 0.05", 1642},
        {" 16:05:33 up 2 days, 10 min,  0 users,  load average: 0.00, 0.01, 0.05", 2890},
        {" 16:05:33 up  3:22,  0 user,  load average: 4.19, 6.03, 7.04", 202},
        {" 16:05:33 up 10 min,  1 user,  load average: 0.00, 0.01, 0.05", 10},
        {" 16:05:33 up 1 min,  1 user,  load average: 0.00", 1},
        {" 16:05:33 up 12 days, 0:05,  1 user", 17285},
        {"", 0},
        {"no such line", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(uptime_minutes_from(c.line), c.minutes) << c.line;
    // Linux's own uptime, run once.
    EXPECT_NEAR(double(uptime_minutes()), proc_uptime_minutes(), 1.5);
}

TEST_F(Health, SysutilLifetimeAndEisaAverages) {
    in_child([&] {
        sysutil_clock = fake_clock;
        g_now = 100000;
        // A resource manager listing left behind could switch the lifetime to Linux's uptime, so
        // the file is removed before the ROM value is tested. The bytes 10 27 are 0x2710 = 10000.
        std::filesystem::remove(vnl_path("/sbin/resmgr"));
        g_rom = {{"QXPHOB", std::string("\x10\x27\0\0", 4)}};
        health.status_word = 1;
        BusState *bus = fresh_bus();
        eisa_answer(bus, 1000000000, scale_for(25), 1000, 1);
        ASSERT_EQ(do_sysutil(), 0);
        EXPECT_EQ(uitem("sysutil", 0), 10000u);
        // The first poll only sets the starting time, so the averages are still unset.
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(uitem("sysutil", i), kUnset) << i;
        // One value a minute, 10, 20, ...: FiveMin once six are kept and five minutes passed.
        const std::uint32_t five[] = {kUnset, kUnset, kUnset, kUnset, kUnset, 40, 50};
        for (int k = 1; k <= 7; ++k) {
            g_now += 60;
            eisa_answer(bus, 1000000000, scale_for(10 * k), 1000, 1);
            ASSERT_EQ(do_sysutil(), 0);
            EXPECT_EQ(uitem("sysutil", 1), std::uint32_t(10 * k)) << k;
            // The average covers the five newest values. At the sixth minute these are 20 to 60,
            // giving 40, and at the seventh 30 to 70, giving 50. The first value, 10, has dropped
            // out by then.
            EXPECT_EQ(uitem("sysutil", 2), five[k - 1]) << k;
            EXPECT_EQ(uitem("sysutil", 3), kUnset);
        }
        // Within the minute: Min takes the value, the averages stay. Unclamped both ways.
        g_now += 10;
        // With these samples the result is 100 - B / 10, so B at -1000 gives 200 and B at 2000
        // gives -100. Neither is brought into 0 to 100 on this path, unlike the PCI percentages.
        eisa_answer(bus, 1000000000, -1000, 1000, 1);
        ASSERT_EQ(do_sysutil(), 0);
        EXPECT_EQ(uitem("sysutil", 1), 200u);
        EXPECT_EQ(uitem("sysutil", 2), 50u);
        eisa_answer(bus, 1000000000, 2000, 1000, 1);
        ASSERT_EQ(do_sysutil(), 0);
        EXPECT_EQ(item("sysutil", 1), -99);   // -100 + 0.5, truncated toward zero
        // Answers not used: 59 samples, X summing to 0, a failing request; the lifetime still moves.
        g_rom["QXPHOB"] = std::string("\x11\x27\0\0", 4);
        eisa_answer(bus, 1000000000, scale_for(5), 1000, 1, 59);
        ASSERT_EQ(do_sysutil(), 0);
        eisa_answer(bus, 1000000000, scale_for(5), 0, 1);
        ASSERT_EQ(do_sysutil(), 0);
        bus->eisa_fail = 1;
        ASSERT_EQ(do_sysutil(), 0);
        // The three unusable answers leave the last value standing and do not turn it into 0. The
        // lifetime is read separately and moves on regardless.
        EXPECT_EQ(item("sysutil", 1), -99);
        EXPECT_EQ(uitem("sysutil", 0), 10001u);
        // A full hour of 25: every average 25.
        bus->eisa_fail = 0;
        eisa_answer(bus, 1000000000, scale_for(25), 1000, 1);
        // Sixty polls a minute apart push out each earlier value, the 200 and -99 included, so the
        // longest average is exactly 25 as well.
        for (int k = 0; k < 60; ++k) {
            g_now += 60;
            ASSERT_EQ(do_sysutil(), 0);
        }
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(uitem("sysutil", i), 25u) << i;
        // Without the status bit nothing is sampled.
        health.status_word = 0;
        eisa_answer(bus, 1000000000, scale_for(90), 1000, 1);
        g_now += 60;
        ASSERT_EQ(do_sysutil(), 0);
        EXPECT_EQ(uitem("sysutil", 1), 25u);
        // The board in the resource manager's list: Linux's uptime.
        g_rom.clear();
        {
            std::filesystem::create_directories(std::filesystem::path(vnl_path("/sbin/resmgr")).parent_path());
            FILE *f = std::fopen(vnl_path("/sbin/resmgr").c_str(), "w");
            ASSERT_TRUE(f);
            std::fputs("#!/bin/sh\necho 0x1234\necho 0x4D2A3302\n", f);
            std::fclose(f);
            // The script stands in for the resource manager's listing and has to be executable to
            // be run. Its last line is the board id that switches the lifetime to Linux's uptime.
            std::filesystem::permissions(vnl_path("/sbin/resmgr"), std::filesystem::perms(0755));
        }
        ASSERT_EQ(do_sysutil(), 0);
        EXPECT_NEAR(double(uitem("sysutil", 0)), proc_uptime_minutes(), 1.5);
        std::filesystem::remove(vnl_path("/sbin/resmgr"));
        ASSERT_EQ(do_sysutil(), 0);   // the board flag is never cleared
        EXPECT_NEAR(double(uitem("sysutil", 0)), proc_uptime_minutes(), 1.5);
    });
}

TEST_F(Health, SysutilPciBusesAndAverages) {
    in_child([&] {
        sysutil_clock = fake_clock;
        g_now = 100000;
        health.util_supported = 1;
        BusState *bus = fresh_bus();
        pci_answer(bus, 1, 3, 60, {900, 0, 0}, 7);
        const std::uint8_t id[5] = {};
        ASSERT_EQ(stdeq_segment_attach(0, 0, id), 0);
        segment_buses({0, 2, 200}, 0);
        // The list not collected yet: no object, tried again.
        ASSERT_EQ(do_sysutilpci(), 0);
        // An unfinished list must not fix the set of buses, so the poll succeeds without creating
        // an object and looks again next time.
        EXPECT_FALSE(exists("sysutilpci.0"));
        segment_buses({0, 2, 200}, 1);
        ASSERT_EQ(do_sysutilpci(), 0);
        EXPECT_EQ(uitem("sysutilpci.0", 0), 0u);
        EXPECT_EQ(uitem("sysutilpci.0", 1), 0u);
        // Objects are numbered by place in the list and not by bus: sysutilpci.1 carries bus 2 in
        // its item.
        EXPECT_EQ(uitem("sysutilpci.1", 1), 2u);
        EXPECT_FALSE(exists("sysutilpci.2"));   // bus 200 is negative as a signed byte
        for (int i = 2; i <= 6; ++i) EXPECT_EQ(uitem("sysutilpci.0", i), kUnset) << i;
        // Minutes of 10, 20, 30, 40 and 50 % idle on bus 0 (bus 2 idle throughout).
        for (int k = 1; k <= 6; ++k) {
            // A sample of 900 ticks of 1 ms in a one-second interval leaves 10 percent, so k gives
            // 10 * k. The sixth minute uses 100 ticks and gives 90. The jump makes the five-minute
            // average 46, which a simple run of tens would not.
            pci_answer(bus, 1, 3, 60, {std::uint32_t(k == 6 ? 100 : 1000 - 100 * k), 0, 0}, k);
            g_now += 30;
            ASSERT_EQ(do_sysutilpci(), 0);   // not a minute yet
            // Half a minute has passed since the first poll, which is not enough for a first
            // value.
            if (k == 1) EXPECT_EQ(uitem("sysutilpci.0", 3), kUnset);
            g_now += 30;
            ASSERT_EQ(do_sysutilpci(), 0);
            EXPECT_NEAR(double(uitem("sysutilpci.0", 3)), k == 6 ? 90 : 10 * k, 1) << k;
            EXPECT_EQ(uitem("sysutilpci.1", 3), 100u);
            if (k < 5) EXPECT_EQ(uitem("sysutilpci.0", 4), kUnset) << k;
        }
        EXPECT_NEAR(double(uitem("sysutilpci.0", 4)), (20 + 30 + 40 + 50 + 90) / 5.0, 1);
        EXPECT_EQ(uitem("sysutilpci.0", 5), kUnset);
        EXPECT_EQ(uitem("sysutilpci.0", 2), kUnset);   // the device item
        stdeq_segment_detach();
    });
    // Percent limits and the minute's refusals.
    EXPECT_EQ(util_percent(-0.5), 0u);
    // The fraction is cut and not rounded, so 0.756 gives 75. Values outside 0 to 1 are held at 0
    // and 100.
    EXPECT_EQ(util_percent(0.756), 75u);
    EXPECT_EQ(util_percent(1.0), 100u);
    EXPECT_EQ(util_percent(1.5), 100u);
    BusState *bus = fresh_bus();
    const struct {
        std::uint32_t interval;
        // `index` must lie within the 60 samples, so 60 and -1 are both refused. An interval of 0
        // or above 60 seconds is refused too. Each of these gives 0 and no error.
        std::int32_t samples, index;
    } zero[] = {{0, 60, 0}, {1, 60, 60}, {1, 60, -1}, {61, 60, 0}};
    for (const auto &c : zero) {
        pci_answer(bus, c.interval, 1, c.samples, {0}, c.index);
        std::vector<std::uint8_t> snap(bus->pci, bus->pci + bus->pci_len);
        EXPECT_EQ(pci_minute_utilisation(snap, 0), 0.0) << c.interval << " " << c.index;
    }
}

TEST_F(Health, SysutilPciSizesAndHeadersRefused) {
    const struct {
        const char *what;
        int size_fail;
        std::uint32_t size;      // 0 keeps the buffer's own
        std::uint32_t interval, header_buses;
        std::int32_t samples;
        int first, second;       // the first two polls' results
        std::uint32_t min;       // bus 0's Min after a minute (kUnset: none computed or no object)
        int supported;
    } cases[] = {
        {"the usual buffer", 0, 0, 1, 1, 60, 0, 0, 50, 1},
        {"interval 1 with 30 samples", 0, 0, 1, 1, 30, 0, 0, kUnset, 1},
        {"interval 0", 0, 0, 0, 1, 60, 0, 0, 0, 1},
        {"size 0 switches it off", 0, 1, 1, 1, 60, 0, 0, kUnset, 0},
        {"a failing size query", 1, 0, 1, 1, 60, -1, -1, kUnset, 1},
        {"a size above 10240", 0, 10244, 1, 1, 60, -1, -1, kUnset, 1},
        {"a header describing more than the buffer", 0, 0, 1, 40, 60, -1, -1, kUnset, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The object file outlives the child of the previous row and would otherwise be read as
        // this row's result.
        std::filesystem::remove(vnl_path(health_path("sysutilpci.0")));
        in_child([&] {
            sysutil_clock = fake_clock;
            g_now = 100000;
            health.util_supported = 1;
            BusState *bus = fresh_bus();
            pci_answer(bus, c.interval, 1, c.samples, {500});
            bus->size_fail = c.size_fail;
            // In the table 0 means the buffer's own size, so 1 is used to ask for a reported size
            // of 0. That answer is not an error: the poll succeeds and support is switched off,
            // whereas the failing rows leave it on.
            if (c.size == 1) bus->size = 0;
            else if (c.size) bus->size = c.size;
            // Forty buses of 60 samples would need 28 + 9600 bytes, while the buffer holds one bus
            // in 268. The header has to be checked against the bytes received before any sample is
            // addressed.
            if (c.header_buses != 1) put32(bus->pci + 12, c.header_buses);
            const std::uint8_t id[5] = {};
            ASSERT_EQ(stdeq_segment_attach(0, 0, id), 0);
            segment_buses({0}, 1);
            EXPECT_EQ(do_sysutilpci(), c.first);
            g_now += 60;
            EXPECT_EQ(do_sysutilpci(), c.second);
            EXPECT_EQ(health.util_supported, c.supported);
            const std::uint32_t min = exists("sysutilpci.0") ? uitem("sysutilpci.0", 3) : kUnset;
            if (c.min == kUnset) EXPECT_EQ(min, kUnset);
            else EXPECT_NEAR(double(min), double(c.min), 1);
            stdeq_segment_detach();
        });
    }
}

namespace {

MgmtState *fresh_mgmt() {
    MgmtState *m = nodes().hwtbl->mgmt;
    // Clearing the state frees the answer slots and the request list. The answers then describe a
    // working display, an indicator whose light blinks and a processor in state 0.
    std::memset(m, 0, sizeof *m);
    m->on = 1;
    m->set(1071, {1, 1});
    m->set(1072, {1});
    m->set(1500, {1, 1, 1});
    Bytes common(13, 0);
    common[6] = 2;
    m->set(1502, common);
    m->set(5000, {1, 1});
    m->set(5001, {0});
    m->light = 2;
    return m;
}

// A manager's set of the UID: test, then commit when it passed. 0, the test's -1, or -3 for the commit's.
int uid_set(std::int32_t v) {
    // The value goes through both phases as a manager's set would. Each failure has its own
    // result, so a case can tell whether the driver was asked to switch.
    registry_object *o = health_find("mgmt_info");
    if (!o) return -2;
    if (uid_set_action(1, o, &o->items[2], &v) != 0) return -1;
    return uid_set_action(2, o, &o->items[2], &v) == 0 ? 0 : -3;
}

std::vector<int> control_subfunctions(MgmtState *m) {
    std::vector<int> subs;
    // Function and subfunction are joined into one number: 14 is the report request, 11 switches
    // the light on, 12 switches it off. The request count is reset afterwards, so the next call
    // starts fresh.
    for (const auto &r : m->requests(1503)) subs.push_back(r.function * 10 + r.subfunction);
    m->count = 0;
    return subs;
}

}  // namespace

TEST_F(Health, MgmtInfoDisplayUidAndTraps) {
    in_child([&] {
        MgmtState *m = fresh_mgmt();
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 0), 3);
        EXPECT_EQ(text_item("mgmt_info", 1), "");
        EXPECT_EQ(item("mgmt_info", 2), 5);   // state byte 2: blinking
        EXPECT_EQ(std::filesystem::file_size(vnl_path(health_path("mgmt_info"))) % 4, 0u);
        EXPECT_TRUE(take_traps().empty());
        m->count = 0;
        // 5 while it blinks: only the report request; 3 and 4 switch it.
        EXPECT_EQ(uid_set(5), 0);
        EXPECT_EQ(control_subfunctions(m), (std::vector<int>{14, 14}));
        EXPECT_EQ(uid_set(3), 0);
        // The state is asked for before the switch and again after it, so the new state comes from
        // the driver and is not assumed. When the light is already as wanted, the switch in the
        // middle is left out.
        EXPECT_EQ(control_subfunctions(m), (std::vector<int>{14, 11, 14}));
        EXPECT_EQ(m->light, 1);
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 2), 3);
        EXPECT_EQ(uid_set(4), 0);
        EXPECT_EQ(control_subfunctions(m), (std::vector<int>{14, 12, 14}));
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 2), 4);
        // 2 is never set; 1 and 2 on the item refuse every set, before any request.
        EXPECT_EQ(uid_set(2), -1);
        EXPECT_EQ(uid_set(1), -1);
        m->light = 3;
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 2), 1);
        m->count = 0;
        EXPECT_EQ(uid_set(3), -1);
        // The refusal rests on the item's last value, 1, and no request may reach the driver for
        // it.
        EXPECT_TRUE(control_subfunctions(m).empty());
        // A driver refusing the control: the test passes, the commit fails.
        m->light = 0;
        ASSERT_EQ(do_mgmt_info(), 0);
        m->control_fail = 1;
        EXPECT_EQ(uid_set(5), -3);
        m->control_fail = 0;
        // Processor states 0 (first poll), 3, 1, 1, 2, 7: 6061, 6062, 6063.
        take_traps();
        // Each change of state is reported once: 3 sends 6061, the first 1 sends 6062, the
        // repeated 1 nothing and 2 sends 6063. State 7 has no trap.
        for (int state : {3, 1, 1, 2, 7}) {
            m->set(5001, {std::uint8_t(state)});
            ASSERT_EQ(do_mgmt_info(), 0);
        }
        EXPECT_EQ(g_traps.size(), 3u);
        if (g_traps.size() == 3) {
            EXPECT_EQ(g_traps[0].text, "The Management processor is currently in reset \n");
            EXPECT_EQ(g_traps[1].text, "The Management processor is ready \n");
            EXPECT_EQ(g_traps[2].text, "The Management processor failed reset \n");
        }
        EXPECT_EQ(take_traps(), (std::vector<int>{6061, 6062, 6063}));
        // A processor header with a zero byte: state 0, nothing sent for it.
        m->set(5000, {1, 0});
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_TRUE(take_traps().empty());
        // Rewritten only when the data change.
        std::filesystem::remove(vnl_path(health_path("mgmt_info")));
        ASSERT_EQ(do_mgmt_info(), 0);
        // The file was removed by hand and the poll found the same data, so it must not come back.
        // This shows that the poll compares before writing.
        EXPECT_FALSE(exists("mgmt_info"));
        // Display tables: a zero header byte or a zero data byte 0 give 1.
        m->set(1071, {1, 0});
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 0), 1);
        m->set(1071, {1, 1});
        m->set(1072, {0, 1});
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 0), 1);
        // Indicator tables without data, or of another type: UID 2, and sets refused.
        Bytes common(13, 0);
        common[6] = 1;
        m->set(1502, common);
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 2), 2);
        EXPECT_EQ(uid_set(3), -1);
        m->set(1500, {1, 0, 1});
        ASSERT_EQ(do_mgmt_info(), 0);
        EXPECT_EQ(item("mgmt_info", 2), 2);
        // The result is the last display or indicator request's.
        m->fail(1071);
        // The display request fails but the indicator requests after it succeed, so the poll still
        // returns 0. Once the indicator's own request fails, the result is -1.
        EXPECT_EQ(do_mgmt_info(), 0);
        m->fail(1500);
        EXPECT_EQ(do_mgmt_info(), -1);
    });
}

TEST_F(Health, IrcFromTheSitAndTheRom) {
    auto sit = [](int length, std::uint8_t byte8) {
        // Builds a table with one record of type 15. Byte 8 of its data exists only when the
        // length is above 8, so the 8-byte row tests a record that ends just before it. The zero
        // at the end closes the table.
        Bytes t = {'!', 'S', 'I', 'T', 13, 2, 0, 0, 15, std::uint8_t(length)};
        Bytes data(std::size_t(length), 0);
        if (length > 8) data[8] = byte8;
        t.insert(t.end(), data.begin(), data.end());
        t.push_back(0);
        return t;
    };
    const struct {
        const char *what;
        int length;
        std::uint8_t byte8;
        int copy_on, copy_fail;
        // EBX has to come back as 0x2643 for the answer to count, and bit 0 of ECX then chooses
        // enabled, 4, or disabled, 3. An AH that is still 0x20 is read like a failed call and
        // gives 1.
        std::uint32_t eax, ebx, ecx;
        int status;
    } cases[] = {
        {"8 bytes", 8, 1, 1, 0, 0, 0x2643, 1, 2},
        {"bit 0 clear", 9, 0, 1, 0, 0, 0x2643, 1, 2},
        {"the IRC enabled", 9, 1, 1, 0, 0, 0x2643, 1, 4},
        {"the IRC disabled", 12, 3, 1, 0, 0, 0x2643, 0, 3},
        {"another EBX", 9, 1, 1, 0, 0, 0x1111, 1, 2},
        {"AH left at 0x20", 9, 1, 1, 0, 0x2000, 0x2643, 1, 1},
        {"the call failing", 9, 1, 1, 1, 0, 0x2643, 1, 1},
        {"no SIT 15", 0, 0, 1, 0, 0, 0x2643, 1, 1},
    };
    Nodes &n = nodes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        n.mem->clear();
        // The two bytes are the table's offset with the low byte first, 0x9000, and the table is
        // placed at 0xF9000 to match. Memory is filled in the parent before the child starts.
        n.mem->set(0xF8026, {0x00, 0x90});
        if (c.length) n.mem->set(0xF9000, sit(c.length, c.byte8));
        else n.mem->set(0xF9000, {'!', 'S', 'I', 'T', 0});
        *n.nvfw->copy_only = {c.copy_on, c.copy_fail, c.eax, c.ebx, c.ecx};
        in_child([&] {
            ASSERT_EQ(do_irc(), 0);
            EXPECT_EQ(item("irc", 0), c.status);
        });
    }
    *n.nvfw->copy_only = {};
    // The memory and the register answers belong to the nodes shared by the whole program, so both
    // are emptied again.
    n.mem->clear();
}
