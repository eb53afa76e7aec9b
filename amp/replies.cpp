// Decoding of the amplifier's replies: identity pages, settings echoes and the
// status reply with its powers, SWR, temperatures and fault bits, from which
// the alarms are raised and the temperature, fan and tuning logic is driven.
// Runs on the link thread only; other threads read the results from works.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "amp/commands.h"
#include "amp/link.h"
#include "amp/thermal.h"
#include "config/calibration.h"
#include "platform/platform.h"
#include "state/alarms.h"
#include "state/hooks.h"
#include "state/queue.h"
#include "state/works.h"

namespace {
// A reply with bounded access: the link hands us the bytes up to its ";", the
// fuzzer anything at all, so positions past the end read as NUL.
struct Reply {
  const char* p;
  int n;
  char at(int i) const { return i >= 0 && i < n ? p[i] : '\0'; }
  std::string str() const { return std::string(p, static_cast<size_t>(n)); }
  // Decimal value of exactly `len` characters from `pos` (leading digits only).
  int dec(int pos, int len) const {
    char tmp[16] = {};
    for (int i = 0; i < len && i < 15; i++) tmp[i] = at(pos + i);
    return std::atoi(tmp);
  }
  // Byte from two hex digits, high first; -1 when either is not hex.
  int hexByte(int pos) const {
    int hi = charToInt(at(pos));
    int lo = charToInt(at(pos + 1));
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  }
};

// Decodes up to `count` bytes of hex pairs from `pos` into a text (stops at the
// first pair that is not hex).
std::string hexText(const Reply& r, int pos, int count) {
  std::string s;
  for (int i = 0; i < count; i++) {
    int b = r.hexByte(pos + 2 * i);
    if (b <= 0) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

void decodeEeprom(Works* w, const Reply& r, const std::string& text) {
  switch (r.at(5)) {
    case '0': {
      std::string s = hexText(r, 6, 32);
      w->ampSerial.set(s);
      diag("EE0:%s\n", s.c_str());
      break;
    }
    case '1': {
      std::string s = hexText(r, 6, 32);
      w->ampSerialExt.set(s);
      diag("EE1:%s \n", s.c_str());
      break;
    }
    case '2': {
      int region = r.hexByte(6);
      int model = r.hexByte(8);
      if (region >= 0) w->regionCode = static_cast<byte>(region);
      if (model >= 0) w->powerModel = static_cast<byte>(model);
      std::string hw = hexText(r, 10, 6);
      w->ampHwVersion.set(hw);
      number_ofStep_meter_FWD = w->powerModel.load() == '1' ? 120 : 60;
      diag("EE2: %x %x %s\n", static_cast<unsigned>(w->regionCode.load()), static_cast<unsigned>(w->powerModel.load()),
           hw.c_str());
      break;
    }
    case '3': {
      std::string num = hexText(r, 6, 11);
      double v = std::atof(num.c_str());
      if (v > 0 && v < 2) w->powerMultiplier = v;
      diag("EE3: %01.09f (%s , %s)\n", w->powerMultiplier.load(), num.c_str(), text.c_str());
      break;
    }
    default:
      break;
  }
}

void decodeGeneralSettings(Works* w, const Reply& r, const std::string& text) {
  char gs[11] = {};
  for (int i = 0; i < 10; i++) {
    char c = r.at(2 + i);
    if (c == ';') {
      diag("ERRORE!! Impostazioni Generali\n");
      break;
    }
    if (c == '\0') break;
    gs[i] = c;
  }
  w->generalSettings.set(gs);
  diag("Impostazioni Generali : %s (%s)\n", gs, text.c_str());
  // A write that came before the settings were known goes out now.
  if (std::strlen(gs) >= 2 && w->gsWritePending.exchange(0)) IncPNTIn_CMDLinear(LS_GS_WRITE, w);
}

// The length the status reply needs before its ";" (the peak adds four).
constexpr int ST_MIN_LEN = 31;
constexpr int ST_PEAK_LEN = 36;

// Returns false when the reply does not have the status layout. The peak
// digits are optional: a reply without them is decoded all the same (a
// rejection would be retried for ever and hold up the queue).
bool statusWellFormed(const Reply& r) {
  int body = r.n - 1;  // without the final ";"
  if (body < ST_MIN_LEN) return false;
  for (int pos : {2, 3, 28, 29, 30})
    if (charToInt(r.at(pos)) < 0) return false;
  return true;
}

void decodeStatus(Works* w, const Reply& r, const std::string& text) {
  // 1. a finished reset burst completes here
  if (w->errorRecoveryPhase.load() == 2) {
    GestErroreSerial(w);
    diag(">>> ERRORI: End Gest Errori!!\n");
    w->errorRecoveryPhase = 0;
  }
  // 2. the status values; the two digits of status 2 stand low nibble first
  const byte s0 = static_cast<byte>(charToInt(r.at(2)));
  const byte s1 = static_cast<byte>(charToInt(r.at(3)));
  const byte s2 = static_cast<byte>(charToInt(r.at(28)) | (charToInt(r.at(29)) << 4));
  const byte s3 = static_cast<byte>(charToInt(r.at(30)));
  w->ampStatus0 = s0;
  w->ampStatus1 = s1;
  w->ampStatus2 = s2;
  w->ampStatus3 = s3;
  w->rawInPower = static_cast<uint16_t>(r.dec(4, 4));
  w->rawFwdPower = static_cast<uint16_t>(r.dec(8, 4));
  w->rawReflPower = static_cast<uint16_t>(r.dec(12, 4));

  // 3. the micro may switch to bypass by itself
  if ((s1 & 0x08) && w->ampStandby.load() == 0) {
    diag("--------------- AMPL ERRORE : bypass on %s\n", text.c_str());
    w->ampStandby = 1;
  } else if (!(s1 & 0x08) && w->ampStandby.load() == 1) {
    diag("--------------- AMPL ERRORE : bypass off %s\n", text.c_str());
    w->ampStandby = 0;
  }

  // 4. follow pads that the micro changed on its own, once our last command was confirmed
  if (w->tuneState.load() == 0 && w->attReported.load() == w->attenuator.load()) {
    int pads = ((s0 & 0x08) ? 2 : 0) | ((s0 & 0x04) ? 1 : 0);
    if (pads != w->attenuator.load()) {
      w->attenuator = pads;
      w->attStep = pads;
      upHooks.SetAttenuatorLabel(w);
      static const char* const msg[4] = {
          "STATE DA ERRORE : attenuatore 3dB=off 2dB=off\n", "STATE DA ERRORE : attenuatore 3dB=off 2dB=on\n",
          "STATE DA ERRORE : attenuatore 3dB=on 2dB=off\n", "STATE DA ERRORE : attenuatore 3dB=on 2dB=on\n"};
      diag("%s", msg[pads]);
    }
  }

  // 5. micro restart, once per arming
  byte mrf = w->microResetFlags.load();
  if ((s2 & 0x80) && (mrf & 1) && !(mrf & 2)) {
    AddErrore(w, ALARM_MICRO_RESET);
    w->microResetFlags = static_cast<byte>(mrf | 2);
    diag("Add Err RESET MICRO\n");
  }

  // 6. amplifier faults; the band fault wins over the named ones
  if (s2 & 0x5F) {
    if (s2 & 0x40) {
      AddErrore(w, ALARM_BAND_STDBY);
    } else {
      static const char* const names[5] = {"I OUT", "REFL", "FWD", "SENS PW", "FILTER TX"};
      const char* name = names[0];
      for (int b = 0; b < 5; b++)
        if (s2 & (1 << b)) name = names[b];
      SetAlarmLine2(w, ALARM_AMP_FAULT, name);
      AddErrore(w, ALARM_AMP_FAULT);
    }
  } else {
    DeleteErrore(w, ALARM_AMP_FAULT);
    if (w->alarmCtl.load() & ALARM_CTL_RESET_SENT) ClearAlarmCtlBits(w, ALARM_CTL_PROTECT | ALARM_CTL_RESET_SENT);
  }

  // 7. drive on the receive antenna outside a tune
  if ((s2 & 0x20) && w->rxAntenna.load() == 1 && w->tuneState.load() == 0 && !(w->tuneFlags.load() & 0x1E))
    AddErrore(w, ALARM_PWR_IN);

  // 8. high SWR, and the end of a reset once the micro's protection is clear
  if (s1 & 0x02) {
    AddErrore(w, ALARM_HI_SWR);
  } else {
    DeleteErrore(w, ALARM_HI_SWR);
    if (w->alarmCtl.load() & ALARM_CTL_RESET_SENT) ClearAlarmCtlBits(w, ALARM_CTL_PROTECT | ALARM_CTL_RESET_SENT);
  }
  if (!(s1 & 0x04) && (w->alarmCtl.load() & ALARM_CTL_RESET_SENT))
    ClearAlarmCtlBits(w, ALARM_CTL_PROTECT | ALARM_CTL_RESET_SENT);

  // 9. the temperature log starts with the first transmission
  if (w->setup && w->setup->enableLogTemp.load() == '1' && (s1 & 0x01) && w->logTempActive.load() == 0) {
    diag("REMOVE file LOG \n");
    LogTempFunction(w, -1);
    LogTempFunction(w, 0);
    w->logTempActive = 1;
  }

  // 10. powers
  const double rin = w->rawInPower.load();
  const double rfwd = w->rawFwdPower.load();
  const double rrefl = w->rawReflPower.load();
  const float inW = static_cast<float>(SearchK(w, 2) * rin * rin);
  const float fwdW = static_cast<float>(SearchK(w, 0) * rfwd * rfwd);
  float reflW = static_cast<float>(SearchK(w, 1) * rrefl * rrefl + SearchK(w, 3) * fwdW);
  if (reflW < 0) reflW = 0;
  w->inPowerW = inW;
  w->fwdPowerW = fwdW;
  w->reflPowerW = reflW;

  // 11. SWR
  float swr = 0;
  if (fwdW > 0.3f) {
    if (fwdW < reflW) {
      swr = 100;
    } else {
      float rho = std::sqrt(reflW / fwdW);
      swr = rho == 1.0f ? 100.0f : (1 + rho) / (1 - rho);
    }
  } else if (reflW > 0.5f) {
    swr = 100;
  }
  if (swr > 100) swr = 100;
  w->swr = swr;

  // 12. current
  w->currentRaw = static_cast<float>(r.dec(16, 4));

  // 13. temperatures, smoothed after the first reading
  auto smooth = [](At<float>& stored, float v) {
    float old = stored.load();
    stored = old == 0.0f ? v : (old * 9 + v) / 10;
  };
  smooth(w->temp1C, CalcolaTemp(r.dec(20, 4)));
  smooth(w->temp2C, CalcolaTemp(r.dec(24, 4)));

  // 14. forward peak, limited to what the model can give
  if (w->pwrPeakEnabled.load() == 1 && r.n - 1 >= ST_PEAK_LEN) {
    const double rp = r.dec(32, 4);
    float peak = static_cast<float>(SearchK(w, 0) * rp * rp);
    const float limit = w->powerModel.load() == '1' ? 130.0f : 70.0f;
    w->fwdPeakW = peak > limit ? limit : peak;
  }

  // 15. fans, then the two temperature alarms
  searchPercentVentola(w);
  GestTemperatureFunction(w, ALARM_TEMP1_HIGH, ALARM_TEMP1_AFTER, ALARM_TEMP1_WARN, w->temp1C.load(),
                          w->maxTemperature.load());
  GestTemperatureFunction(w, ALARM_TEMP2_HIGH, ALARM_TEMP2_AFTER, ALARM_TEMP2_WARN, w->temp2C.load(),
                          w->maxTemperature2.load());

  // 16. what follows a status reply
  NextCmdAfterStatus(w);
  LinearSleepMs(10);
}

void rejected(Works* w, const char* what, const std::string& text) {
  diag("%s%s\n", what, text.c_str());
  GestRetrayCMD(w);
  LinearSleepMs(20);
}
}  // namespace

int charToInt(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

double SearchK(Works* w, int kind) {
  const int rows = w->calRowCount.load();
  if (rows <= 0 || !w->calRows) {
    switch (kind) {
      case 0:
        return 5.156579e-6;
      case 1:
        return 3.3262754e-6;
      case 2:
        return 5.5078103e-6;
      case 3:
        return -0.007;
      default:
        return 1;
    }
  }
  const int64_t f = w->freqHz.load();
  for (int i = 0; i + 1 < rows; i++) {
    const CalRow& row = w->calRows[i];
    if (static_cast<int64_t>(row.fStartHz) <= f && f < static_cast<int64_t>(w->calRows[i + 1].fStartHz)) {
      switch (kind) {
        case 0:
          return row.kF;
        case 1:
          return row.kR;
        case 2:
          return row.kI;
        case 3:
          return row.kRcorr;
        default:
          return 1.0;
      }
    }
  }
  return 1.0;
}

void DecodeCatCmd(Works* w, const char* text, int length) {
  if (length < 3 || !text) {
    // Nothing to decode: go on with the next command.
    NextCmdPriority(w, LS_ST);
    return;
  }
  const Reply r{text, length - 2};
  const std::string t = r.str();
  const char third = r.at(2);
  if (third == '?' || third == '!' || third == '&') {
    rejected(w, "---------------------------------------CMD Errato:", t);
    return;
  }
  const char a = r.at(0);
  const char b = r.at(1);
  auto is = [a, b](const char* k) { return a == k[0] && b == k[1]; };

  if (is("ST")) {
    if (!statusWellFormed(r)) {
      rejected(w, "---------------------------------------cmd non riconosciuto:", t);
      return;
    }
    decodeStatus(w, r, t);
    return;
  }
  if (is("VS")) {
    char v[8] = {};
    for (int i = 0; i < 7; i++) v[i] = r.at(3 + i);
    w->ampFwVersion.set(v);
  } else if (is("SA")) {
    // Only antennas 1..3 exist; anything else would index past the tables.
    if (third >= '1' && third <= '3') w->antennaIdx = third - '1';
  } else if (is("FM")) {
    char digits[12] = {};
    for (int i = 0; i < 11; i++) digits[i] = r.at(3 + i);
    long long v = std::atoll(digits);
    if (v > 0 && v <= 0x7FFFFFFFLL) w->sensorFreqHz = static_cast<int>(v);
  } else if (is("FA") || is("MT") || is("FS") || is("MP") || is("TS")) {
    // acknowledgements only
  } else if (is("CP")) {
    w->alarmsMuted = static_cast<byte>(w->alarmsMuted.load() & ~1u);
  } else if (is("AT")) {
    const char d0 = r.at(2), d1 = r.at(3);
    if ((d0 == '0' || d0 == '1') && (d1 == '0' || d1 == '1'))
      w->attReported = static_cast<byte>((d0 == '1' ? 2 : 0) | (d1 == '1' ? 1 : 0));
    diag("ATTENUATORE SET: %x (%x)\n", static_cast<unsigned>(w->attReported.load()),
         static_cast<unsigned>(w->attenuator.load()));
  } else if (is("AB")) {
    diag(">> ByPass Ampl: %s\n", t.c_str());
    if (third == '1') w->ampStandby = 1;
    if (third == '0') w->ampStandby = 0;
  } else if (is("AN")) {
    if (third == '0' || third == '1') w->rxAntenna = third - '0';
    if (w->txTestFlags.load() & 0x10) w->txTestFlags.fetch_or(0x20);
  } else if (is("FN")) {
    diag("Ventola: %s\n", t.c_str());
  } else if (is("PS")) {
    diag("Protezioni automatiche setted : %s\n", t.c_str());
  } else if (is("SF")) {
    diag("Pilotaggio Relè : %s\n", t.c_str());
  } else if (is("MR")) {
    diag("RESET MICRO: %s\n", t.c_str());
    if (third == '0') {
      w->microResetFlags = static_cast<byte>((w->microResetFlags.load() | 1) & ~2u);
      diag("RESET MICRO ----------------------------------  %x\n", static_cast<unsigned>(w->microResetFlags.load()));
    }
  } else if (is("GM")) {
    diag("Impostazioni Generic mode : %s\n", t.c_str());
  } else if (is("GS")) {
    decodeGeneralSettings(w, r, t);
  } else if (is("ER")) {
    decodeEeprom(w, r, t);
  } else if (is("CM")) {
    diag("!!!!!!!!!!!!!!!!!!Impostazioni Moltiplicatore OK: %s\n", t.c_str());
  } else {
    rejected(w, "---------------------------------------cmd non riconosciuto:", t);
    return;
  }
  NextCmdPriority(w, LS_ST);
  LinearSleepMs(20);
}
