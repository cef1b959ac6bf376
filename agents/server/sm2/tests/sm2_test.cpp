// voksm2d's packet exchange in-process against a scripted /dev/rcard of the
// test's own: EBUSY retries and the resets after a failure, error answers,
// the good NIC statistics mark, the board classes and the status write map.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/server/sm2/sm2.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

#include <fcntl.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t *at(std::uint32_t a) { return reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(a)); }

// The board device: each ioctl is recorded; an ioctl fails with the next of
// its command's scripted errors, else a SENDPKT answers the bytes scripted
// for the request's command (an echo with bit 15 when none) and GETSMIF the
// interface words.
class RcardNode : public sim::NodeOps {
public:
    struct Call {
        int cmd;
        Bytes request;
    };
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::lock_guard lk(m);
        Call c{cmd, {}};
        KCB_IOCTL_HEADER h{};
        if (arg && copyin(reinterpret_cast<void *>(arg), &h, sizeof h)) return EFAULT;
        if (arg && h.request) {
            c.request.resize(h.request_length & 0xFFFF);
            if (copyin(at(h.request), c.request.data(), c.request.size())) return EFAULT;
        }
        calls.push_back(c);
        auto &errs = errors[cmd];
        if (!errs.empty()) {
            int e = errs.front();
            errs.pop_front();
            return e;
        }
        Bytes out;
        if (cmd == KCB_GETSMIF) {
            out.resize(12);
            std::memcpy(out.data(), &control, 4);
            std::memcpy(out.data() + 8, &revision, 4);
        } else if (cmd == KCB_SENDPKT) {
            std::uint16_t command = 0;
            if (c.request.size() >= 6) std::memcpy(&command, c.request.data() + 4, 2);
            auto it = answers.find(command);
            if (it != answers.end()) {
                out = it->second;
            } else {
                out = c.request;
                std::uint16_t a = command | 0x8000;
                if (out.size() >= 6) std::memcpy(out.data() + 4, &a, 2);
            }
        }
        if (!out.empty() && h.answer) {
            out.resize(std::min<std::size_t>(out.size(), h.answer_length & 0xFFFF));
            if (copyout(out.data(), at(h.answer), out.size())) return EFAULT;
        }
        return 0;
    }
    std::vector<int> commands() {
        std::lock_guard lk(m);
        std::vector<int> v;
        for (auto &c : calls) v.push_back(c.cmd);
        return v;
    }
    void reset() {
        std::lock_guard lk(m);
        calls.clear();
        errors.clear();
        answers.clear();
        control = 0x0004;
        revision = 0x20001;
    }
    std::mutex m;
    std::vector<Call> calls;
    std::map<int, std::deque<int>> errors;
    std::map<std::uint16_t, Bytes> answers;
    std::uint32_t control = 0x0004, revision = 0x20001;
};

struct Nodes {
    sim::NodeServer server;
    std::shared_ptr<RcardNode> rcard = std::make_shared<RcardNode>();
    Nodes() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(server.add(vnl_path(RCARD_DEVICE), rcard, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        sm2.fd = devio_open(RCARD_DEVICE, O_RDWR);
        EXPECT_GE(sm2.fd, 0);
    }
};
Nodes &nodes() {
    static Nodes n;
    return n;
}

Bytes status_answer(std::size_t size) {
    Bytes a(size);
    for (std::size_t i = 8; i < size; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::uint16_t len = static_cast<std::uint16_t>(size), cmd = 0x8002;
    std::memcpy(a.data(), &len, 2);
    std::memcpy(a.data() + 4, &cmd, 2);
    std::memset(a.data() + 8, 0, 4);
    return a;
}

class Sm2Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        node = nodes().rcard.get();
        node->reset();
        sm2.kcb_class = 1;
    }
    RcardNode *node = nullptr;
};

