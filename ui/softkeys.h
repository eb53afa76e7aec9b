// Soft-key label texts in memory: the label writes that band following and the
// tuner word make. The screen model draws from these texts; until it owns the
// page table the texts are kept here. Written by the monitor loop, the key
// thread and the amplifier link, read by the drawing; one lock.
#pragma once

#include <string>

struct Works;

constexpr int SOFTKEY_PAGES = 16;
constexpr int SOFTKEY_LABELS = 12;  // label 2k is line 1, 2k+1 line 2 of key k+1
constexpr int SOFTKEY_TEXT = 12;    // bytes with the NUL

// Stores a label text (cut to 11 characters); out-of-range page or label is ignored.
void SetSoftKeyLabel(int page, int label, const char* text);
std::string SoftKeyLabel(int page, int label);

// Page 0 key 2 line 2: "  StdBy" in standby, else "  %sdB" with the attenuator text.
void SetAttenuatorLabel(Works* w);
// Page 3 key 4 line 2: the given text.
void LabelByPassPexa(Works* w, const char* text);
// Page 0 key 3 line 2 after an antenna change by the band follower: "Auto %d".
void LabelAntennaAuto(Works* w, int antenna);
