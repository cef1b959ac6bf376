// Discovery datagrams as the monitor receives them, entered into the device
// tables of two segments (senders outside both go to discover.dat), then a
// pass of the broadcaster over each segment (ageing, master choice, the
// management servers the datagrams named).
// Input: datagrams, each a 3-byte head (sender selector, its last octet,
// length up to 255) and the bytes.
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "instance_fixture.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"
#include "webagent/server/discovery.h"

using namespace kivo_test;

namespace {

uint32_t ip(const char *text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

const char *const kOwn[] = {"10.1.1.5", "10.2.2.5"};
const char *const kSenders[] = {"10.1.1.0", "10.2.2.0", "172.16.0.0"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    BareWorkingSet bare;
    KIVOWorkingSet *ws = bare.ws;
    uint32_t addresses[2] = {ip(kOwn[0]), ip(kOwn[1])};
    char *list[3] = {reinterpret_cast<char *>(&addresses[0]), reinterpret_cast<char *>(&addresses[1]), nullptr};
    char *aliases[1] = {nullptr};
    struct hostent host {};
    host.h_name = const_cast<char *>("host1");
    host.h_aliases = aliases;
    host.h_addrtype = AF_INET;
    host.h_length = 4;
    host.h_addr_list = list;
    ws->HostEntity = &host;
    uint32_t n = ws->AddressCount = 2;
    auto words = [&] { return static_cast<uint32_t *>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, n, 4, "fuzz", __LINE__)); };
    ws->BroadcastSockets = reinterpret_cast<int *>(words());
    ws->DiscoveryInterval = words();
    ws->DiscoveryGroup = words();
    ws->DeviceTables = reinterpret_cast<KivoDeviceEntry **>(words());
    ws->ManagementServers = reinterpret_cast<void **>(words());
    ws->MasterSlot = words();
    ws->AnswerMaps = static_cast<uint8_t *>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, n, 32, "fuzz", __LINE__));
    for (uint32_t i = 0; i < n; ++i) {
        ws->DeviceTables[i] = static_cast<KivoDeviceEntry *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 256, sizeof(KivoDeviceEntry), "fuzz", __LINE__));
        ws->BroadcastSockets[i] = -1;
    }
    SetOptionDefaults(ws);
    ws->Flags &= ~0x4u;   // active discovery on
    ws->Flags |= 0x800;   // senders outside the segments recorded
    ws->DiscoveryGroup[1] = 7;
    ws->Port = 2301;
    ws->StartTime = 1234;
    std::strcpy(ws->SystemName, "host1");
    std::strcpy(ws->DeviceId, "host1");
    std::string dir = vnl_fuzz::root() + "/discovery";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir + "/discover.dat");
    std::snprintf(ws->StartupBlock->WBEMDirectory, sizeof ws->StartupBlock->WBEMDirectory, "%s", dir.c_str());
    ws->NotifierThread = 1;  // no notifier thread
    std::size_t at = 0;
    for (int guard = 0; guard < 1000 && size - at >= 3; ++guard) {
        uint32_t from = ip(kSenders[data[at] % 3]);
        reinterpret_cast<uint8_t *>(&from)[3] = data[at + 1];
        std::size_t length = data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        VnlKivoEnterDiscoveryDatagram(ws, from, data + at, int(length));
        at += length;
    }
    for (uint32_t kind : {KIVO_DISCOVERY_SHORT, KIVO_DISCOVERY_FULL})
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t ticks = 0, send = 0, smallest = 0, notify = 0;
            VnlKivoBroadcastAndNotifyServer(ws, &ticks, &notify, &send, &smallest, kind, i, "fuzz", 0, 0, 0);
        }
    return 0;
}
