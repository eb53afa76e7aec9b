// Memory banks: the file names of the 20 banks, the band table of a bank
// (/opt/set/antenna*.txt) with its defaults, storing the present state into the
// table, loading a whole bank and deleting bank files. Called by start-up, the
// key thread and the settings menu; the rows are guarded by the station tables lock.
#pragma once

#include <cstdio>
#include <string>

struct Works;

constexpr int BANKS = 20;
constexpr int BANK_FILE_KINDS = 4;  // 0..2 tune memories of antennas 1..3, 3 band table

// File of a bank and kind; banks outside 1..19 use bank 0's names.
std::string BankFileName(int bank, int kind);

void InitTabAntenna(Works* w, int keep);
// Loads the band table of the bank; returns its interface (0 Generic, 1 ZUZEDE, 2 FT-817).
int LoadTabConfig(Works* w, int bank);
// The same from an open band table file.
int LoadTabConfigFrom(Works* w, FILE* f);
// The file text SaveTabConfig writes.
std::string TabConfigText(Works* w);
bool SaveTabConfig(Works* w, int bank);
// The same with the header of the given interface (a bank copied from another).
bool SaveTabConfigIface(Works* w, int bank, int iface);
// Switches the transceiver links for modeWorkIdx (ext-IO for ZUZEDE, the FT-817
// link for FT-817, neither for Generic) and queues the general settings.
void SetModeWorkIDX(Works* w);
void SaveToBank(Works* w, int bank, int antenna);
void SaveToBankDebug(Works* w, int bank);
void LoadAllBankTable(Works* w, int bank);
// Deletes one file of a bank 0..19 and kind 0..3; anything else deletes nothing.
void DeleteFileConf(Works* w, int bank, int kind);
