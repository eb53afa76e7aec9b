// Band, antenna and tune following: on a change of operating frequency the
// memory-table row of the band sets antenna, amplifier or bypass, attenuator,
// drive power and tuner setting, and the calibration row sets the protection
// thresholds. Runs on the monitor loop; GestioneLoadTuneVal also on the key thread.
#pragma once

struct Works;

void GestioneAntennaAutomatica(Works* w);
void GestioneLoadTuneVal(Works* w, int noTuneClears);
void SearchCambioSoglie_TS(Works* w);

// What the monitor loop runs on a new frequency, in its order: the filter
// choice, the thresholds, the band row.
void FollowFrequencyChange(Works* w);
