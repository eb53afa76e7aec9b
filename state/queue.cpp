// Amplifier command ring: 30 slots, producers serialised by one lock, a single
// consumer (the link thread). The indices are atomics so the consumer needs no
// lock; a full ring refuses the new entry instead of reading as empty.
#include "state/queue.h"

#include <mutex>

#include "platform/platform.h"
#include "state/works.h"

namespace {
std::mutex gProducerLock;

int nextIdx(int i) { return i + 1 > AMP_CMD_QUEUE_LEN - 1 ? 0 : i + 1; }
}  // namespace

bool IncPNTIn_CMDLinear(int state, Works* w) {
  std::lock_guard<std::mutex> l(gProducerLock);
  int in = w->ampCmdIn.load(std::memory_order_relaxed);
  int next = nextIdx(in);
  if (next == w->ampCmdOut.load(std::memory_order_acquire)) {
    logErr("amplifier command queue full, command %d dropped", state);
    return false;
  }
  w->ampCmdQueue[in].store(state, std::memory_order_relaxed);
  w->ampCmdIn.store(next, std::memory_order_release);
  return true;
}

bool PushFrontCMDLinear(int state, Works* w) {
  // Under the producers' lock: the slot before the head is free only while
  // no producer fills the last free slot.
  std::lock_guard<std::mutex> l(gProducerLock);
  const int out = w->ampCmdOut.load(std::memory_order_relaxed);
  if (nextIdx(w->ampCmdIn.load(std::memory_order_relaxed)) == out) {
    logErr("amplifier command queue full, command %d dropped", state);
    return false;
  }
  const int prev = out == 0 ? AMP_CMD_QUEUE_LEN - 1 : out - 1;
  w->ampCmdQueue[prev].store(state, std::memory_order_relaxed);
  w->ampCmdOut.store(prev, std::memory_order_release);
  return true;
}

bool QueueEmptyCMDLinear(Works* w) {
  return w->ampCmdIn.load(std::memory_order_acquire) == w->ampCmdOut.load(std::memory_order_relaxed);
}

int TakeCMDLinear(Works* w) {
  int out = w->ampCmdOut.load(std::memory_order_relaxed);
  if (w->ampCmdIn.load(std::memory_order_acquire) == out) return -1;
  int state = w->ampCmdQueue[out].load(std::memory_order_relaxed);
  w->ampCmdQueue[out].store(0, std::memory_order_relaxed);
  w->ampCmdOut.store(nextIdx(out), std::memory_order_release);
  return state;
}

void ClearCMDLinear(Works* w) {
  std::lock_guard<std::mutex> l(gProducerLock);
  for (auto& e : w->ampCmdQueue) e = 0;
  w->ampCmdIn = 0;
  w->ampCmdOut = 0;
}
