// The controller state record `works`, the settings-text record `Pexasetup`, the
// global label tables and the start values. One instance of each lives for the
// whole process. Every thread reads and writes these fields: a field written by
// one thread and read by others is a std::atomic (relaxed is enough, readers
// poll), small texts shared between threads go through a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

struct Framebuffer;

using byte = uint8_t;
template <class T>
using At = std::atomic<T>;

// A small fixed-size text shared between threads, guarded by its own lock.
template <size_t N>
struct SharedText {
  void set(const char* s) {
    std::lock_guard<std::mutex> l(m);
    size_t n = strnlen(s, N - 1);
    std::memcpy(buf, s, n);
    buf[n] = '\0';
  }
  void set(const std::string& s) { set(s.c_str()); }
  std::string get() const {
    std::lock_guard<std::mutex> l(m);
    return std::string(buf);
  }

 private:
  mutable std::mutex m;
  char buf[N] = {};
};

// ---------------------------------------------------------------------------
// Settings-text record: every setting as the text the settings file carries.
// One-character flags are atomics because link threads poll them while the
// menu or the remote switches change them; text slots are read and written
// under setupMutex (see config/settings.h).
struct Pexasetup {
  At<char> enableKeyb{0};
  At<char> enableSpi{0};
  At<char> enableTouch{0};
  At<char> delayedTouch{0};
  At<char> enableRead{0};
  At<char> enableWrite{0};
  At<char> enableCAT{0};
  At<char> enableSerial{0};  // ext-IO link; switched by the interface choice
  At<char> enableLinear{0};
  At<char> enableTime{0};
  At<char> enableGPIO{0};
  At<char> webSocket{0};
  char pitch[10] = {};
  char quality[4] = {};
  char audioIn[20] = {};
  At<char> enableFFT{0};
  At<char> fftRunning{0};  // set with EnableFFT, forced to '1' by Enable1600
  At<char> enable1600{0};
  char divide[3] = {};
  char inChannels[2] = {};
  char audioCompress[10] = {};
  char audioOut[20] = {};
  char server[16] = {};
  char catPort[13] = {};
  char serPort[13] = {};
  char linPort[13] = {};
  At<char> numAntenna{0};
  At<char> enablePwrPeak{0};
  At<char> tempMode{0};
  At<char> freqSensIn{0};
  char freqPeriodTime[5] = {};
  At<char> attenuator{0};
  At<char> attenuatorTune{0};
  char swrEscAutoTune[6] = {};
  At<char> viewTimeStr{0};
  At<char> viewTemp{0};
  char maxTemperature[6] = {};
  char maxTemperature2[6] = {};
  At<char> autoTuneMaxCicli{0};
  At<char> powerUnits{0};
  At<char> saveScreenIdx{0};
  At<char> autoTuneMode{0};
  char maxTempAllowed[6] = {};
  char maxTempAllowed2[6] = {};
  char pSpar1[6] = {};
  char pSpar2[6] = {};
  char pSpar3[6] = {};
  char pSpar4[6] = {};
  At<char> isteresi1{0};
  At<char> isteresi2{0};
  char offsetPlot[6] = {};
  char refLevelPlot[6] = {};
  char refPosPlot[6] = {};
  char pointDivPlot[6] = {};
  At<char> enableCatSerial{0};  // FT-817 link; switched by the interface choice
  char catSerialPort[13] = {};
  char tuneEnabled[4] = {};
  char numBanco[4] = {};
  char gmPar1[6] = {};
  char gmPar2[6] = {};
  char peakMedia[6] = {};
  char peakValDec[6] = {};
  char peakTimeDec[6] = {};
  char peakTime[6] = {};
  char maxBank[4] = {};
  char btnLongpressTime[6] = {};
  At<char> enableDebug{0};
  At<char> enableLogTemp{0};
  char audioBuffers[6] = {};
  At<char> autoTuneTipo{0};
  char cpuTempVentola[6] = {};
  char cpuPercVentola[9] = {};
  At<float> chunkTime{0};
  At<float> bufferingTime{0};
  At<char> fanMode{0};
  At<char> viewType{0};
  char spare[2] = {};
};

// ---------------------------------------------------------------------------
// Tables kept in works.
struct FilterRow {
  uint32_t fStartHz = 0;
  uint32_t fStopHz = 0;
  byte enabled = 0;
};

