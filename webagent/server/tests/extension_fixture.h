// Fixtures of the registry and callback tests: a bare working set with a
// data directory of its own, registration records, and a request on one
// end of a socket pair with its control block.
#pragma once
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "instance_fixture.h"
#include "vnl/kivo_isapi.h"
#include "webagent/app/extension.h"
#include "webagent/server/isapi.h"
#include "webagent/server/response.h"

namespace kivo_test {

// A bare working set on 127.0.0.1:2301 whose data directory is fresh.
class RegistryWorkingSet : public BareWorkingSet {
public:
    // The directory name joins the process id and a counter that grows with each object, so the
    // third set made by process 812 gets registry/812_3 and finds no files left by another test.
    RegistryWorkingSet() {
        static int serial = 0;
        data = vnl_test::root() + "/registry/" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        std::filesystem::create_directories(data);
        std::snprintf(ws->StartupBlock->WBEMDirectory, sizeof ws->StartupBlock->WBEMDirectory, "%s", data.c_str());
        std::strcpy(ws->StartupBlock->KIVOName, "Registry");
        std::strcpy(ws->SystemName, "testhost");
        std::strcpy(ws->DeviceId, "testhost");
        std::strcpy(ws->HostName, "testhost");
        // Copied by length because the address holds zero bytes, at which a string copy would stop
        // after the first byte.
        std::memcpy(ws->HostNetIp, "\x7f\0\0\x01", 4);
        ws->Port = 2301;
        ws->ConfigurationId = 0x1234;
    }
    // The name is turned into a std::string before the local buffer goes out of scope, so the
    // caller may keep it.
    std::string ex_file(uint32_t id) const {
        char path[300];
        return VnlKivoExtensionFileName(ws, id, path, sizeof path);
    }
    // Names come out in list order, so a test can check the order of registration as well as the
    // members.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (KIVOIsapiReference *r = ws->ExtensionList; r; r = r->Next) out.push_back(r->Name);
        return out;
    }
    std::string data;
};

// Everything but Size and Name stays zero, so a test fills in just the fields it is about. A name
// longer than the field is cut, not overrun.
inline KIVOIsapiExtension extension(const char *name) {
    KIVOIsapiExtension e;
    std::memset(&e, 0, sizeof e);
    e.Size = sizeof e;
    std::snprintf(e.Name, sizeof e.Name, "%s", name);
    return e;
}

// A request on one end of a socket pair; the test reads the other end.
class SocketRequest {
public:
    explicit SocketRequest(KIVOWorkingSet *ws) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
        std::memset(&packet, 0, sizeof packet);
        packet.Size = sizeof packet;
        // The packet owns end 0 as the server side, while the test keeps end 1 for reading.
        packet.Socket = pair_[0];
        packet.ConnectionNumber = pair_[0];
        packet.HttpMajor = 1;
        packet.Method = 1;
        packet.WorkingSet = ws;
        // Marks the request as having no pool group yet. The destructor compares against the same
        // value to learn whether there is anything to clear.
        packet.PoolGroup = KIVO_FREE_GROUP;
        // The request works on its own copy of the table, so a value changed through set() does
        // not leak into the next request.
        std::memcpy(variables, HttpCGIVariables, sizeof variables);
        packet.ServerVariables = variables;
        std::memset(&block, 0, sizeof block);
        block.Size = sizeof block;
        block.Version = 0x10000;
        // Packet and block point at each other from here on, which is why the object must stay
        // where it was built and copying is deleted below.
        block.ConnectionId = &packet;
        block.GetServerVariable = GetServerVariable;
        block.WriteClient = WriteClient;
        block.ReadClient = ReadClient;
        block.ServerSupportFunction = ServerSupportFunction;
        packet.ControlBlock = &block;
    }
    ~SocketRequest() {
        // The descriptor is read back from the packet, because a call under test may have closed
        // it and stored -1, and it must not be closed a second time.
        int s = packet.Socket;
        if (s != -1) close(s);
        close(pair_[1]);
        // The working set is still used here, so it has to outlive the request. Declare it first
        // in a test.
        if (packet.PoolGroup != KIVO_FREE_GROUP && packet.WorkingSet)
            VnlKivoClearPool(packet.WorkingSet->PoolRoot, packet.PoolGroup, "test", __LINE__);
    }
    SocketRequest(const SocketRequest &) = delete;
    SocketRequest &operator=(const SocketRequest &) = delete;
    // Only the pointer is stored, so the value must live as long as the request uses it. A name
    // that is not in the table changes nothing.
    void set(const char *name, const char *value) {
        for (KivoServerVariable &row : variables)
            if (row.Name && std::strcmp(row.Name, name) == 0) row.Value = const_cast<char *>(value);
    }
    // What arrived at the other end so far, without waiting.
    std::string received() {
        std::string out;
        char buffer[4096];
        for (;;) {
            // With nothing waiting recv gives -1, and after a close it gives 0; both end the loop.
            // The bytes are consumed, so a second call returns only what came later.
            ssize_t n = recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
        return out;
    }
    int peer() const { return pair_[1]; }
    HTTPRequestPacket packet;
    _EXTENSION_CONTROL_BLOCK block;
    KivoServerVariable variables[25];

private:
    int pair_[2] = {-1, -1};
};

}  // namespace kivo_test
