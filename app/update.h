// Software update and service access: the start-up watchdog that removes the
// last-good-start marker, the remote service shell, and the update scripts.
#pragma once

struct Works;

// Thread entry: after 30 s of running, removes the marker. Ends early (and
// leaves the marker) when the controller shuts down first.
void AggFWThread(Works* works);
void DeleteLastGoodLink();
void RemoteConnection();
int ReadSystemGetpack(Works* works);
int ReadSystemGetpack2(Works* works);
// Reads update-script output: 0 on an "ALLOK" line, else the code of the last
// error line, -1 when there was neither.
int ParseGetpackOutput(const char* text);
