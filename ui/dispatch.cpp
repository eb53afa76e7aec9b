// Key command dispatch: the page actions of the panel keys.
#include "ui/dispatch.h"

#include "config/banks.h"
#include "config/settings.h"
#include "core/works.h"

// The pages' key actions are not wired yet: every press ends at once.
int DecodeTasto(Works*, unsigned int, uint8_t) { return 0; }

void ChangeBanco(Works* w) {
  // Banks beyond 20 would map onto bank 0's files.
  int banks = w->maxBank.load();
  if (banks > 20) banks = 20;
  int b = w->bankIdx.load() + 1;
  if (b >= banks || b < 0) b = 0;
  w->bankIdx = b;
  writeSetup(w);
  LoadAllBankTable(w, b);
  w->followedBand = -1;
}
