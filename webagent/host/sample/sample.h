// A small extension that the host stand-in registers with every instance:
// it answers a few paths under /sample through the server callbacks.
#pragma once
#include "vnl/kivo_isapi.h"

// The registration record of the extension; UrlBase lies below `extensionBase`.
KIVOIsapiExtension *SampleExtension(const char *extensionBase);
// The request procedure.
uint32_t SampleRequest(void *controlBlock);
