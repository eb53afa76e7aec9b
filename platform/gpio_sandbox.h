// The sandbox's GPIO register model (internal to the platform layer).
#pragma once

#include <cstdint>
#include <string>

void simGpioOpen();
void simGpioClose();
uint32_t simGpioRead(int word);
void simGpioWrite(int word, uint32_t value);
bool simGpioKey(int key, bool pressed);
std::string simGpioControl(const std::string& line);
