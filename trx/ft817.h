// The FT-817 CAT follower: the `CatSerial` thread polls an FT-817 (or a
// transceiver speaking its byte protocol) for frequency and mode and stores the
// decoded frequency in catFreqHz, which the monitor loop follows. The port and
// the state variables belong to the CatSerial thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct Works;

// 3 send the poll, 2 read the answer, 1 decode it.
extern std::atomic<int> catProcessStatus;
// Opcode of the command last sent (3) or 0 once its answer is used.
extern std::atomic<int> lastCommandSent;
// Empty 1 ms polls since the last command was written.
extern std::atomic<int> counterimeoutCAT;

constexpr int CAT_SERIAL_TIMEOUT_POLLS = 1500;
constexpr int FT817_ANSWER_LEN = 5;
constexpr uint8_t FT817_READ_FREQ_MODE = 0x03;

void CatSerial(Works* works);
// Writes all bytes; returns false when the port refuses them for good.
// counterimeoutCAT restarts at 0 either way.
bool writeSerialCatPort(int fd, const uint8_t* data, int length, Works* works);
// Decodes one answer into catFreqHz (only after a frequency poll).
void DecodeCatSerialCmd(Works* works, const uint8_t* buf, int length);
// 1 when the byte is not a valid BCD pair (either nibble above 9), else 0.
int VerifyByteFreq(uint8_t b);

// The frequency in Hz carried by an answer; false when it is shorter than an
// answer or a frequency byte is not BCD.
bool Ft817AnswerFreq(const uint8_t* buf, int length, int32_t* hz);

// 1: the pauses of the follower are real; 0: skipped (fuzzing the decoder).
extern std::atomic<int> catSerialSleepScale;

// Set by the starter while it ends a CatSerial thread still running (its flag
// switched off and on again at once) before it starts the new one.
extern std::atomic<int> catSerialStopReq;

// The controller as CAT master: commands that other threads (the Hamlib
// server) ask the CatSerial thread to send, one between two of its polls, so
// the follower's poll, its answer and its time-out stay as they are.
struct Ft817Job {
  uint8_t cmd[5] = {};
  int answerLen = 1;       // bytes the radio answers (1 for a set: its ack)
  bool afterPoll = false;  // done only once the next poll has been answered
  int64_t expireMs = 0;    // not sent after this monotonic time (0: always sent)
  uint8_t answer[8] = {};
  // 0 queued or in progress; 1 answered; -1 no answer, port failed or link
  // off; -2 expired before it could be sent. Written last, by CatSerial.
  std::atomic<int> state{0};
};
constexpr int FT817_JOB_QUEUE = 8;
// Queues a job for the CatSerial thread; false (and the job untouched) when
// the follower is not running or FT817_JOB_QUEUE jobs already wait. An urgent
// job (releasing PTT) goes first and is never refused for a full queue.
bool Ft817Submit(std::shared_ptr<Ft817Job> job, bool urgent = false);
// The mode byte of the last decoded poll answer, -1 before the first.
extern std::atomic<int> catModeByte;
