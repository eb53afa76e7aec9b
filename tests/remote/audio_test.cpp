// The playback ring and the received-chunk path: pre-buffering, the length
// checks on a client's "SO" payload, Opus decoding with damaged packets,
// mono capture spread over both channels, and the two failure exits.
#include "remote/audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <vector>

#include "sandbox_fixture.h"
#include "state/alarms.h"
#include "trx/extio.h"

namespace {
class PlaybackRing : public ::testing::Test {
 protected:
  void SetUp() override {
    w->chunkSamples = 240;
    w->bufferingChunks = 2;
    w->audioBitrate = 0;
    w->setup->enableWrite = '1';
    w->serParams->p10bit0 = 1;  // the transceiver's audio on
    ASSERT_TRUE(PlaybackRingAlloc(w.w));
    w->playReady = 1;
    PlaybackNewConnection(w.w);
    PlaybackRingReset(w.w);
  }
  void TearDown() override {
    PlaybackRingFree(w.w);
    if (dec) opus_decoder_destroy(dec);
  }
  // A raw chunk whose every sample is v.
  std::vector<uint8_t> rawChunk(int16_t v, int frames = 240) {
    std::vector<int16_t> s(static_cast<size_t>(frames) * 2, v);
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
  }
  void play(const std::vector<uint8_t>& b) { PlayWebSockAudio(w.w, b.data(), static_cast<uint32_t>(b.size())); }
  std::vector<int16_t> period() {
    std::vector<int16_t> p(periodsize * 2, -1);
    PlaybackTakePeriod(w.w, p.data());
    return p;
  }
  void useOpus() {
    int err = 0;
    dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    w->opusDecoder = dec;
    w->audioBitrate = 64000;
  }
  TestWorks w;
  OpusDecoder* dec = nullptr;
};

TEST_F(PlaybackRing, PreBuffersBeforePlaying) {
  play(rawChunk(100));
  play(rawChunk(200));
  // Two chunks buffered: the device still gets silence and stays at slot 0.
  EXPECT_EQ(w->playStarted.load(), 0);
  EXPECT_EQ(period(), std::vector<int16_t>(periodsize * 2, 0));
  EXPECT_EQ(w->ringRead.load(), 0);
  play(rawChunk(300));
  EXPECT_EQ(w->playStarted.load(), 1);
  EXPECT_EQ(w->ringWrite.load(), 3);
  // Playing from the start of the ring, period by period: five periods per
  // 240-frame chunk.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(period(), std::vector<int16_t>(periodsize * 2, 100)) << i;
  EXPECT_EQ(period(), std::vector<int16_t>(periodsize * 2, 200));
  EXPECT_EQ(w->ringRead.load(), 6);
}

TEST_F(PlaybackRing, ReadCounterWrapsAtTheRingsPeriods) {
  w->playStarted = 1;
  w->ringRead = PLAY_RING_CHUNKS * 240 / periodsize - 1;
  period();
  EXPECT_EQ(w->ringRead.load(), 0);
  w->ringWrite = PLAY_RING_CHUNKS - 1;
  w->ringFill = 0;
  play(rawChunk(7));
  EXPECT_EQ(w->ringWrite.load(), 0);
}

TEST_F(PlaybackRing, RawLengthIsCheckedAgainstTheSlot) {
  struct Case {
    size_t bytes;
    bool taken;
  } cases[] = {
      {0, false},            // nothing
      {240 * 4 + 4, false},  // one frame more than a slot holds
      {4000000, false},      // a client's length far beyond the slot
      {10, false},           // not whole stereo frames
      {240 * 4, true},       // a full chunk
      {4, true},             // one frame: the rest of the slot is silence
  };
  std::vector<uint8_t> big(4000000, 0x55);
  for (const Case& c : cases) {
    const int before = w->ringWrite.load();
    PlayWebSockAudio(w.w, big.data(), static_cast<uint32_t>(c.bytes));
    EXPECT_EQ(w->ringWrite.load() != before, c.taken) << c.bytes;
  }
  // The one-frame chunk in slot 1: its first frame and silence after it.
  w->playStarted = 1;
  w->ringRead = 240 / periodsize;
  std::vector<int16_t> p = period();
  EXPECT_EQ(p[0], 0x5555);
  EXPECT_EQ(p[1], 0x5555);
  EXPECT_EQ(p[2], 0);
}

TEST_F(PlaybackRing, NothingIsTakenWhilePlaybackIsNotReady) {
  w->playReady = 0;
  play(rawChunk(1));
  w->playReady = 1;
  w->setup->enableWrite = '0';
  play(rawChunk(1));
  EXPECT_EQ(w->ringWrite.load(), 0);
  EXPECT_EQ(w->ringFill.load(), -2);
}

TEST_F(PlaybackRing, DamagedOpusPacketPlaysOneChunkOfSilence) {
  useOpus();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> pcm(480, 0);
  for (int i = 0; i < 240; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * ((i / 12) % 2 ? 1 : -1));
  // Several packets: the decoder's first output is its start-up delay.
  std::vector<std::vector<uint8_t>> pkts;
  for (int k = 0; k < 4; ++k) {
    uint8_t pkt[1000];
    const int n = opus_encode(enc, pcm.data(), 240, pkt, sizeof pkt);
    ASSERT_GT(n, 0);
    pkts.emplace_back(pkt, pkt + n);
  }
  opus_encoder_destroy(enc);

  w->bufferingChunks = 0;
  PlaybackRingReset(w.w);
  // Code 3 with no frames is no Opus packet.
  const uint8_t bad[] = {0x03, 0x00};
  PlayWebSockAudio(w.w, bad, sizeof bad);
  for (auto& p : pkts) play(p);
  EXPECT_EQ(w->ringWrite.load(), 5);
  EXPECT_EQ(w->playStarted.load(), 1);
  w->ringRead = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(period(), std::vector<int16_t>(periodsize * 2, 0)) << i;
  // The good packets after it play on (no stall).
  w->ringRead = 4 * 5;
  bool sound = false;
  for (int i = 0; i < 5; ++i)
    for (int16_t v : period()) sound |= v > 1000 || v < -1000;
  EXPECT_TRUE(sound);
}

// A client that stops sending but stays connected: once its last chunk has
// played, the device hears silence, never the ring's old chunks again; when
// it sends again, its chunks are pre-buffered and played in order.
TEST_F(PlaybackRing, QuietClientLeavesSilenceAndResumesAfterAPreBuffer) {
  for (int16_t v = 1; v <= 5; ++v) play(rawChunk(v));
  ASSERT_EQ(w->playStarted.load(), 1);
  const std::vector<int16_t> silence(periodsize * 2, 0);
  for (int16_t v = 1; v <= 5; ++v)
    for (int i = 0; i < 5; ++i) ASSERT_EQ(period(), std::vector<int16_t>(periodsize * 2, v)) << v;
  // Two laps of the ring with nothing new.
  int stale = 0;
  for (int i = 0; i < 2 * PLAY_RING_CHUNKS * 5; ++i) stale += period() != silence;
  EXPECT_EQ(stale, 0);
  // Back: two chunks fill the pre-buffer again, the third starts playback.
  for (int16_t v = 6; v <= 8; ++v) {
    EXPECT_EQ(period(), silence);
    play(rawChunk(v));
  }
  EXPECT_EQ(w->playStarted.load(), 1);
  for (int16_t v = 6; v <= 8; ++v)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(period(), std::vector<int16_t>(periodsize * 2, v)) << v;
  EXPECT_EQ(period(), silence);
}

// The transceiver's audio flag going off (a parameter frame with byte 10 bit 0
// clear) while playing: the device plays silence until a fresh pre-buffer,
// not the start of the ring over and over.
TEST_F(PlaybackRing, AudioFlagOffRestartsPreBuffering) {
  for (int16_t v = 1; v <= 4; ++v) play(rawChunk(v));
  for (int i = 0; i < 7; ++i) period();
  ASSERT_EQ(w->playStarted.load(), 1);
  uint8_t par[12] = {};
  par[10] = 0x40;  // marker 01, bit 0 clear: audio off
  for (int k = 0; k < 3; ++k) {
    storeParameters(w.w, sizeof par, par);
    EXPECT_EQ(w->playStarted.load(), 0) << k;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(period(), std::vector<int16_t>(periodsize * 2, 0)) << k << " " << i;
  }
  EXPECT_EQ(w->ringFill.load(), -2);
}

// Without the ext-IO link the audio flag never comes: each chunk is dropped,
// and the reason is logged once for the connection.
TEST_F(PlaybackRing, ChunksDroppedForTheAudioFlagAreExplainedOnce) {
  LogCapture log;
  w->serParams->p10bit0 = 0;
  for (int k = 0; k < 20; ++k) play(rawChunk(9));
  EXPECT_EQ(w->ringWrite.load(), 0);
  auto count = [&] {
    int n = 0;
    for (auto& [lvl, text] : log.lines()) n += text.find("remote audio not played") != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(), 1);
  PlaybackNewConnection(w.w);
  play(rawChunk(9));
  EXPECT_EQ(count(), 2);
}

TEST(CaptureChunk, MonoSamplesFillBothChannels) {
  std::vector<int16_t> buf(8, 0);
  const int16_t mono[4] = {1, -2, 3, 32767};
  std::memcpy(buf.data(), mono, sizeof mono);
  DuplicateMono(buf.data(), 4);
  EXPECT_EQ(buf, (std::vector<int16_t>{1, 1, -2, -2, 3, 3, 32767, 32767}));
}

TEST(AudioExits, RaiseTheirAlarmAndMarkTheRemoteServicesFailed) {
  TestWorks w;
  w->alarmsMuted = 0;
  w->chunkSamples = 240;
  w->setup->enableRead = '1';
  w->setup->enableWrite = '1';
  ASSERT_TRUE(PlaybackRingAlloc(w.w));
  w->playReady = 1;

  ExitAUDIOread(w.w);
  EXPECT_EQ(ExistError(w.w, ALARM_AUDIO_READ), 1);
  EXPECT_EQ(w->setup->enableRead.load(), '0');
  EXPECT_EQ(w->remoteError.load(), 1);
  // Capture failing leaves the client's audio playing.
  EXPECT_EQ(w->playReady.load(), 1);
  EXPECT_EQ(w->setup->enableWrite.load(), '1');

  ExitAUDIOwrite(w.w);
  EXPECT_EQ(ExistError(w.w, ALARM_AUDIO_WRITE), 1);
  EXPECT_EQ(w->setup->enableWrite.load(), '0');
  EXPECT_EQ(w->playReady.load(), 0);
  std::lock_guard<std::mutex> l(w->playRingMutex);
  EXPECT_EQ(w->playRing, nullptr);
}
}  // namespace
