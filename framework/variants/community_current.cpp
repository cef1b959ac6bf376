// Community search: sysLocation.0, a working WRITE line preferred.
#include "framework/util.h"

char *find_community() { return find_community_with(community_current); }
