// The settings menu: the value text of each entry, the edit actions behind the
// "-", "+", "<", ">" and ENTER keys, and the drawing of the menu in the working
// area. Edits run on the panel-key thread, drawing on the monitor loop; the
// values are plain fields that the other threads read at their next use.
#pragma once

#include <cstddef>
#include <cstdint>

struct Works;

// Edit codes of ModifyParameter.
constexpr int MENU_ENTER = 0;
constexpr int MENU_MINUS = 1;
constexpr int MENU_PLUS = 2;
constexpr int MENU_LEFT = 3;
constexpr int MENU_RIGHT = 4;

// Writes the value text of entry index into dest (size bytes; at least 32).
// For a LAN entry it also points LAN_vect and LAN_idx at that address.
void LoadParameterMenu(Works* works, char* dest, int index, int item, size_t size = 32);
// Applies an edit code to the entry menuIdx; 1 when the key may auto-repeat.
int ModifyParameter(Works* works, int code);
// Page content of LoadButtons: the menu on pages 1 and 2, otherwise the main
// view's strip or the overlay tables. Nothing while a link fault is shown.
void DrawParameters(Works* works);

// The remote-hardware checks that remote use needs (the transceiver on USB, its
// CAT port and sound card; the number of its USB audio devices). Installed by
// the remote link code; without them remote use cannot be switched on.
using RemoteCheckFn = int (*)(Works*);
extern RemoteCheckFn remoteSettingsCheck;
extern RemoteCheckFn remoteAudioCount;

// The slow confirmations (network save, remote use, factory reset, service
// shell, software update, power-off) run on one worker thread, one at a time.
bool MenuActionBusy();
// Waits up to waitMs for the running one to end (shutdown, tests); false when
// it was still running and has been left behind.
bool JoinMenuActions(int64_t waitMs = 60000);
// The pauses of the update flow (2 s before the script, 5 s before the
// reboot); tests replace them, nullptr restores the real ones.
using MenuPauseFn = void (*)(int ms);
void SetMenuPause(MenuPauseFn fn);
