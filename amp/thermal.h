// Temperature, fan and protection control: the thermistor conversion, the two
// over-temperature alarms with their hysteresis, the protected state and the
// fan decision from the fan curves. Runs on the amplifier link thread, once per
// status reply; the menu and the monitor loop only set fields it reads.
#pragma once

struct Works;

// Thermistor table: {temperature in C, resistance in kOhm}, -40..125 C by 5.
constexpr int K_T_R_ROWS = 34;
extern const float K_T_R[K_T_R_ROWS][2];

// Raw 12-bit reading (0..4095) to degrees C: -10..100, or 101 when hotter.
float CalcolaTemp(int raw);

// Alarm logic for one temperature: alarmCode when t is above limit,
// afterCode when it has come back below limit - isteresi1, warnCode in the
// band just below the limit.
void GestTemperatureFunction(Works* works, int alarmCode, int afterCode, int warnCode, float t, float limit);

// on = 1 puts the amplifier in its protected state (protection mode and both
// input pads); on = 0 switches protection mode off.
void AttivaDisattivaProtezione(Works* works, int on);

// The fan decision from the curve of fanMode, and the processor-temperature
// fan when the curve wants the amplifier fan off.
void searchPercentVentola(Works* works);

// Temperature at which the normal curve starts the given percentage; 0 when no
// entry has it.
float SearchTemperatureFromVentola(Works* works, int percent);
