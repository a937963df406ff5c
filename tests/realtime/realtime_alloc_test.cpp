// Audio-thread code must not touch the heap: an allocation may take the
// allocator's lock or page in memory and so miss the buffer deadline. Each
// test prepares its subject outside the counted window (loading, opening,
// building the MIDI lists and buffers) and counts only the calls a host or
// the sound stream makes on its audio thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/audio/playback_internal.h"
#include "analyzer/dsp/tone_generator.h"
#include "tests/plugins/vst_test_host.h"
#include "tests/realtime/alloc_counter.h"

namespace {

using vsthost::TestHost;

// Runs f with the counter armed on this thread. f must not assert (gtest's
// messages allocate); it records what it needs and the caller checks after.
template <class F>
alloc_counter::Counts CountHeapCalls(F&& f) {
  alloc_counter::Begin();
  f();
  return alloc_counter::End();
}

// Keeps the compiler from pairing a new with its delete and dropping both.
void* volatile g_sink = nullptr;

std::string Describe(const alloc_counter::Counts& c) {
  return std::to_string(c.allocations) + " allocations, " + std::to_string(c.frees) + " frees (" +
         alloc_counter::Mechanism() + ")";
}

// Stereo in/out buffers for processReplacing, filled before the window.
struct StereoBlock {
  explicit StereoBlock(int frames) : inL(frames), inR(frames), outL(frames), outR(frames) {}
  std::vector<float> inL, inR, outL, outR;
  float* ins[2] = {nullptr, nullptr};
  float* outs[2] = {nullptr, nullptr};
  void Bind() {
    ins[0] = inL.data();
    ins[1] = inR.data();
    outs[0] = outL.data();
    outs[1] = outR.data();
  }
};

// A fixed list of MIDI events in the layout effProcessEvents takes, built
// once so that sending it allocates nothing on the host side.
struct MidiList {
  std::vector<vst2::VstMidiEvent> records;
  std::vector<unsigned char> memory;
  vst2::VstEvents* list = nullptr;

