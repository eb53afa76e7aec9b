// Entry point of the controller: builds the state record, reads the files,
// starts the threads in their fixed order with their fixed pauses, waits for
// `running` to drop, shows the closing screen and joins the threads. Runs on
// the main thread; the thread starters and remote switches are also called
// from the key and menu handlers (GPIO thread).
#include "app/startup.h"

#include <opus/opus.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "app/update.h"
#include "config/banks.h"
#include "config/calibration.h"
#include "config/filters.h"
#include "config/persist.h"
#include "config/settings.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "display/keyboard.h"
#include "display/panel_keys.h"
#include "display/text.h"
#include "platform/notify.h"
#include "platform/platform.h"
#include "remote/audio.h"
#include "remote/websocket.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "trx/civ.h"
#include "trx/extio.h"
#include "trx/ft817.h"
#include "trx/kenwood.h"
#include "trx/remote_cat.h"
#include "trx/rigctl.h"
#include "trx/usb_spectrum.h"
#include "ui/menu.h"
#include "ui/monitor.h"
#include "ui/network.h"
#include "ui/pages.h"
#include "ui/plot.h"

std::thread thrGPIO, thrLin, thInit, thDebug, thAggFw, thrKey, thrWsock, thrSer, thrCatSer, thrTime, thrLeggi,
    thrScrivi, thrCat, thrFFT;

