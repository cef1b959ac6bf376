// The agent's state: the program name, the paths, the entry list and the
// seams of the sampling pass.
#include "agents/server/threshold/threshold_objects.h"

#include "framework/package.h"

const char *threshold_program = "vokthreshd";

std::list<alarm_entry> alarm_entries;
unsigned long threshold_pass = 0;
alarm_reader_fn alarm_reader = read_alarm_variable;
alarm_trap_fn alarm_trap_sender = send_trap;

std::string threshold_path(const char *name) {
    return std::string(vnl_package.registry_root) + "/threshold/" + name;
}
