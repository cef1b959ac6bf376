// vokhostd's groups as the frame calls them, and their calculations.
#pragma once
#include "agents/server/host/host_objects.h"

// ---- the groups: 0, or -1 when the group failed ----

int host_cpu(bool first);
int host_filesys();
int host_info(bool first);
int host_memory(bool first);
int host_misc(bool first);
int host_swver();
int host_common();
void host_filesys_shutdown();

int host_misc_set_action(long op, registry_object *obj, registry_item *item, void *value);
int swver_set_action(long op, registry_object *obj, registry_item *item, void *value);
int sendVnlUserTrap(const char *text);

// ---- calculations, free of the operating system ----

// Busy percentage from the four counters (idle, wait, user, sys) now and last time.
unsigned long cpu_load(const unsigned long now[4], const unsigned long last[4]);
// Stores a sample, then the position moves on (wrapping at the capacity).
void ring_put(cpu_ring *ring, unsigned long *samples, unsigned long value);
// The average of the valid samples, fraction dropped; CPU_UNKNOWN when empty.
unsigned long ring_average(const cpu_ring *ring, const unsigned long *samples);
// Sets up the rings for a poll period.
void cpu_rings_init(cpu_data *d, int poll_period);
// One load sample; elapsed: seconds since the first collection.
void cpu_update(cpu_data *d, unsigned long load, long elapsed);

// Fills items 2 to 6 from a statvfs result.
void filesys_compute(const struct statvfs64 &st, filesys_data *d);
// "%s on %s" of the mount point and the device, each cut to 96 characters and "...".
void filesys_desc(const char *mount_point, const char *device, char *out, std::size_t size);
// True for the file-system types that get no object.
bool filesys_skipped(const char *fstype);

// memsize's bytes, rounded to megabytes; -1 when the text holds no number.
long memsize_megabytes(const char *text);
// The numbers of "swap -s": false when no "blocks used" number was found.
bool swap_parse(const char *text, long long *used, long long *available);

// "pkginfo -x" output cut into its lines, each at most 1023 characters.
std::vector<std::string> pkg_listing_lines(const char *out);
// One line of "pkginfo -x": the vendor word's position (or -1), the mapped name.
int pkg_vendor_position(const char *line);
std::string pkg_mapped_name(const char *line);
// The version of an architecture and version line; false without ")".
bool pkg_version(const char *line, std::string *version);
// The version text of a ROM utility from QXHUV.
std::string rom_utility_version(const unsigned char *qxhuv, std::size_t size, const char *name);
