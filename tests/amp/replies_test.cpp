// The reply decoder over tables of reply texts: identity pages and settings
// echoes, rejections, and the status reply (fault bits to alarms, powers and
// SWR through the calibration coefficients, temperatures, what comes next).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "amp/commands.h"
#include "amp/link.h"
#include "amp/thermal.h"
#include "amp_peer.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "state/queue.h"

namespace {
class Replies : public ::testing::Test {
 protected:
  void SetUp() override {
    linearSleepScale = 0;
    LinearReset();
    w->linFD = -1;
  }
  void TearDown() override {
    w->calRows = nullptr;
    w->calRowCount = 0;
    linearSleepScale = 1;
  }
  void decode(const std::string& t) {
    linearProcessStatus = LS_DECODE;
    DecodeCatCmd(w.w, t.c_str(), static_cast<int>(t.size()) + 2);
  }
  // A quiet status reply with the given status 2 (and 1) bits.
  void status(int s2, int s1 = 0, int s0 = 0) { decode(stReply(s0, s1, 0, 0, 0, 0, 2048, 2048, s2, 0)); }
  TestWorks w;
  LogCapture log;
};
}  // namespace

TEST_F(Replies, IdentityAndSettingsReplies) {
  w->powerMultiplier = 1.5;
  w->txTestFlags = 0x10;
  decode("VSM1.02.03;");
  EXPECT_EQ(w->ampFwVersion.get(), "1.02.03");
  decode("SA2;");
  EXPECT_EQ(w->antennaIdx.load(), 1);
  decode("SA9;");  // no such antenna
  EXPECT_EQ(w->antennaIdx.load(), 1);
  decode("FM000014074000;");
  EXPECT_EQ(w->sensorFreqHz.load(), 14074000);
  decode("FM000000000000;");
  EXPECT_EQ(w->sensorFreqHz.load(), 14074000);
  decode("AT10;");
  EXPECT_EQ(w->attReported.load(), 2);
  decode("AB0;");
  EXPECT_EQ(w->ampStandby.load(), 0);
  decode("AN1;");
  EXPECT_EQ(w->rxAntenna.load(), 1);
  EXPECT_EQ(w->txTestFlags.load(), 0x30);
  decode("MR0;");
  EXPECT_EQ(w->microResetFlags.load(), 1);
  decode("GS0123456789;");
  EXPECT_EQ(w->generalSettings.get(), "0123456789");
  decode("GS01;");
  EXPECT_EQ(w->generalSettings.get(), "01");
  EXPECT_TRUE(log.contains(LogLevel::Diag, "ERRORE!! Impostazioni Generali\n"));
  decode("ER0000" + hex("SN12345") + ";");
  EXPECT_EQ(w->ampSerial.get(), "SN12345");
  decode("ER0001" + hex("EXT-A") + ";");
  EXPECT_EQ(w->ampSerialExt.get(), "EXT-A");
  decode("ER0002" + hex("01V1.2.3") + ";");
  EXPECT_EQ(w->regionCode.load(), '0');
  EXPECT_EQ(w->powerModel.load(), '1');
  EXPECT_EQ(w->ampHwVersion.get(), "V1.2.3");
  EXPECT_EQ(number_ofStep_meter_FWD.load(), 120);
  decode("ER0003" + hex("1.000000000") + ";");
  EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 1.0);
  decode("ER0003" + hex("2.500000000") + ";");
  EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 1.0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "EE3: 1.000000000 (2.500000000 , ER0003" + hex("2.500000000") + ";)\n"));
  decode("CP;");
  EXPECT_EQ(w->alarmsMuted.load() & 1, 0);
  // Every one of them leads back to the status poll.
  EXPECT_EQ(linearProcessStatus.load(), LS_ST);
  EXPECT_EQ(w->retryTotal.load(), 0);
  number_ofStep_meter_FWD = 60;
}

TEST_F(Replies, RejectedAndUnknownRepliesAreRetried) {
  for (const char* t : {"SA?;", "FA!;", "MT&;", "ZZ1;", "ST0;", "ST00000000;"}) {
    LastCmdSent(w.w, 'S', 'A', LS_SA);
    w->retryCount = 0;
    decode(t);
    EXPECT_EQ(linearProcessStatus.load(), LS_SA) << t;
    EXPECT_EQ(w->retryCount.load(), 1) << t;
  }
  // Too short to decode: on with the status poll.
  DecodeCatCmd(w.w, ";", 1);
  EXPECT_EQ(linearProcessStatus.load(), LS_ST);
}

