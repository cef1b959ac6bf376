// Status reports of the registered extensions and the tag tables that
// extensions export for the page engine.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;
struct KIVOIsapiReference;
struct KIVOHtmlTags;

void SendStatusReportResponse(void *controlBlock);
void SendStatusReportDetailResponse(void *controlBlock);
// The state text of one extension, written into `text` (at most `size` bytes).
void VnlKivoFindDetails(const KIVOIsapiReference *reference, KIVOWorkingSet *workingSet, char *text, uint32_t size);

extern "C" {
// 0 done, 10 when a row of the table has no handler, 1 out of memory.
int KIVOExportHtmlTags(KIVOWorkingSet *workingSet, const char *extension, const KIVOHtmlTags *tags);
}
