// The ext-IO serial link to the maker's transceiver: the `Serial` thread reads
// its parameter and spectrum frames, decodes the parameters into serParams and
// the spectrum into the local plot line (both under serMut), forwards both to
// the remote client, and after each frame sends the requests other threads
// have raised (receive, tune carrier, drive power).
#pragma once

#include <cstdint>

struct Works;
struct SerParams;

constexpr int EXTIO_MAX_PAYLOAD = 1999;
constexpr int EXTIO_TIMEOUT_POLLS = 1500;  // milliseconds without a byte that count as silence
constexpr int EXTIO_SPECTRUM_FIRST = 85;   // first payload byte of the local plot line
constexpr int EXTIO_SPECTRUM_POINTS = 854;
constexpr int EXTIO_ROTATE_LEN = 1024;
constexpr int EXTIO_SPECTRUM_TRIM = 170;    // forwarded length = payload length - this
constexpr int EXTIO_FORWARD_PAR_MAX = 123;  // largest parameter payload one remote frame carries

// Thread entry; ends when `running` drops, when the link's enable character is
// no longer '1' or when StartThreadZEM starts a newer one.
void Serial(Works* works);

// What a read of the port came to.
enum class ExtIoRead { Ok, Stalled, Failed, Ended };

// Reads exactly count bytes. Gives up after EXTIO_TIMEOUT_POLLS ms without a byte in
// a row (Stalled, with the time-out alarm), on a port error or end of file
// (Failed), or when the link is told to end (Ended).
ExtIoRead readSerialPort(Works* works, uint8_t* buf, int count);
// Writes all bytes; a write that moves nothing or is interrupted is repeated a
// bounded number of times. False when the port failed.
bool writeSerialPort(int fd, const char* data, int length, Works* works);

// The payload length from the four length characters (least significant
// first, "0".."?" for 0..15); -1 when one is no length character.
int decodeExtIoLength(const uint8_t chars[4]);
// Reads the subtype byte and the four length characters into the buffers and
// the length (cut to EXTIO_MAX_PAYLOAD) into *length; *declared gets the length
// as sent. Returns what the read came to; with Ok, *length is -1 when the
// characters were no length.
ExtIoRead decodeCmdParameters(Works* works, uint8_t lengthChars[4], uint8_t* subtype, int* length,
                              int* declared = nullptr);

// Decodes a parameter payload into serParams under serMut.
void storeParameters(Works* works, int length, const uint8_t* payload);
// The decoding itself, on a record the caller owns.
void decodeParameters(SerParams* p, int length, const uint8_t* payload);
// Stores the local plot line (payload bytes 85 on, at most 854) under serMut.
void storeFFT(Works* works, int length, const uint8_t* payload);

// Rotation start of the forwarded spectrum line for a parameter record: the
// bin of the received frequency, always 0..1023.
int spectrumRotation(const SerParams& p);
// Rotates the payload for the remote client into out (EXTIO_ROTATE_LEN bytes)
// and returns the length to forward, 0 for nothing. Reads only the payload.
int rotateSpectrum(const uint8_t* payload, int length, int start, uint8_t* out);

// Sends the pending requests in their order: receive and tune carrier of the
// tune on transmit, the manual transmit test, the drive power. False when the
// port failed (the request that failed stays pending).
bool sendTrxRequests(Works* works, int fd);

// Serves frames from fd until the link is told to end (returns true) or the
// port fails (false). The thread runs it on the opened port; the frame-reader
// fuzz target runs it on a pipe.
bool serveExtIo(Works* works, int fd, int generation);
