// Start values of the state record and the global label tables. InitGlobalVar
// runs at start-up, from the settings defaults and from the factory reset.
#include "state/works.h"

const char ZEM_VERSION[] = "01.005";

const char MODEwork[MODE_WORK_COUNT][8] = {"Generic", "ZUZEDE", " FT-817", "  CI-V", "Kenwood"};
const int SaveScreen[5] = {5, 10, 20, 30, 60};
const char SaveScreenVal[5][8] = {"5min", "10min", "20min", "30min", "60min"};
const char SWRTimeout[5][8] = {"25sec", "20sec", "15sec", "10sec", "5sec"};
const int SWRTimeoutCICLI[5] = {600, 400, 300, 200, 100};
const char AttVectStr[5][8] = {"0", "2", "3", "5", "StdBy"};

At<float> TIME_LONG_PRESS{0.5f};
At<int> number_ofStep_meter_FWD{60};
At<int> number_ofStep_meter_REFL{60};
At<int> number_ofStep_meter_SWR{60};
At<int> number_ofStep_meter_PW{60};
At<int> fattoremedia{2};
At<float> PeakDecrement{1.0f};
At<int> PeakDecrementTime{1};
At<int> TimerPeakSec{3000};

void InitGlobalVar(Works* w) {
  // process control and identity (`running` is set once by the start-up code:
  // a factory reset that runs this again must not undo a shutdown request)
  w->reloadImage = 1;
  w->regionCode = 255;
  w->powerModel = 255;
  w->tcpPort = 6666;
  w->wsFD = -1;
  w->remoteConnected = 0;

  // audio
  w->chunkSamples = 240;
  w->audioFormat = 2;
  w->sampleRate = 48000;
  w->audioBuffers = 20;

  // monitor loop, pages
  w->timerPeriodUs = 40000;
  w->viewType = 1;
  w->plotSpanHz = 160000;

  // operating point
  w->freqHz = 14070000;
  w->lastFreqHz = 14070000;
  w->ampStandby = 1;
  w->tsInput = 4095;
  w->tsForward = 4095;
  w->tsReflected = 1500;
  w->tsCurrent = 3700;
  w->tsRow = -1;
  w->panelCmd = 176;
  w->panelCmdPending = 0;

  // settings mirror
  w->maxTemperature = 70.0f;
  w->maxTemperature2 = 80.0f;
  w->maxTempAllowed = 75;
  w->maxTempAllowed2 = 85;
  w->pSpar1 = 1;
  w->pSpar2 = 1000;
  w->gmPar1 = 2;
  w->gmPar2 = 100;
  w->isteresi1 = 1;
  w->isteresi2 = 1;
  w->freqPeriodTime = 10;
  w->cpuFanPercent = 70;
  w->cpuFanTemp = 80;
  w->refPosPlot = 10;
  w->pointDivPlot = 10;
  w->refLevelPlot = 0;

  // banks and service
  w->maxBank = 3;
  w->bankIdx = 0;
  w->debugMode = 0;
  w->fanMode = 0;
  w->updateResult = 0;
  w->modeWorkIdx = -1;
  w->followedBand = -1;

  w->setup->autoTuneTipo = '0';

  TIME_LONG_PRESS = 0.5f;
  number_ofStep_meter_FWD = 60;
  number_ofStep_meter_REFL = 60;
  number_ofStep_meter_SWR = 60;
  number_ofStep_meter_PW = 60;
  fattoremedia = 2;
  PeakDecrement = 1.0f;
  PeakDecrementTime = 1;
  TimerPeakSec = 3000;
}
