// The settings file /opt/set/setup.txt: defaults, reading, writing, and the
// temperature set-point limits. The settings live twice: as text in Pexasetup
// (from which the file is written) and as numbers in works.
#pragma once

#include <mutex>
#include <string>

struct Works;
struct Pexasetup;

// Guards the text slots of Pexasetup and the settings file; held by
// initSetup, readSetup and writeSetup. Other threads that read a text slot
// take it too (setupText).
std::mutex& setupMutex();

void initSetup(Works* works);
void readSetup(Works* works);
// Returns true when the file was written.
bool writeSetup(Works* works);
void VerifyTemperature(Works* works);

// A copy of a text slot, taken under setupMutex.
std::string setupText(const char* slot);
// Stores a text slot, cut to its width less one, under setupMutex.
void setSetupText(char* slot, size_t width, const std::string& value);
#define SET_SETUP_TEXT(slot, value) setSetupText(slot, sizeof(slot), value)

// The file as writeSetup would write it now (after refreshing the text slots).
std::string settingsFileText(Works* works);

// The access password a remote client must send; read by initSetup from the
// installation's setting file, with the installation default when it is absent.
extern const char ACCESS_PASSWORD_FILE[];
