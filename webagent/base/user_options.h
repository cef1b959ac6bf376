// Named options of an instance: the on/off flags and the valued options,
// and their recording in `UserOptions`.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;

struct KivoUserOptionFlag {
    const char *Name;
    int32_t Polarity;  // 1: a set bit enables the feature
    uint32_t Bit;
};
extern "C" const KivoUserOptionFlag VnlKivoDefaultUserOptionFlags[14];

// Applies one option; a null name or value does nothing.
void VnlKivoConfigureUserOptions(KIVOWorkingSet *workingSet, const char *name, const char *value);

extern "C" {
// 1: every POST is answered as a bad post (a debug option).
extern int VnlKivoForceBadPostFailure;
}
