// Alarm and warning registry: the code table with its flags and two label
// lines, the active list, and the reset action behind the operator's reset key.
// Every thread raises and removes alarms; the list, its count, `alarmCtl` and
// the run-time label lines are guarded by one lock (`works->alarmMutex`).
#pragma once

#include "state/works.h"

// Codes that other files name.
constexpr int ALARM_TEMP1_AFTER = 0;
constexpr int ALARM_HI_SWR = 1;
constexpr int ALARM_TEMP1_HIGH = 2;
constexpr int ALARM_PWR_IN = 3;
constexpr int ALARM_COMM = 4;
constexpr int ALARM_REMOTE_USB = 5;
constexpr int ALARM_AUDIO_MISSING = 6;
constexpr int ALARM_ZEM_MODE = 7;
constexpr int ALARM_ZEM_EXTIO = 8;
constexpr int ALARM_AUDIO_READ = 9;
constexpr int ALARM_AUDIO_WRITE = 10;
constexpr int ALARM_WEB_SOCKET = 11;
constexpr int ALARM_TUNE_TIMEOUT = 12;
constexpr int ALARM_TUNE_SWR = 13;
constexpr int ALARM_TUNE_ZEM_ABORT = 14;
constexpr int ALARM_AMP_FAULT = 15;
constexpr int ALARM_MICRO_RESET = 16;
constexpr int ALARM_CMD_NOT_AVAILABLE = 17;
constexpr int ALARM_TUNE_MAX_SWR = 18;
constexpr int ALARM_BAND_STDBY = 19;
constexpr int ALARM_REMOTE_CAT = 20;
constexpr int ALARM_TEMP2_AFTER = 21;
constexpr int ALARM_TEMP2_HIGH = 22;
constexpr int ALARM_TEMP1_WARN = 23;
constexpr int ALARM_TEMP2_WARN = 24;
constexpr int ALARM_SERPORT_OPEN = 25;
constexpr int ALARM_SOCKET_CLOSE = 26;

// Descriptor flags.
constexpr byte ALARM_F_ERROR = 1;     // red box; orange (warning) without it
constexpr byte ALARM_F_PROTECT = 2;   // latches the protection: alarmCtl bit 0
constexpr byte ALARM_F_RESETKEY = 4;  // cleared by the reset key: alarmCtl bit 2

// alarmCtl bits.
constexpr byte ALARM_CTL_PROTECT = 1;
constexpr byte ALARM_CTL_RESET_SENT = 2;
constexpr byte ALARM_CTL_RESETKEY = 4;

// Fills the descriptors with the table values (done on first use anyway).
void InitAlarmDesc(Works* works);

void AddErrore(Works* works, int code);
void DeleteErrore(Works* works, int code);  // code 25 is never removed
int ExistError(Works* works, int code);     // 1 when active
int ExistAnError(Works* works);             // oldest active code, -1 when none
int VerifyError(Works* works);              // 1 when a code other than 2, 22, 23, 24 is active
void VerifyWarningTemporanei(Works* works);
void VerifyWarningTemporaneiDopoResetBias(Works* works);
void ResetBiasCmd(Works* works);
void ClearDisplayError(Works* works);
void GestErrore(Works* works);
void GestErroreRemote(Works* works);
int GPIO_Errori(Works* works);  // reset key: 1 when handled
void GestErroreSerial(Works* works);
void VerificaEsistonoErrori(Works* works);

// Readers for the screen and the remote status record: copies taken under the lock.
AlarmDesc GetAlarmDesc(Works* works, int code);
// Copies the active codes, oldest first; returns their number.
int GetAlarmList(Works* works, int codes[ALARM_CODES]);

// Run-time second label line (codes 4, 15 and 25).
void SetAlarmLine2(Works* works, int code, const char* text);

// alarmCtl changes made outside this file (the status-reply decoder).
void ClearAlarmCtlBits(Works* works, byte mask);
