// Background pictures: loads "<imageName>.png" from the working directory into
// the background buffer (or the back buffer, then shown). Called by the start-up
// screens, the monitor loop and the key handlers; it touches no shared state
// besides the target buffer, which it writes only after the whole file decoded.
#pragma once

#include <cstdint>
#include <cstdio>

struct Works;
struct Framebuffer;

// Loads the picture named by works->imageName; toBackground non-zero targets
// the background buffer, zero the back buffer followed by fbRealize.
void getPng(Works* works, int toBackground);

// The decoder behind getPng, on an open stream: name is the file name used in
// the messages, target one of the framebuffer's buffers. Returns true when the
// picture was copied; on false the target is untouched and the reason logged.
// The stream stays open (the caller closes it).
bool pngLoadStream(FILE* f, const char* name, Framebuffer* fb, uint8_t* target);
