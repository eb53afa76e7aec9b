// The sandbox's sound devices: named ALSA PCMs on the sandbox sound card
// plugin (sim/alsa), capture reading a test signal file, playback writing
// into DIR/run/, both in real time. The settings name them.
#pragma once

#include <string>

constexpr const char SANDBOX_PCM_CAPTURE[] = "zemsim_in";
constexpr const char SANDBOX_PCM_PLAYBACK[] = "zemsim_out";
// Raw S16_LE 48 kHz stereo: the capture signal and the played audio.
constexpr const char SANDBOX_AUDIO_IN[] = "/run/audio-in.raw";
constexpr const char SANDBOX_AUDIO_OUT[] = "/run/audio-out.raw";

// Writes ROOT/etc/asound.conf with the two PCMs over the plugin at
// pluginPath, a test signal (a 1 kHz tone, left and right) when ROOT has
// none, and points ALSA at the configuration. Call before any thread starts.
bool prepareSandboxSound(const std::string& root, const std::string& pluginPath, std::string* error);
