// USB identity of the maker's transceivers: the spectrum reader looks for them
// and the sandbox's simulated device answers with them.
#pragma once

#include <cstdint>

constexpr uint16_t KAV_VENDOR_ID = 0x1209;
constexpr uint16_t KAV_ZEM_PID = 0x5a01;
constexpr uint16_t KAV_R1_PID = 0x5a02;
constexpr uint16_t KAV_R2_PID = 0x5a03;
