// The -s and -t options of the storage agents.
#pragma once

// "OK" turns SETs (-s) or traps (-t) on, "NOT_OK" off; any other word is
// logged as a bad argument. 0 when taken, -1 when refused.
int storage_switch_option(int opt, const char *word, const char *program);
