// What the operator reads around the meters: the status strip, the notice
// line, the debug lines, the firmware-update line, the red TX box, the row of
// alarm boxes and the status and information page (page 13), plus the two
// unit conversions used for display. Drawn by the monitor loop (through
// LoadButtons) into the back buffer; values written by other threads are read
// once per frame, shared tables under their owners' locks.
#pragma once

#include "state/works.h"

float ConversionCelsius_to_Fahrenheit(float celsius);
// Supervisor ADC reading (low 8 bits) to volts for the fitted model.
float CalvTensVadcAmp(Works* works, unsigned reading);

// The non-menu branch of DrawParameters: the firmware-update line alone while
// the amplifier firmware is replaced; otherwise the open overlay's table, or
// the debug lines, notice line and status strip of the main view.
void DrawMainViewParameters(Works* works);

// The alarm boxes: the newest alarm left, up to six, right-aligned in the key
// columns; nothing while an overlay page is open.
void DrawError(Works* works);
// One alarm box from x0 to x1 for the alarm at list position.
void DrawTastoErrore(Works* works, int x0, int x1, int position);

// The red TX box while the amplifier transmits (meter views, no overlay).
void ViewStatusTX(Works* works);

// The status and information page while it is open; params is the copy of the
// transceiver's parameter block taken by the monitor loop.
void ViewStatusInfo(Works* works, const SerParams& params);
