// File search of libvnlkivo.so: an extension hands in a list of file names
// and is called back for every file of that name under the instance's root.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;

extern "C" {
struct FileListNode {
    FileListNode *Next;
    char *Name;
    uint32_t UserWord;
};
using KivoCheckListProgress = int (*)(KIVOWorkingSet *workingSet);

// Request states seen by the callback.
constexpr uint32_t KIVO_CHECK_QUEUED = 0;
constexpr uint32_t KIVO_CHECK_FOUND = 1;
constexpr uint32_t KIVO_CHECK_DONE = 3;
constexpr uint32_t KIVO_CHECK_ABORTED = 3001;

// Blocks until the list is completed or aborted; returns its last state.
int KIVOCheckList(KIVOWorkingSet *workingSet, FileListNode *files, KivoCheckListProgress progress,
                  uint32_t userObject);
uint32_t KIVOCheckListState(KIVOWorkingSet *workingSet);
uint32_t KIVOCheckListError(KIVOWorkingSet *workingSet);
uint32_t KIVOGetFileNode(KIVOWorkingSet *workingSet);
uint32_t KIVOGetFileInfo(KIVOWorkingSet *workingSet, uint32_t item);
uint32_t KIVOGetCheckListUserObject(KIVOWorkingSet *workingSet);
}
