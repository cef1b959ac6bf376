// Home page examination: the [HomePageFiles] entries are not read yet, so no
// home-page copy is ignored.
#include "webagent/server/working_set.h"

void ExamineHomePage(KIVOWorkingSet *) {}