struct AntennaRow {
  char name[8] = {};
  uint32_t fStartHz = 0;
  uint32_t fStopHz = 0;
  byte ampEnable = 0;
  byte antenna = 0;
  byte atuBypass = 0;
  byte attIdx = 0;
  float pwr = 0;
};

struct TuneEntry {
  byte valid = 0;
  byte mode = 0;
  int16_t L = 0;
  int16_t C = 0;
};

// One row of the calibration table /opt/set/config.txt.
struct CalRow {
  uint32_t fStartHz = 0;
  uint32_t fStopHz = 0;
  float kF = 0;
  float kR = 0;
  float kI = 0;
  float kRcorr = 0;
  float thPwIn = 0;
  float thCurrent = 0;
  float thRefl = 0;
  float thFwd = 0;
  int startL[5] = {};
  int startC[5] = {};
  int tuneStep = 0;
};

// One point of a fan curve.
struct FanPoint {
  float tempC = 0;
  int percent = 0;
};
constexpr int FAN_CURVE_MAX = 64;

struct UsbFileEntry {
  char name[52] = {};
  int index = 0;
};

// Decoded parameter record of the maker's transceiver (ext-IO link); copied out
// whole under serMut. Fields named p.. are the transceiver's own settings, kept
// for the button pages only. Settings that can be off hold their last value
// negated while off.
struct SerParams {
  uint32_t freqHz = 0;  // the frequency the transceiver shows (freqShown)
  int32_t p0bit6 = 0, vfoBShown = 0, vfoBTarget = 0, memTarget = 0, p0bits23 = 0;
  int32_t freqRx = 0, freqMem = 0, freqA = 0, freqB = 0, freqShown = 0, freqPrev = 0, freqCopy = 0;
  int32_t txOn = 0, p9bit5 = 0, p9bit4 = 0, modeIn = 0, modeA = 0, modeB = 0, modeShown = 0;
  int32_t volSel = 0, p10bit3 = 0, p10bit2 = 0, p10bit1 = 0, p10bit0 = 0;
  int32_t squelch = 0, rxAnt = 0, p11bit4 = 0;
  int32_t p12bit2 = 0, p12low = 0, p12mid = 0, p13bit5 = 0, p13bit4 = 0, p13low = 0, p12sum = 0;
  int32_t nr = 0, nb = 0;
  int32_t p16 = 0, p17 = 0, p18 = 0, p19hi = 0, p19lo = 0;
  int32_t att = 0, lp = 0, an = 0, p20bit0 = 0;
  int32_t p21 = 0, volume = 0, volumeAux = 0, volumeSide = 0, pitch = 0, shift = 0;
};
static_assert(sizeof(SerParams) == 208, "the button pages and the start-up copy take the record whole");

struct SpectrumRecord {
  uint32_t buf[2][1024] = {};
};

// Room for the largest burst: an error reset after a micro restart queues
// the initial sequence twice (2 x 18) plus its own four, while other threads
// may queue a few more.
constexpr int AMP_CMD_QUEUE_LEN = 64;
constexpr int ALARM_CODES = 27;
constexpr int TUNE_SLOTS = 5000;
constexpr int FILTER_ROWS = 8;
constexpr int ANTENNA_ROWS = 11;
constexpr int USB_FILES = 16;
constexpr int TUNE_SAMPLES = 32;  // recorded SWRs of the table-driven search

struct AlarmDesc {
  byte flags = 0;
  char line1[30] = {};
  char line2[30] = {};
};

// ---------------------------------------------------------------------------
struct Works {
  // --- process control and identity ---
  At<uint32_t> running{0};
  At<byte> reloadImage{0};
  At<int> threadFault{0};
  SharedText<104> threadFaultText;
  Framebuffer* fb = nullptr;
  At<byte> regionCode{0};
  At<byte> powerModel{0};
  char version[8] = {};
  SharedText<32> serverAddr;
  At<int16_t> tcpPort{0};
  At<int> wsFD{0};
  At<int> remoteConnected{0};
  SharedText<13> accessPassword;
  SharedText<32> imageName;

  // --- audio and remote streaming ---
  At<int> chunkSamples{0};
  At<int> bufferingChunks{0};
  At<int> audioFormat{0};
  At<int> sampleRate{0};
  At<int> captureChannels{0};
  Pexasetup* setup = nullptr;
  void* opusEncoder = nullptr;
  void* opusDecoder = nullptr;
  At<int> audioBitrate{0};

