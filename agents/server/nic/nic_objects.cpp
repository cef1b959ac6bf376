// The agent's state and what the groups share: the program name, the paths
// and the objects' creation, the board models, and the failover tool's
// answers about an interface.
#include "agents/server/nic/nic_objects.h"

#include "agents/server/nic/messages.h"
#include "framework/log.h"
#include "framework/package.h"

#include <cstdio>

// Holds the agent's global state and the helpers that the other groups build on. Paths are formed
// in two ways: nic_file gives the full path used to create an object, and nic_sub the short one,
// such as "nic/ifphys.2", used to find it in agent_objects. Questions about failover go to /etc/nd
// through nd_answer, whose text yes_no turns into a flag and sibling_of into an interface name.
const char *nic_program = "voknicd";
nic_agent_data g_nic;

// Board id, model text as the description files name it, part number, speed.
const nic_board_model nic_board_models[46] = {
#include "agents/server/nic/models.inc"
};

std::string nic_dir() { return std::string(vnl_package.registry_root) + "/" + "nic"; }

std::string nic_file(const std::string &name) { return nic_dir() + "/" + name; }

registry_object *nic_fixed_object(const std::string &name, long data_size, const object_item *items, int count) {
    registry_object *o = make_object(&agent_objects, nullptr, nic_file(name).c_str(), 1, data_size, items, count);
    if (!o) return nullptr;
    // Every item gets the refusing action, so a set on one of them returns -1.
    for (int i = 0; i < count; ++i) o->items[i].set_action = reject_set;
    return o;
}

namespace {

// The last line of an /etc/nd answer's third field ("... | awk '{ print $3 }'").
bool nd_answer(const char *key, const std::string &name, std::string *value, bool first_line = false) {
    std::vector<std::string> lines;
    if (!command_ran({"/etc/nd", "info", key, name}, &lines)) return false;
    value->clear();
    // The third field carries the answer: "net1 sibling_interface net2" gives "net2". No output
    // gives an empty value but still counts as answered.
    if (!lines.empty()) *value = awk_field(first_line ? lines.front() : lines.back(), 3);
    return true;
}

// Returns -1 both when the command fails and when the answer has neither letter, so callers must
// treat it as undecided.
int yes_no(const char *key, const std::string &name) {
    std::string v;
    if (!nd_answer(key, name, &v)) {
        log_message(stderr, "%s", NIC_MSG_NO_PARTNER);
        return -1;
    }
    if (v.size() > 78) v.resize(78);
    // N is tested first, so an answer containing both capitals counts as no.
    if (v.find('N') != std::string::npos) return 0;
    if (v.find('Y') != std::string::npos) return 1;
    return -1;
}

}  // namespace

std::string nic_sub(const char *kind, int n) {
    char s[48];
    std::snprintf(s, sizeof s, "nic/%s.%d", kind, n);
    return s;
}

int reject_set(long, registry_object *, registry_item *, void *) { return -1; }

// The last match wins if a name occurs twice, and an empty name finds nothing because free slots
// are skipped.
int find_nic_index(const nic_agent_data *d, const std::string &name) {
    int found = -1;
    for (int i = 0; i < NIC_SLOTS; ++i)
        if (!d->nic_name[i].empty() && d->nic_name[i] == name) found = i;
    return found;
}

int is_primary(const std::string &name) { return yes_no("is_primary", name); }

int using_backup(const std::string &name) { return yes_no("using_backup", name); }

int sibling_of(const std::string &name, std::string *out) {
    std::string v;
    if (!nd_answer("sibling_interface", name, &v)) {
        log_message(stderr, "%s", NIC_MSG_NO_PARTNER);
        out->clear();
        return 0;
    }
    if (v.size() > 98) v.resize(98);
    // An answer without "net" in it is taken to mean there is no sibling.
    if (v.find("net") == std::string::npos) v.clear();
    *out = v;
    return v.empty() ? 0 : 1;
}

registry_object *find_ifphys(const nic_agent_data *, int slot) {
    return find_obj(&agent_objects, 0, nic_sub("ifphys", slot).c_str());
}

registry_object *find_iflogmap(const nic_agent_data *, int index) {
    return find_obj(&agent_objects, 0, nic_sub("iflogmap", index).c_str());
}
