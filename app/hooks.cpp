// Fills the table of upward calls (state/hooks.h) with the functions that own
// the work. Runs once, during static initialisation, before any thread starts;
// the build links this file into every program that links the controller.
#include "state/hooks.h"

#include "amp/commands.h"
#include "app/startup.h"
#include "app/update.h"
#include "config/settings.h"
#include "trx/remote_cat.h"
#include "ui/dispatch.h"
#include "ui/following.h"
#include "ui/pages.h"

namespace {
bool installUpHooks() {
  upHooks.StartThreadZEM = StartThreadZEM;
  upHooks.StartThreadCATserial = StartThreadCATserial;
  upHooks.StartZemReadFFT = StartZemReadFFT;
  upHooks.StartThreadSoket = StartThreadSoket;
  upHooks.StartThreadLANinfo = StartThreadLANinfo;
  upHooks.StartThreadCommRemote = StartThreadCommRemote;
  upHooks.ExitThreadRemote = ExitThreadRemote;
  upHooks.StartStoppedRemoteServices = StartStoppedRemoteServices;
  upHooks.SendPanelCmd = SendPanelCmd;
  upHooks.getParameters = getParameters;
  upHooks.requestStopWithStatus = requestStopWithStatus;
  upHooks.RemoteConnection = RemoteConnection;
  upHooks.DeleteLastGoodLink = DeleteLastGoodLink;
  upHooks.ReadSystemGetpack = ReadSystemGetpack;
  upHooks.ReadSystemGetpack2 = ReadSystemGetpack2;
  upHooks.DecodeTasto = DecodeTasto;
  upHooks.ChangeBanco = ChangeBanco;
  upHooks.SearchCambioSoglie_TS = SearchCambioSoglie_TS;
  upHooks.SetAttenuatorLabel = SetAttenuatorLabel;
  upHooks.LabelByPassPexa = LabelByPassPexa;
  upHooks.LabelManualNetwork = LabelManualNetwork;
  upHooks.InitMicroCmd = InitMicroCmd;
  upHooks.BuildLinearCmd = BuildLinearCmd;
  upHooks.VerifyAudioZEM = VerifyAudioZEM;
  upHooks.writeCatPort = writeCatPort;
  upHooks.setupText = setupText;
  return true;
}

[[maybe_unused]] const bool gInstalled = installUpHooks();
}  // namespace
