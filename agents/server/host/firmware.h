// The agent library's SMBIOS reader and ROM-variable access, as the host
// agent calls them.
#pragma once
#include "framework/romvar.h"
#include "framework/smbios.h"
