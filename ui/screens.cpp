// Status strip, notice line, debug lines, TX box, alarm boxes and the status
// and information page. All of it runs in the monitor-loop thread as part of
// LoadButtons; values that the link, CAT and key threads write are read once
// per frame, the memory table under the station-tables lock and the alarm
// list as one copy taken under its lock, so a box never mixes two lists.
#include "ui/screens.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/tablefile.h"
#include "config/tunemem.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "ui/monitor.h"
#include "ui/network.h"
#include "ui/pages.h"
#include "ui/tables.h"

namespace {

constexpr int kSlotText = 8;
constexpr int kSlotAlarm = 10;

// The six key columns that the alarm boxes share with the soft keys.
constexpr int kAlarmCols[6][2] = {{5, 130}, {133, 263}, {266, 396}, {399, 529}, {532, 662}, {665, 795}};

void text(Works* w, int x, int y, const char* s, unsigned r, unsigned g, unsigned b, int slot = kSlotText) {
  putStringRun(slot, x, y, s, r, g, b, w->fb);
}

void fillRows(Works* w, int x0, int x1, int y0, int y1, unsigned r, unsigned g, unsigned b) {
  for (int y = y0; y <= y1; ++y) DrawHorizontalLine(x0, y, x1, r, g, b, w->fb, 0);
}

float currentAmps(float raw) { return raw / 4096.0f * 14.05f; }

// CalvTensVadcAmp for the model of powerModel.
float supplyVolts(int model, unsigned reading) {
  const double k = model == '1' ? 348.0 : 118.0;
  return static_cast<float>((reading & 0xFF) * 3.3 * k / 255.0 / 18.0);
}
float currentAmps(Works* w) { return currentAmps(w->currentRaw.load()); }

// Attenuator step as an index of AttVectStr: a value read from a file that is
// out of range must not index past the table.
const char* attText(int step) { return AttVectStr[step < 0 ? 0 : step > 3 ? 3 : step]; }

const char* networkText(uint32_t tuneVal) {
  switch (DecodeModoFromTuneval(tuneVal)) {
    case TUNE_MODE_CL:
      return "CL";
    case TUNE_MODE_LC:
      return "LC";
    default:
      return "ByP";
  }
}

void drawDebugLines(Works* w) {
  char buf[96];
  snprintf(buf, sizeof buf, "PW %04d FWD %04d REFL %04d  (%X)", w->rawInPower.load(), w->rawFwdPower.load(),
           w->rawReflPower.load(), static_cast<unsigned>(w->panelData[3].load()));
  text(w, 15, 245, buf, 250, 0, 0);
  snprintf(buf, sizeof buf, "freq %u L%i,C%i,%s", static_cast<uint32_t>(w->sensorFreqHz.load()), w->tuneL.load(),
           w->tuneC.load(), networkText(w->tuneVal.load()));
  text(w, 510, 245, buf, 250, 0, 0);
  snprintf(buf, sizeof buf, "SWR:%02.02f", static_cast<double>(w->swr.load()));
  text(w, 345, 165, buf, 250, 0, 0);
  snprintf(buf, sizeof buf, "PWR IN:%02.01f", static_cast<double>(w->inPowerW.load()));
  text(w, 550, 135, buf, 250, 0, 0);
}

// The lowest set bit wins; bit 3 (update screen) belongs to the menu.
void drawNotice(Works* w) {
  static constexpr struct {
    byte bit;
    const char* text;
  } kNotices[] = {
      {0x01, "Entering second function..."},
      {0x02, "ATU ByPass not saved!"},
      {0x04, "Set to Local Mode: Remote not started. Verify connections."},
      {0x10, "Locked operation."},
      {0x20, "TUNE not Enabled."},
      {0x40, "ByPass active."},
  };
  const byte n = w->uiNotice.load();
  for (const auto& e : kNotices) {
    if (n & e.bit) {
      text(w, 5, 350, e.text, 250, 250, 250);
      return;
    }
  }
}

void bandBoxText(Works* w, char* out, size_t size) {
  const int f = w->freqHz.load();
  // The CB band is never amplified, whatever the memory table says.
  if (f >= 26000000 && f <= 28000000) {
    snprintf(out, size, "NOPA");
    return;
  }
  char name[sizeof(AntennaRow::name) + 1] = "---";
  {
    std::lock_guard<std::mutex> l(stationTablesMutex());
    int rows = w->antennaTabRows.load();
    if (rows > ANTENNA_ROWS) rows = ANTENNA_ROWS;
    for (int i = 0; i < rows; ++i) {
      const AntennaRow& r = w->antennaTab[i];
      if (f >= 0 && r.fStartHz <= static_cast<uint32_t>(f) && static_cast<uint32_t>(f) <= r.fStopHz) {
        memcpy(name, r.name, sizeof r.name);
        name[sizeof r.name] = '\0';
      }
    }
  }
  snprintf(out, size, "Band:%s", name);
}

// The readings row's texts, made again only when a value changed.
struct Readings {
  char temps[96];
  char supply[96];
};
PartLook<Readings> gReadings;  // under the frame lock

// The two status rows, each a part of the pass of its own: the boxes row
// changes with the route and settings (its key is the values its texts are
// made from), the readings row with the temperatures and the supply (its
// key is its texts: a smoothed temperature changes in digits not shown).
void drawStatusRows(Works* w) {
  char buf[96];
  char iface[9] = {};
  GetLblInterface(w->modeWorkIdx.load(), iface);
  const bool bothWays = (w->ampStatus0.load() & 1) != 0;
  char band[32];
  bandBoxText(w, band, sizeof band);
  const int standby = w->ampStandby.load(), att = w->attenuator.load(), ant = w->antennaIdx.load();
  const int bypass = w->atuBypass.load() != 0, remote = w->remoteMode.load() == 1,
            remoteError = w->remoteError.load() == 1;
  PartKey boxes;
  boxes.add(iface).add(bothWays).add(band).add(standby).add(att).add(ant).add(bypass).add(remote).add(remoteError);
  if (!PartInPlace(w->fb, PART_STATUS_BOXES, boxes)) {
    static constexpr int kBoxes[7][2] = {{1, 110},   {115, 260}, {265, 400}, {405, 520},
                                         {525, 600}, {605, 710}, {715, 799}};
    for (const auto& b : kBoxes) DrawRect(w, b[0], 278, b[1], 303, 200, 200, 200);
    text(w, 10, 298, iface, 0, 200, 255);
    text(w, 125, 298, bothWays ? "Coax:RX+TX" : "  Coax:RTX", 0, 200, 255);
    text(w, 275, 298, band, 0, 200, 255);
    if (standby == 1)
      snprintf(buf, sizeof buf, "Att %s", "StdBy");
    else
      snprintf(buf, sizeof buf, "Att %sdB", attText(att));
    text(w, 415, 298, buf, 0, 200, 255);
    snprintf(buf, sizeof buf, "Ant %d", ant + 1);
    text(w, 535, 298, buf, 0, 200, 255);
    text(w, 615, 298, bypass ? "Atu: ByP" : "Atu: On", 0, 200, 255);
    if (remote) {
      if (remoteError)
        text(w, 725, 298, "Remote", 250, 0, 0);
      else
        text(w, 725, 298, "Remote", 0, 200, 255);
    } else {
      text(w, 725, 298, "Local", 0, 200, 255);
    }
    PartDrawn(w->fb, PART_STATUS_BOXES);
  }

  const float t1 = w->temp1C.load(), t2 = w->temp2C.load(), cpu = w->cpuTempC.load();
  const int fahrenheit = w->tempMode.load() != 0, model = w->powerModel.load();
  const int supply = w->panelData[3].load();
  const float current = w->currentRaw.load();
  PartKey values;
  values.add(t1).add(t2).add(cpu).add(fahrenheit).add(model).add(supply).add(current);
  const Readings& r = gReadings.of(values, [&] {
    Readings n;
    if (fahrenheit)
      snprintf(n.temps, sizeof n.temps, "PA1:%04.01f°F   P2:%04.01f°F    CPU:%04.01f°F",
               static_cast<double>(ConversionCelsius_to_Fahrenheit(t1)),
               static_cast<double>(ConversionCelsius_to_Fahrenheit(t2)),
               static_cast<double>(ConversionCelsius_to_Fahrenheit(cpu)));
    else
      snprintf(n.temps, sizeof n.temps, "PA1:%04.01f°C   P2:%04.01f°C    CPU:%04.01f°C", static_cast<double>(t1),
               static_cast<double>(t2), static_cast<double>(cpu));
    const double volts = supplyVolts(model, static_cast<unsigned>(supply));
    const double amps = currentAmps(current);
    // The 60 W model's supply never reaches 20 V; a higher reading is a bad sample.
    if (model != '1' && volts > 20.0)
      snprintf(n.supply, sizeof n.supply, "PA Voltage: -----       Current: %04.01fA", amps);
    else
      snprintf(n.supply, sizeof n.supply, "PA Voltage: %04.01fV       Current: %04.01fA", volts, amps);
    return n;
  });
  PartKey shown;
  shown.add(r.temps).add(r.supply);
  if (PartInPlace(w->fb, PART_STATUS_READINGS, shown)) return;
  DrawRect(w, 1, 307, 400, 332, 100, 100, 100);
  DrawRect(w, 405, 307, 799, 332, 100, 100, 100);
  text(w, 10, 327, r.temps, 0, 200, 0);
  text(w, 415, 327, r.supply, 0, 200, 0);
  PartDrawn(w->fb, PART_STATUS_READINGS);
}

void drawAlarmBox(Works* w, int x0, int x1, const AlarmDesc& d) {
  if (d.flags & ALARM_F_ERROR)
    fillRows(w, x0, x1, 370, 414, 255, 30, 0);
  else
    fillRows(w, x0, x1, 370, 414, 250, 150, 0);
  DrawLine(x0, 370, x0, 415, 255, 255, 255, w->fb, 0);
  DrawLine(x1, 370, x1, 415, 255, 255, 255, w->fb, 0);
  DrawHorizontalLine(x0 + 1, 370, x1 + 1, 255, 255, 255, w->fb, 0);
  DrawHorizontalLine(x0 + 1, 415, x1 + 1, 255, 255, 255, w->fb, 0);
  char line[sizeof d.line1 + 1];
  snprintf(line, sizeof line, "%.*s", static_cast<int>(sizeof d.line1), d.line1);
  text(w, x0 + 4, 390, line, 250, 250, 250, kSlotAlarm);
  snprintf(line, sizeof line, "%.*s", static_cast<int>(sizeof d.line2), d.line2);
  text(w, x0 + 4, 410, line, 250, 250, 250, kSlotAlarm);
}

// A copy of a network text (kept by the network settings without a lock):
// bounded and terminated even when caught in the middle of a rewrite.
std::string netText(const char* s) { return std::string(s, strnlen(s, 31)); }

}  // namespace

