// The capture and playback threads on the sandbox's sound card (real ALSA,
// paced in real time): a tone from the capture file reaches the client
// chunk by chunk at the chunk rate, and the client's chunks come out in the
// playback file after the pre-buffer.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "platform/sandbox_sound.h"
#include "remote/audio.h"
#include "sandbox_fixture.h"
#include "state/alarms.h"

namespace {
class AudioThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(prepareSandboxSound(box.root(), std::string(ZEM_BINARY_DIR) + "/libasound_module_pcm_zemsim.so", &err))
        << err;
    box.writeFile("/run/lsusb.txt", "Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. USB Audio\n");
    w->alarmsMuted = 0;
    w->chunkSamples = 480;
    w->bufferingChunks = 2;
    w->audioBitrate = 0;
    SET_SETUP_TEXT(w->setup->audioIn, SANDBOX_PCM_CAPTURE);
    SET_SETUP_TEXT(w->setup->audioOut, "hw:1");  // the settings' default names the sandbox card too
    SET_SETUP_TEXT(w->setup->inChannels, "1");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server = sv[0];
    client = sv[1];
    timeval tv{3, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    w->wsFD = server;
    w->serParams->p10bit0 = 1;  // the transceiver's audio on
    playStartDelayMs = 0;
  }
  void TearDown() override {
    w->setup->enableRead = '0';
    w->setup->enableWrite = '0';
    if (t.joinable()) t.join();
    close(client);
    close(server);
    playStartDelayMs = 3000;
  }
  bool readN(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(client, p + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;  // stopped and continued: not the end
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  Sandbox box;
  TestWorks w;
  LogCapture log;
  std::thread t;
  int server = -1, client = -1;
};

TEST_F(AudioThreads, CapturedToneReachesTheClientChunkByChunk) {
  w->remoteConnected = 1;
  w->setup->enableRead = '1';
  t = std::thread(th_leggi, w.w);
  std::vector<int16_t> all;
  const int64_t t0 = monoMs();
  for (int k = 0; k < 40; ++k) {
    uint8_t h[10];
    ASSERT_TRUE(readN(h, 10)) << k;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(h + 4), 2), "SO");
    const uint32_t n = (h[6] << 24) | (h[7] << 16) | (h[8] << 8) | h[9];
    ASSERT_EQ(n, 480u * 4);  // raw: exactly chunkSamples stereo frames
    std::vector<int16_t> s(n / 2);
    ASSERT_TRUE(readN(reinterpret_cast<uint8_t*>(s.data()), n));
    all.insert(all.end(), s.begin(), s.end());
  }
  const int64_t ms = monoMs() - t0;
  // 40 chunks of 10 ms: real time, not as fast as the file can be read. The
  // upper bound only catches a stalled stream: a loaded 2-core machine running
  // the armhf build under qemu took 2.4 s for these 400 ms.
  EXPECT_GT(ms, 250);
  EXPECT_LT(ms, 10000);
  // Mono capture: both channels equal; the tone is 1 kHz (2 crossings a ms).
  int crossings = 0;
  for (size_t i = 0; i + 1 < all.size() / 2; ++i) {
    ASSERT_EQ(all[2 * i], all[2 * i + 1]);
    crossings += (all[2 * i] < 0) != (all[2 * i + 2] < 0);
  }
  EXPECT_NEAR(crossings / (all.size() / 2 / 48.0), 2.0, 0.05);
  w->setup->enableRead = '0';
  t.join();
  EXPECT_TRUE(log.contains(LogLevel::Info, "capture audio interface closed"));
  EXPECT_EQ(ExistError(w.w, ALARM_AUDIO_READ), 0);
}

// Plays `chunks` chunks of a ramp sent at the chunk rate, except that the
// chunks from stallAt on are held back for stallMs and then sent at once;
// returns what was sent, the played audio is in the playback file.
std::vector<int16_t> playRamp(Works* w, int chunks, int stallAt, int stallMs) {
  std::vector<int16_t> sent;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < chunks; ++k) {
    if (k == stallAt) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * k + stallMs));
    std::vector<int16_t> c(960);
    for (int i = 0; i < 480; ++i) c[2 * i] = c[2 * i + 1] = static_cast<int16_t>(1 + (k * 480 + i) % 20000);
    sent.insert(sent.end(), c.begin(), c.end());
    PlayWebSockAudio(w, reinterpret_cast<uint8_t*>(c.data()), 1920);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (k + 1) + (k >= stallAt ? stallMs : 0)));
  }
  return sent;
}

