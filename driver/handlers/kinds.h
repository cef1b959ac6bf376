// The handlers layer's two tables, which bring-up hands over: the insert
// function of every kind for the table parser, and the kind helpers the
// feature framework and the IML composers call.
#pragma once
#include "driver/features/ftrhnd.h"
#include "driver/tables/kinds.h"

// Row i inserts the kinds of slot i.
extern const KINDINSERT HandlerKinds[KIND_SLOTS];
extern const FTRKINDHELPERS HandlerKindHelpers;
