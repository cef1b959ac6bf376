// voknicd's groups as the frame calls them: discovery and the conditions.
#pragma once
#include "agents/server/nic/nic_objects.h"

// ---- the frame (frame.cpp) ----

int nic_poll_period();
int set_poll_frequency(long op, registry_object *object, registry_item *item, void *value);
int do_common();
registry_object *common_init(int instance);
int do_nic_misc();
registry_object *nic_misc_init();
// Returns 0 when there is no ifmapall file, -1 when nic/misc is not found, and otherwise the
// result of log_data.
int misc_condition_update();
int nic_snmp_open(const char *program, const char *host);
void nic_snmp_close();
// The overall condition last taken from the ifmapall file, with 1 as its lowest value.
extern int g_mib_condition;
void nic_reset_frame_state();   // tests: the first-time flag set again, the checked file time cleared

// ---- discovery (discovery.cpp) ----

int nic_init(nic_agent_data *d);
// Zero means success; get_data calls nic_reinit only then.
int read_nic_list();
int nic_reinit(nic_agent_data *d);
void init_agent_data(nic_agent_data *d);
void build_nic_list(nic_agent_data *d);
void setup_tables(nic_agent_data *d);
void setup_failover_partners(nic_agent_data *d);
void assign_ports(nic_agent_data *d);
int get_if_index(const std::string &name);
int do_ifphys(nic_agent_data *d, int slot, int role);
int do_iflogmap(nic_agent_data *d, int slot);
int link_adapter(nic_agent_data *d, int slot, int index);
int join_team(nic_agent_data *d, const std::string &standby, const std::string &primary);
void handle_lo0(nic_agent_data *d, int slot);
std::uint32_t logical_speed(const std::string &name);

// ---- conditions and traps (conditions.cpp) ----

int physical_condition(nic_agent_data *d, int index, registry_object *logical, int member,
                       registry_object *physical, const std::string &driver_name);
// Call it once the members have been through physical_condition, since it works from their
// conditions.
void logical_condition(nic_agent_data *d, int index, registry_object *logical);
int do_ifmapall(nic_agent_data *d);
int build_nic_trap(registry_object *physical, const char *text, int id, const std::string &interface,
                   const std::string &driver_name);
// Returns 1 and fills out with the part number, the last matching row winning; on 0 for a missing
// file, out is left as it was.
int nic_model_lookup(char *out, const std::string &driver_name);
// With kind 2 the text starts at the ZORV mark and is cut to 42 characters.
void read_command_line(const std::vector<std::string> &command_or_file, int kind, char *out, std::size_t size);
std::string system_id_community();
