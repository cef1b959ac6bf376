// Home page examination: which home-page copies give way to their source.
#pragma once
#include <cstdint>

#include "webagent/base/working_set.h"

constexpr uint32_t KIVO_HOMEPAGE_ALWAYS = 0x1;
constexpr uint32_t KIVO_HOMEPAGE_NEWER = 0x2;
constexpr uint32_t KIVO_HOMEPAGE_VERSION = 0x4;

void ExamineHomePageFile(KIVOWorkingSet *workingSet, const char *source, const char *homePage, uint32_t mode);
// 1 when the first file's version is greater, `equal` when both are the
// same, else 0.
int CheckHomePageVersion(uint32_t *poolRoot, uint32_t *poolGroup, const char *first, const char *second, int equal);
void IgnoreHomepageFile(KIVOWorkingSet *workingSet, const char *path, uint32_t time);
