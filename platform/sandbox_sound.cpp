// Sandbox sound configuration: the ALSA configuration naming the sandbox's
// PCMs and the default capture signal. Runs once before the controller.
#include "platform/sandbox_sound.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

bool prepareSandboxSound(const std::string& root, const std::string& pluginPath, std::string* error) {
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/run").c_str(), 0755);
  const std::string conf = root + "/etc/asound.conf";
  std::ofstream f(conf, std::ios::trunc);
  f << "# The sandbox's sound card (written by the sandbox; rewritten at each start).\n"
    << "pcm_type.zemsim { lib \"" << pluginPath << "\" }\n"
    << "pcm." << SANDBOX_PCM_CAPTURE << " { type plug slave.pcm { type zemsim infile \"" << root << SANDBOX_AUDIO_IN
    << "\" } }\n"
    << "pcm." << SANDBOX_PCM_PLAYBACK << " { type plug slave.pcm { type zemsim outfile \"" << root << SANDBOX_AUDIO_OUT
    << "\" } }\n"
    << "# The unit's card names (hw:1, the settings' default) are the sandbox card too.\n"
    << "pcm.!hw { @args [ CARD DEV SUBDEV ] @args.CARD { type string default \"0\" }\n"
    << "  @args.DEV { type integer default 0 } @args.SUBDEV { type integer default -1 }\n"
    << "  type plug slave.pcm { type zemsim infile \"" << root << SANDBOX_AUDIO_IN << "\" outfile \"" << root
    << SANDBOX_AUDIO_OUT << "\" } }\n";
  f.close();
  if (!f) {
    *error = "cannot write " + conf;
    return false;
  }
  const std::string in = root + SANDBOX_AUDIO_IN;
  struct stat st {};
  if (stat(in.c_str(), &st) != 0) {
    // One second of 1 kHz at a quarter of full scale: a whole number of cycles, so it loops cleanly.
    std::vector<int16_t> s(48000 * 2);
    for (int i = 0; i < 48000; ++i)
      s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(std::lround(8192 * std::sin(2 * M_PI * 1000.0 * i / 48000)));
    std::ofstream o(in, std::ios::binary);
    o.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
    if (!o) {
      *error = "cannot write " + in;
      return false;
    }
  }
  // libasound reads these files in this order; the system's own comes first.
  const std::string path = "/usr/share/alsa/alsa.conf:" + conf;
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return true;
}
