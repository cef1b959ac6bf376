// The file search: no search thread runs yet, so there is none to wake.
#include "webagent/app/file_search.h"

void VnlKivoSignalSearchThread(KIVOWorkingSet *) {}
