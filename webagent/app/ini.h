// INI files of the instances and the agent configuration built from them.
#pragma once

struct KIVOWorkingSet;

// Removes trailing blanks (white space) in place.
char *VnlKivoTrimWhiteSpace(char *text);
// Frees the agent list under critical section 2.
void DeleteAgentConfiguration(KIVOWorkingSet *workingSet);