TEST_F(Sm2Protocol, EbusyIsTriedFiveTimesThenTheInterfaceAndTheBoardAreReset) {
    struct Case {
        int busy;                 // EBUSY answers of SENDPKT
        std::deque<int> setsmif;  // SETSMIF's errors
        std::deque<int> reset;    // KCB_RESET's errors
        int result;
        std::vector<int> calls;
    } cases[] = {
        {4, {}, {}, 1, {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT}},
        {5, {}, {}, 1, {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF}},
        {5, {EIO}, {}, 1,
         {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF, KCB_RESET}},
        {5, {EIO}, {EIO}, 0,
         {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF, KCB_RESET}},
    };
    for (auto &c : cases) {
        node->reset();
        node->errors[KCB_SENDPKT] = std::deque<int>(c.busy, EBUSY);
        node->errors[KCB_SETSMIF] = c.setsmif;
        node->errors[KCB_RESET] = c.reset;
        std::uint8_t answer[100];
        EXPECT_EQ(sm2_request(KCB_CMD_GET_STATUS, answer, sizeof answer), c.result) << c.busy;
        EXPECT_EQ(node->commands(), c.calls) << c.busy;
        if (c.busy == 5) {
            std::uint32_t control = 0;
            std::memcpy(&control, node->calls[6].request.data(), 4);
            EXPECT_EQ(control, 0x0004u | 0x40u);
        }
    }
    // Another error is not tried again.
    node->reset();
    node->errors[KCB_SENDPKT] = {EIO};
    std::uint8_t answer[100];
    EXPECT_EQ(sm2_request(KCB_CMD_GET_STATUS, answer, sizeof answer), 1);
    EXPECT_EQ(node->commands(), (std::vector<int>{KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF}));
}

TEST_F(Sm2Protocol, AnswersAreJudgedByCommandAndErrorWord) {
    auto answer_of = [](std::uint16_t cmd, std::uint32_t word8) {
        Bytes a(156);
        std::uint16_t len = 156;
        std::memcpy(a.data(), &len, 2);
        std::memcpy(a.data() + 4, &cmd, 2);
        std::memcpy(a.data() + 8, &word8, 4);
        return a;
    };
    struct Case {
        std::uint16_t cmd;
        std::uint32_t word8;
        int result;
    } cases[] = {
        {0x8034, 0, 1}, {0xFFFF, 0, 2}, {0x8034, 7, 2}, {0x8034, 62, 1}, {0x8002, 62, 2}, {0xFFFF, 62, 2},
    };
    for (auto &c : cases) {
        node->reset();
        node->answers[KCB_CMD_GET_NIC_STATS] = answer_of(c.cmd, c.word8);
        std::uint8_t answer[156];
        EXPECT_EQ(sm2_request(KCB_CMD_GET_NIC_STATS, answer, sizeof answer), c.result) << c.cmd << " " << c.word8;
    }
    // A failed request whose buffer holds a good NIC statistics answer counts
    // as answered without any reset.
    node->reset();
    node->errors[KCB_SENDPKT] = {EIO};
    std::uint8_t answer[156] = {};
    Bytes good = answer_of(0x8034, 62);
    std::memcpy(answer, good.data(), good.size());
    KCB_PACKET req{8, 0, KCB_CMD_GET_NIC_STATS, 0};
    KCB_IOCTL_HEADER h{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&req)), 8,
                       static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer)), sizeof answer};
    EXPECT_EQ(rcard_send_packet(sm2.fd, KCB_SENDPKT, &h), 1);
    EXPECT_EQ(node->commands(), (std::vector<int>{KCB_SENDPKT}));
}

TEST_F(Sm2Protocol, SetSmifLearnsTheClassAndSwitchesTheInterface) {
    struct Case {
        std::uint32_t revision;
        int mode;
        int result, cls;
        std::uint32_t written;   // 0: no SETSMIF
    } cases[] = {
        {0x20001, 0, 1, 1, 0x15}, {0x30002, 0, 1, 1, 0x15}, {0x10000, 0, 1, 0, 0x15},
        {0x10000, 1, 1, 0, 0x44}, {0x20001, 2, 1, 1, 0},    {0x40000, 0, 3, -1, 0},
    };
    for (auto &c : cases) {
        node->reset();
        node->revision = c.revision;
        sm2.kcb_class = -1;
        EXPECT_EQ(set_smif(c.mode), c.result) << std::hex << c.revision;
        EXPECT_EQ(sm2.kcb_class, c.cls) << std::hex << c.revision;
        if (c.written) {
            ASSERT_EQ(node->commands(), (std::vector<int>{KCB_GETSMIF, KCB_SETSMIF}));
            std::uint32_t w = 0;
            std::memcpy(&w, node->calls[1].request.data(), 4);
            EXPECT_EQ(w, c.written);
        } else {
            EXPECT_EQ(node->commands(), (std::vector<int>{KCB_GETSMIF}));
        }
    }
    node->reset();
    node->errors[KCB_GETSMIF] = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
    EXPECT_EQ(set_smif(0), 0);
    EXPECT_EQ(node->commands().size(), 5u);
}