  // --- link descriptors ---
  At<int> catFD{-1};  // -1 while closed: 0 would be standard input
  At<int> serFD{0};
  At<int> linFD{0};
  At<int> catSerFD{-1};

  // --- monitor loop ---
  At<uint32_t> timerPeriodUs{0};
  At<int> viewType{0};

  // --- amplifier command queue ---
  At<int> ampCmdQueue[AMP_CMD_QUEUE_LEN] = {};
  At<int> ampCmdOut{0};
  At<int> ampCmdIn{0};
  At<byte> ampCmdBurst{0};

  // --- amplifier link: scheduler, retries and error recovery ---
  At<byte> errorRecoveryPhase{0};  // 0 idle, 1 reset commands queued, 2 sent
  At<char> lastCmdLetters[2] = {};
  At<int> lastCmdState{0};
  At<int> retryTotal{0};
  At<int> retryCount{0};
  At<int> retryStops{0};
  At<int> commAlarmTimer{0};  // hold-off of the communication alarm, counted down by the monitor loop

  // --- amplifier replies: identity, status and telemetry (written by the link thread) ---
  SharedText<33> ampSerial;
  SharedText<33> ampSerialExt;
  SharedText<7> ampHwVersion;
  SharedText<11> generalSettings;
  At<double> powerMultiplier{1.0};
  At<byte> ampStatus0{0};
  At<byte> ampStatus1{0};
  At<byte> ampStatus2{0};
  At<byte> ampStatus3{0};
  At<uint16_t> rawInPower{0};
  At<uint16_t> rawFwdPower{0};
  At<uint16_t> rawReflPower{0};
  At<float> inPowerW{0};
  At<float> fwdPowerW{0};
  At<float> reflPowerW{0};
  At<float> fwdPeakW{0};
  At<float> swr{0};
  At<float> currentRaw{0};
  At<int> sensorFreqHz{0};
  At<byte> ampStandbyCmd{0};
  At<byte> attReported{0};
  At<byte> microResetFlags{0};
  At<byte> txTestFlags{0};  // manual transmit test: bit 4 receive antenna switched off, bit 5 confirmed

  // --- alarm list ---
  int alarmCodes[ALARM_CODES] = {};
  At<int> alarmCount{0};
  AlarmDesc alarmDesc[ALARM_CODES];

  // --- alarm registry control: the list, alarmDesc and alarmCtl change under alarmMutex ---
  std::mutex alarmMutex;
  bool alarmDescFilled = false;
  At<byte> alarmCtl{0};
  At<byte> alarmsMuted{1};  // bit 0 until the amplifier answers the first protection reset

  // --- menu and page state ---
  At<int> remoteMode{0};
  At<int> page{0};
  At<int> menuIdx{0};
  At<int> menuItem{0};
  At<int> plotSpanHz{0};

  // --- operating point ---
  At<int> freqHz{0};
  At<int> lastFreqHz{0};
  At<int> antennaIdx{0};
  At<int> rxAntenna{0};
  At<byte> overlayFlags{0};

  // tuning group
  At<byte> autoTuneMode{0};
  At<byte> tuneFlags{0};
  At<byte> tuneState{0};
  At<byte> atuBypass{0};
  At<byte> ampStandby{0};
  At<byte> autoTuneMaxCycles{0};
  At<float> swrEscAutoTune{0};
  At<uint32_t> tuneVal{0};
  At<int> tuneC{0};
  At<int> tuneL{0};
  At<byte> tuneMode{0};
  // tune-value lock: 1 while a thread changes the tuner word for sending
  At<byte> tuneValLock{0};

  // automatic tuning: the search programs (link thread) and their start (keys, monitor loop)
  At<int> tuneProgramState{0};
  At<int> tuneRecordMode{0};
  At<int> tuneSampleCount{0};
  At<float> tuneSamples[TUNE_SAMPLES] = {};
  At<int> tunePasses{0};
  At<int> tuneFineCountC{0};
  At<int> tuneFineCountL{0};
  At<int> fineTune{0};         // 1: the next tune is the fine search
  At<int> trxTransmitting{0};  // 1 while the ext-IO transceiver reports transmit
  At<byte> tuneEndCode{0};
  At<int> tuneCounter{0};

