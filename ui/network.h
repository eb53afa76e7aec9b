// Network settings of the board's wired interface (/etc/network/interfaces)
// and the network-information check that runs "my_qarn".
#pragma once

#include <cstdint>
#include <mutex>

struct Works;

extern char IP[32], NetMask[32], Gateway[32], DNS[32];
extern uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
extern uint8_t Gateway_none, DNS_none;
// Octets and cursor of the address the menu shows (set by LoadParameterMenu).
extern uint8_t* LAN_vect;
extern int LAN_idx;
// Guards the address texts and octets: the menu edits them on the key thread,
// draws them on the monitor loop and the save reads them on its worker.
std::mutex& lanMutex();

int ReadLanParam();
int SaveLanParam(Works* works);
void SplitAddr(const char* text, uint8_t* octets);
void SplitAddrInv(char* text, const uint8_t* octets);
int ModifyIP(int code, int cursor, uint8_t* octets);
void LANInfoThread(Works* works);
void ReadLANconnection(Works* works);
// Works out lanState from the first line of the information command.
void ParseLanVersionLine(Works* works, const char* firstLine);
