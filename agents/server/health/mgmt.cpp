// The management processor object health/mgmt_info: the display type from
// the LCD tables, the UID light from the indicator tables (switched through
// its item's sets) and the traps of the processor's reset state.
#include "agents/server/health/health_objects.h"

#include "framework/registry.h"
#include "vnl/tovek_records.h"

#include <cstring>

// Each poll fills the one object from a chain of data-table requests, where a header must answer
// with nonzero bytes before the table behind it is read. The light's state byte is turned into the
// UID value by uid_of_state, and uid_set_action goes the other way with state_of_uid. The poll
// also runs mgmt_processor_state, which compares the processor's state with that of the previous
// poll and sends a trap on a change.
int uid_set_action(long op, registry_object *obj, registry_item *item, void *value);

namespace {

#pragma pack(push, 1)
struct mgmt_info_data {
    std::int32_t display_type;
    char display_text[256];
    std::int32_t uid;
};
#pragma pack(pop)
static_assert(sizeof(mgmt_info_data) == 264);

bool g_first = true;
// 4 is no state uid_of_state knows, so until a read succeeds the UID value is 2.
int g_uid_state = 4;   // the light's state byte as last read
std::uint8_t g_written[sizeof(mgmt_info_data)] = {};
bool g_state_first = true;
int g_last_state = 0;

// A data-table request with both indexes 0 and the CRU bytes given: 0 or -1.
int dt_cru(int type, std::uint8_t function, std::uint8_t subfunction, void *buffer, unsigned size) {
    std::memset(buffer, 0, size);
    if (health.hwtbl < 0) return -1;
    DT_IOCTL req{};
    req.DtHdr.size = size;
    req.DtHdr.DT_Type = static_cast<std::uint16_t>(type);
    req.DtHdr.CRUFunction = function;
    req.DtHdr.CRUSubfunction = subfunction;
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    return devio_ioctl(health.hwtbl, DT_IOCTL_CMD, &req) == 0 ? 0 : -1;
}

// The UID value of a light state byte.
int uid_of_state(int state) {
    switch (state) {
    case 0: return 4;
    case 1: return 3;
    case 2: return 5;
    case 3: return 1;
    default: return 2;
    }
}

// The light's state byte a UID value asks for (3 on, 4 off, 5 blinking).
int state_of_uid(int v) { return v == 3 ? 1 : v == 4 ? 0 : v == 5 ? 2 : -1; }

}  // namespace

void mgmt_processor_trap(int trap) {
    const char *text = trap == 6061   ? "The Management processor is currently in reset \n"
                       : trap == 6062 ? "The Management processor is ready \n"
                       : trap == 6063 ? "The Management processor failed reset \n"
                                      : nullptr;
    if (text) health_send_trap(nullptr, nullptr, 0, text, trap);
}

void mgmt_processor_state() {
    std::uint8_t header[2], state = 0;
    // Without a complete header the state counts as 0, and a change to 0 sends no trap.
    if (dt_cru(5000, 0, 0, header, sizeof header) == 0 && header[0] && header[1]) {
        std::uint8_t b = 0;
        dt_cru(5001, 0, 0, &b, 1);
        state = b;
    }
    // The first call just stores the state, so starting the agent sends no trap. States 1, 3, 1
    // over three polls send nothing, then 6061, then 6062.
    if (g_state_first) {
        g_state_first = false;
        g_last_state = state;
        return;
    }
    if (state != g_last_state) {
        if (state == 1) mgmt_processor_trap(6062);
        else if (state == 2) mgmt_processor_trap(6063);
        else if (state == 3) mgmt_processor_trap(6061);
    }
    g_last_state = state;
}

constexpr object_item kMgmtInfoItems[] = {
    {"vnlHeMgmtDisplayType", 4, REG_SIGNED, offsetof(mgmt_info_data, display_type)},
    {"vnlHeMgmtDisplayText", 255, REG_STRING, offsetof(mgmt_info_data, display_text)},
    {"vnlHeMgmtUID", 4, REG_SIGNED, offsetof(mgmt_info_data, uid)},
};

int do_mgmt_info() {
    registry_object *o;
    if (g_first) {
        o = make_object(&agent_objects, health_dir().c_str(), "mgmt_info", 0, sizeof(mgmt_info_data), kMgmtInfoItems,
                        2, uid_set_action);
        if (!o) return -1;
        g_first = false;
    } else {
        o = health_find("mgmt_info");
        if (!o) return -1;
    }
    auto *d = data_of<mgmt_info_data>(o);
    d->display_type = 1;
    std::memset(d->display_text, 0, sizeof d->display_text);
    std::uint8_t lcd[9];
    int result = dt_cru(DT_LCDHEADER, 0, 0, lcd, 2);
    if (result == 0 && lcd[0] && lcd[1]) {
        result = dt_cru(DT_LCDDATA, 0, 0, lcd, 9);
        if (result == 0 && lcd[0]) d->display_type = 3;
    }
    std::uint8_t header[3], common[13], basic[5];
    result = dt_cru(DT_INDCHEADER, 0, 0, header, sizeof header);
    // 2 stands unless the header and the common table both allow the light to be read, and
    // uid_set_action refuses sets while it stands.
    d->uid = 2;
    if (result == 0 && header[1]) {
        result = dt_cru(DT_INDCCOMMON, 0, 0, common, sizeof common);
        if (result == 0 && common[6] == 2) {
            result = dt_cru(DT_INDCBASIC, 0, 0, basic, sizeof basic);
            // When this read fails, the state of the last good one is used again.
            if (result == 0) g_uid_state = basic[1];
            d->uid = uid_of_state(g_uid_state);
        }
    }
    mgmt_processor_state();
    // g_written starts as zeros while display_type is at least 1, so the first poll logs the
    // object; later polls log it when a byte has changed.
    if (std::memcmp(g_written, d, sizeof g_written) != 0) {
        log_data(o);
        std::memcpy(g_written, d, sizeof g_written);
    }
    return result;
}

int uid_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    auto *d = data_of<mgmt_info_data>(obj);
    // 1 and 2 are values the light can report but not be set to, and a light now at either of them
    // takes no set.
    if (item->index != 2 || d->uid == 1 || d->uid == 2 || v == 1 || v == 2) return -1;
    std::uint8_t basic[5];
    // Byte 1 of the answer is compared with the state asked for, so a light already there is not
    // switched: value 3 against state 1 returns at once.
    int r = dt_cru(DT_INDCCONTROL, 1, 4, basic, sizeof basic);
    if (r == 0 && basic[1] == state_of_uid(v)) return 0;
    // The subfunction is 1 for on, 2 for off and 3 for blinking, a numbering apart from both the
    // state bytes and the UID values.
    if (r == 0) r = dt_cru(DT_INDCCONTROL, 1, v == 3 ? 1 : v == 4 ? 2 : v == 5 ? 3 : 4, basic, sizeof basic);
    if (r == 0) {
        // The object is not logged here; the next poll reads the light again and logs what differs
        // from g_written.
        d->uid = v;
        return 0;
    }
    // A failed request makes the set fail at the commit alone; at an earlier step it is passed
    // over.
    return op == SET_OP_COMMIT ? -1 : 0;
}
