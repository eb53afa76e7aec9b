// The table of upward calls; empty until app/hooks.cpp fills it.
#include "state/hooks.h"

UpHooks upHooks{};
