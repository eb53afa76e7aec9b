// Key command dispatch: the page actions of the panel keys.
#include "ui/dispatch.h"

// The pages' key actions are not wired yet: every press ends at once.
int DecodeTasto(Works*, unsigned int, uint8_t) { return 0; }
