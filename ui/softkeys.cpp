// Soft-key label texts kept in memory, written from the monitor loop, the key
// thread and the amplifier link under one lock.
#include "ui/softkeys.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/works.h"

namespace {
std::mutex gLabelMutex;
// Static storage starts zeroed, so a label that was never written reads back as an empty string.
char gLabels[SOFTKEY_PAGES][SOFTKEY_LABELS][SOFTKEY_TEXT];
}  // namespace

void SetSoftKeyLabel(int page, int label, const char* text) {
  if (page < 0 || page >= SOFTKEY_PAGES || label < 0 || label >= SOFTKEY_LABELS) return;
  std::lock_guard<std::mutex> l(gLabelMutex);
  snprintf(gLabels[page][label], SOFTKEY_TEXT, "%s", text);
}

std::string SoftKeyLabel(int page, int label) {
  if (page < 0 || page >= SOFTKEY_PAGES || label < 0 || label >= SOFTKEY_LABELS) return {};
  std::lock_guard<std::mutex> l(gLabelMutex);
  // The std::string is built before the guard releases the lock, so the caller gets its own copy,
  // never a half-written label.
  return gLabels[page][label];
}

void SetAttenuatorLabel(Works* w) {
  // On another page the call is dropped, not deferred: the stored text stays as it was.
  if (w->page.load() != 0) return;
  char text[SOFTKEY_TEXT];
  if (w->ampStandby.load() == 1) {
    snprintf(text, sizeof text, "  %s", "StdBy");
  } else {
    int a = w->attenuator.load();
    if (a < 0 || a > 4) a = 0;
    // Two spaces, at most 7 characters of step text and "dB" make 11; with the NUL that fills the
    // 12 bytes, so the unit is never cut off.
    snprintf(text, sizeof text, "  %.7sdB", AttVectStr[a]);
  }
  SetSoftKeyLabel(0, 3, text);
}

void LabelByPassPexa(Works* w, const char* text) {
  if (w->page.load() != 3) return;
  SetSoftKeyLabel(3, 7, text);
}

void LabelAntennaAuto(Works* w, int antenna) {
  if (w->page.load() != 0) return;
  char text[SOFTKEY_TEXT];
  snprintf(text, sizeof text, "Auto %d", antenna);
  SetSoftKeyLabel(0, 5, text);
}
