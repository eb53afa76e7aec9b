// Tuning quality of the three search programs over the RF model's fixed set of
// antenna loads (every band, SWR in bypass 1.5 to 10): final SWR and steps of
// each program beside the model's optimum over every code pair and network.
// The searches run on their own state record in a sandbox, one TuneTask per
// simulated status reply, with the pauses of a tune skipped. Single-threaded.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "amp/autotune.h"
#include "config/calibration.h"
#include "config/tunemem.h"
#include "platform/platform.h"
#include "platform/sandbox.h"
#include "sim/lib/amp_calibration.h"
#include "sim/lib/rf_model.h"
#include "state/queue.h"
#include "state/works.h"

namespace {

void noSleep(int32_t) {}

struct Outcome {
  double swr = 0;      // SWR of the word the amplifier is left on
  int steps = 0;       // status replies from the start to the end of the tune
  bool limit = false;  // ended by the step limit
  uint32_t word = 0;
};

struct Rig {
  Works* w = nullptr;
  std::vector<CalRow> rows;

  Rig() {
    w = new Works();
    w->setup = new Pexasetup();
    ClearCMDLinear(w);
    InitGlobalVar(w);
    w->running = 1;
    std::string cal = ampsim::calibrationFileText(60);
    rows = ParseConfigText(cal.data(), cal.size());
    w->calRows = rows.data();
    w->calRowCount = static_cast<int>(rows.size());
    w->alarmsMuted = 0;
    w->autoTuneMode = 1;
    w->modeWorkIdx = 0;  // Generic: the amplifier's transmit bit is the carrier
    w->autoTuneMaxCycles = 0;
    w->swrEscAutoTune = 0;
  }

  // One tune of the program on the load, starting from the word start.
  Outcome run(const rfsim::LoadCase& lc, char tipo, bool fine, uint32_t start) {
    const rfsim::Cplx z = lc.z();
    w->freqHz = static_cast<int>(lc.freqHz);
    w->tsRow = -1;
    w->tuneVal = start;
    ReadTnePar(w);
    w->atuBypass = 0;
    w->tuneState = 0;
    w->setup->autoTuneTipo = tipo;
    w->fineTune = fine ? 1 : 0;
    uint32_t sent = w->tuneVal;
    auto reply = [&] {
      w->swr = static_cast<float>(std::min(100.0, rfsim::swrForWord(sent, z, lc.freqHz)));
      w->fwdPowerW = 50.0f;
      w->ampStatus1 = 1;
    };
    reply();
    StartAutotune(w);
    while (TakeCMDLinear(w) >= 0) {
    }
    w->ampCmdBurst = 0;
    Outcome o;
    while (w->tuneState != 0 && o.steps < 5000) {
      reply();
      TuneTask(w);
      sent = w->tuneVal;
      if (w->tuneState == 2) w->tuneState = 1;  // the protection reset takes a reply
      ++o.steps;
    }
    while (TakeCMDLinear(w) >= 0) {
    }
    o.limit = w->alarmCount > 0;
    w->alarmCount = 0;
    o.word = sent;
    o.swr = rfsim::swrForWord(sent, z, lc.freqHz);
    return o;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// With a load name as argument only that load is tuned, and the search lines
// on standard error are left on.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // The tune memory is written at the end of every tune: keep it in a sandbox.
  char tmpl[] = "/tmp/tune_bench.XXXXXX";
  const char* root = mkdtemp(tmpl);
  std::string err;
  if (!root || !prepareSandbox(root, &err)) {
    std::fprintf(stderr, "tune_bench: no sandbox: %s\n", err.c_str());
    return 1;
  }
  setProfile(sandboxProfile(root));
  SetTuneSleep(noSleep);

  // The search lines go to standard error; silence them while the tunes run.
  fflush(stderr);
  int savedErr = -1;
  FILE* devnull = nullptr;
  if (only.empty()) {
    savedErr = dup(2);
    devnull = std::fopen("/dev/null", "w");
    if (devnull) dup2(fileno(devnull), 2);
  }

  const std::vector<rfsim::LoadCase> loads = rfsim::benchmarkLoads();
  Rig rig;

  struct Row {
    const rfsim::LoadCase* lc;
    rfsim::SearchResult opt;
    Outcome complete, table, fine;
  };
  std::vector<Row> table;
  for (const rfsim::LoadCase& lc : loads) {
    if (!only.empty() && lc.name != only) continue;
    Row r{&lc, rfsim::exhaustiveSearch(lc.z(), lc.freqHz), {}, {}, {}};
    r.complete = rig.run(lc, '0', false, TUNE_BIT_CL);
    r.table = rig.run(lc, '1', false, TUNE_BIT_CL);
    // The fine search refines what is there: here the table-driven result.
    r.fine = rig.run(lc, '0', true, r.table.word);
    table.push_back(r);
  }

  fflush(stderr);
  if (savedErr >= 0) dup2(savedErr, 2);
  if (devnull) std::fclose(devnull);

  std::printf("%-24s %9s %7s %7s | %7s %5s | %7s %5s | %7s %5s\n", "load", "MHz", "bypass", "optimum", "complete",
              "steps", "table", "steps", "fine", "steps");
  auto cell = [](const Outcome& o) {
    static char buf[4][32];
    static int k = 0;
    k = (k + 1) % 4;
    std::snprintf(buf[k], sizeof buf[k], "%7.3f%s %5d", std::min(o.swr, 999.0), o.limit ? "*" : " ", o.steps);
    return buf[k];
  };
  for (const Row& r : table)
    std::printf("%-24s %9.4f %7.2f %7.3f | %s | %s | %s\n", r.lc->name.c_str(), r.lc->freqHz / 1e6, r.opt.bypassSwr,
                r.opt.bestSwr, cell(r.complete), cell(r.table), cell(r.fine));
  std::printf("(* the tune ended with an alarm: step limit or best SWR above 6)\n\n");

  std::printf("%-28s %12s %12s %12s %8s\n", "program", "median ratio", "worst ratio", "median steps", "alarms");
  const char* names[3] = {"complete", "table-driven", "fine (after table-driven)"};
  for (int p = 0; p < 3; ++p) {
    std::vector<double> ratio, steps;
    double worst = 0;
    int alarms = 0;
    for (const Row& r : table) {
      const Outcome& o = p == 0 ? r.complete : p == 1 ? r.table : r.fine;
      double q = o.swr / r.opt.bestSwr;
      ratio.push_back(q);
      worst = std::max(worst, q);
      steps.push_back(o.steps);
      alarms += o.limit ? 1 : 0;
    }
    std::printf("%-28s %12.3f %12.3f %12.0f %8d\n", names[p], median(ratio), worst, median(steps), alarms);
  }
  std::printf("\n%zu loads; step limit %d; no target SWR\n", table.size(), SWRTimeoutCICLI[0]);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
