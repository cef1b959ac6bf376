// Community search of the older programs: sysDescr.0, the first line that works.
#include "framework/util.h"

char *find_community() { return find_community_with(community_legacy); }