  // settings mirror
  At<int> tempMode{0};
  At<int> freqSensIn{0};
  At<int> pwrPeakEnabled{0};
  At<int> divideFactor{0};
  At<int> freqPeriodTime{0};
  At<int> attenuator{0};
  At<int> attStep{0};
  At<int> attenuatorTune{0};
  At<int> viewTimeStr{0};
  At<int> viewTemp{0};
  At<float> maxTemperature{0};
  At<float> maxTemperature2{0};
  At<int> powerUnits{0};
  At<int> saveScreenIdx{0};
  At<int> maxTempAllowed{0};
  At<int> maxTempAllowed2{0};
  At<int> pSpar1{0};
  At<int> pSpar2{0};
  At<int> pSpar3{0};
  At<int> pSpar4{0};
  At<int> gmPar1{0};
  At<int> gmPar2{0};
  At<int> isteresi1{0};
  At<int> isteresi2{0};
  At<int> cpuFanTemp{0};
  At<int> cpuFanPercent{0};

  // temperature and fan control: the link thread decides, the menu raises fanModeChanged
  At<float> temp1C{0};
  At<float> temp2C{0};
  At<byte> fanModeChanged{0};
  At<int> fanPercent{0};
  At<int> fanPercentSet{-1};
  At<byte> fanCmdPending{0};
  At<int> fanPercentSent{0};
  At<float> cpuTempC{0};
  At<float> gpuTempC{0};
  At<int> cpuFanWanted{0};
  At<int> cpuFanSet{0};
  At<byte> logTempActive{0};
  At<byte> ampVoltageAdc{0};  // supervisor's amplifier supply reading, for the temperature log

  At<int64_t> lastKeyTime{0};  // seconds since the epoch

  // protection thresholds
  At<uint32_t> tsInput{0};
  At<uint32_t> tsForward{0};
  At<uint32_t> tsReflected{0};
  At<uint32_t> tsCurrent{0};
  At<int> tsRow{0};
  // band following: 1 while the start-up default thresholds are the ones sent
  At<byte> tsDefaults{0};

  // supervisor command slot
  At<byte> panelCmd{0};
  At<byte> panelCmdPending{0};

  // --- tables ---
  FilterRow filterTab[FILTER_ROWS];
  AntennaRow antennaTab[ANTENNA_ROWS];
  At<int> antennaTabRows{0};
  At<int> antTabRowSel{0};
  At<int> antTabColSel{0};
  At<int> filterRowSel{0};
  At<byte> filterMask{0};
  At<double> offsetPlot{0};
  At<int> refLevelPlot{0};
  At<int> refPosPlot{0};
  At<int> pointDivPlot{0};
  At<int> modeWorkIdx{0};
  At<byte> serviceFlags{0};
  TuneEntry tuneMem[3][TUNE_SLOTS];
  At<byte> tuneEnabled{0};
  At<int> bankIdx{0};
  At<int> maxBank{0};
  At<int> followedBand{0};

  // calibration table and fan curves: loaded at start-up, read-only afterwards
  CalRow* calRows = nullptr;
  At<int> calRowCount{0};
  FanPoint fanCurve[FAN_CURVE_MAX];
  At<int> fanCurveRows{0};
  FanPoint fanCurveSSB[FAN_CURVE_MAX];
  At<int> fanCurveSSBRows{0};
  FanPoint fanCurveDIG[FAN_CURVE_MAX];
  At<int> fanCurveDIGRows{0};

  // --- UI, update and service state ---
  At<byte> uiNotice{0};
  At<byte> debugMode{0};
  At<byte> remoteError{0};
  At<byte> logTempEnabled{0};
  At<int> audioBuffers{0};
  At<int> usbFileCount{0};
  At<int> usbFileSel{0};
  At<int> usbFileCheck{0};
  SharedText<32> lanText;
  At<byte> lanInfoBusy{0};
  At<int> lanState{0};
  At<int64_t> lanInfoTime{0};  // seconds since the epoch
  At<int> requiredFwMajor{0};
  At<int> requiredFwMinor{0};
  SharedText<8> ampFwVersion;  // "NNN.NNN", from the amplifier's identity
  At<byte> initDone{0};
  SharedText<100> unitName;
  At<byte> fanMode{0};
  At<byte> updateResult{0};
  At<byte> trxRequests{0};
  At<int> drivePowerReq{0};
  UsbFileEntry usbFiles[USB_FILES];

  // --- shared blocks made at start-up ---
  std::mutex* serMut = nullptr;
  std::mutex* wsMutex = nullptr;
  SerParams* serParams = nullptr;
  SpectrumRecord* spectrum = nullptr;

  // Fields added by the subsystems below, each in its own block (keep the
  // blocks apart so that changes to one never touch another's lines).
  // --- link and save hardening ---
  At<byte> gsWritePending{0};  // a general-settings write waits for the settings to be read