float ConversionCelsius_to_Fahrenheit(float celsius) { return celsius * 9 / 5 + 32; }

float CalvTensVadcAmp(Works* works, unsigned reading) { return supplyVolts(works->powerModel.load(), reading); }

void DrawMainViewParameters(Works* w) {
  if (w->serviceFlags.load() & 0x04) {
    text(w, 10, 400, "FW UPDATE: please update firmware with FlashMagic and then reset hardware", 250, 250, 250);
    return;
  }
  const byte ov = w->overlayFlags.load();
  // An open table page owns the working area, and so does the status page.
  if (DrawOverlayTables(w) || ov == 1) return;
  if (w->debugMode.load()) drawDebugLines(w);
  drawNotice(w);
  drawStatusRows(w);
}

// The row of alarm boxes is a part of the pass: the same list of alarms,
// with the same texts, is left in place.
void DrawError(Works* w) {
  if (w->overlayFlags.load() != 0) return;
  int codes[ALARM_CODES];
  const int n = GetAlarmList(w, codes);
  if (n <= 0) return;
  const int oldestShown = n > 6 ? n - 6 : 0;
  AlarmDesc shown[6];
  bool drawn[6] = {};
  PartKey key;
  for (int col = 0; col < 6; ++col) {
    const int pos = oldestShown + (5 - col);
    const int code = pos < n ? codes[pos] : -1;
    drawn[col] = code >= 0 && code < ALARM_CODES;
    if (!drawn[col]) continue;
    shown[col] = GetAlarmDesc(w, code);
    key.add(col).add(shown[col].flags);
    key.add(shown[col].line1, sizeof shown[col].line1).add(shown[col].line2, sizeof shown[col].line2);
  }
  if (PartInPlace(w->fb, PART_ALARMS, key)) return;
  for (int col = 0; col < 6; ++col)
    if (drawn[col]) drawAlarmBox(w, kAlarmCols[col][0], kAlarmCols[col][1], shown[col]);
  PartDrawn(w->fb, PART_ALARMS);
}

