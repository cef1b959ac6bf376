// vokthreshd's groups as the frame calls them: the alarm table (alarm.cpp).
#pragma once
#include "agents/server/threshold/threshold_objects.h"

// ---- the frame (frame.cpp) ----

int threshold_start();

// ---- alarm entries (alarm.cpp) ----

registry_object *threshold_misc();       // NULL until made
int create_threshold_misc();             // the misc object, not written; 0 or -1
int do_threshold_misc();                 // every pass; -1 when there is no misc object
int create_threshold_common();           // common.1, written

// Lowest index no entry uses, from 1.
long lowest_free_index();
// A new entry for the misc next index (choose_index: first set it to the
// lowest free index); written. NULL on failure.
alarm_entry *new_alarm_entry(bool choose_index);
int load_alarm_table();
void do_alarm_entries();
void sample_alarm(alarm_entry *entry);
void threshold_trap(alarm_entry *entry, bool rising);
alarm_entry *find_alarm_entry(const registry_object *object);
void threshold_reset();                  // forgets every entry and object (tests)

int alarm_entry_set_action(long op, registry_object *obj, registry_item *item, void *value);
int threshold_misc_set_action(long op, registry_object *obj, registry_item *item, void *value);
