// The state and helpers more than one group of vokyebd takes: the controller
// list, the controller model, the drive flags and the poll period.
#include "agents/storage/yeb/yeb_objects.h"

#include "framework/agent.h"

// Head of a chain linked through next; null means it holds no controller.
controller_node *controller_list = nullptr;
bool phys_failure_flag = false;
// Indexed by slot key, drive number, then threshold; static storage starts it at zero, so nothing
// reads as reached (2) before a write.
std::uint32_t drive_threshold_flags[YEB_SLOT_KEYS][YEB_DRIVES][5];

int yeb_poll_period() {
    int p = agent_poll_interval();
    // A zero or negative interval becomes 30, so callers get a positive period.
    return p > 0 ? p : 30;
}

int controller_model(std::uint32_t board_id, char revision) {
    static const struct {
        std::uint32_t id;
        int model;
    } models[] = {
        {0x59CC4001, 2},  {0x59CC4002, 4},  {0x59CC4010, 3},  {0x59CC4020, 5},  {0x403059CC, 6},
        {0x59CC4030, 7},  {0x59CCAE10, 7},  {0x59CC4031, 8},  {0x59CC4033, 9},  {0x59CC4032, 10},
        {0x59CC4034, 12}, {0x59CC4051, 13}, {0x59CC4050, 14}, {0x59CC4040, 15}, {0x59CC4058, 16},
        {0x59CC4070, 17}, {0x59CC4048, 18}, {0x59CC4080, 19}, {0x59CC4082, 20}, {0x59CC4083, 21},
        {0x59CC409A, 22}, {0x59CC409B, 23}, {0x59CC409C, 24}, {0x59CC409D, 25}, {0x59CC4091, 26},
        {0x4D2A3225, 29}, {0x4D2A3234, 30}, {0x4D2A3212, 31}, {0x4D2A3211, 32}, {0x4D2A3235, 33},
        {0x4D2A3223, 34}, {0x4D2A3237, 35},
    };
    for (const auto &m : models) {
        if (m.id != board_id) continue;
        // Three ids map to 6 or 7, and only these look at the revision: 0x59CC4030 gives 11 with
        // 'C' but 7 with 'B' or a lowercase 'c'.
        if ((m.model == 6 || m.model == 7) && revision == 'C') return 11;
        return m.model;
    }
    // No table entry uses 1, so this result always means an unlisted board.
    return 1;
}