TEST_F(Replies, StatusFaultBitsToAlarms) {
  // Muted until the first CP reply: nothing is added.
  status(0x01);
  EXPECT_EQ(ExistAnError(w.w), -1);
  decode("CP;");
  // Positions 28, 29 "10": status 2 is 0x01 (low nibble first).
  decode(
      "ST0000000000000000002048204810"
      "00;");
  EXPECT_EQ(w->ampStatus2.load(), 0x01);
  EXPECT_EQ(ExistError(w.w, ALARM_AMP_FAULT), 1);
  EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_AMP_FAULT).line2, "I OUT");
  struct {
    int s2;
    const char* name;
  } named[] = {{0x03, "REFL"}, {0x05, "FWD"}, {0x08, "SENS PW"}, {0x11, "FILTER TX"}};
  for (auto& c : named) {
    status(c.s2);
    EXPECT_STREQ(GetAlarmDesc(w.w, ALARM_AMP_FAULT).line2, c.name);
  }
  status(0);
  EXPECT_EQ(ExistError(w.w, ALARM_AMP_FAULT), 0);
  status(0x5F);
  EXPECT_EQ(ExistError(w.w, ALARM_BAND_STDBY), 1);
  EXPECT_EQ(ExistError(w.w, ALARM_AMP_FAULT), 0);
  VerifyWarningTemporaneiDopoResetBias(w.w);

  // Drive on the receive antenna, outside a tune only.
  w->rxAntenna = 1;
  w->tuneFlags = 0x02;
  status(0x20);
  EXPECT_EQ(ExistError(w.w, ALARM_PWR_IN), 0);
  w->tuneFlags = 0;
  status(0x20);
  EXPECT_EQ(ExistError(w.w, ALARM_PWR_IN), 1);

  // High SWR comes and goes with its bit and latches the protection.
  status(0, 0x02);
  EXPECT_EQ(ExistError(w.w, ALARM_HI_SWR), 1);
  EXPECT_EQ(w->alarmCtl.load() & ALARM_CTL_PROTECT, ALARM_CTL_PROTECT);
  status(0, 0);
  EXPECT_EQ(ExistError(w.w, ALARM_HI_SWR), 0);

  // The micro restart is reported once per arming.
  w->microResetFlags = 1;
  status(0x80);
  EXPECT_EQ(ExistError(w.w, ALARM_MICRO_RESET), 1);
  DeleteErrore(w.w, ALARM_MICRO_RESET);
  status(0x80);
  EXPECT_EQ(ExistError(w.w, ALARM_MICRO_RESET), 0);
}

TEST_F(Replies, StatusEndsAResetAndCompletesABurst) {
  decode("CP;");
  w->alarmCtl = ALARM_CTL_PROTECT | ALARM_CTL_RESET_SENT;
  status(0);
  EXPECT_EQ(w->alarmCtl.load(), 0);
  AddErrore(w.w, ALARM_HI_SWR);
  w->errorRecoveryPhase = 2;
  status(0x01, 0x06);  // faults still shown and latched in the micro: the reset waits
  EXPECT_EQ(w->errorRecoveryPhase.load(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Diag, ">>> ERRORI: End Gest Errori!!\n"));
  EXPECT_EQ(w->alarmCtl.load(), ALARM_CTL_PROTECT | ALARM_CTL_RESET_SENT);
  status(0, 0x04);  // fault gone: the wait ends
  EXPECT_EQ(w->alarmCtl.load(), 0);
}

TEST_F(Replies, StatusBypassAndAttenuatorFollowTheMicro) {
  w->ampStandby = 0;
  status(0, 0x08);
  EXPECT_EQ(w->ampStandby.load(), 1);
  status(0, 0);
  EXPECT_EQ(w->ampStandby.load(), 0);
  w->attenuator = 0;
  w->attReported = 0;
  status(0, 0, 0x08);
  EXPECT_EQ(w->attenuator.load(), 2);
  EXPECT_EQ(w->attStep.load(), 2);
  EXPECT_TRUE(log.contains(LogLevel::Diag, "STATE DA ERRORE : attenuatore 3dB=on 2dB=off\n"));
  // An unconfirmed attenuator command is not overridden.
  w->attenuator = 3;
  status(0, 0, 0x04);
  EXPECT_EQ(w->attenuator.load(), 3);
}

TEST_F(Replies, PowersAndSwr) {
  decode(stReply(0, 0, 1000, 1000, 2000, 1234, 2048, 2048, 0, 0));
  EXPECT_NEAR(w->fwdPowerW.load(), 5.156579, 1e-5);
  EXPECT_NEAR(w->inPowerW.load(), 5.5078103, 1e-5);
  EXPECT_NEAR(w->reflPowerW.load(), 3.3262754e-6 * 4e6 - 0.007 * 5.156579, 1e-4);
  EXPECT_FLOAT_EQ(w->currentRaw.load(), 1234);
  decode(stReply(0, 0, 0, 1000, 0, 0, 2048, 2048, 0, 0));
  EXPECT_EQ(w->reflPowerW.load(), 0);  // the correction never makes it negative

  // With a table, the row whose range holds freqHz gives the coefficients
  // (raw 1 then reads its coefficient in W); outside every row they are 1.
  CalRow rows[2];
  rows[0].fStartHz = 1000000;
  rows[1].fStartHz = 30000000;
  w->calRows = rows;
  w->calRowCount = 2;
  w->freqHz = 14070000;
  struct {
    float kF, kR;
    float swr;
  } cases[] = {{0.2f, 0.6f, 100}, {10, 10, 100}, {10, 0, 1.0f}, {10, 2.5f, 3.0f}, {0.2f, 0.4f, 0}};
  for (auto& c : cases) {
    rows[0].kF = c.kF;
    rows[0].kR = c.kR;
    decode(stReply(0, 0, 0, 1, 1, 0, 2048, 2048, 0, 0));
    EXPECT_NEAR(w->swr.load(), c.swr, 1e-4) << c.kF << " " << c.kR;
  }
  EXPECT_DOUBLE_EQ(SearchK(w.w, 0), rows[0].kF);
  w->freqHz = 30000000;  // the last row only bounds the one before it
  EXPECT_DOUBLE_EQ(SearchK(w.w, 0), 1.0);
}

