// Counters and flags outside the works record that threads of several layers
// share: the loading-screen steps and the network-address digit counters. The
// start-up code (app/) and the key and menu handlers write them.
#pragma once

#include <atomic>

extern std::atomic<int> waitZEM;
extern std::atomic<int> startInitThread;
extern std::atomic<int> StepTune1;
extern std::atomic<int> CntIP, CntDNS, CntNetMask, CntGateway;
