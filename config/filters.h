// The receive band filter table (/opt/set/filter.txt): loading, saving, the
// choice of filter for the operating frequency, enabling rows, and filter files
// on the USB stick at /mnt. The monitor loop selects; the key thread edits,
// lists and checks the USB files.
#pragma once

#include <cstdio>
#include <string>

struct Works;

extern const char FILTER_FILE[];

void LoadTabFiltri(Works* w);
// Fills filterTab from an open filter file (all rows disabled first).
void LoadTabFiltriFrom(Works* w, FILE* f);
// The file text SaveTabFiltri writes.
std::string TabFiltriText(Works* w);
bool SaveTabFiltri(Works* w);

void SetFilterFromfreq(Works* w);
void EnDisFilter(Works* w, int value);

// 1 when /mnt cannot be opened, else 0.
int ListFile_Filter(Works* w);
// 0 well-formed, 1 cannot be opened, 2 a bad row.
int VeryfyFilterFileUSB(Works* w);
// Checks an open filter file with the same rules.
int VeryfyFilterFileFrom(FILE* f);
// Confirming an accepted USB file: checks it again, loads it with the table's
// reading rules, selects the filter for the present frequency and saves it as
// the table. Returns the check result (0 when the table was replaced).
int LoadFilterFileUSB(Works* w);