TEST_F(Sm2Protocol, StatusWritesCopyTheRecordByTheMap) {
    for (int cls : {1, 0}) {
        node->reset();
        sm2.kcb_class = cls;
        const std::size_t size = cls ? 100 : 60;
        Bytes a = status_answer(size);
        std::uint16_t bits = 0x0047;
        std::memcpy(a.data() + 12, &bits, 2);
        node->answers[KCB_CMD_GET_STATUS] = a;
        EXPECT_EQ(check_thresh_bit(), 1);
        auto calls = node->calls;
        ASSERT_EQ(calls.size(), 3u);   // read (check), read, write
        EXPECT_EQ(calls[0].request.size(), 8u);
        ASSERT_EQ(calls[2].request.size(), size);
        const Bytes &w = calls[2].request;
        Bytes want(size, 0);
        std::uint16_t len = static_cast<std::uint16_t>(size), cmd = 3, nb = 0x0007;
        std::memcpy(want.data(), &len, 2);
        std::memcpy(want.data() + 4, &cmd, 2);
        std::memcpy(want.data() + 12, &nb, 2);
        struct Copy {
            int dst, src, n;
        };
        std::vector<Copy> map = {{14, 14, 2}, {16, 16, 2}, {17, 18, 4}, {21, 22, 4}, {26, -1, 4},
                                 {30, 30, 4}, {33, 34, 20}, {54, 54, 2}, {56, 56, 4}};
        if (cls) map.insert(map.end(), {{60, 60, 4}, {64, 64, 4}, {68, 68, 1}, {69, 70, 30}});
        for (auto &c : map) {
            if (c.src < 0)
                std::memset(want.data() + c.dst, 0, c.n);
            else
                std::memcpy(want.data() + c.dst, a.data() + c.src, c.n);
        }
        EXPECT_EQ(w, want) << cls;
    }
    // The bit clear: nothing written; an error answer: 2.
    node->reset();
    Bytes clear = status_answer(100);
    clear[12] = 0x01;
    clear[13] = 0x00;
    node->answers[KCB_CMD_GET_STATUS] = clear;
    EXPECT_EQ(check_thresh_bit(), 0);
    EXPECT_EQ(node->calls.size(), 1u);
    Bytes err = status_answer(100);
    err[4] = err[5] = 0xFF;
    node->answers[KCB_CMD_GET_STATUS] = err;
    EXPECT_EQ(set_qrl_sts(1), 2);
    EXPECT_EQ(board_interface_status(), 1);
    node->answers[KCB_CMD_GET_STATUS] = status_answer(100);
    EXPECT_EQ(board_interface_status(), 2);
}

TEST_F(Sm2Protocol, ClearingTheEventLogKeepsTheBitsAndAddsTheClearBit) {
    Bytes a = status_answer(100);
    std::uint16_t bits = 0x0013;
    std::memcpy(a.data() + 12, &bits, 2);
    node->answers[KCB_CMD_GET_STATUS] = a;
    EXPECT_EQ(clear_board_event_log(), 1);
    ASSERT_EQ(node->calls.size(), 2u);
    std::uint16_t written = 0;
    std::memcpy(&written, node->calls[1].request.data() + 12, 2);
    EXPECT_EQ(written, 0x0213);
}

TEST(Sm2Time, PackedDateAndTime) {
    EXPECT_EQ(sm2_pack_time(1990, 1, 1, 0, 0, 0, 1990), (1u << 22) | (1u << 17));
    EXPECT_EQ(sm2_pack_time(2026, 12, 27, 23, 59, 58, 1990),
              (36u << 26) | (12u << 22) | (27u << 17) | (23u << 12) | (59u << 6) | 58u);
}

}  // namespace
