// What the remote management board puts in its host ring, drained by rcard's
// interrupt (answers for waiting senders, host system queries, SNMP
// pass-through packets, error and IML answers), then the SNMP packets read
// off their queue. The head of the input places the ring and the waiting
// senders; the rest is the ring's data area.
//   byte 0       bit 0: an IML answer is awaited; bit 1: the board is not
//                the maker's (no doorbell check); bit 2: the doorbell is clear
//   bytes 1..6   the host ring's size, in and out indices (16-bit each)
//   byte 7       waiting senders n (at most 8), then n times: sequence, answer length (16-bit)
//   rest         the ring's data area
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mpdriver/rcard/rcard.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/harness/kernel_harness.h"
#include "sim/pc_legacy.h"

using namespace rcard;

namespace {

constexpr std::uint32_t kCard = 0x100, kHost = 0x2000;

void set16(std::uint8_t *p, std::uint16_t v) { std::memcpy(p, &v, 2); }
std::uint16_t get16(const std::uint8_t *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

sim::KernelHarness &harness() {
    static sim::KernelHarness *k = [] {
        auto *h = new sim::KernelHarness(R"({"cpus": [{"apic_id": 0}]})");
        sim::install_rtc_ports(h->machine());
        return h;
    }();
    return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 8 || size > FUZZ_MAX_LEN) return 0;
    harness();
    static std::vector<std::uint8_t> window(WINDOW_SIZE);
    std::fill(window.begin(), window.end(), 0);
    std::uint32_t doorbell = (data[0] & 4) ? 0 : 1;
    RCARD_BOARD board{};
    RCARD_INSTANCE inst{};
    inst.os = rcardw_alloc_os();
    inst.board = &board;
    inst.kind = (data[0] & 2) ? KIND_MAKER + 1 : KIND_MAKER;
    board.window = window.data();
    board.smif = window.data() + SMIF_OFFSET;
    board.card_ring = board.smif + kCard;
    board.host_ring = board.smif + kHost;
    board.out_doorbell = reinterpret_cast<std::uint8_t *>(&doorbell);
    board.snmp_q.max = SNMP_QUEUE_MAX;
    board.urgent_q.max = URGENT_QUEUE_MAX;
    board.iml_answer = data[0] & 1;
    set16(board.card_ring + 4, 4095);
    std::uint8_t *ring = board.host_ring;
    set16(ring + 4, get16(data + 1));
    set16(ring, get16(data + 3));
    set16(ring + 2, get16(data + 5));

    std::size_t at = 8;
    const unsigned waiting = data[7] % 9;
    std::vector<std::vector<std::uint8_t>> answers;
    for (unsigned i = 0; i < waiting && size - at >= 3; ++i, at += 3) {
        SEQ_SLOT &s = board.slots[data[at] % SLOTS];
        answers.emplace_back(get16(data + at + 1) % 4097);
        s.state = S_WAITING;
        s.answer = answers.back().data();
        s.answer_length = static_cast<std::uint16_t>(answers.back().size());
    }
    // The data area as far as the window reaches.
    std::uint8_t *area = ring + 8;
    const std::size_t room = window.data() + window.size() - area;
    std::memcpy(area, data + at, std::min(size - at, room));

    rcardc_common_intr(&inst);
    rcardc_common_intr(&inst);
    std::vector<std::uint8_t> packet(SNMP_BUFFER);
    for (int i = 0; i < SNMP_QUEUE_MAX + 1 && board.snmp_q.count; ++i)
        dequeue_snmp_pkt(&inst, packet.data(), SNMP_BUFFER);

    free_queue(&inst, &board.snmp_q);
    free_queue(&inst, &board.urgent_q);
    rcardw_halt(&inst);
    RCARD_OS *os = inst.os;
    for (auto &l : os->locks) LOCK_DEALLOC(l.lock);
    SV_DEALLOC(os->snmp_wait.sv);
    for (auto &w : os->slot_wait) SV_DEALLOC(w.sv);
    rcardw_free(os, sizeof *os);
    return 0;
}