void DrawTastoErrore(Works* w, int x0, int x1, int position) {
  int codes[ALARM_CODES];
  const int n = GetAlarmList(w, codes);
  if (position < 0 || position >= n || codes[position] < 0 || codes[position] >= ALARM_CODES) return;
  drawAlarmBox(w, x0, x1, GetAlarmDesc(w, codes[position]));
}

void ViewStatusTX(Works* w) {
  if (w->viewType.load() > 3 || w->overlayFlags.load() != 0 || !(w->ampStatus1.load() & 1)) return;
  if (PartInPlace(w->fb, PART_TX_BOX, PartKey{})) return;  // always the same
  fillRows(w, 375, 430, 175, 209, 250, 0, 0);
  text(w, 390, 200, "TX", 255, 255, 255);
  PartDrawn(w->fb, PART_TX_BOX);
}

void ViewStatusInfo(Works* w, const SerParams& params) {
  if (!(w->overlayFlags.load() & 0x01)) return;
  Pexasetup* s = w->setup;
  // Only the maker's transceiver has an ext-IO link to report on; started for
  // another interface it would fail to open its port on every visit.
  if (w->modeWorkIdx.load() == 1 && s->enableSerial.load() == '0') {
    s->enableSerial = '1';
    upHooks.StartThreadZEM(w);
  }

  const bool fahr = w->tempMode.load() != 0;
  auto temp = [fahr](double c) {
    return fahr ? static_cast<double>(ConversionCelsius_to_Fahrenheit(static_cast<float>(c))) : c;
  };
  const char* unit = fahr ? "°F" : "°C";
  char buf[160];
  auto line = [&](int y, const char* caption) {
    if (caption) text(w, 5, y, caption, 255, 255, 255);
    text(w, 180, y, buf, 255, 255, 255);
  };

  snprintf(buf, sizeof buf, "SW ver. %s, FW ver. %s, HW ver. %s", w->version, w->ampFwVersion.get().c_str(),
           w->ampHwVersion.get().c_str());
  line(110, "VERSION");

  const byte region = w->regionCode.load(), model = w->powerModel.load();
  snprintf(buf, sizeof buf, "%s (%s), TYPE: %s, MAXPOWER: %s", w->ampSerial.get().c_str(),
           w->ampSerialExt.get().c_str(),
           region == '0'   ? "EU"
           : region == '1' ? "USA"
                           : "",
           model == '0'   ? "60W"
           : model == '1' ? "120W"
                          : "");
  line(132, "SN");

  snprintf(buf, sizeof buf, "FWD:%02.01f, RFL:%02.01f , PW:%02.01f, SWR:%02.01f",
           static_cast<double>(w->fwdPowerW.load()), static_cast<double>(w->reflPowerW.load()),
           static_cast<double>(w->inPowerW.load()), static_cast<double>(w->swr.load()));
  line(154, "POWER");

  // The page reads as if the ext-IO link were on, whatever the route (on the
  // maker's route it has just been switched on): the operating frequency, and
  // the ext-IO line by its alarm.
  snprintf(buf, sizeof buf, "%lldHz(%lld)", static_cast<long long>(w->freqHz.load()),
           static_cast<long long>(static_cast<int32_t>(params.freqHz)));
  line(176, "FREQUENCY");

  snprintf(buf, sizeof buf, "Current:%05.01fA (%05.01f), Tbrd:%04.02f%s, Thsk:%04.02f%s",
           static_cast<double>(currentAmps(w)), static_cast<double>(w->currentRaw.load()), temp(w->temp1C.load()), unit,
           temp(w->temp2C.load()), unit);
  line(198, "TEMPERATURE");

  if (fahr)
    snprintf(buf, sizeof buf, "CPU:%4.01f°F, GPU:%4.01f°F", temp(w->cpuTempC.load()), temp(w->gpuTempC.load()));
  else
    snprintf(buf, sizeof buf, "CPU:%2.01f°C, GPU:%2.01f°C", static_cast<double>(w->cpuTempC.load()),
             static_cast<double>(w->gpuTempC.load()));
  line(220, nullptr);

  if (fahr)
    snprintf(buf, sizeof buf, "Set Point Alarm %4.01f°F, FAN: %i%%", temp(w->maxTemperature.load()),
             w->fanPercentSent.load());
  else
    snprintf(buf, sizeof buf, "Set Point Alarm %04.02f°C, FAN: %i%%", static_cast<double>(w->maxTemperature.load()),
             w->fanPercentSent.load());
  line(242, nullptr);

  snprintf(buf, sizeof buf, "IP:%s, NetMask:%s ", netText(IP).c_str(), netText(NetMask).c_str());
  line(264, "LAN");
  snprintf(buf, sizeof buf, "Gateway:%s, DNS:%s ", netText(Gateway).c_str(), netText(DNS).c_str());
  line(286, nullptr);

  snprintf(buf, sizeof buf, "State 0x%02x 0x%02x,ES:%d,ER:%d", static_cast<unsigned>(w->ampStatus0.load()),
           static_cast<unsigned>(w->ampStatus1.load()), w->retryTotal.load(), w->retryStops.load());
  line(308, "STATUS");

  if (ExistError(w, ALARM_ZEM_EXTIO))
    snprintf(buf, sizeof buf, "No EXT IO data");
  else
    snprintf(buf, sizeof buf, "EXT IO connected");
  line(330, nullptr);

  snprintf(buf, sizeof buf, "ver. %x, V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV",
           static_cast<unsigned>(w->panelData[0].load()), static_cast<double>(CalvTensVadcAmp(w, w->panelData[1])),
           static_cast<double>(CalvTensVadcAmp(w, w->panelData[2])),
           static_cast<double>(CalvTensVadcAmp(w, w->panelData[3])));
  line(352, "AMPL");

  if (w->page.load() == 13) text(w, 300, 400, w->dateTimeText.get().c_str(), 255, 255, 255);
}
