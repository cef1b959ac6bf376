// The file search of an instance.
#pragma once

struct KIVOWorkingSet;

// Wakes the instance's search thread so that it sees a shutdown.
void VnlKivoSignalSearchThread(KIVOWorkingSet *workingSet);
