// The sandbox's GPIO register model (internal to the platform layer).
#pragma once

#include <cstdint>
#include <string>

void simGpioOpen();
void simGpioClose();
uint32_t simGpioRead(int word);
void simGpioWrite(int word, uint32_t value);
bool simGpioKey(int key, bool pressed);
// A wait on the wire: the model's clock moves on by us, nothing sleeps.
void simGpioDelay(int us);
uint32_t simGpioInputSeq();
void simGpioWaitInputs(int64_t us, uint32_t seq);
std::string simGpioControl(const std::string& line);
