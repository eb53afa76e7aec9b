// zemscreens: the screen gallery. Builds a state record on a fresh sandbox
// root in this process (as the tests do), walks it through every page and
// overlay with the panel keys' dispatcher, composes each frame with the
// monitor loop's frame composition and writes the screen as a PNG, plus an
// index.html that shows them side by side.
//   zemscreens PICTUREDIR OUTDIR
// PICTUREDIR holds the background pictures of the build (build/assets).
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/commands.h"
#include "app/startup.h"
#include "config/banks.h"
#include "config/calibration.h"
#include "config/filters.h"
#include "config/settings.h"
#include "config/tablefile.h"
#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "state/alarms.h"
#include "state/queue.h"
#include "state/works.h"
#include "ui/dispatch.h"
#include "ui/menu.h"
#include "ui/monitor.h"
#include "ui/network.h"
#include "ui/pages.h"
#include "ui/plot.h"

namespace {

constexpr int kW = 800, kH = 480;

bool writePng(const std::string& path, const Framebuffer* fb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(kW * 3);
  for (int y = 0; y < kH; ++y) {
    const uint8_t* src = fb->screen + static_cast<size_t>(y) * fb->lineLength;
    for (int x = 0; x < kW; ++x) {
      row[3 * x + 0] = src[4 * x + 2];
      row[3 * x + 1] = src[4 * x + 1];
      row[3 * x + 2] = src[4 * x + 0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// The monitor loop's idle clock, moved by hand for the screen saver.
std::atomic<int64_t> gFakeMs{0};
int64_t fakeClock() { return gFakeMs.load(); }

struct Shot {
  std::string file, title, how;
};

class Gallery {
 public:
  Gallery(std::string out) : out_(std::move(out)) {}
  Works* w = nullptr;
  std::vector<Shot> shots;
  int failures = 0;

  // A short press (released) or a long press of key 1-6, through the dispatcher.
  void press(unsigned key) { DecodeTasto(w, key, 0); }
  void hold(unsigned key) { DecodeTasto(w, key, static_cast<uint8_t>(1u << (key - 1))); }

  // Moves the settings menu to entry idx with UP/DOWN, as the operator does.
  void menuTo(int idx) {
    for (int i = 0; i < 40 && w->menuIdx.load() != idx; ++i) press(4);
  }

  // Checks that the keys led where the picture says; a wrong page is reported
  // and the picture is still taken, so the gallery shows what the keys did.
  void expectPage(int page, const char* what) {
    if (w->page.load() != page) {
      std::fprintf(stderr, "zemscreens: %s: page %d, expected %d\n", what, w->page.load(), page);
      ++failures;
    }
  }

  void frame() {
    MonitorFrame(w, true);
    while (TakeCMDLinear(w) >= 0) {
    }
  }

  void snap(const std::string& name, const std::string& title, const std::string& how, bool compose = true) {
    if (compose) frame();
    const std::string file = name + ".png";
    if (!writePng(out_ + "/" + file, w->fb)) {
      std::fprintf(stderr, "zemscreens: cannot write %s/%s\n", out_.c_str(), file.c_str());
      ++failures;
      return;
    }
    shots.push_back({file, title, how});
    std::printf("  %s\n", file.c_str());
  }

  void writeIndex() {
    std::ofstream f(out_ + "/index.html");
    f << "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Front panel screens</title>\n"
         "<style>body{font-family:sans-serif;background:#222;color:#ddd;margin:16px}"
         ".grid{display:flex;flex-wrap:wrap;gap:16px}figure{margin:0;width:400px}"
         "img{width:400px;height:240px;border:1px solid #555;image-rendering:auto}"
         "figcaption{font-size:13px;margin-top:4px}figcaption b{color:#fc6}</style></head>\n"
         "<body><h1>Front panel screens</h1>\n<p>Each picture is the 800 &times; 480 screen as the monitor loop "
         "composes it; click one for full size.</p>\n<div class=\"grid\">\n";
    for (const Shot& s : shots)
      f << "<figure><a href=\"" << s.file << "\"><img src=\"" << s.file << "\" alt=\"" << s.title
        << "\"></a><figcaption><b>" << s.title << "</b><br>" << s.how << "</figcaption></figure>\n";
    f << "</div></body></html>\n";
  }

 private:
  std::string out_;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Readings of a unit on 20 m with a 100 W carrier, in place of the amplifier link.
void telemetry(Works* w) {
  w->powerModel = '1';
  number_ofStep_meter_FWD = 120;  // as the identity reply sets it for this model
  w->regionCode = '0';
  w->ampSerial.set("ZL120-004711");
  w->ampSerialExt.set("A3");
  w->ampHwVersion.set("3");
  w->ampFwVersion.set("002.014");
  w->fwdPowerW = 96.5f;
  w->fwdPeakW = 98.0f;
  w->reflPowerW = 1.8f;
  w->inPowerW = 4.2f;
  w->swr = 1.32f;
  w->rawInPower = 312;
  w->rawFwdPower = 2870;
  w->rawReflPower = 140;
  w->currentRaw = 2650.0f;
  w->temp1C = 41.5f;
  w->temp2C = 38.0f;
  w->cpuTempC = 45.1f;
  w->gpuTempC = 47.2f;
  w->fanPercentSent = 35;
  w->sensorFreqHz = 14195000;
  w->ampStatus0 = 0x01;
  w->ampStandby = 0;  // the amplifier reports operate
  w->retryTotal = 17;
  w->retryStops = 2;
  w->panelData[0] = 0x12;
  w->panelData[1] = 48;   // 12 V rail
  w->panelData[2] = 60;   // 15 V rail
  w->panelData[3] = 190;  // 120 W supply, about 47.5 V
  w->lanText.set("LAN 192.168.1.10");
}

// A station's memory table: limits, attenuators and antennas per band, the
// first two rows at the edge of the "no limit" rule.
void stationTable(Works* w) {
  std::lock_guard<std::mutex> l(stationTablesMutex());
  const float pwr[] = {0.09f, 0.1f, 60.0f, 120.0f, 100.0f, 120.0f, 110.0f, 120.0f, 90.0f, 80.0f, 50.0f};
  const byte ant[] = {3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 2};
  const int rows = w->antennaTabRows.load();
  for (int i = 0; i < rows && i < ANTENNA_ROWS; ++i) {
    AntennaRow& r = w->antennaTab[i];
    r.pwr = pwr[i];
    r.ampEnable = i == 2 ? 0 : 1;
    r.antenna = ant[i];
    r.attIdx = static_cast<byte>(i == 0 ? 2 : i == 9 ? 1 : 0);
    r.atuBypass = i == 10 ? 1 : 0;
  }
}

// A receiver's view of 20 m for the spectrum pages: noise and a few signals.
void spectrum(Works* w) {
  std::lock_guard<std::mutex> l(*w->serMut);
  const int n = static_cast<int>(sizeof w->serSpectrum / sizeof w->serSpectrum[0]);
  uint32_t seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    float v = -96.0f + static_cast<float>((seed >> 16) % 600) / 100.0f;
    for (int c : {n / 2, n / 2 + 90, n / 2 - 160, n / 2 + 250}) {
      const int d = i - c;
      if (d > -6 && d < 6) v = std::max(v, -40.0f - 6.0f * static_cast<float>(d * d) - (c == n / 2 ? 0 : 15.0f));
    }
    w->serSpectrum[i] = v;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: zemscreens PICTUREDIR OUTDIR\n"
      "Draws every page and overlay of the panel, driven by its keys, as PNGs in OUTDIR with\n"
      "an index.html (make screens).\n"
      "  PICTUREDIR  the background pictures (the build's assets directory)\n"
      "  OUTDIR      where the pictures go (made when missing; old PNGs there are removed)\n"
      "  --help      this text\n";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
  if (argc != 3) {
    std::fprintf(stderr, "zemscreens: %s\n%s", argc < 3 ? "PICTUREDIR and OUTDIR are needed" : "too many arguments",
                 usage);
    return 2;
  }
  const std::string pictures = std::filesystem::absolute(argv[1]).string();
  const std::string out = std::filesystem::absolute(argv[2]).string();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  for (const auto& e : std::filesystem::directory_iterator(out, ec))
    if (e.path().extension() == ".png") std::filesystem::remove(e.path(), ec);

  char tmpl[] = "/tmp/zemscreens.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  std::string error;
  if (!dir || !prepareSandbox(dir, &error) || !linkSandboxPictures(dir, pictures, &error)) {
    std::fprintf(stderr, "zemscreens: sandbox: %s\n", error.c_str());
    return 1;
  }
  const std::string root = dir;
  SystemProfile prof = sandboxProfile(root);
  prof.pauseScale = 0.0;
  setProfile(prof);
  if (chdir((root + "/opt/ZemLum").c_str()) != 0) return 1;
  // The controller's progress lines go to a log beside the pictures.
  const std::string logPath = out + "/zemscreens.log";
  if (!std::freopen(logPath.c_str(), "w", stderr)) return 1;

  // Station files: a unit name, filter files on the USB stick (one good, one
  // with a bad enable flag), the network file.
  writeText(root + "/opt/set/name.txt", "IK0XYZ  ZEM LUM 120\n");
  writeText(root + "/mnt/filters_contest.txt", "1800000 2000000 1\n3500000 3800000 1\n7000000 7200000 1\n");
  writeText(root + "/mnt/filters_broken.txt", "1800000 2000000 1\n3500000 3800000 7\n");
  writeText(root + "/etc/network/interfaces",
            "auto eth0\niface eth0 inet static\naddress 192.168.1.10\nnetmask 255.255.255.0\n"
            "gateway 192.168.1.1\ndns-nameservers 192.168.1.1\n");

  Framebuffer* fb = fbMakeOffscreen(kW, kH, 32);
  auto* w = new Works();
  std::snprintf(w->version, sizeof w->version, "%s", ZEM_VERSION);
  w->fb = fb;
  w->setup = new Pexasetup();
  w->serMut = new std::mutex;
  w->wsMutex = new std::mutex;
  w->serParams = new SerParams();
  w->spectrum = new SpectrumRecord();
  ClearCMDLinear(w);
  InitGlobalVar(w);
  w->running = 1;
  ReadConfigFile(w);
  VerifyTemperature(w);
  LoadNameZEMLUM(w);
  ReadVentolaFile(w, 0);
  ReadVentolaFile(w, 1);
  ReadVentolaFile(w, 2);
  LoadTabFiltri(w);
  readSetup(w);
  InitGrid();
  LoadAllBankTable(w, w->bankIdx);
  ReadLanParam();
  w->followedBand = -1;
  InitAlarmDesc(w);
  w->alarmsMuted = 0;
  w->autoTuneMode = 1;  // tuning enabled: the manual tuning page opens
  w->lanInfoBusy = 1;   // no network-information thread behind the pictures
  telemetry(w);
  stationTable(w);
  SaveTabConfig(w, w->bankIdx);  // kept in the bank file: the row editor's BACK reloads it
  spectrum(w);

  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22, 1);
  TTFLoad("/opt/fonts/PTS55F_W.ttf", 22, 2);
  TTFLoad("/opt/fonts/PTS75F_W.ttf", 24, 4);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 8, 5);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, 6);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24, 7);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30, 9);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18, 10);
  TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21, 11);

  Gallery g(out);
  g.w = w;
  std::printf("zemscreens: writing %s\n", out.c_str());

  // ---- start-up: splash, loading screen, the status screen at its end ----
  {
    FrameGuard frame(fbLock());
    w->imageName.set("start120");
    getPng(w, 1);
    fbSetBack(fb);
    fbRealize(fb);
  }
  g.snap("01-start", "Start", "start-up splash of the 120 W model (\"start120\")", false);
  {
    // The loading screen thread counts down two seconds and is then stopped;
    // its last frame stays on the screen.
    waitZEM = 10;
    startInitThread = 1;
    std::thread load(LoadThread, w);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    startInitThread = 0;
    load.join();
    w->panelCmdPending = 0;  // no supervisor takes its command here
  }
  g.snap("02-loading", "Loading", "the loading screen counting down over the splash", false);

  InitMenuPexa(w);
  {
    FrameGuard frame(fbLock());
    w->imageName.set("statusB");
    getPng(w, 1);
    fbSetBack(fb);
  }
  w->viewType = 1;
  SetWorkImg(w);
  monitorSetClock(fakeClock);
  gFakeMs = 1000;
  monitorReset(w);
  w->serParams->freqHz = 14195000;  // the transceiver's frequency on the ext-IO link
  g.frame();                        // the first frame reloads the picture over its status line

  // ---- main page, each view ----
  const char* views[] = {
      "", "REFLECTED meter", "SWR meter", "PWR IN meter", "spectrum, 160 kHz span", "spectrum, 80 kHz span"};
  for (int v = 1; v <= 5; ++v) {
    if (v > 1) g.press(6);  // VIEW
    if (w->viewType.load() != v) {
      std::fprintf(stderr, "zemscreens: VIEW gave view %d, expected %d\n", w->viewType.load(), v);
      ++g.failures;
    }
    g.expectPage(0, "main page");
    g.snap("10-main-view" + std::to_string(v), "Main page, view " + std::to_string(v),
           std::string(views[v]) + "; page 0, key 6 VIEW steps the view");
  }
  g.press(6);  // back to view 1
  w->ampStatus1 = 0x01;
  g.snap("11-main-tx", "Main page, transmitting", "view 1 with the amplifier transmitting: red TX box");
  w->ampStatus1 = 0;

  w->tempMode = 1;
  g.snap("14-main-fahrenheit", "Main page in Fahrenheit",
         "temperatures in degrees F: three-digit values run the left text into the supply box");
  w->tempMode = 0;

  // ---- alarms ----
  const int alarmsShown[] = {ALARM_COMM,        ALARM_TEMP2_WARN, ALARM_TUNE_SWR, ALARM_HI_SWR,
                             ALARM_MICRO_RESET, ALARM_REMOTE_CAT, ALARM_AMP_FAULT};
  SetAlarmLine2(w, ALARM_AMP_FAULT, "REFL");
  SetAlarmLine2(w, ALARM_COMM, "Err ST");
  for (int c : alarmsShown) AddErrore(w, c);
  g.snap("12-alarms", "Alarm row, seven alarms",
         "newest left; the oldest of the seven is not shown; key 6 offers RESET / Error");
  VerifyWarningTemporaneiDopoResetBias(w);
  ClearAlarmCtlBits(w, 0xFF);
  AddErrore(w, ALARM_TEMP2_HIGH);
  w->uiNotice = 0x01;
  g.snap("13-temp-alarm", "Temperature alarm alone",
         "alarm 22 only: key 6 keeps VIEW; notice line shows the second-function text");
  w->uiNotice = 0;
  VerifyWarningTemporaneiDopoResetBias(w);
  ClearAlarmCtlBits(w, 0xFF);  // as if the reset had been confirmed

  // ---- settings menu ----
  g.press(5);  // SET
  g.expectPage(1, "SET");
  g.menuTo(3);
  g.snap("20-menu-choose", "Settings menu, choosing", "page 1: UP / DOWN move through the entries");
  g.menuTo(22);
  g.press(6);  // ENTER
  g.expectPage(2, "menu ENTER");
  g.press(5);  // +
  g.snap("21-menu-edit", "Settings menu, editing a value", "page 2: - / + change the value, ENTER confirms");
  g.press(6);
  g.menuTo(18);
  g.press(6);
  g.expectPage(2, "menu ENTER on IP");
  g.press(2);  // < moves the cursor octet
  g.snap("22-menu-edit-lan", "Settings menu, editing the address",
         "page 2 on the LAN address: < / > choose the octet (light grey)");
  g.press(6);
  g.press(1);  // BACK
  g.expectPage(0, "menu BACK");

  // ---- tuning ----
  g.press(4);  // TUNE
  g.expectPage(3, "TUNE");
  g.snap("30-tune", "Tuning", "page 3: fine and complete tune, ATU bypass, manual tuning");
  g.press(6);  // MANUAL
  g.expectPage(4, "MANUAL");
  g.press(3);  // up L
  g.press(5);  // up C
  g.snap("31-tune-manual", "Manual tuning", "page 4: inductor and capacitor steps, network type on key 1");
  g.press(1);  // BACK: save the setting to a bank
  g.expectPage(8, "manual BACK");
  g.snap("32-bank-save", "Saving the tuning to a bank", "page 8: bank and antenna to store the tuner setting");
  g.press(1);  // ESC
  g.expectPage(0, "bank save ESC");

  // ---- memory table ----
  g.hold(1);  // MEM, long
  g.expectPage(6, "MEM long");
  g.press(4);
  g.press(4);  // DOWN to the third row
  g.snap("40-memory-table", "Memory table", "page 6: the bank's band rows, the selected row in orange");
  g.press(6);  // ENTER: row editor
  g.expectPage(7, "memory ENTER");
  g.press(3);  // > to the attenuator column
  g.snap("41-memory-row-edit", "Memory table, editing a row",
         "page 7: the cell being edited in red, < / > choose the column");
  g.press(1);  // BACK
  g.expectPage(6, "row editor BACK");
  g.snap("42-memory-after-back", "Memory table after BACK", "no cell red, the selected row stays orange");
  g.press(5);  // UTIL
  g.expectPage(9, "UTIL");
  g.snap("43-memory-utilities", "Memory utilities", "page 9: copy or reset a bank");
  g.press(2);  // COPY
  g.expectPage(10, "COPY");
  g.press(3);  // DEST + 1
  g.snap("44-memory-copy", "Copying a bank", "page 10: origin and destination banks, START COPY");
  g.press(1);
  g.press(5);
  g.press(3);  // RESET
  g.expectPage(11, "RESET");
  g.snap("45-memory-reset", "Resetting a bank", "page 11: one bank or ALL, START RESET");
  g.press(1);
  g.expectPage(6, "reset BACK");
  g.press(1);
  g.expectPage(0, "memory BACK");

  // ---- receive filters, through the menu ----
  g.press(5);
  g.menuTo(1);  // Rx Filters Settings
  g.press(6);
  g.press(5);  // + arms it
  g.press(6);  // ENTER opens the table
  g.expectPage(12, "Rx Filters ENTER");
  g.press(3);
  g.press(3);
  g.snap("50-filter-table", "Receive filter table", "page 12: always eight rows; Enable / Disable the selected");
  g.press(1);  // ESC
  g.expectPage(0, "filters ESC");

  // ---- filter files on the USB stick, through the FILE entry ----
  g.press(5);
  g.menuTo(31);  // FILE / Load File
  g.press(6);
  g.press(5);
  g.press(6);
  g.expectPage(14, "Load File ENTER");
  g.snap("51-filter-files", "Filter files on the USB stick", "page 14: the .txt files found under /mnt");
  // Select the broken file and try to load it, then the good one.
  auto selectFile = [&](const char* name) {
    for (int i = 0; i < 20; ++i) {
      const int sel = w->usbFileSel.load();
      if (sel >= 0 && sel < w->usbFileCount.load() && std::strcmp(w->usbFiles[sel].name, name) == 0) return;
      g.press(3);  // DOWN
    }
  };
  selectFile("filters_broken.txt");
  g.press(6);  // LOAD
  g.snap("52-filter-file-error", "Filter file with a format error", "page 14 after LOAD on a bad file");
  selectFile("filters_contest.txt");
  g.press(6);
  g.expectPage(15, "LOAD good file");
  g.snap("53-filter-file-confirm", "Filter file confirmation", "page 15: YES loads the file as the filter table");
  g.press(5);  // NO
  g.press(1);  // BACK
  g.expectPage(0, "filter files BACK");

  // ---- information page ----
  w->setup->enableSerial = '0';
  g.hold(6);
  g.expectPage(13, "VIEW long");
  g.snap("60-info", "Status and information page", "page 13: long press of key 6 on the main page");
  g.press(1);
  g.expectPage(0, "info BACK");

  // ---- link fault ----
  w->threadFaultText.set("can't open /dev/ttyAMA0");
  w->threadFault = 1;
  g.frame();  // the page content switches to the fault page after the bar is drawn
  g.expectPage(5, "link fault");
  g.snap("70-link-fault", "Link fault", "a link thread gave up its port: Retry / Cancel");
  w->threadFault = -1;
  g.frame();

  // ---- screen saver ----
  gFakeMs = gFakeMs.load() + 61LL * 60 * 1000;
  g.snap("80-screen-saver", "Screen saver", "after the idle time: the start picture and the unit name");
  g.press(2);  // a key wakes the panel (and does nothing else)
  g.frame();

  // ---- closing ----
  {
    FrameGuard closing(fbLock());
    w->imageName.set("start");
    getPng(w, 1);
    fbSetBack(fb);
    putString(9, 330, 400, "Error! Close Program! Restart hw.", 255, 255, 255, fb);
    fbRealize(fb);
  }
  g.snap("90-closing", "Closing", "the screen left when the program ends", false);

  g.writeIndex();
  w->running = 0;
  // The information page started the ext-IO link; it ends with `running`.
  if (thrSer.joinable()) thrSer.join();
  JoinMenuActions();
  const int shots = static_cast<int>(g.shots.size());
  const int failures = g.failures;
  delete[] w->calRows;
  delete w->spectrum;
  delete w->serParams;
  delete w->wsMutex;
  delete w->serMut;
  delete w->setup;
  delete w;
  fbFreeOffscreen(fb);
  std::filesystem::remove_all(root, ec);
  std::printf("zemscreens: %d pictures, index.html; %d problem(s) (see %s)\n", shots, failures, logPath.c_str());
  return failures == 0 ? 0 : 1;
}
