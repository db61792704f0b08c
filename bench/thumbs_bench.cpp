// A 100x100 thumbnail of a 4000x3000 JPEG photo: time per thumbnail and
// the memory it takes above what the process held before (the peak
// resident set is reset, then read back after the runs).

#include <vips/vips.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "framework/tools/filesystem/system.h"
#include "framework/tools/filesystem/thumbs/thumbs.h"

namespace {

namespace thumbs = qs::filesystem::thumbs;

// A photo-like 4000x3000 JPEG: smoothed noise, so that it compresses the
// way camera pictures do rather than as flat colour.
const std::string& photo() {
  static const std::string bytes = [] {
    if (VIPS_INIT("thumbs-bench") != 0) return std::string();
    VipsImage* noise[3] = {};
    for (auto& band : noise) vips_gaussnoise(&band, 4000, 3000, "mean", 128.0, "sigma", 60.0, nullptr);
    VipsImage* joined = nullptr;
    vips_bandjoin(noise, &joined, 3, nullptr);
    VipsImage* smooth = nullptr;
    vips_gaussblur(joined, &smooth, 1.5, nullptr);
    VipsImage* rgb = nullptr;
    vips_cast(smooth, &rgb, VIPS_FORMAT_UCHAR, nullptr);
    VipsImage* srgb = nullptr;
    vips_copy(rgb, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    void* buf = nullptr;
    size_t len = 0;
    vips_jpegsave_buffer(srgb, &buf, &len, "Q", 90, nullptr);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* image : {noise[0], noise[1], noise[2], joined, smooth, rgb, srgb}) g_object_unref(image);
    return out;
  }();
  return bytes;
}

// VmRSS or VmHWM of this process in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double extraPeakMiB(long rssBefore) { return static_cast<double>(statusKiB("VmHWM:") - rssBefore) / 1024.0; }

// first_peak: above the resident set before the first thumbnail of the
// process (libvips' own start-up included); extra_peak: the same over all
// the runs.
void reportMemory(benchmark::State& state, long rssBefore, double firstPeak) {
  state.counters["first_peak_MiB"] = firstPeak;
  state.counters["extra_peak_MiB"] = extraPeakMiB(rssBefore);
  state.counters["source_MiB"] = static_cast<double>(photo().size()) / (1024.0 * 1024.0);
}

void BM_MakeThumb100x100(benchmark::State& state) {
  const std::string& source = photo();
  auto size = thumbs::ParseThumbSize("100x100");
  const long before = statusKiB("VmRSS:");
  resetPeakRss();
  (void)thumbs::MakeThumb(source, "image/jpeg", *size);
  const double firstPeak = extraPeakMiB(before);
  for (auto _ : state) {
    auto thumb = thumbs::MakeThumb(source, "image/jpeg", *size);
    if (!thumb) {
      state.SkipWithError(thumb.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(thumb->Bytes.data());
  }
  reportMemory(state, before, firstPeak);
}
BENCHMARK(BM_MakeThumb100x100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole storage path: the source read from a local directory, the
// thumbnail written beside it.
void BM_CreateThumb100x100(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("qs_thumbs_bench_" + std::to_string(::getpid()));
  auto fs = qs::filesystem::NewLocal(root.string());
  if (!fs || !(*fs)->Upload(photo(), "c/r/photo.jpg")) {
    state.SkipWithError("cannot prepare the storage");
    return;
  }
  const long before = statusKiB("VmRSS:");
  resetPeakRss();
  (void)thumbs::CreateThumb(**fs, "c/r/photo.jpg", "c/r/thumbs_photo.jpg/100x100_photo.jpg", "100x100");
  const double firstPeak = extraPeakMiB(before);
  for (auto _ : state) {
    auto st = thumbs::CreateThumb(**fs, "c/r/photo.jpg", "c/r/thumbs_photo.jpg/100x100_photo.jpg", "100x100");
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  reportMemory(state, before, firstPeak);
  (void)(*fs)->Close();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_CreateThumb100x100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The first thumbnail of a fresh process, whose heap holds nothing that an
// earlier run left behind: the bench runs itself with
// QS_THUMBS_BENCH_PROBE naming the photo's file, and the probe prints the
// peak above its resident set after start-up, in KiB.
const bool kProbe = [] {
  const char* file = std::getenv("QS_THUMBS_BENCH_PROBE");
  if (file == nullptr) return false;
  auto size = thumbs::ParseThumbSize("100x100");
  (void)thumbs::MakeThumb("", "image/jpeg", *size);  // libvips' own start-up
  const long before = statusKiB("VmRSS:");
  resetPeakRss();
  std::ifstream in(file, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto thumb = thumbs::MakeThumb(source, "image/jpeg", *size);
  std::printf("%ld\n", thumb ? statusKiB("VmHWM:") - before : -1L);
  std::fflush(stdout);
  std::_Exit(0);
}();

void BM_FreshProcessPeak(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / ("qs_thumbs_probe_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << photo();
  const std::string command = "QS_THUMBS_BENCH_PROBE=" + file.string() + " /proc/" + std::to_string(::getpid()) + "/exe";
  long peakKiB = -1;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr || std::fscanf(out, "%ld", &peakKiB) != 1) peakKiB = -1;
    if (out != nullptr) ::pclose(out);
  }
  std::filesystem::remove(file);
  if (peakKiB < 0) {
    state.SkipWithError("the probe failed");
    return;
  }
  state.counters["fresh_extra_peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_FreshProcessPeak)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