TEST_F(AudioThreads, ClientChunksArePlayedIntoTheFile) {
  // The default pre-buffer, 100 ms.
  w->bufferingChunks = 10;
  w->setup->enableWrite = '1';
  t = std::thread(th_scrivi, w.w);
  ASSERT_TRUE(waitFor([&] { return w->playReady.load() == 1; }, 3000));
  PlaybackNewConnection(w.w);
  PlaybackRingReset(w.w);
  w->remoteConnected = 1;
  const std::vector<int16_t> sent = playRamp(w.w, 40, 40, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w->remoteConnected = 0;
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "output audio interface to be stopped"); }, 3000));
  w->setup->enableWrite = '0';
  t.join();
  EXPECT_TRUE(log.contains(LogLevel::Info, "output audio interface closed"));
  EXPECT_EQ(ExistError(w.w, ALARM_AUDIO_WRITE), 0);

  std::string out = box.readFile(SANDBOX_AUDIO_OUT);
  std::vector<int16_t> got(out.size() / 2);
  std::memcpy(got.data(), out.data(), got.size() * 2);
  // Silence first (pre-buffering), then the chunks in order from the first.
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  ASSERT_LT(first, got.size());
  const size_t n = std::min(got.size() - first, sent.size());
  EXPECT_GT(n, sent.size() / 2);
  size_t same = 0;
  while (same < n && got[first + same] == sent[same]) ++same;
  EXPECT_GT(same, sent.size() / 2) << "played audio departs from the sent at " << same;
}
// The device holds audioBuffers periods of frames (20 ms): all the rest of
// the 100 ms pre-buffer absorbs a late client. One 60 ms stall of the sender
// loses nothing: every chunk is played, in order, with no gap.
TEST_F(AudioThreads, StallShorterThanThePreBufferLosesNothing) {
  w->bufferingChunks = 10;
  w->setup->enableWrite = '1';
  t = std::thread(th_scrivi, w.w);
  ASSERT_TRUE(waitFor([&] { return w->playReady.load() == 1; }, 3000));
  {
    snd_pcm_hw_params_t* hw = nullptr;
    ASSERT_EQ(snd_pcm_hw_params_malloc(&hw), 0);
    snd_pcm_uframes_t frames = 0;
    ASSERT_EQ(snd_pcm_hw_params_current(static_cast<snd_pcm_t*>(w->playHandle.load()), hw), 0);
    snd_pcm_hw_params_get_buffer_size(hw, &frames);
    snd_pcm_hw_params_free(hw);
    EXPECT_EQ(frames, static_cast<snd_pcm_uframes_t>(w->audioBuffers.load() * periodsize));
  }
  PlaybackNewConnection(w.w);
  PlaybackRingReset(w.w);
  w->remoteConnected = 1;
  const std::vector<int16_t> sent = playRamp(w.w, 60, 30, 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w->remoteConnected = 0;
  ASSERT_TRUE(waitFor([&] { return log.contains(LogLevel::Info, "output audio interface to be stopped"); }, 3000));
  w->setup->enableWrite = '0';
  t.join();

  std::string out = box.readFile(SANDBOX_AUDIO_OUT);
  std::vector<int16_t> got(out.size() / 2);
  std::memcpy(got.data(), out.data(), got.size() * 2);
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  ASSERT_LE(first + sent.size(), got.size());
  size_t same = 0;
  while (same < sent.size() && got[first + same] == sent[same]) ++same;
  EXPECT_EQ(same, sent.size()) << "played audio departs from the sent at chunk " << same / 960;
}

TEST_F(AudioThreads, BothThreadsEndWhenTheControllerStops) {
  // Capture streaming, playback waiting for its client: a stop ends both.
  w->remoteConnected = 1;
  w->setup->enableRead = '1';
  w->setup->enableWrite = '1';
  t = std::thread(th_leggi, w.w);
  std::thread play(th_scrivi, w.w);
  uint8_t h[10];
  ASSERT_TRUE(readN(h, 10));
  w->remoteConnected = 0;
  ASSERT_TRUE(waitFor([&] { return w->playReady.load() == 1; }, 3000));
  w->running = 0;
  std::atomic<bool> ended{false};
  std::thread joiner([&] {
    t.join();
    play.join();
    ended = true;
  });
  const bool inTime = waitFor([&] { return ended.load(); }, 3000);
  if (!inTime) {
    w->setup->enableRead = '0';
    w->setup->enableWrite = '0';
  }
  joiner.join();
  EXPECT_TRUE(inTime);
  EXPECT_EQ(w->playReady.load(), 0);
  EXPECT_EQ(w->captureHandle.load(), nullptr);
  EXPECT_EQ(w->playHandle.load(), nullptr);
}
}  // namespace
