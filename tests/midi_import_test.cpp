// MIDI import: files built here are imported, compiled and loaded, and every
// note must sound on its channel from its tick to its tick; damaged files get
// their message at their byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "song/render.h"
#include "song/song_edit.h"
#include "song/song_file.h"
#include "tests/midi_writer.h"
#include "tests/test_support.h"
#include "tools/songtool/midi_import.h"
#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {
namespace {

using test::MidiFileBytes;
using test::MidiTrackWriter;
using test::SequencedTrack;
using test::TimedEvent;

struct Imported {
  bool ok = false;
  ImportResult result;
  MidiMessage error;
  Song song;  // compiled and loaded
};

Imported Import(const std::vector<uint8_t>& midi, const ImportOptions& options = {}) {
  Imported out;
  ImportOptions named = options;
  named.sourceName = "test.mid";
  out.ok = ImportMidi(midi.data(), midi.size(), named, &out.result, &out.error);
  if (!out.ok) return out;
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors;
  CompileSong({{"import.cvsong", out.result.source}}, &bytes, &errors);
  std::string all;
  for (const Diagnostic& d : errors) all += d.Format() + "\n";
  EXPECT_TRUE(errors.empty()) << all << out.result.source;
  std::string error;
  EXPECT_TRUE(LoadSong(bytes.data(), bytes.size(), &out.song, &error)) << error;
  return out;
}

// Pairs the compiled note-ons and note-offs per channel and key, in time
// order.
// Notes as the compiled song plays them: song channel, key, velocity, and
// the ticks of the note-on and the note-off.
using Heard = std::tuple<int, int, int, uint32_t, uint32_t>;

std::vector<Heard> NotesOf(const Song& song) {
  std::vector<std::tuple<int, int, uint32_t, int>> ons;  // channel, key, tick, velocity
  std::vector<std::tuple<int, int, uint32_t>> offs;
  for (const test::ScoreTrack& t : test::ScoreTracks(song))
    for (size_t i = 0; i < t.ticks.size(); ++i) {
      if (t.kind == 1) ons.emplace_back(t.channel, t.values[i], t.ticks[i], t.velocities[i]);
      if (t.kind == 0) offs.emplace_back(t.channel, t.values[i], t.ticks[i]);
    }
  std::sort(ons.begin(), ons.end());
  std::sort(offs.begin(), offs.end());
  EXPECT_EQ(ons.size(), offs.size());
  std::vector<Heard> notes;
  for (size_t i = 0; i < std::min(ons.size(), offs.size()); ++i) {
    auto [c, k, on, v] = ons[i];
    EXPECT_EQ(std::get<0>(offs[i]), c);
    EXPECT_EQ(std::get<1>(offs[i]), k);
    notes.emplace_back(c, k, v, on, std::get<2>(offs[i]));
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

// A file shaped like a common sequencer's export: a tempo track with the
// song's name, copyright, time and key signature and markers; a lead, a
// bass and a drum track with their names, program changes, controllers,
// pitch bend, aftertouch, a GM reset, running status, note-offs as note-ons
// with velocity 0 (and as note-offs on the bass), all-notes-off at the end.
struct ExportedNote {
  int midiChannel;  // 1..16
  int key;
  uint32_t on, off;  // ticks of 480 a quarter note, at 96 quarter notes a minute
};

struct Export {
  std::vector<uint8_t> midi;
  std::vector<ExportedNote> notes;
};

Export SequencerExport() {
  const uint32_t q = 480, bars = 4, end = bars * 4 * q;
  Export out;
  MidiTrackWriter conductor;
  conductor.Name("Harbour Lights").Meta(0, 0x02, "(c) Corvanelle").TimeSignature(0, 4, 2);
  conductor.Meta(0, 0x59, {char(0xFD), 0}).Tempo(0, 625000).Meta(0, 0x06, "Intro").Meta(8 * q, 0x06, "Theme");
  conductor.End(end - 8 * q);

  auto notes = [&out](std::vector<TimedEvent>* events, uint8_t channel, bool noteOffs,
                      std::vector<std::tuple<uint32_t, uint8_t, uint32_t, uint8_t>> list) {
    for (auto [at, key, length, velocity] : list) {
      out.notes.push_back({channel + 1, key, at, at + length});
      events->push_back({at, {uint8_t(0x90 | channel), key, velocity}});
      if (noteOffs) events->push_back({at + length, {uint8_t(0x80 | channel), key, 0x40}});
      else events->push_back({at + length, {uint8_t(0x90 | channel), key, 0}});
    }
  };
  auto name = [](const std::string& text) {
    std::vector<uint8_t> bytes = {0xFF, 0x03, uint8_t(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return TimedEvent{0, bytes};
  };

  // Lead, MIDI channel 1: a melody with an eighth-note triplet, a bend and
  // pressure on its long note.
  std::vector<TimedEvent> lead = {name("Lead"),
                                  {0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                                  {0, {0xB0, 121, 0}},
                                  {0, {0xC0, 81}},
                                  {0, {0xB0, 7, 100}},
                                  {0, {0xB0, 10, 64}},
                                  {0, {0xB0, 91, 40}}};
  notes(&lead, 0, false,
        {{0, 64, q, 96}, {q, 67, q, 90}, {2 * q, 69, q / 2, 100}, {5 * q / 2, 67, q / 2, 84}, {3 * q, 64, q, 90},
         {4 * q, 62, 2 * q, 96}, {6 * q, 60, q / 3, 80}, {6 * q + q / 3, 62, q / 3, 80}, {6 * q + 2 * q / 3, 64, q / 3, 80},
         {7 * q, 67, q, 100}, {8 * q, 69, 4 * q, 104}, {12 * q, 67, 2 * q, 90}, {14 * q, 64, 2 * q, 96}});
  for (uint32_t i = 0; i < 4; ++i) lead.push_back({9 * q + i * q / 4, {0xE0, 0, uint8_t(0x40 + 4 * i)}});
  lead.push_back({11 * q, {0xE0, 0, 0x40}});
  lead.push_back({10 * q, {0xD0, 50}});
  lead.push_back({end, {0xB0, 123, 0}});

  // Bass, MIDI channel 2: eighth notes, real note-offs, a modulation ramp.
  std::vector<TimedEvent> bass = {name("Bass"), {0, {0xC1, 38}}, {0, {0xB1, 7, 90}}};
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t, uint8_t>> bassNotes;
  const uint8_t roots[] = {45, 43, 41, 40};  // A2 G2 F2 E2, a bar each
  for (uint32_t bar = 0; bar < bars; ++bar)
    for (uint32_t e = 0; e < 8; ++e)
      bassNotes.push_back({bar * 4 * q + e * q / 2, uint8_t(roots[bar] + (e % 4 == 3 ? 12 : 0)), q / 2 - 40,
                           uint8_t(e % 2 ? 70 : 100)});
  notes(&bass, 1, true, bassNotes);
  for (uint32_t i = 0; i <= 8; ++i) bass.push_back({8 * q + i * q / 2, {0xB1, 1, uint8_t(i * 12)}});
  bass.push_back({end, {0xB1, 123, 0}});

  // Drums, MIDI channel 10: kick, snare, closed hi-hat in eighths.
  std::vector<TimedEvent> drums = {name("Drums")};
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t, uint8_t>> hits;
  for (uint32_t beat = 0; beat < bars * 4; ++beat) {
    hits.push_back({beat * q, uint8_t(beat % 2 ? 38 : 36), 60, uint8_t(beat % 2 ? 110 : 120)});
    hits.push_back({beat * q, 42, 30, 80});
    hits.push_back({beat * q + q / 2, 42, 30, 60});
  }
  notes(&drums, 9, false, hits);

  out.midi = MidiFileBytes(1, q, {conductor, SequencedTrack(lead, end), SequencedTrack(bass, end), SequencedTrack(drums, end)});
  return out;
}

// Small files for the note table: each names its notes as the compiled song
// must play them (song channel, key, velocity, note-on tick, note-off tick).
struct NoteCase {
  const char* name;
  std::vector<uint8_t> midi;
  ImportOptions options;
  float tempo;
  std::vector<Heard> notes;
};

std::vector<NoteCase> NoteCases() {
  std::vector<NoteCase> cases;
  ImportOptions defaults;
  {
    // Format 0, 480 ticks per quarter, 100 beats per minute (413.4375 ticks
    // per beat); running status with note-ons of velocity 0 as note-offs, a
    // real note-off, and a second channel in the same track.
    MidiTrackWriter t;
    t.Tempo(0, 600000);
    t.Event(0, {0x90, 60, 100}).Event(480, {60, 0}).Event(0, {64, 80}).Event(240, {64, 0}).Event(0, {67, 90});
    t.Event(240, {0x80, 67, 64}).Event(0, {0x91, 48, 112}).Event(960, {48, 0}).End();
    cases.push_back({"format0_running_status", MidiFileBytes(0, 480, {t}), defaults, 100.0f,
                     {{9, 60, 100, 0, 413},      // beats 0 .. 1 (413.4375)
                      {9, 64, 80, 413, 620},     // 1 .. 1.5 (620.15625)
                      {9, 67, 90, 620, 827},     // 1.5 .. 2 (826.875)
                      {1, 48, 112, 827, 1654}}});  // MIDI channel 2: 2 .. 4 (1653.75)
  }
  {
    // Format 1, 96 ticks per quarter, 120 beats per minute (344.53125 ticks
    // per beat) in 3/4; drums on MIDI channel 10, a bass with a triplet on
    // MIDI channel 2.
    MidiTrackWriter tempo;
    tempo.Name("tempo").TimeSignature(0, 3, 2).Tempo(0, 500000).End(288);
    MidiTrackWriter drums;
    drums.Name("kit").Event(0, {0x99, 36, 120}).Event(12, {36, 0}).Event(36, {42, 70}).Event(24, {42, 0});
    drums.Event(24, {38, 110}).Event(12, {38, 0}).Event(84, {36, 127}).Event(12, {36, 0}).End();
    MidiTrackWriter bass;
    bass.Name("bass").Event(0, {0x91, 33, 90}).Event(144, {33, 0}).Event(0, {36, 91}).Event(32, {36, 0});
    bass.Event(0, {38, 92}).Event(16, {38, 0}).End();
    cases.push_back({"format1_division96_drums", MidiFileBytes(1, 96, {tempo, drums, bass}), defaults, 120.0f,
                     {{0, 36, 120, 0, 43},      // beats 0 .. 1/8 (43.07)
                      {0, 36, 127, 689, 732},   // 2 (689.06) .. 2 1/8 (732.13)
                      {0, 38, 110, 345, 388},   // 1 (344.53) .. 1 1/8 (387.6)
                      {0, 42, 70, 172, 258},    // 1/2 (172.27) .. 3/4 (258.4)
                      {1, 33, 90, 0, 517},      // 0 .. 1 1/2 (516.8)
                      {1, 36, 91, 517, 632},    // 1 1/2 .. 1 5/6 (631.64)
                      {1, 38, 92, 632, 689}}});  // 1 5/6 .. 2
  }
  {
    // A tempo change: 120 beats per minute, then 60 from beat 2 (tick
    // 960); the song keeps 120 and places every event at its real time.
    MidiTrackWriter tempo;
    tempo.Tempo(0, 500000).Tempo(960, 1000000).End(960);
    MidiTrackWriter melody;
    melody.Event(0, {0x90, 60, 100}).Event(480, {60, 0}).Event(480, {62, 100}).Event(480, {62, 0});
    melody.Event(0, {64, 100}).Event(480, {64, 0}).End();
    cases.push_back({"tempo_change", MidiFileBytes(1, 480, {tempo, melody}), defaults, 120.0f,
                     {{9, 60, 100, 0, 345},        // 0 s .. 0.5 s (344.53)
                      {9, 62, 100, 689, 1378},     // 1 s (689.06) .. 2 s (1378.13)
                      {9, 64, 100, 1378, 2067}}});  // 2 s .. 3 s (2067.19)
  }
  {
    // No tempo event (120 beats per minute), quantized to sixteenths (120
    // ticks of 480), each note keeping its length; MIDI channel 10 to song
    // channel 5.
    MidiTrackWriter t;
    t.Event(10, {0x99, 36, 100}).Event(50, {36, 0}).Event(115, {0x90, 60, 90}).Event(60, {60, 0});
    t.Event(15, {0x99, 38, 100}).Event(100, {38, 0}).End();
    ImportOptions options;
    std::string error;
    ParseChannelMap("10:5", &options.channelMap, &error);
    options.quantize = 16;
    cases.push_back({"quantize_channel_map", MidiFileBytes(0, 480, {t}), options, 120.0f,
                     {{5, 36, 100, 0, 36},       // tick 10 to 0; 50 ticks = 0.104 beats (35.89)
                      {5, 38, 100, 172, 244},    // 250 to 240 = 1/2 beat (172.27); + 100 ticks (244.04)
                      {9, 60, 90, 86, 129}}});   // 175 to 120 = 1/4 beat (86.13); + 60 ticks (129.2)
  }
  return cases;
}

TEST(MidiImport, NotesPlayOnTheirChannelsFromTheirTickToTheirTick) {
  for (const NoteCase& c : NoteCases()) {
    Imported in = Import(c.midi, c.options);
    ASSERT_TRUE(in.ok) << c.name << ": " << in.error.Format();
    EXPECT_EQ(in.song.tempo, c.tempo) << c.name;
    EXPECT_EQ(in.song.framesPerTick, 64u) << c.name;
    auto expected = c.notes;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NotesOf(in.song), expected) << c.name << "\n" << in.result.source;
    EXPECT_EQ(in.result.notes, expected.size()) << c.name;
    EXPECT_TRUE(in.result.warnings.kept.empty()) << c.name << ": " << in.result.warnings.kept[0].Format();
  }
}

// What a sequencer's export becomes: patterns named after the tracks, every
// note and controller kept, the rest skipped and counted in the summary.
TEST(MidiImport, SequencerExportImportsWithItsSummary) {
  Imported in = Import(SequencerExport().midi);
  ASSERT_TRUE(in.ok) << in.error.Format();
  EXPECT_TRUE(in.result.warnings.kept.empty()) << in.result.warnings.kept[0].Format();
  const std::string& source = in.result.source;
  const std::string& summary = in.result.summary;
  for (const char* line : {"tempo 96\n", "meter 4\n", "length 5 bars\n", "pattern lead channel 9 vel 80 {\n",
                           "pattern bass channel 1 vel 70 {\n", "pattern drums channel 0 vel 60 {\n",
                           "  1:3     A4 0.5 100\n",                         // an eighth note
                           "  2:3     C4 1/3\n", "  2:3+1/3 D4 1/3\n",         // the triplet
                           "  1:1   C2 0.125 120\n", "  1:1   F#2 1/16 80\n",  // 60 and 30 of 480 ticks
                           "  1:1   ctl 7 90\n", "  3:1   ctl 1 0\n", "  1:1 play drums\n"})
    EXPECT_NE(source.find(line), std::string::npos) << line << "\n" << source;
  for (const char* line :
       {"imported test.mid: format 1, 480 ticks per quarter note, 4 tracks\n", "tempo 96 (constant)\n",
        "track 1 \"Harbour Lights\": no notes or controllers\n",
        "track 3 \"Bass\": 32 notes, 10 controller events; pattern bass\n", "meter 4 (time signature 4/4)\n",
        "song channel 0 (MIDI channel 10): 48 notes, 0 controller events; pattern drums\n",
        "song channel 1 (MIDI channel 2): 32 notes, 10 controller events; pattern bass\n",
        "song channel 9 (MIDI channel 1): 13 notes, 3 controller events; pattern lead\n",
        "skipped: 5 pitch bends, 1 aftertouch event, 2 program changes, 3 events of controllers 112-127",
        "1 sysex block, 4 other meta events\n", "rounding: "})
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  EXPECT_EQ(in.result.notes, 93u);
  EXPECT_EQ(in.result.controllerEvents, 13u);
  // The compiled song: 96 beats per minute, every note, and the controller
  // tracks of the bass's modulation ramp and the lead's volume.
  EXPECT_EQ(in.song.tempo, 96.0f);
  EXPECT_EQ(NotesOf(in.song).size(), 93u);
  size_t ramp = 0, volume = 0;
  for (const test::ScoreTrack& t : test::ScoreTracks(in.song)) {
    if (t.kind == 3 && t.channel == 1 && t.controller == 1) ramp = t.ticks.size();
    if (t.kind == 3 && t.channel == 9 && t.controller == 7) volume = t.values.empty() ? 0 : t.values[0];
  }
  EXPECT_EQ(ramp, 9u);
  EXPECT_EQ(volume, 100u);
}

// Files for the damage table: one track whose chunk holds `events` as given.
std::vector<uint8_t> OneTrack(std::vector<uint8_t> events, uint16_t format = 0, uint16_t division = 96) {
  MidiTrackWriter t;
  t.bytes = std::move(events);
  return MidiFileBytes(format, division, {t});
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + at);
  return bytes;
}

struct DamageCase {
  const char* name;
  std::vector<uint8_t> midi;
  bool imports;  // false: the message is the error; true: a warning
  size_t offset;
  const char* message;
};

// Offsets: the header chunk is bytes 0-13, the track's "MTrk" starts at
// 14, its length at 18 and its first event at 22.
std::vector<DamageCase> DamageCases() {
  const std::vector<uint8_t> note = {0x00, 0x90, 60, 64, 0x60, 60, 0};  // C4 for a beat, running status
  const std::vector<uint8_t> end = {0x00, 0xFF, 0x2F, 0x00};
  const std::vector<uint8_t> good = OneTrack(Concat(note, end));
  std::vector<uint8_t> longChunk = Patched(good, 18, {0, 0, 0, 100});
  std::vector<uint8_t> twoTracks = Patched(good, 10, {0, 2});
  return {
      {"empty", {}, false, 0, "not a Standard MIDI File: it does not start with \"MThd\""},
      {"riff", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'R', 'M', 'I', 'D'}, false, 0, "not a Standard MIDI File"},
      {"header_cut", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0}, false, 4, "chunk \"MThd\" claims 6 bytes but only 3 follow"},
      {"header_short", Patched(good, 4, {0, 0, 0, 4}), false, 4, "the header chunk is 4 bytes long; it needs 6"},
      {"chunk_past_file", longChunk, false, 18, "chunk \"MTrk\" claims 100 bytes but only 11 follow"},
      {"no_chunk", Concat(good, {0x00, 0x90, 0x3C, 0x40, 0, 0, 0, 0}), false, 33,
       "no chunk starts here (bytes 0x00 0x90 0x3C 0x40); the length of the chunk before it may be wrong"},
      {"number_over_four_bytes", OneTrack({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 64}), false, 22,
       "a delta time is longer than four bytes"},
      {"number_cut", OneTrack({0x81}), false, 22, "the track ends inside a delta time"},
      {"delta_without_event", OneTrack({0x00}), false, 23, "the track ends after a delta time, without its event"},
      {"running_status_first", OneTrack({0x00, 60, 64}), false, 23,
       "data byte 0x3C where an event should start, and no status byte before it to repeat"},
      {"system_status", OneTrack({0x00, 0xF4, 0x00}), false, 23, "status byte 0xF4 is not allowed in a MIDI file"},
      {"data_over_127", OneTrack({0x00, 0x90, 60, 0xC0}), false, 25, "data byte 0xC0 of a note-on event is over 127"},
      {"event_cut", OneTrack({0x00, 0x90, 60}), false, 22, "the note-on event runs past the end of track 1"},
      {"meta_cut", OneTrack({0x00, 0xFF, 0x03, 0x10, 'a'}), false, 22,
       "the meta event (type 0x03) runs past the end of track 1"},
      {"sysex_cut", OneTrack({0x00, 0xF0, 0x05, 0x7E}), false, 22, "the sysex event runs past the end of track 1"},
      {"format2", OneTrack(Concat(note, end), 2), false, 8, "format 2 (independent sequences) cannot be imported"},
      {"smpte", OneTrack(Concat(note, end), 0, 0xE728), false, 12, "the file counts time in SMPTE frames"},
      {"division0", OneTrack(Concat(note, end), 0, 0), false, 12, "a division of 0 ticks per quarter note"},
      {"note_off_alone", OneTrack(Concat({0x00, 0x80, 62, 0}, Concat(note, end))), true, 22,
       "note-off of D4 on MIDI channel 1 in track 1 without a note-on; ignored"},
      {"note_past_end", OneTrack({0x00, 0x90, 60, 64, 0x60, 0xFF, 0x2F, 0x00}), true, 22,
       "note C4 on MIDI channel 1 is still held at the end of track 1; it ends there"},
      {"no_end_of_track", OneTrack(note), true, 14, "track 1 has no end-of-track event"},
      {"bytes_after_end", OneTrack(Concat(Concat(note, end), {0x00, 0x90})), true, 33,
       "2 bytes after the end-of-track event of track 1 are ignored"},
      {"track_count", twoTracks, true, 10, "the header announces 2 tracks but the file holds 1"},
      {"running_status_after_meta", OneTrack({0x00, 0x90, 60, 64, 0x00, 0xFF, 0x01, 0x01, 'x', 0x60, 60, 0, 0x00, 0xFF, 0x2F, 0x00}),
       true, 32, "running status goes on after a meta or sysex event, which ends it; read as status 0x90"},
      {"tempo_length", OneTrack(Concat({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}, Concat(note, end))), true, 22,
       "a tempo event holds 3 bytes, this one 2; ignored"},
      {"stray_bytes", Concat(good, {1, 2, 3}), true, 33, "3 stray bytes at the end of the file are ignored"},
      {"other_chunk", Concat(good, {'X', 'F', 'I', 'H', 0, 0, 0, 0}), true, 33, "chunk \"XFIH\" is not a track; skipped"},
  };
}

TEST(MidiImport, DamagedFilesGetTheirMessageAtTheirByte) {
  for (const DamageCase& c : DamageCases()) {
    Imported in = Import(c.midi);
    EXPECT_EQ(in.ok, c.imports) << c.name << ": " << in.error.Format();
    std::vector<MidiMessage> messages = in.result.warnings.kept;
    if (!in.ok) messages = {in.error};
    bool found = false;
    std::string all;
    for (const MidiMessage& m : messages) {
      all += m.Format() + "\n";
      found |= m.offset == c.offset && m.text.find(c.message) == 0;
    }
    EXPECT_TRUE(found) << c.name << ": expected byte " << c.offset << ": " << c.message << "\ngot:\n" << all;
    // Where reading goes on, the one good note is kept.
    if (c.imports) {
      EXPECT_EQ(in.result.notes, 1u) << c.name;
    }
  }
}

TEST(MidiImport, ChannelMapsNameMidiAndSongChannels) {
  struct Case {
    const char* text;
    bool ok;
    int midi, song;  // one entry of the result
  } cases[] = {
      {"10:0,1:4", true, 1, 4}, {"10:5", true, 10, 5}, {"16:15", true, 2, 1},  // 2 keeps its default
      {"17:0", false, 0, 0}, {"1:16", false, 0, 0}, {"1:", false, 0, 0},     {"a:b", false, 0, 0},
      {"", false, 0, 0},     {"1:2,", false, 0, 0}, {"+1:2", false, 0, 0},
  };
  for (const Case& c : cases) {
    std::array<int, 16> map = DefaultChannelMap();
    std::string error;
    EXPECT_EQ(ParseChannelMap(c.text, &map, &error), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(map[c.midi - 1], c.song) << c.text;
    else EXPECT_NE(error.find("is not MIDI:SONG"), std::string::npos) << c.text << ": " << error;
  }
  std::array<int, 16> map = DefaultChannelMap();
  EXPECT_EQ(map[9], 0);  // drums to the drum kit
  EXPECT_EQ(map[0], 9);
  EXPECT_EQ(map[1], 1);
  EXPECT_EQ(map[15], 15);
}

#ifdef CORVANELLE_SOURCE_DIR
// The example MIDI file of the docs, its import, and the fuzz target's
// seeds are the files this test code makes: the test compares them, and writes them anew
// when CORVANELLE_WRITE_MIDI_FILES is set.
TEST(MidiImport, StoredMidiFilesAreTheOnesTheseTestsMake) {
  std::vector<uint8_t> example = SequencerExport().midi;
  ImportOptions options;
  options.sourceName = "midi-example.mid";
  ImportResult imported;
  MidiMessage error;
  ASSERT_TRUE(ImportMidi(example.data(), example.size(), options, &imported, &error)) << error.Format();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"docs/midi-example.mid", example},
      {"docs/midi-example.cvsong", std::vector<uint8_t>(imported.source.begin(), imported.source.end())}};
  const std::string corpus = "fuzz/corpus/midi_import_fuzz/";
  files.push_back({corpus + "sequencer_export.mid", example});
  for (const NoteCase& c : NoteCases()) files.push_back({corpus + c.name + ".mid", c.midi});
  for (const DamageCase& c : DamageCases()) files.push_back({corpus + c.name + ".mid", c.midi});
  bool write = std::getenv("CORVANELLE_WRITE_MIDI_FILES") != nullptr;
  for (const auto& [name, bytes] : files) {
    std::string path = std::string(CORVANELLE_SOURCE_DIR) + "/" + name;
    if (write) {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(in.is_open() && stored == bytes) << name << " differs from what the tests make; "
                                                 << "run the test with CORVANELLE_WRITE_MIDI_FILES=1 to write it";
  }
}

// The frequency of a tone between two frames of the left lane, from its
// rising zero crossings (interpolated).
double Frequency(const std::vector<float>& frames, size_t from, size_t to) {
  double first = -1, last = -1;
  int periods = -1;
  for (size_t f = from + 1; f < to; ++f) {
    float a = frames[2 * (f - 1)], b = frames[2 * f];
    if (a < 0 && b >= 0) {
      double at = double(f - 1) + a / (a - b);
      if (first < 0) first = at;
      last = at;
      ++periods;
    }
  }
  return periods > 0 ? periods * double(kFrameRate) / (last - first) : 0;
}

double Energy(const std::vector<float>& frames, size_t from, size_t to) {
  double sum = 0;
  for (size_t f = from; f < to; ++f) sum += double(frames[2 * f]) * frames[2 * f] + double(frames[2 * f + 1]) * frames[2 * f + 1];
  return sum;
}

// The round trip to the ear: the stored import of the example, with the
// instruments of the docs included, compiles; rendered one channel at a
// time over its first two bars, every note of the lead and the bass sounds
// at its key's frequency while it is held, and every drum hit starts at its
// time out of silence.
TEST(MidiImport, ExampleSongPlaysTheMidiNotesAtTheirTimes) {
  const std::string path = std::string(CORVANELLE_SOURCE_DIR) + "/docs/midi-example-song.cvsong";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors;
  ASSERT_TRUE(CompileSong({{path, text}}, &bytes, &errors)) << (errors.empty() ? "" : errors[0].Format());
  Song song;
  std::string error;
  ASSERT_TRUE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << error;

  const double framesPerTick = 0.625 / 480 * kFrameRate;  // a MIDI tick at 96 quarter notes a minute
  const uint32_t twoBars = uint32_t(8 * 480 * framesPerTick);
  struct Part {
    int songChannel, midiChannel;
    bool pitched;
  } parts[] = {{9, 1, true}, {1, 2, true}, {0, 10, false}};
  const Export example = SequencerExport();
  for (const Part& part : parts) {
    Song solo = WithChannels(song, uint16_t(1u << part.songChannel));
    solo.totalFrames = twoBars;
    std::vector<float> frames = RenderSong(solo);
    int checked = 0;
    for (const ExportedNote& n : example.notes) {
      if (n.midiChannel != part.midiChannel || n.off * framesPerTick >= twoBars) continue;
      size_t on = size_t(n.on * framesPerTick), off = size_t(n.off * framesPerTick);
      ++checked;
      if (part.pitched) {
        // Past the attack and the release of the note before.
        size_t from = on + std::max<size_t>((off - on) / 4, 2205), to = off - (off - on) / 8;
        double expected = 440.0 * std::pow(2.0, (n.key - 69) / 12.0);
        EXPECT_NEAR(Frequency(frames, from, to), expected, expected * 0.01)
            << "channel " << part.songChannel << " key " << n.key << " at tick " << n.on;
      } else {
        // 10 ms after the hit against 10 ms before it.
        double before = on >= 441 ? Energy(frames, on - 441, on) : 0, after = Energy(frames, on, on + 441);
        EXPECT_GT(after, 0.5) << "key " << n.key << " at tick " << n.on;
        EXPECT_LT(before, after * 0.01) << "key " << n.key << " at tick " << n.on;
      }
    }
    EXPECT_GT(checked, 7) << part.songChannel;
  }
}
#endif

}  // namespace
}  // namespace corvanelle::songtool