TEST_F(Replies, TemperaturesSmoothAndPeakIsLimited) {
  w->temp1C = 0;
  decode(stReply(0, 0, 0, 0, 0, 0, 2048, 1000, 0, 0));
  const float first = CalcolaTemp(2048);
  EXPECT_FLOAT_EQ(w->temp1C.load(), first);
  EXPECT_FLOAT_EQ(w->temp2C.load(), CalcolaTemp(1000));
  decode(stReply(0, 0, 0, 0, 0, 0, 1000, 1000, 0, 0));
  EXPECT_NEAR(w->temp1C.load(), (first * 9 + CalcolaTemp(1000)) / 10, 1e-4);

  w->pwrPeakEnabled = 1;
  w->powerModel = '0';
  // raw 4178 gives about 90 W with the built-in coefficient
  decode(stReply(0, 0, 0, 0, 0, 0, 2048, 2048, 0, 0, 4178));
  EXPECT_FLOAT_EQ(w->fwdPeakW.load(), 70.0f);
  w->powerModel = '1';
  decode(stReply(0, 0, 0, 0, 0, 0, 2048, 2048, 0, 0, 4178));
  EXPECT_NEAR(w->fwdPeakW.load(), 5.156579e-6 * 4178.0 * 4178.0, 1e-3);
}

// With the peak display on, a status reply without the peak digits is still
// a status reply: decoded (the peak kept) and followed by the next command,
// not retried until the link gives up.
TEST_F(Replies, StatusWithoutPeakDigitsIsDecodedWithThePeakOn) {
  w->pwrPeakEnabled = 1;
  w->fwdPeakW = 12.0f;
  w->retryTotal = 0;
  w->ampStandby = 0;
  IncPNTIn_CMDLinear(LS_SA, w.w);
  decode(stReply(0, 0x08, 0, 0, 0, 0, 2048, 2048, 0x01, 0));
  EXPECT_EQ(w->ampStatus2.load(), 0x01);
  EXPECT_EQ(w->ampStandby.load(), 1);
  EXPECT_FLOAT_EQ(w->fwdPeakW.load(), 12.0f);
  EXPECT_EQ(linearProcessStatus.load(), LS_SA);
  EXPECT_EQ(w->retryTotal.load(), 0);
}

// Identity texts that fill their whole field are kept whole and end there
// (each field has room for its NUL): firmware 7, hardware 6, serial 32.
TEST_F(Replies, IdentityTextsOfFullLengthAreKeptWhole) {
  const std::string serial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  decode("VSM123.456;");
  decode("ER0000" + hex(serial) + ";");
  decode("ER0002" + hex("01") + hex("12.345") + std::string(36, '0') + ";");
  decode("ER0001" + hex(serial) + "00;");
  EXPECT_EQ(w->ampFwVersion.get(), "123.456");
  EXPECT_EQ(w->ampSerial.get(), serial);
  EXPECT_EQ(w->ampSerialExt.get(), serial);
  EXPECT_EQ(w->ampHwVersion.get(), "12.345");
  EXPECT_EQ(w->powerModel.load(), '1');
}

// A general-settings reply releases a write that was waiting for it.
TEST_F(Replies, GeneralSettingsReplyReleasesAWaitingWrite) {
  w->gsWritePending = 1;
  decode("GS;");  // nothing usable: the write keeps waiting
  EXPECT_EQ(w->gsWritePending.load(), 1);
  EXPECT_TRUE(QueueEmptyCMDLinear(w.w));
  decode("GS0000000000;");
  EXPECT_EQ(w->gsWritePending.load(), 0);
  EXPECT_EQ(TakeCMDLinear(w.w), LS_GS_WRITE);
}

TEST_F(Replies, WhatFollowsAStatusReply) {
  struct {
    int tuneState;
    bool queued;
    int next;
    int tuneAfter;
  } cases[] = {{0, false, LS_FM, 0},
               {0, true, LS_SA, 0},
               {1, false, LS_MT_SEND, 1},
               {2, false, LS_CP_RESET, 1},
               {3, false, LS_ST, 1}};
  for (auto& c : cases) {
    w->tuneState = static_cast<byte>(c.tuneState);
    if (c.queued) IncPNTIn_CMDLinear(LS_SA, w.w);
    status(0);
    EXPECT_EQ(linearProcessStatus.load(), c.next) << c.tuneState;
    EXPECT_EQ(w->tuneState.load(), c.tuneAfter) << c.tuneState;
  }
}