  explicit MidiList(const std::vector<vsthost::Midi>& events) : records(events.size()) {
    const size_t n = events.size();
    memory.resize(sizeof(vst2::VstEvents) + (n > 2 ? n - 2 : 0) * sizeof(void*));
    list = reinterpret_cast<vst2::VstEvents*>(memory.data());
    list->numEvents = static_cast<int32_t>(n);
    list->reserved = 0;
    for (size_t i = 0; i < n; ++i) {
      vst2::VstMidiEvent& r = records[i];
      r = vst2::VstMidiEvent{};
      r.type = vst2::kVstMidiType;
      r.byteSize = sizeof(r);
      r.deltaFrames = events[i].deltaFrames;
      r.midiData[0] = static_cast<char>(events[i].status);
      r.midiData[1] = static_cast<char>(events[i].data1);
      r.midiData[2] = static_cast<char>(events[i].data2);
      list->events[i] = reinterpret_cast<vst2::VstEvent*>(&r);
    }
  }
};

std::unique_ptr<TestHost> LoadPlugin(const char* path) {
  auto host = std::make_unique<TestHost>();
  EXPECT_TRUE(host->Load(path)) << host->error();
  if (host->effect()) host->Start(44100, 512);
  return host;
}

// ---------------------------------------------------------------------------
// The counter itself: it must see allocations made in this program and in a
// plug-in loaded with dlopen, and none made by other threads.

TEST(AllocCounter, CountsAllocationsInTheProgramAndInALoadedModule) {
  const alloc_counter::Counts own = CountHeapCalls([] {
    auto* v = new std::vector<int>(100);
    g_sink = v;
    delete v;
    void* m = std::malloc(64);
    g_sink = m;
    m = std::realloc(m, 4096);
    g_sink = m;
    std::free(m);
  });
  EXPECT_GE(own.allocations, 4) << Describe(own);
  EXPECT_GE(own.frees, 3) << Describe(own);

  auto host = LoadPlugin(ALLOC_PROBE_SO);
  ASSERT_NE(host->effect(), nullptr);
  StereoBlock block(256);
  block.Bind();
  vst2::AEffect* e = host->effect();
  const alloc_counter::Counts probe = CountHeapCalls([&] {
    for (int i = 0; i < 3; ++i) e->processReplacing(e, block.ins, block.outs, 256);
  });
  EXPECT_GE(probe.allocations, 6) << Describe(probe);
  EXPECT_GE(probe.frees, 6) << Describe(probe);

  // Back to zero once the window closes and opens again.
  const alloc_counter::Counts idle = CountHeapCalls([] {});
  EXPECT_EQ(idle.allocations, 0) << Describe(idle);
}

TEST(AllocCounter, IgnoresOtherThreads) {
  std::atomic<int> stage{0};
  std::thread other([&] {
    while (stage.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) {
      void* m = std::malloc(32 + i);
      g_sink = m;
      std::free(m);
    }
    stage.store(2);
  });
  const alloc_counter::Counts c = CountHeapCalls([&] {
    stage.store(1);
    while (stage.load() != 2) {
    }
  });
  other.join();
  EXPECT_EQ(c.allocations, 0) << Describe(c);
  EXPECT_EQ(c.frees, 0) << Describe(c);
}

// ---------------------------------------------------------------------------
// The analyzer's playback callback, in its three play modes: source (column
// steps, clipping, the end of a selection), note (pointer moves) and loop
// (the time stretcher under speed, pitch and region changes).

struct PlaybackInput {
  std::vector<tsc::ColumnSummary> summary;
  std::vector<float> source;
  explicit PlaybackInput(int columns) : summary(columns), source(static_cast<size_t>(columns) * 256) {
    for (int c = 0; c < columns; ++c) summary[c].position = 256 * c;
    // Loud enough to clip, so the gain lowering runs too.
    for (size_t i = 0; i < source.size(); ++i) source[i] = 1.5f * std::sin(0.01f * static_cast<float>(i));
  }
  tsc::LoadedInput View() {
    tsc::LoadedInput in;
    in.summary = summary.data();
    in.summaryCount = static_cast<int32_t>(summary.size());
    in.source = source.data();
    in.sourceCount = static_cast<int64_t>(source.size());
    in.tileCount = 1;
    return in;
  }
};

TEST(AudioThreadAllocations, PlaybackCallbackPlayingTheSource) {
  PlaybackInput input(400);
  tsc::PlayState st;
  tsc::PlaybackSelection selection;
  selection.pressRow = 10;
  selection.pressPosition = 10 * 256;
  selection.releasePosition = 300 * 256;  // ends inside the run: silence after the selection
  ASSERT_TRUE(tsc::PrepareSourcePlayback(&st, input.View(), 0, 0, 1.0f, selection));
  std::vector<float> out(2 * tsc::kPlaybackFramesPerBuffer);
  int continues = 0;
  const alloc_counter::Counts c = CountHeapCalls([&] {
    for (int b = 0; b < 120; ++b) {
      continues += tsc::PlaybackCallback(nullptr, out.data(), tsc::kPlaybackFramesPerBuffer, nullptr, 0,
                                         &st) == paContinue;
    }
  });
  EXPECT_EQ(continues, 120);
  EXPECT_LT(st.gain, 1.0f);  // the clipping path ran
  EXPECT_EQ(c.allocations, 0) << Describe(c);
  EXPECT_EQ(c.frees, 0) << Describe(c);
}

TEST(AudioThreadAllocations, PlaybackCallbackPlayingANoteThatThePointerMoves) {
  PlaybackInput input(400);
  auto synth = std::make_unique<tsc::SynthState>();
  tsc::BuildGrainTable(&synth->bank);
  tsc::PlayState st;
  st.synth = synth.get();
  ASSERT_TRUE(tsc::PrepareNotePlayback(&st, input.View(), 0, 5));
  std::vector<float> out(2 * tsc::kPlaybackFramesPerBuffer);
  float peak = 0.0f;
  const alloc_counter::Counts c = CountHeapCalls([&] {
    for (int b = 0; b < 120; ++b) {
      st.noteCell.store(tsc::ClampNoteCell(100 + 7 * b));  // pointer moves between buffers
      tsc::PlaybackCallback(nullptr, out.data(), tsc::kPlaybackFramesPerBuffer, nullptr, 0, &st);
      for (float v : out) peak = std::max(peak, std::fabs(v));
    }
  });
  EXPECT_GT(peak, 0.1f);  // the tone sounded
  EXPECT_EQ(c.allocations, 0) << Describe(c);
  EXPECT_EQ(c.frees, 0) << Describe(c);
}

TEST(AudioThreadAllocations, PlaybackCallbackLoopingThroughTheStretcher) {
  PlaybackInput input(400);
  tsc::LoopPlayer* loop = tsc::CreateLoopPlayer();
  ASSERT_NE(loop, nullptr);
  tsc::PlayState st;
  st.loop = loop;
  ASSERT_TRUE(tsc::PrepareLoopPlayback(&st, input.View(), 2000, 12000, true));
  std::vector<float> out(2 * tsc::kPlaybackFramesPerBuffer);
  float peak = 0.0f;
  const alloc_counter::Counts c = CountHeapCalls([&] {
    for (int b = 0; b < 200; ++b) {
      // Speed, pitch, region and repeat change while playing, as the window's
      // controls do; the region is short, so the loop restarts many times.
      if (b % 10 == 3) tsc::SetLoopSpeed(loop, 25 + (b / 10 % 16) * 5);
      if (b % 10 == 7) tsc::SetLoopPitch(loop, (b / 10 % 25) - 12);
      if (b % 50 == 25) tsc::SetLoopRegion(loop, 1000 + 100 * (b / 50), 15000);
      if (b == 180) tsc::SetLoopRepeat(loop, false);
      tsc::PlaybackCallback(nullptr, out.data(), tsc::kPlaybackFramesPerBuffer, nullptr, 0, &st);
      for (float v : out) peak = std::max(peak, std::fabs(v));
    }
  });
  const int64_t restarts = loop->restarts.load();
  tsc::DestroyLoopPlayer(loop);
  EXPECT_GT(peak, 0.1f);  // the stretched source sounded
  EXPECT_GT(restarts, 2);
  EXPECT_EQ(c.allocations, 0) << Describe(c);
  EXPECT_EQ(c.frees, 0) << Describe(c);
}

// ---------------------------------------------------------------------------
// The plug-ins, as a host drives them on its audio thread: events, automation
// and processReplacing, interleaved block by block.

#ifdef VOXSYNTH_SO
TEST(AudioThreadAllocations, VoxsynthProcessWithNotesAndParameterChanges) {
  auto host = LoadPlugin(VOXSYNTH_SO);
  vst2::AEffect* e = host->effect();
  ASSERT_NE(e, nullptr);
  ASSERT_GT(e->numParams, 0);
  // Chords on and off at varying offsets, a bend, a program change; each list
  // goes out before one block.
  std::vector<MidiList> lists;
  for (int k = 0; k < 8; ++k) {
    std::vector<vsthost::Midi> events;
    for (int n = 0; n < 6; ++n) {
      const uint8_t note = static_cast<uint8_t>(36 + 5 * n + k);
      events.push_back({static_cast<uint8_t>(k % 2 ? 0x80 : 0x90), note, 100, 37 * n});
    }
    events.push_back({0xE0, 0, static_cast<uint8_t>(16 * k), 300});
    events.push_back({0xC0, static_cast<uint8_t>(k), 0, 400});
    lists.emplace_back(events);
  }
  StereoBlock block(512);
  block.Bind();
  const int params = e->numParams;
  const alloc_counter::Counts c = CountHeapCalls([&] {
    for (int b = 0; b < 64; ++b) {
      if (b % 4 == 0)
        e->dispatcher(e, vst2::effProcessEvents, 0, 0, lists[(b / 4) % lists.size()].list, 0.0f);
      for (int p = b % 3; p < params; p += 3)
        e->setParameter(e, p, static_cast<float>((b * 7 + p) % 11) / 10.0f);
      e->processReplacing(e, block.ins, block.outs, 512);
    }
  });
  float peak = 0.0f;
  for (float v : block.outL) peak = std::max(peak, std::fabs(v));
  EXPECT_TRUE(std::isfinite(peak));
  EXPECT_EQ(c.allocations, 0) << Describe(c);
  EXPECT_EQ(c.frees, 0) << Describe(c);
}
#endif

#ifdef CMPR_SO
TEST(AudioThreadAllocations, CompressorProcessWithParameterChanges) {
  auto host = LoadPlugin(CMPR_SO);
  vst2::AEffect* e = host->effect();
  ASSERT_NE(e, nullptr);
  ASSERT_GT(e->numParams, 0);
  StereoBlock block(512);
  for (int i = 0; i < 512; ++i) {
    block.inL[i] = 0.8f * std::sin(0.05f * static_cast<float>(i));
    block.inR[i] = 0.5f * std::sin(0.031f * static_cast<float>(i));
  }
  block.Bind();
  const int params = e->numParams;
  const alloc_counter::Counts c = CountHeapCalls([&] {
    for (int b = 0; b < 200; ++b) {
      // Every parameter moves now and then, some several times in a row,
      // while the designs for earlier settings may still be under way.
      if (b % 5 == 0) {
        for (int p = 0; p < params; ++p)
          e->setParameter(e, p, static_cast<float>((b / 5 + 3 * p) % 9) / 8.0f);
      }
      e->processReplacing(e, block.ins, block.outs, 512);
    }
  });
  EXPECT_TRUE(std::isfinite(block.outL[511]));
  EXPECT_EQ(c.allocations, 0) << Describe(c);
  EXPECT_EQ(c.frees, 0) << Describe(c);
}
#endif

// ---------------------------------------------------------------------------
// Further audio-thread code joins here with a test of the same shape: set up
// outside CountHeapCalls, then count only the per-block calls.

}  // namespace
