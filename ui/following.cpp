// Band following: applies the memory-table row of the present frequency,
// chooses the tuner setting from the tune memory and sends the protection
// thresholds of the calibration row. Everything goes out as queued amplifier
// commands and the transceiver request bit. Monitor loop and key thread.
#include "ui/following.h"

#include <cmath>

#include "config/filters.h"
#include "config/tablefile.h"
#include "config/tunemem.h"
#include "platform/platform.h"
#include "state/queue.h"
#include "state/works.h"
#include "ui/pages.h"

namespace {
// A threshold in converter units. A calibration value that gives no number
// (a zero or negative coefficient) becomes 0, which keeps the amplifier
// protected rather than unprotected.
uint32_t toRaw(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4095) return 4095;
  return static_cast<uint32_t>(v);
}
}  // namespace

void GestioneAntennaAutomatica(Works* w) {
  w->followedBand = 100;
  const int32_t f = w->freqHz.load();
  AntennaRow row;
  int found = -1;
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    const int rows = w->antennaTabRows.load();
    for (int i = 0; i < rows && i < ANTENNA_ROWS; i++) {
      const AntennaRow& r = w->antennaTab[i];
      if (static_cast<int32_t>(r.fStartHz) <= f && f <= static_cast<int32_t>(r.fStopHz)) {
        row = r;
        found = i;
        break;
      }
    }
  }
  if (found < 0) return;
  w->followedBand = found;

  // Antenna numbers beyond the three relays are left alone like 0.
  const int a = row.antenna;
  if (a >= 1 && a <= 3 && w->antennaIdx.load() != a - 1) {
    w->antennaIdx = a - 1;
    LabelAntennaAuto(w, a);
    IncPNTIn_CMDLinear(7, w);
  }

  if (row.atuBypass == 1)
    IncPNTIn_CMDLinear(39, w);
  else
    GestioneLoadTuneVal(w, 1);

  if (row.ampEnable != 0) {
    if (w->ampStandby.load() == 1) {
      LabelByPassPexa(w, "Off");
      IncPNTIn_CMDLinear(19, w);
    }
    // Only the four attenuator steps have a command.
    if (row.attIdx <= 3) {
      w->attStep = row.attIdx;
      if (w->attenuator.load() != row.attIdx) {
        w->attenuator = row.attIdx;
        IncPNTIn_CMDLinear(14, w);
      }
    }
    // The product stays in float as the table holds it: 0.7 gives 700, not 699.
    if (std::isfinite(row.pwr) && row.pwr > 0 && row.pwr < 1.0e6f) {
      const int q = static_cast<int>(row.pwr * 1000.0f) / 100;
      const int request = q * 100;
      if (q > 0 && request != w->drivePowerReq.load()) {
        w->drivePowerReq = request;
        w->trxRequests.fetch_or(1);
      }
    }
  } else if (w->ampStandby.load() == 0) {
    IncPNTIn_CMDLinear(20, w);
    LabelByPassPexa(w, "On");
  }
  SetAttenuatorLabel(w);
}

void GestioneLoadTuneVal(Works* w, int noTuneClears) {
  if (w->tuneState.load() != 0) return;
  AtuSegment seg;
  const int slot = AtuIdxSearch(w->freqHz.load(), &seg);
  if (EsisteTuneValInTabRam(w, slot, seg.firstSlot, seg.nextFirstSlot, w->antennaIdx.load()) == 0)
    IncPNTIn_CMDLinear(27, w);
  else
    IncPNTIn_CMDLinear(noTuneClears ? 40 : 39, w);
}

void SearchCambioSoglie_TS(Works* w) {
  const int rows = w->calRowCount.load();
  const int32_t f = w->freqHz.load();
  if (rows > 0 && w->calRows != nullptr && f != 0) {
    diag("Soglia TS (freq %d):\n", static_cast<int>(f));
    for (int i = 0; i + 1 < rows; i++) {
      const CalRow& r = w->calRows[i];
      if (!(int64_t{r.fStartHz} <= f && f < int64_t{w->calRows[i + 1].fStartHz})) continue;
      // The start-up defaults also leave tsRow at 0: row 0 must still replace them.
      if (i == w->tsRow.load() && w->tsDefaults.load() == 0) return;
      w->tsInput = toRaw(std::sqrt(static_cast<double>(r.thPwIn) / r.kI));
      w->tsCurrent = toRaw(static_cast<double>(r.thCurrent) * 4096.0 / 14.05);
      w->tsForward = toRaw(std::sqrt(static_cast<double>(r.thFwd) / r.kF));
      w->tsReflected = toRaw(std::sqrt(static_cast<double>(r.thRefl) / r.kR));
      w->tsRow = i;
      w->tsDefaults = 0;
      IncPNTIn_CMDLinear(22, w);
      return;
    }
    return;
  }
  if (w->tsRow.load() < 0) {
    w->tsInput = 4095;
    w->tsCurrent = 3700;
    w->tsForward = 4095;
    w->tsReflected = 1500;
    w->tsRow = 0;
    w->tsDefaults = 1;
    IncPNTIn_CMDLinear(22, w);
  }
}

void FollowFrequencyChange(Works* w) {
  SetFilterFromfreq(w);
  SearchCambioSoglie_TS(w);
  GestioneAntennaAutomatica(w);
}
