/*
 * Defines the cross-thread counters once, constant-initialised to zero before any thread starts.
 */
#include "state/shared.h"

std::atomic<int> waitZEM{0};
std::atomic<int> startInitThread{0};
std::atomic<int> StepTune1{0};
std::atomic<int> CntIP{0}, CntDNS{0}, CntNetMask{0}, CntGateway{0};
