// Looped, slowed playback from the window through a real output stream whose
// device is a raw file (ALSA's default output redirected by a configuration
// file in a temporary HOME). The file sink does not pace the stream, so the
// test counts the samples that reached it.
#include <gtest/gtest.h>
#include <rubberband/RubberBandStretcher.h>

#include <QApplication>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "analyzer/app/cmon_thread.h"
#include "analyzer/app/notemap_pointer.h"
#include "analyzer/app/notemap_view.h"
#include "analyzer/app/notemap_widget.h"
#include "analyzer/app/tscdlg.h"
#include "analyzer/audio/playback.h"
#include "analyzer/audio/playback_internal.h"
#include "analyzer/core/analyzer_lock.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(2);
  }
  return true;
}

std::vector<float> LeftChannel(const fs::path& raw) {
  const std::vector<unsigned char> bytes = test::ReadFileBytes(raw);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  std::vector<float> left(f.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) left[i] = f[2 * i];
  return left;
}

// The strongest frequency of x[from, to) between lo and hi Hz (1 Hz steps):
// the pitch, unaffected by the noise a stretcher adds around zero crossings.
double PeakHz(const std::vector<float>& x, size_t from, size_t to, int lo, int hi) {
  double best = 0.0, bestHz = 0.0;
  for (int hz = lo; hz <= hi; ++hz) {
    const double w = 2 * M_PI * hz / 44100.0;
    double re = 0.0, im = 0.0;
    for (size_t i = from; i < to; ++i) {
      re += x[i] * std::cos(w * static_cast<double>(i));
      im += x[i] * std::sin(w * static_cast<double>(i));
    }
    const double p = re * re + im * im;
    if (p > best) {
      best = p;
      bestHz = hz;
    }
  }
  return bestHz;
}

class LoopWindowTest : public test::TempDirTest {};

TEST_F(LoopWindowTest, PlayButtonPlaysTheRegionOnceAtHalfSpeedWithItsPitch) {
  const fs::path raw = dir() / "out.raw";
  test::UseAlsaFileDevice(dir(), raw);
  test::PrepareEngineData(fs::current_path());
  // A 1 kHz tone of 4 s.
  const int n = 4 * 44100;
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / 44100));
  test::WriteWav16(dir() / "tone.wav", 44100, 1, s);

  static int argc = 1;
  static char name[] = "app_loop_window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  auto dlg = std::make_unique<CtscDlg>();
  dlg->show();
  dlg->OnInitDialog(false);
  ASSERT_TRUE(AudioReady());
  dlg->OpenChosenFile(QString::fromStdString((dir() / "tone.wav").string()));
  ASSERT_TRUE(WaitFor(
      [&] {
        return dlg->worker()->jobRequest.load() == 0 && PendingJobRequests() == 0 &&
               GetCurrentInput().loaded && static_cast<NoteMapWidget*>(dlg->picture())->PictureValid();
      },
      300000));

  // Region: rows 100 ... 300 by the keys, speed 50 % by ten "," presses.
  QWidget* map = dlg->picture();
  map->setFocus();
  dlg->view()->cursorRow = 100;
  QTest::keyClick(map, Qt::Key_BracketLeft);
  dlg->view()->cursorRow = 300;
  QTest::keyClick(map, Qt::Key_BracketRight);
  ASSERT_TRUE(HasLoopRegion(*dlg->view()));
  const int64_t length = dlg->view()->loopEnd.load() - dlg->view()->loopStart.load();
  EXPECT_NEAR(static_cast<double>(length), 200 * 256, 2);
  for (int i = 0; i < 10; ++i) QTest::keyClick(map, Qt::Key_Comma);
  // The pitch the region has in the loaded signal (the analysed copy of the
  // input), which the stretcher keeps.
  double sourceHz = 0.0;
  {
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    const LoadedInput& in = LoadedInputLocked();
    ASSERT_GE(in.sourceCount, dlg->view()->loopEnd.load());
    const std::vector<float> region(in.source + dlg->view()->loopStart.load(),
                                    in.source + dlg->view()->loopEnd.load());
    sourceHz = test::ZeroCrossingHz(region, 0, region.size());
  }
  EXPECT_NEAR(sourceHz, 1000.0, 30.0);
  EXPECT_EQ(dlg->speedBox()->value(), 50);

  // ">" plays the region once; the window stops the stream when it has
  // played out, so ">" may play again.
  QTest::mouseClick(dlg->findChild<QPushButton*>("1011"), Qt::LeftButton);
  ASSERT_TRUE(IsPlaying());
  ASSERT_TRUE(WaitFor([] { return !IsPlaying(); }, 30000));
  const std::vector<float> left = LeftChannel(raw);
  size_t first = 0, last = left.size();
  while (first < left.size() && std::fabs(left[first]) < 1e-4f) ++first;
  while (last > first && std::fabs(left[last - 1]) < 1e-4f) --last;
  const double latency = static_cast<double>(GlobalPlayState().loop->stretcher->getStartDelay());
  EXPECT_NEAR(static_cast<double>(last - first), 2.0 * length, latency + 1024);
  EXPECT_NEAR(PeakHz(left, first + (last - first) / 4, first + (last - first) * 3 / 4, 900, 1100), sourceHz,
              5.0);

  // Looping ("L") at 100 % a fifth up: it goes on until "||".
  QTest::keyClick(map, Qt::Key_L);
  for (int i = 0; i < 10; ++i) QTest::keyClick(map, Qt::Key_Period);
  for (int i = 0; i < 7; ++i) QTest::keyClick(map, Qt::Key_Equal);
  EXPECT_EQ(PlaybackPitch(), 7);
  const size_t before = left.size();
  QTest::mouseClick(dlg->findChild<QPushButton*>("1011"), Qt::LeftButton);
  ASSERT_TRUE(IsPlaying());
  LoopPlayer* loop = GlobalPlayState().loop;
  ASSERT_TRUE(WaitFor([&] { return loop->restarts.load() >= 4; }, 30000));
  EXPECT_TRUE(IsPlaying());
  QTest::mouseClick(dlg->findChild<QPushButton*>("1008"), Qt::LeftButton);
  EXPECT_FALSE(IsPlaying());
  const std::vector<float> all = LeftChannel(raw);
  ASSERT_GT(all.size(), before + 4 * static_cast<size_t>(length));
  const size_t mid = before + (all.size() - before) / 2;
  EXPECT_NEAR(PeakHz(all, mid - 8000, mid + 8000, 1300, 1700), sourceHz * std::pow(2.0, 7.0 / 12.0), 5.0);

  dlg.reset();
  SetPlaybackSpeed(100);
  SetPlaybackPitch(0);
}

}  // namespace
}  // namespace tsc
