// vokscsid's state and object helpers: the agent-wide state, the common
// creation step, the roll-up rule, the error line, and the records hung on
// a controller context.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/log.h"

#include <cerrno>
#include <cstring>

// Holds the agent-wide state that the device groups share, with the helpers they use to create
// registry objects, log errno, fold conditions together and free a controller context. The box
// getters answer 0 for a context without a box.
scsi_agent_state scsi;
const char *scsi_program = "vokscsid";

// ---- object helpers ----

registry_object *scsi_create(const std::string &path, int instances, const object_item *items, int count,
                             set_action_fn first_set) {
    return make_object(&agent_objects, nullptr, path.c_str(), instances ? 1 : 0, kDataOfItems, items, count,
                       first_set ? 0 : -1, first_set);
}

void log_errno() {
    if (errno == 0) return;
    log_message(stderr, SCSI_MSG_ERRNO, errno, errno < 1 ? SCSI_MSG_UNKNOWN_ERROR : std::strerror(errno));
}

// A 1 replaces just a 2, a 3 replaces anything but a 4, and 0 or 2 changes nothing. Starting at 2,
// the values 1, 3, 0 give 1, 3, 3.
std::uint32_t worsen(std::uint32_t current, std::uint32_t value) {
    if (value == 1) return current == 2 ? 1 : current;
    if (value == 3) return current == 4 ? 4 : 3;
    if (value == 4) return 4;
    return current;
}

// ---- device records ----

void release_context(scsi_controller_context *c) {
    if (!c) return;
    for (int t = 0; t < SCSI_TARGET_IDS; ++t) {
        delete c->drives[t];
        for (scsi_cd_record *r : c->cds[t]) delete r;
        delete c->tapes[t];
        // Drive, CD and tape records point to this target record, so it goes after them.
        delete c->targets[t];
    }
    delete c->box;
    delete c;
}

int scsi_box_placement(const scsi_controller_context *c) { return c->box ? c->box->placement : 0; }
std::uint32_t scsi_box_condition(const scsi_controller_context *c) { return c->box ? c->box->condition : 0; }
std::uint32_t scsi_box_backplane(const scsi_controller_context *c) {
    return c->box && c->box->object.object ? get_item32(c->box->object.object, SS_BACKPLANE) : 0;
}
