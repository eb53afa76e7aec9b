// The controller on the unit: the unit's profile, no arguments, no environment.
#include "app/startup.h"
#include "platform/platform.h"

int main() {
  setProfile(unitProfile());
  installStopSignals();
  return controllerMain();
}
