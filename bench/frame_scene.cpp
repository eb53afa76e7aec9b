// The frame that the frame benchmarks compose (see frame_scene.h).
#include "frame_scene.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "display/framebuffer.h"
#include "display/image.h"
#include "display/text.h"
#include "platform/platform.h"
#include "state/works.h"

Screen::Screen() : w(new Works()), fb(fbMakeOffscreen(800, 480, 32)) {
  {
    w->fb = fb;
    setLogSink([](LogLevel, const std::string&) {});
    const char* sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    TTFLoad(bold, 24, 0);
    TTFLoad(sans, 22, 1);
    TTFLoad("/usr/share/fonts/truetype/paratype/PTS75F.ttf", 24, 4);
    TTFLoad(sans, 14, 6);
    TTFLoad(sans, 20, 8);
    TTFLoad(sans, 18, 10);
    if (chdir(ZEM_BINARY_DIR "/assets") == 0) {
      w->imageName.set("img1");
      getPng(w, 1);
    }
    setLogSink({});
  }
}

Screen& screen() {
  static Screen s;
  return s;
}

namespace {
void needle(Framebuffer* fb, int cx, int cy, float v, float full, unsigned r) {
  const double th = (0.24 - v * 0.48 / full) * 3.141692653;
  const int x = static_cast<int>(cx - 200 * std::sin(th) + 15 * std::cos(th + 1.5708463265));
  const int y = static_cast<int>(cy - 200 * std::cos(th) + 15 * std::sin(th + 1.5708463265));
  for (int dx = -1; dx <= 1; ++dx) DrawLine(cx + dx, cy, x, y, r, 0, 0, fb, 0);
}

}  // namespace

void drawFrame(Works* w, Framebuffer* fb, const char* part) {
  // Each part alone when named (frame_count counts them one by one).
  auto in = [part](const char* name) { return !part || std::strcmp(part, name) == 0; };
  // Status line and unit name.
  if (in("status")) {
    const char* status = "192.168.1.50 2026-12-18 14:03:27";
    putString(6, 780 - getStringSpace(6, status), 17, status, 255, 255, 255, fb);
  }
  // Soft-key bar: cells, marks, frames, twelve labels.
  if (in("bar-fills")) {
    static const int cells[6][2] = {{0, 131}, {133, 264}, {266, 397}, {399, 530}, {532, 663}, {665, 800}};
    for (int y = 420; y < 480; ++y)
      for (auto& c : cells) DrawHorizontalLine(c[0], y, c[1], 40, 40, 40, fb, 0);
    DrawHorizontalLine(2, 478, 128, 250, 150, 0, fb, 0);
    DrawHorizontalLine(2, 479, 128, 250, 150, 0, fb, 0);
  }
  if (in("bar-frames")) {
    static const int tops[6][2] = {{1, 130}, {134, 263}, {267, 396}, {400, 530}, {533, 663}, {666, 799}};
    for (auto& t : tops) DrawHorizontalLine(t[0], 420, t[1], 120, 120, 120, fb, 0);
    for (int x : {130, 263, 396, 529, 662, 799}) DrawLine(x, 420, x, 479, 120, 120, 120, fb, 0);
  }
  if (in("bar-labels")) {
    static const char* labels[12] = {"  MEM",  "BANK0", " IN-ATT", "    0dB", "   ANT",   "     1",
                                     "  TUNE", " ",     "   SET",  " ",       "   VIEW ", "    1"};
    static const int lx[6][2] = {{20, 30}, {143, 153}, {276, 286}, {409, 419}, {542, 552}, {675, 695}};
    for (int k = 0; k < 6; ++k) {
      putString(0, lx[k][0], 445, labels[2 * k], 250, 150, 0, fb);
      putString(1, lx[k][1], 472, labels[2 * k + 1], 250, 150, 0, fb);
    }
  }
  // First and second status rows.
  if (in("rows")) {
    static const int row1[7][3] = {{1, 110, 10},    {115, 260, 125}, {265, 400, 275}, {405, 520, 415},
                                   {525, 600, 535}, {605, 710, 615}, {715, 799, 725}};
    static const char* row1Text[7] = {"ZUZEDE", "  Coax:RTX", "Band:20m", "Att 0dB", "Ant 1", "Atu: On", "Local"};
    for (int i = 0; i < 7; ++i) {
      DrawRect(w, row1[i][0], 278, row1[i][1], 303, 200, 200, 200);
      putString(8, row1[i][2], 298, row1Text[i], 0, 200, 255, fb);
    }
    DrawRect(w, 1, 307, 400, 332, 100, 100, 100);
    DrawRect(w, 405, 307, 799, 332, 100, 100, 100);
    putString(8, 10, 327,
              "PA1:41.5\xC2\xB0"
              "C   P2:39.0\xC2\xB0"
              "C    CPU:45.1\xC2\xB0"
              "C",
              0, 200, 0, fb);
    putString(8, 415, 327, "PA Voltage: 13.8V       Current: 07.2A", 0, 200, 0, fb);
  }
  // One alarm box.
  if (in("alarm")) {
    for (int y = 370; y < 415; ++y) DrawHorizontalLine(5, y, 130, 255, 30, 0, fb, 0);
    DrawLine(5, 370, 5, 415, 255, 255, 255, fb, 0);
    DrawLine(130, 370, 130, 415, 255, 255, 255, fb, 0);
    DrawHorizontalLine(6, 370, 131, 255, 255, 255, fb, 0);
    DrawHorizontalLine(6, 415, 131, 255, 255, 255, fb, 0);
    putString(10, 9, 390, "HI SWR", 250, 250, 250, fb);
    putString(10, 9, 410, "ANT 1", 250, 250, 250, fb);
  }
  // Meters: texts, live and peak needles, the frequency.
  if (in("meter-texts")) {
    putString(8, 535, 160, "REFLECTED", 0, 0, 0, fb);
    putString(8, 565, 180, "2.4W", 0, 0, 0, fb);
  }
  if (in("needles")) {
    needle(fb, 590, 260, 2.4f, 60, 255);
    needle(fb, 590, 260, 3.1f, 60, 0);
    needle(fb, 210, 260, 47.5f, 60, 255);
    needle(fb, 210, 260, 51.0f, 60, 0);
  }
  if (in("freq")) putString(4, 339, 52, "14.070MHz", 0, 0, 0, fb);
  if (in("meter-texts")) {
    putString(8, 155, 160, "FORWARD", 0, 0, 0, fb);
    putString(8, 180, 180, "47.5W", 0, 0, 0, fb);
  }
}