namespace {
std::atomic<Works*> gWorks{nullptr};
std::atomic<int> gStopRequested{0};
std::atomic<int> gStopsInFlight{0};
static_assert(std::atomic<Works*>::is_always_lock_free, "read from a signal handler");
// Serialises starting and joining handles: the starters are called from the
// main thread and from the menu.
std::mutex gThreadsMutex;
std::mutex gStartedMutex;
std::vector<std::string> gStarted;
std::atomic<int> gStartupDone{0};
// The exit status a stop request asked for (a worker that cannot go on asks
// for 1); controllerMain returns it.
std::atomic<int> gExitStatus{0};
// Per handle: true while the thread started into it runs (under
// gThreadsMutex), so a starter can tell a running thread from an ended one.
std::map<const std::thread*, std::shared_ptr<std::atomic<bool>>> gAlive;
// Threads left running at the stop (they still wait on an external command):
// the record stays allocated for them.
bool gLeftBehind = false;

std::shared_ptr<std::atomic<bool>>& aliveFlag(const std::thread& handle) {
  auto& f = gAlive[&handle];
  if (!f) f = std::make_shared<std::atomic<bool>>(false);
  return f;
}

bool isRunning(const std::thread& handle) { return handle.joinable() && aliveFlag(handle)->load(); }

// Starts body into handle under the thread name (cut to the 15 characters the
// system keeps); the caller holds gThreadsMutex and handle is not joinable.
void startNamed(std::thread& handle, const char* name, std::function<void()> body) {
  std::shared_ptr<std::atomic<bool>> alive = aliveFlag(handle);
  alive->store(true);
  std::string n(name);
  if (n.size() > 15) n.resize(15);
  handle = std::thread([alive, n, body = std::move(body)] {
    pthread_setname_np(pthread_self(), n.c_str());
    body();
    alive->store(false);
  });
}

// Joins handle if its thread ends by the deadline; otherwise leaves it
// running (detached) so that a hung external command cannot hold the stop.
void joinBy(std::thread& handle, int64_t deadlineMs, const char* name) {
  if (!handle.joinable()) return;
  std::shared_ptr<std::atomic<bool>> alive = aliveFlag(handle);
  while (alive->load() && monoMs() < deadlineMs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (alive->load()) {
    logErr("%s still running at the stop, not waited for", name);
    handle.detach();
    gLeftBehind = true;
    return;
  }
  handle.join();
}

void noteStarted(const char* name) {
  std::lock_guard<std::mutex> l(gStartedMutex);
  gStarted.emplace_back(name);
}

// Loads a background picture, copies it to the back buffer and shows it.
void showBackground(Works* w, const char* name) {
  FrameGuard frame(fbLock());
  w->imageName.set(name);
  getPng(w, 1);
  fbSetBack(w->fb);
  fbRealize(w->fb);
}
}  // namespace

Works* currentWorks() { return gWorks.load(); }

std::vector<std::string> startedThreads() {
  std::lock_guard<std::mutex> l(gStartedMutex);
  return gStarted;
}

bool startupComplete() { return gStartupDone.load() != 0; }

void requestStopWithStatus(int status) {
  gExitStatus = status;
  requestStop();
}

int requestedExitStatus() { return gExitStatus.load(); }

void requestStop() {
  // Said once, with write(2): this runs in a signal handler.
  if (gStopRequested.exchange(1) == 0 && gStartupDone.load() == 0) {
    static const char kMsg[] = "Stop requested during start-up: ending it now\n";
    ssize_t r = write(2, kMsg, sizeof kMsg - 1);
    (void)r;
  }
  endPauses();
  // Every external command still running ends now, with its children.
  stopCommands();
  // Counted, so the end of controllerMain can wait until no stop request
  // still holds the record it is about to free (lock-free: signal-safe).
  gStopsInFlight.fetch_add(1);
  if (Works* w = gWorks.load()) w->running = 0;
  gStopsInFlight.fetch_sub(1);
}

void startThreadIf(Works* w, const std::atomic<char>& flag, std::thread& handle, ThreadEntry entry, const char* msg,
                   const char* name) {
  if (flag.load() != '1') return;
  std::lock_guard<std::mutex> l(gThreadsMutex);
  // Still running: there is nothing to start, and waiting for it here would
  // hold up this caller and every other starter.
  if (isRunning(handle)) return;
  if (msg) diag("%s", msg);
  // A restart (remote use switched off and on) reuses the handle of a thread
  // that has ended by its flag.
  if (handle.joinable()) handle.join();
  startNamed(handle, name, [entry, w] { entry(w); });
  noteStarted(name);
}

// Starters of link threads: each one gets its entry when the link is built.
void StartThreadLinear(Works* w) { startThreadIf(w, w->setup->enableLinear, thrLin, Linear, nullptr, "Linear"); }
void StartThreadSoket(Works* w) {
  if (w->setup->webSocket.load() != '1') return;
  // One server only: the menu may ask again while it still listens.
  if (w->wsServerUp.exchange(1) != 0) return;
  startThreadIf(w, w->setup->webSocket, thrWsock, Wsocket, ">>>>>>>>>> SOCKET SERVER start\n", "Wsocket");
}
void StartThreadZEM(Works* w) {
  if (w->setup->enableSerial.load() != '1') return;
  // A thread still running from before (its enable went off and on again
  // before it noticed) ends on the new generation, so the join cannot hang.
  w->serialGeneration.fetch_add(1);
  // It notices within a poll; the starter would otherwise find it still
  // running and start nothing. Bounded, so a stuck thread cannot hold the keys.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> l(gThreadsMutex);
      if (!isRunning(thrSer)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  startThreadIf(w, w->setup->enableSerial, thrSer, Serial, nullptr, "Serial");
}
void StartThreadCATserial(Works* w) {
  // One CAT follower for the interface of the bank (FT-817, CI-V or
  // Kenwood-style), whatever the flag (it is '1' by default until the bank's
  // interface switches it).
  static std::mutex starting;
  static int runningMode = 0;
  std::lock_guard<std::mutex> l(starting);
  const int mode = w->modeWorkIdx.load();
  if (w->setup->enableCatSerial.load() != '1' || mode < 2 || mode > 4) return;
  if (mode != 2) {
    {
      std::lock_guard<std::mutex> t(gThreadsMutex);
      if (runningMode == mode && isRunning(thrCatSer)) return;
    }
    if (thrCatSer.joinable()) {
      catSerialStopReq = 1;
      thrCatSer.join();
    }
    catSerialStopReq = 0;
    runningMode = mode;
    startThreadIf(w, w->setup->enableCatSerial, thrCatSer, mode == 3 ? CivSerial : KenwoodSerial, nullptr,
                  mode == 3 ? "CivSerial" : "KenwoodSerial");
    return;
  }
  runningMode = mode;
  // A thread switched off and on before it noticed is ended first, so the
  // join below never waits on a running thread.
  if (thrCatSer.joinable()) {
    catSerialStopReq = 1;
    thrCatSer.join();
  }
  catSerialStopReq = 0;
  startThreadIf(w, w->setup->enableCatSerial, thrCatSer, CatSerial, nullptr, "CatSerial");
}
void StartThreadAudioRead(Works* w) {
  startThreadIf(w, w->setup->enableRead, thrLeggi, th_leggi, "Th_leggi start\n", "th_leggi");
}
void StartThreadAudioWrite(Works* w) {
  startThreadIf(w, w->setup->enableWrite, thrScrivi, th_scrivi, "Th_scrivi start\n", "th_scrivi");
}
void StartThreadCAT(Works* w) {
  static std::mutex starting;
  std::lock_guard<std::mutex> l(starting);
  if (w->setup->enableCAT.load() != '1') return;
  if (thrCat.joinable()) {
    catStopReq = 1;
    thrCat.join();
  }
  catStopReq = 0;
  startThreadIf(w, w->setup->enableCAT, thrCat, Cat, "Cat.c start\n", "Cat");
}
void StartZemReadFFT(Works* w) { startThreadIf(w, w->setup->enableFFT, thrFFT, ZEMRead, nullptr, "ZEMRead"); }
void StartThreadLANinfo(Works* w) {
  std::lock_guard<std::mutex> l(gThreadsMutex);
  // The previous query may still wait on its command: leave it to finish.
  if (isRunning(thDebug)) return;
  if (thDebug.joinable()) thDebug.join();
  startNamed(thDebug, "LANInfoThread", [w] { LANInfoThread(w); });
  noteStarted("LANInfoThread");
}

void SendPanelCmd(Works* w, byte code) {
  // The GPIO thread (its menu) must not wait for a slot only it empties.
  if (panelOwnCmd(code)) return;
  const int64_t until = monoMs() + 1000;
  while (w->panelCmdPending.load() != 0 && monoMs() < until && w->running.load() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  byte old = w->panelCmdPending.exchange(code);
  if (old != 0) logErr("supervisor command %d not taken, replaced by %d", old, code);
}

bool getParameters(Works* w, SerParams* out) {
  pthread_mutex_t* m = w->serMut->native_handle();
  if (pthread_mutex_lock(m) != 0) {
    logErr("serMut mutex cannot be locked");
    return false;
  }
  *out = *w->serParams;
  if (pthread_mutex_unlock(m) != 0) logErr("serMut mutex cannot be unlocked");
  return true;
}

void ExitThreadRemote(Works* w) {
  Pexasetup* s = w->setup;
  s->enableWrite = '0';
  s->enableRead = '0';
  s->enableCAT = '0';
  s->enableFFT = '0';
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  DeleteErrore(w, ALARM_AUDIO_READ);
  DeleteErrore(w, ALARM_AUDIO_WRITE);
  DeleteErrore(w, ALARM_REMOTE_USB);
  DeleteErrore(w, ALARM_REMOTE_CAT);
  writeSetup(w);
  SendPanelCmd(w, 165);
  diag(">>>>>>>>>>>>>>>>>>>>>>>>> REMOTE STOP \n");
}

void StartStoppedRemoteServices(Works* w, bool announce) {
  Pexasetup* s = w->setup;
  w->remoteError = 0;
  if (s->enableWrite.load() == '0') {
    s->enableWrite = '1';
    if (announce) diag("start audio write\n");
    StartThreadAudioWrite(w);
  }
  if (s->enableRead.load() == '0') {
    s->enableRead = '1';
    if (announce) diag("start audio read\n");
    StartThreadAudioRead(w);
  }
  if (s->enableCAT.load() == '0') {
    s->enableCAT = '1';
    StartThreadCAT(w);
  }
  if (s->enableFFT.load() == '0') {
    s->enableFFT = '1';
    StartZemReadFFT(w);
  }
}

void StartThreadCommRemote(Works* w) {
  StartStoppedRemoteServices(w, false);
  writeSetup(w);
  SendPanelCmd(w, 149);
}

void LoadThread(Works* w) {
  int n = waitZEM.load();
  bool sent = false;
  while (startInitThread.load() != 0) {
    {
      FrameGuard frame(fbLock());
      fbSetBack(w->fb);
    }
    // A second, cut short by a stop (start-up then ends at once).
    waitForStop(1000);
    char text[32];
    snprintf(text, sizeof text, "Loading ...%2d", n);
    if (!sent && n <= 4) {
      SendPanelCmd(w, 181);
      sent = true;
    }
    {
      FrameGuard frame(fbLock());
      putString(9, 300, 400, text, 255, 255, 255, w->fb);
      n--;
      fbRealize(w->fb);
    }
    diag("Time %s..\n", text);
  }
  SendPanelCmd(w, 181);
  w->initDone = 1;
}

namespace {
void joinIf(bool cond, std::thread& t, const char* msg) {
  if (!cond || !t.joinable()) return;
  t.join();
  logInfo("%s", msg);
}
}  // namespace

int controllerMain() {
  diag("START Main ----------------------------------------------------------------\n");
  diag("ZEM LUM version %s\n", ZEM_VERSION);
  logInfo("ZEM LUM version %s", ZEM_VERSION);
  notifyInit();

  Framebuffer* fb = fbInit();
  if (!fb) {
    logErr("no framebuffer, the controller cannot run");
    return 1;
  }

  // The record and the blocks made next to it live for the whole process.
  auto* w = new Works();
  std::snprintf(w->version, sizeof w->version, "%s", ZEM_VERSION);
  w->fb = fb;
  ClearCMDLinear(w);
  w->serMut = new std::mutex;
  w->wsMutex = new std::mutex;
  w->serParams = new SerParams();
  w->setup = new Pexasetup();
  gWorks = w;

  InitGlobalVar(w);
  // Set before the stop flag is looked at, so a stop asked for meanwhile wins.
  w->running = 1;
  if (gStopRequested.load()) w->running = 0;
  StepTune1 = 8;
  CntIP = 3;
  CntDNS = 3;
  CntNetMask = 3;
  CntGateway = 3;

  // What a power cut during a save left behind goes before anything is read.
  removeLeftoverSaves();
  // Configuration, in this order.
  ReadConfigFile(w);
  VerifyTemperature(w);
  LoadNameZEMLUM(w);
  InitMicroCmd(w);
  ReadVentolaFile(w, 0);
  ReadVentolaFile(w, 1);
  ReadVentolaFile(w, 2);
  LoadTabFiltri(w);
  readSetup(w);
  RigctlReadConfig();
  InitGrid();
  LoadAllBankTable(w, w->bankIdx);

  w->followedBand = -1;
  diag("ModeWorkIdx %i \n", w->modeWorkIdx.load());

  w->spectrum = new SpectrumRecord();

  ReadLanParam();
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22, 1);
  TTFLoad("/opt/fonts/PTS55F_W.ttf", 22, 2);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
  TTFLoad("/opt/fonts/PTS75F_W.ttf", 24, 4);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 8, 5);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, 6);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24, 7);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30, 9);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18, 10);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21, 11);

  Pexasetup* s = w->setup;
  startThreadIf(w, s->enableGPIO, thrGPIO, GPIO, nullptr, "GPIO");

  pauseMs(1000);
  SendPanelCmd(w, 197);

  StartThreadLinear(w);
  pauseMs(1000);

  waitZEM = 10;
  w->lastKeyTime = static_cast<int64_t>(time(nullptr));

  showBackground(w, w->powerModel.load() == '1' ? "start120" : "start");

  startInitThread = 1;
  {
    std::lock_guard<std::mutex> l(gThreadsMutex);
    startNamed(thInit, "LoadThread", [w] { LoadThread(w); });
    noteStarted("LoadThread");
  }
  pauseMs((waitZEM.load() + 1) * 1000);
  startInitThread = 0;
  // The loading screen finishes its current second (it draws into the same
  // back buffer and shows it) before the status screen is drawn; otherwise
  // its last frame lands on top of the status screen.
  {
    std::lock_guard<std::mutex> l(gThreadsMutex);
    if (thInit.joinable()) thInit.join();
  }

  StartThreadLANinfo(w);
  {
    std::lock_guard<std::mutex> l(gThreadsMutex);
    startNamed(thAggFw, "AggFWThread", [w] { AggFWThread(w); });
    noteStarted("AggFWThread");
  }

  showBackground(w, "statusB");

  InitMenuPexa(w);
  SerParams params;
  if (getParameters(w, &params)) {
    LoadButtons(w, params);
    w->freqHz = static_cast<int>(params.freqHz);
  }

  OpusEncoder* enc = nullptr;
  OpusDecoder* dec = nullptr;
  if (w->audioBitrate.load() > 0) {
    int err = 0;
    enc = opus_encoder_create(w->sampleRate, 2, OPUS_APPLICATION_AUDIO, &err);
    if (err != OPUS_OK || !enc) {
      logErr("failed to create an encoder: %s", opus_strerror(err));
      enc = nullptr;
      w->audioBitrate = 0;
    }
    if (enc) {
      err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(w->audioBitrate.load()));
      if (err != OPUS_OK) {
        logErr("failed to set bitrate: %s", opus_strerror(err));
        opus_encoder_destroy(enc);
        enc = nullptr;
        w->audioBitrate = 0;
      }
    }
    dec = opus_decoder_create(w->sampleRate, 2, &err);
    if (err != OPUS_OK || !dec) {
      logErr("failed to create decoder: %s", opus_strerror(err));
      dec = nullptr;
      w->audioBitrate = 0;
    }
    w->opusEncoder = enc;
    w->opusDecoder = dec;
  }

  startThreadIf(w, s->enableKeyb, thrKey, keyb, nullptr, "keyb");
  StartThreadSoket(w);
  startThreadIf(w, rigctlEnable, thrRigctl, Rigctl, nullptr, "Rigctl");
  // The ext-IO link serves the maker's transceiver only; with the other
  // interfaces the bank's interface switch leaves it off.
  if (w->modeWorkIdx.load() == 1) StartThreadZEM(w);

  if (s->enableWrite.load() == '1' || s->enableRead.load() == '1' || s->enableCAT.load() == '1' ||
      s->enableFFT.load() == '1') {
    ExitThreadRemote(w);
    pauseMs(2000);
    StartThreadCommRemote(w);
    pauseMs(2000);
    w->remoteMode = 1;
  }

  StartThreadCATserial(w);
  startThreadIf(w, s->enableTime, thrTime, timer, nullptr, "timer");

  gStartupDone = 1;
  // The panel is live: the service manager counts the controller as started.
  if (w->running.load() != 0) notifySend("READY=1");
  // Without a monitor loop the watchdog pings come from here. A stop request
  // wakes this at once; F12 and the other workers only clear `running`, seen
  // within the second.
  const bool monitorRuns = s->enableTime.load() == '1';
  while (w->running.load() != 0) {
    if (!monitorRuns) ServiceKeepalive(w);
    waitForStop(1000);
  }

  // ---- shutdown ----
  notifySend("STOPPING=1");
  // However the stop came (F12 clears `running` only), no external command
  // may hold it: the running ones end now, later ones get half a second.
  stopCommands();
  diag("Close..\n");
  showBackground(w, "start");
  {
    FrameGuard closing(fbLock());
    fbSetBack(w->fb);
    putString(9, 330, 400, "Error! Close Program! Restart hw.", 255, 255, 255, w->fb);
    fbRealize(w->fb);
  }
  pauseMs(2000);
  logInfo("Zuzavuvorore operations end");

  {
    std::lock_guard<std::mutex> l(gThreadsMutex);
    joinIf(s->enableKeyb.load() == '1', thrKey, "Zuzavuvorore joined Key end");
    joinIf(s->enableFFT.load() == '1', thrFFT, "Zuzavuvorore joined FFT end");
    joinIf(s->enableRead.load() == '1', thrLeggi, "Zuzavuvorore joined Touch end");
    joinIf(s->enableWrite.load() == '1', thrScrivi, "Zuzavuvorore joined Spi end");
    joinIf(s->webSocket.load() != '0', thrWsock, "Zuzavuvorore joined Wsocket end");
    joinIf(s->enableCAT.load() == '1', thrCat, "Zuzavuvorore joined Cat end");
    joinIf(s->enableCatSerial.load() == '1', thrCatSer, "Zuzavuvorore joined CatSerial end");
    joinIf(s->enableSerial.load() == '1', thrSer, "Zuzavuvorore joined Serial end");
    joinIf(s->enableLinear.load() == '1', thrLin, "Zuzavuvorore joined Linear end");
    joinIf(s->enableTime.load() == '1', thrTime, "Zuzavuvorore joined Time end");
    joinIf(s->enableGPIO.load() == '1', thrGPIO, "Zuzavuvorore joined GPIO end");
    // Threads whose flag was switched off while running have ended by it;
    // collect them too so no handle is left joinable. The loading screen,
    // the network information and the update watchdog end by themselves;
    // waiting for them keeps a stopped controller from acting afterwards.
    // Their commands have been ended, so they end at once; a thread still
    // running after this bound (stuck on something else) is left behind
    // rather than holding the stop.
    const int64_t deadline = monoMs() + 1000;
    gLeftBehind = false;
    const struct {
      std::thread* t;
      const char* name;
    } rest[] = {{&thrKey, "keyb"},           {&thrFFT, "ZemReadFFT"},  {&thrLeggi, "th_leggi"},
                {&thrScrivi, "th_scrivi"},   {&thrWsock, "Wsocket"},   {&thrCat, "Cat"},
                {&thrCatSer, "CatSerial"},   {&thrSer, "Serial"},      {&thrLin, "Linear"},
                {&thrTime, "timer"},         {&thrGPIO, "GPIO"},       {&thInit, "LoadThread"},
                {&thDebug, "LANInfoThread"}, {&thAggFw, "AggFWThread"}};
    for (const auto& r : rest) joinBy(*r.t, deadline, r.name);
    joinBy(thrRigctl, deadline, "Rigctl");
  }
  // A menu confirmation still running (network save, update script) ends
  // first; its command has been ended as well.
  if (!JoinMenuActions(1000)) gLeftBehind = true;

  // Both were made when the bit rate was set, even if the encoder then failed.
  if (enc) opus_encoder_destroy(enc);
  if (dec) opus_decoder_destroy(dec);
  w->opusEncoder = nullptr;
  w->opusDecoder = nullptr;
  diag("Closed!\n");

  gStartupDone = 0;
  // Handed to the caller once; a later run starts from 0 again.
  const int status = gExitStatus.exchange(0);
  // A thread left behind may still use the record: it stays, and goes with
  // the process.
  if (gLeftBehind) return status;

  // Every thread has been waited for; once no stop request is still using the
  // record, nothing refers to it any more.
  gWorks = nullptr;
  while (gStopsInFlight.load() != 0) std::this_thread::yield();
  fbRelease(w->fb);
  delete[] w->calRows;
  delete w->spectrum;
  delete w->serParams;
  delete w->setup;
  delete w->serMut;
  delete w->wsMutex;
  delete w;
  return status;
}

namespace {
void onStopSignal(int) { requestStop(); }
}  // namespace

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