  // --- panel keys, supervisor, service keyboard ---
  At<int> panelPollTimer{0};   // polls left before the next supervisor command
  At<byte> panelPollIdx{0};    // position in the poll cycle D1 D2 D3 D0 pause
  At<byte> panelData[4] = {};  // replies to 0xD0-0xD3: version, 12 V, 15 V, supply

  // --- monitor loop, pages, plot ---
  At<float> fwdNeedle{0};  // needle angles in radians: left, right, left peak, right peak
  At<float> auxNeedle{0};
  At<float> fwdPeakNeedle{0};
  At<float> peakNeedle{0};
  At<float> fwdPeakValue{0};  // peak hold of the left meter: value, hold ms, decrement passes
  At<int> fwdPeakHoldMs{0};
  At<int> fwdPeakTicks{0};
  At<float> auxPeakValue{0};  // the same for the right meter, in the view's units
  At<int> auxPeakHoldMs{0};
  At<int> auxPeakTicks{0};
  At<byte> screenSaverOn{0};
  SharedText<80> dateTimeText;
  At<double> logTempElapsedMs{0};

  // --- key dispatch, menu, network, update ---
  At<int> menuCount{0};    // entries the settings menu presents
  At<byte> manualTune{0};  // 1 while manual L/C tuning is active
  At<int> saveBank{0};     // target of the save-tune page
  At<int> saveAntenna{0};
  At<int> copyOrigin{0};  // memory utilities: copy and reset targets
  At<int> copyDest{0};
  At<int> resetBank{0};      // maxBank stands for all banks
  At<byte> filtersArmed{0};  // menu toggles confirmed by ENTER
  At<byte> factoryArmed{0};
  At<byte> turnOffArmed{0};
  At<byte> loadFileArmed{0};

  // --- status, info and table screens ---

  // --- ext-IO link ---
  At<int> tuneStartDelay{0};    // monitor passes before a tune on transmit may start
  At<int> serialGeneration{0};  // bumped by StartThreadZEM: an older Serial thread ends
  float serSpectrum[854] = {};  // local plot spectrum in dB, under serMut

  // --- CAT links ---
  At<int> catFreqHz{0};  // last frequency read from the FT-817, written by CatSerial

  // --- WebSocket server ---
  char remoteCmd[200] = {};  // last "ST" command; server thread only
  At<byte> wsServerUp{0};    // 1 while a Wsocket thread runs
  At<int> wsListenPort{0};   // port actually listened on, 0 when not listening

  // --- remote audio, USB spectrum ---
  At<void*> captureHandle{nullptr};  // snd_pcm_t of the capture thread, none when closed
  At<void*> playHandle{nullptr};     // snd_pcm_t of the playback thread, none when closed
  // The playback ring: the server thread decodes into it, the playback thread
  // reads it; its memory and size change only under playRingMutex.
  std::mutex playRingMutex;
  int16_t* playRing = nullptr;
  int playRingFrames = 0;
  At<int> ringWrite{0};
  At<int> ringRead{0};
  At<int> ringFill{0};
  At<int> playStarted{0};
  At<int> playReady{0};
};

// ---------------------------------------------------------------------------
// Global tables.
// Interfaces of a bank: 0 Generic, 1 ZUZEDE, 2 FT-817, 3 Icom CI-V, 4 Kenwood-style.
constexpr int MODE_WORK_COUNT = 5;
extern const char MODEwork[MODE_WORK_COUNT][8];
extern const int SaveScreen[5];
extern const char SaveScreenVal[5][8];
extern const char SWRTimeout[5][8];
extern const int SWRTimeoutCICLI[5];
extern const char AttVectStr[5][8];

// Process-wide meter and key globals set by InitGlobalVar and the settings.
extern At<float> TIME_LONG_PRESS;
extern At<int> number_ofStep_meter_FWD;
extern At<int> number_ofStep_meter_REFL;
extern At<int> number_ofStep_meter_SWR;
extern At<int> number_ofStep_meter_PW;
extern At<int> fattoremedia;
extern At<float> PeakDecrement;
extern At<int> PeakDecrementTime;
extern At<int> TimerPeakSec;

// Sets the start values of works and of the process-wide globals. `setup` must
// already point at the settings-text record.
void InitGlobalVar(Works* works);

// Version announced at start.
extern const char ZEM_VERSION[];
