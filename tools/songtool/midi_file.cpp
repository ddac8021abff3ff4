// The Standard MIDI File reader: chunks, variable-length numbers, running
// status, channel messages, sysex blocks and meta events, with every length
// checked against the end of its chunk before it is used.

#include "tools/songtool/midi_file.h"

#include <cstdio>
#include <cstring>

namespace corvanelle::songtool {

std::string MidiMessage::Format() const { return "byte " + std::to_string(offset) + ": " + text; }

void MidiWarnings::Add(size_t offset, std::string text) {
  // Only the first kMaxMidiWarnings are kept; later ones are only counted.
  if (kept.size() < kMaxMidiWarnings) kept.push_back({offset, std::move(text)});
  else ++dropped;
}

namespace {

// Most significant byte first; the caller has already checked that four (or two) bytes remain.
uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Big16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Only the low byte is printed, as two upper-case hex digits.
std::string Hex(unsigned byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte & 0xFF);
  return text;
}

const char* ChannelMessageName(uint8_t status) {
  // Chosen by the high nibble; callers pass channel status bytes 0x80 to 0xEF, so the default
  // covers 0xE, pitch bend.
  switch (status >> 4) {
    case 0x8: return "note-off";
    case 0x9: return "note-on";
    case 0xA: return "key pressure";
    case 0xB: return "controller";
    case 0xC: return "program change";
    case 0xD: return "channel pressure";
    default: return "pitch bend";
  }
}

// Thrown by Fail to leave any depth of reading at once; Run catches it.
struct Failure {};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, MidiFile* file, MidiWarnings* warnings, MidiMessage* error)
      : d_(data), size_(size), file_(file), warnings_(warnings), error_(error) {}

  // Returns false after any Fail, which has already set *error_; tracks read before it stay in
  // file_.
  bool Run() {
    try {
      Header();
      Chunks();
    } catch (Failure&) {
      return false;
    }
    return true;
  }

 private:
  [[noreturn]] void Fail(size_t offset, std::string text) {
    *error_ = {offset, std::move(text)};
    throw Failure{};
  }

  void Header() {
    // Checks go in the order of the bytes they need: the magic, the length field, the claimed
    // length against the bytes that remain (as size_ - 8, so no sum is formed that could wrap),
    // then at least the 6 bytes of format, track count and division. Extra header bytes are
    // skipped.
    if (size_ < 4 || std::memcmp(d_, "MThd", 4) != 0)
      Fail(0, "not a Standard MIDI File: it does not start with \"MThd\"");
    if (size_ < 8) Fail(4, "the file ends inside the header chunk's length");
    uint32_t length = Big32(d_ + 4);
    if (length > size_ - 8)
      Fail(4, "chunk \"MThd\" claims " + std::to_string(length) + " bytes but only " + std::to_string(size_ - 8) +
                  " follow");
    if (length < 6) Fail(4, "the header chunk is " + std::to_string(length) + " bytes long; it needs 6");
    file_->format = Big16(d_ + 8);
    file_->declaredTracks = Big16(d_ + 10);
    file_->division = Big16(d_ + 12);
    pos_ = 8 + size_t(length);
  }

  void Chunks() {
    // Fewer than 8 remaining bytes cannot hold an id and a length and only get a warning. An id
    // with non-printable bytes means reading has lost step with the chunks and is fatal; a
    // readable unknown id is skipped by its length.
    while (pos_ < size_) {
      if (size_ - pos_ < 8) {
        warnings_->Add(pos_, std::to_string(size_ - pos_) + " stray bytes at the end of the file are ignored");
        break;
      }
      const uint8_t* id = d_ + pos_;
      for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
          Fail(pos_, "no chunk starts here (bytes " + Hex(id[0]) + " " + Hex(id[1]) + " " + Hex(id[2]) + " " +
                         Hex(id[3]) + "); the length of the chunk before it may be wrong");
      std::string name(reinterpret_cast<const char*>(id), 4);
      uint32_t length = Big32(d_ + pos_ + 4);
      if (length > size_ - pos_ - 8)
        Fail(pos_ + 4, "chunk \"" + name + "\" claims " + std::to_string(length) + " bytes but only " +
                           std::to_string(size_ - pos_ - 8) + " follow");
      if (name == "MTrk") Track(pos_, pos_ + 8, pos_ + 8 + length);
      else warnings_->Add(pos_, "chunk \"" + name + "\" is not a track; skipped");
      pos_ += 8 + size_t(length);
    }
    // Reported at byte 10, where the header's track count lies.
    if (file_->tracks.size() != file_->declaredTracks)
      warnings_->Add(10, "the header announces " + std::to_string(file_->declaredTracks) + " tracks but the file holds " +
                             std::to_string(file_->tracks.size()));
  }

  // A variable-length number: at most four bytes of seven bits each.
  uint32_t Number(size_t* at, size_t end, const char* what) {
    // Each byte gives 7 bits, most significant first, and a set high bit means another follows:
    // 0x81 0x00 is 128. Errors point at the number's first byte.
    size_t start = *at;
    uint32_t value = 0;
    for (int n = 0; n < 4; ++n) {
      if (*at >= end) Fail(start, std::string("the track ends inside ") + what);
      uint8_t byte = d_[(*at)++];
      value = value << 7 | (byte & 0x7F);
      if (!(byte & 0x80)) return value;
    }
    Fail(start, std::string(what) + " is longer than four bytes");
  }

  void Track(size_t chunk, size_t at, size_t end) {
    // Delta times add up in a 64-bit tick. running holds the last channel status; runningEnded
    // notes a sysex or meta event since, and a data byte in that state still reuses it, with one
    // warning per track.
    MidiTrack& track = file_->tracks.emplace_back();
    track.offset = chunk;
    const std::string ordinal = "track " + std::to_string(file_->tracks.size());
    uint64_t tick = 0;
    uint8_t running = 0;
    bool runningEnded = false, warnedRunning = false, ended = false;
    while (at < end) {
      MidiEvent e;
      e.offset = at;
      tick += Number(&at, end, "a delta time");
      e.tick = tick;
      if (at >= end) Fail(at, "the track ends after a delta time, without its event");
      uint8_t status = d_[at];
      // A status byte is consumed here; under running status the byte is data and stays for the
      // reads below.
      if (status & 0x80) {
        ++at;
      } else {
        if (!running)
          Fail(at, "data byte " + Hex(status) + " where an event should start, and no status byte before it to repeat");
        if (runningEnded && !warnedRunning) {
          warnings_->Add(at, "running status goes on after a meta or sysex event, which ends it; read as status " +
                                 Hex(running));
          warnedRunning = true;
        }
        status = running;
      }
      if (status < 0xF0) {
        running = status;
        runningEnded = false;
        // Program change and channel pressure carry one data byte, the others two; the bytes must
        // be there and each under 0x80.
        size_t count = (status >> 4) == 0xC || (status >> 4) == 0xD ? 1 : 2;
        if (end - at < count)
          Fail(e.offset, std::string("the ") + ChannelMessageName(status) + " event runs past the end of " + ordinal);
        for (size_t i = 0; i < count; ++i)
          if (d_[at + i] & 0x80)
            Fail(at + i, std::string("data byte ") + Hex(d_[at + i]) + " of a " + ChannelMessageName(status) +
                             " event is over 127");
        e.channel = status & 0x0F;
        e.a = d_[at];
        e.b = count == 2 ? d_[at + 1] : 0;
        at += count;
        switch (status >> 4) {
          case 0x8: e.kind = MidiKind::kNoteOff; break;
          case 0x9: e.kind = e.b ? MidiKind::kNoteOn : MidiKind::kNoteOff; break;
          case 0xA: e.kind = MidiKind::kKeyPressure; break;
          case 0xB: e.kind = MidiKind::kController; break;
          case 0xC: e.kind = MidiKind::kProgram; break;
          case 0xD: e.kind = MidiKind::kChannelPressure; break;
          default:
            e.kind = MidiKind::kPitchBend;
            // The first data byte holds the low 7 bits, the second the high: 0x00, 0x40 gives
            // 8192.
            e.value = uint32_t(e.a) | uint32_t(e.b) << 7;
            break;
        }
        track.events.push_back(e);
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        // F0 and F7 blocks are both read as a length and that many bytes, skipped unread.
        size_t length = Number(&at, end, "a sysex length");
        if (end - at < length) Fail(e.offset, "the sysex event runs past the end of " + ordinal);
        at += length;
        e.kind = MidiKind::kSysex;
        // Marks running status ended only when there is one.
        runningEnded = running != 0;
        track.events.push_back(e);
        continue;
      }
      // Other bytes from 0xF0 up are refused; such a byte is never taken from running status, so
      // at - 1 is where it stands.
      if (status != 0xFF) Fail(at - 1, "status byte " + Hex(status) + " is not allowed in a MIDI file");
      if (at >= end) Fail(e.offset, "the meta event runs past the end of " + ordinal);
      uint8_t type = d_[at++];
      size_t length = Number(&at, end, "a meta event's length");
      if (end - at < length) Fail(e.offset, "the meta event (type " + Hex(type) + ") runs past the end of " + ordinal);
      const uint8_t* body = d_ + at;
      at += length;
      runningEnded = running != 0;
      e.kind = MidiKind::kMeta;
      e.a = type;
      // End of track stops the track even if its chunk goes on; the rest is warned about and
      // skipped.
      if (type == 0x2F) {
        e.kind = MidiKind::kEndOfTrack;
        track.events.push_back(e);
        ended = true;
        if (at < end)
          warnings_->Add(at, std::to_string(end - at) + " bytes after the end-of-track event of " + ordinal +
                                 " are ignored");
        break;
      }
      if (type == 0x51) {
        // Three bytes, most significant first. A wrongly sized or zero tempo gets a warning and
        // its event is dropped, as continue skips the push.
        uint32_t tempo = length == 3 ? uint32_t(body[0]) << 16 | uint32_t(body[1]) << 8 | body[2] : 0;
        if (length != 3) {
          warnings_->Add(e.offset, "a tempo event holds 3 bytes, this one " + std::to_string(length) + "; ignored");
          continue;
        }
        if (tempo == 0) {
          warnings_->Add(e.offset, "a tempo of 0 microseconds per quarter note; ignored");
          continue;
        }
        e.kind = MidiKind::kTempo;
        e.value = tempo;
      } else if (type == 0x58) {
        // Only the numerator and the denominator's power are kept.
        if (length < 4) {
          warnings_->Add(e.offset, "a time signature holds 4 bytes, this one " + std::to_string(length) + "; ignored");
          continue;
        }
        e.kind = MidiKind::kTimeSignature;
        e.a = body[0];
        e.b = body[1];
      } else if (type == 0x03 && track.name.empty()) {
        e.kind = MidiKind::kTrackName;
        track.name.assign(reinterpret_cast<const char*>(body), length);
      }
      track.events.push_back(e);
    }
    // Without an end-of-track event this is the tick of the last event read.
    track.endTick = tick;
    if (!ended) warnings_->Add(chunk, ordinal + " has no end-of-track event");
  }

  const uint8_t* d_;
  size_t size_;
  size_t pos_ = 0;
  MidiFile* file_;
  MidiWarnings* warnings_;
  MidiMessage* error_;
};

}  // namespace

// The file is reset first, so a reused MidiFile keeps nothing of an earlier read.
bool ReadMidiFile(const uint8_t* data, size_t size, MidiFile* file, MidiWarnings* warnings, MidiMessage* error) {
  *file = MidiFile{};
  return Reader(data, size, file, warnings, error).Run();
}

}  // namespace corvanelle::songtool
