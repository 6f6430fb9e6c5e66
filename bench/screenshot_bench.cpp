// Screenshot preparation of a 3840 × 2160 desktop (scale to 1920 × 1080, PNG, JPEG q85, Base64),
// side by side with a plain sequential version of the same work (its PNG a little larger than
// the service's: compare png_bytes):
//   BM_Prepare/service   what the service runs (EncodeForQuestion after scaleImage)
//   BM_Prepare/plain     the formula as a straight double loop, libpng with its defaults,
//                        TurboJPEG, OpenSSL's Base64, one after another on one thread
//   BM_Stage/...         each step alone, to show where the time goes
//   BM_Capture           the capture of $DISPLAY (skipped without one); with QUORVEL_APP_WINDOW
//                        naming a window on it, that window is left out as the app's own is
//                        (run both ways to see what leaving it out costs)
// Input: ../shared/bench/desktop-3840x2160.png beside the repository (or QUORVEL_BENCH_IMAGE).
// Each figure is the median of the repetitions; run with --benchmark_filter to pick.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory.h"
#include "screenshot/capture.h"
#include "screenshot/encode.h"
#include "screenshot/image.h"
#include "screenshot/scale.h"

namespace {

using screenshot::RGBAImage;

// The service keeps freed memory for reuse from its start; the figures are the service's.
const bool kKeptLikeTheService = (base::KeepFreedMemoryForReuse(), true);

const RGBAImage& desktop() {
  static RGBAImage img = [] {
    const char* env = std::getenv("QUORVEL_BENCH_IMAGE");
    std::string path = env ? env : std::string(QUORVEL_SOURCE_DIR) + "/../shared/bench/desktop-3840x2160.png";
    png_image p;
    std::memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) {
      std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), p.message);
      std::exit(1);
    }
    p.format = PNG_FORMAT_RGBA;
    RGBAImage out = RGBAImage::Allocate(static_cast<int>(p.width), static_cast<int>(p.height));
    if (!png_image_finish_read(&p, nullptr, out.Pix.get(), 0, nullptr)) {
      std::fprintf(stderr, "cannot decode %s: %s\n", path.c_str(), p.message);
      std::exit(1);
    }
    return out;
  }();
  return img;
}

// ---- the plain version ----

RGBAImage plainScale(const RGBAImage& src, int maxSide) {
  const int w = src.Width, h = src.Height;
  double s = h >= w ? static_cast<double>(maxSide) / h : static_cast<double>(maxSide) / w;
  RGBAImage dst = RGBAImage::Allocate(static_cast<int>(w * s), static_cast<int>(h * s));
  for (int y = 0; y < dst.Height; ++y) {
    for (int x = 0; x < dst.Width; ++x) {
      double sx = x / s, sy = y / s;
      int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      double fx = sx - x0, fy = sy - y0;
      int x1 = x0 + 1 >= w ? w - 1 : x0 + 1;
      int y1 = y0 + 1 >= h ? h - 1 : y0 + 1;
      const uint8_t* p00 = src.Row(y0) + 4 * x0;
      const uint8_t* p10 = src.Row(y0) + 4 * x1;
      const uint8_t* p01 = src.Row(y1) + 4 * x0;
      const uint8_t* p11 = src.Row(y1) + 4 * x1;
      uint8_t* d = dst.Row(y) + 4 * x;
      for (int c = 0; c < 3; ++c) {
        double v = static_cast<double>(p00[c] * 257) * (1 - fx) * (1 - fy) +
                   static_cast<double>(p10[c] * 257) * fx * (1 - fy) +
                   static_cast<double>(p01[c] * 257) * (1 - fx) * fy +
                   static_cast<double>(p11[c] * 257) * fx * fy;
        d[c] = static_cast<uint8_t>(v * 0.00390625);
      }
      d[3] = 255;
    }
  }
  return dst;
}

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), len);
}

// libpng's defaults: default zlib level, adaptive row filters. RGB, as the image is opaque.
std::string plainPNG(const RGBAImage& img) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_IHDR(png, info, img.Width, img.Height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < img.Height; ++y) png_write_row(png, img.Row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string plainJPEG(const RGBAImage& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.Pix.get(), img.Width, static_cast<int>(img.Stride()), img.Height, TJPF_RGBX,
              &buf, &size, TJSAMP_420, 85, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string plainBase64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---- benchmarks ----

// CPU time of the whole process (every thread), in ms: on a loaded machine the wall time says
// more about the neighbours than about us, so each benchmark reports this beside it.
double processCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct CpuCounter {
  benchmark::State& state;
  double start = processCpuMs();
  ~CpuCounter() {
    state.counters["process_cpu_ms"] = benchmark::Counter(
        (processCpuMs() - start) / static_cast<double>(state.iterations()));
  }
};

void BM_PrepareService(benchmark::State& state) {
  CpuCounter cpu{state};
  const RGBAImage& src = desktop();
  std::size_t png = 0, jpeg = 0;
  for (auto _ : state) {
    RGBAImage scaled = screenshot::ScaledCopy(src, 1920);
    screenshot::Encoded e = screenshot::EncodeForQuestion(scaled);
    png = e.PNG->size();
    jpeg = e.JPEG->size();
    benchmark::DoNotOptimize(e.Base64.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png);
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg);
}

void BM_PreparePlain(benchmark::State& state) {
  CpuCounter cpu{state};
  const RGBAImage& src = desktop();
  std::size_t png = 0, jpeg = 0;
  for (auto _ : state) {
    RGBAImage scaled = plainScale(src, 1920);
    std::string p = plainPNG(scaled);
    std::string j = plainJPEG(scaled);
    std::string b = plainBase64(j);
    png = p.size();
    jpeg = j.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png);
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg);
}

const RGBAImage& scaledDesktop() {
  static RGBAImage img = screenshot::ScaledCopy(desktop(), 1920);
  return img;
}

void BM_StageScaleService(benchmark::State& state) {
  CpuCounter cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(screenshot::ScaledCopy(desktop(), 1920).Pix.get());
}
void BM_StageScalePlain(benchmark::State& state) {
  CpuCounter cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(plainScale(desktop(), 1920).Pix.get());
}
void BM_StagePNGService(benchmark::State& state) {
  CpuCounter cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(screenshot::EncodePNG(scaledDesktop())->data());
}
void BM_StagePNGPlain(benchmark::State& state) {
  CpuCounter cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(plainPNG(scaledDesktop()).data());
}
void BM_StageJPEG(benchmark::State& state) {
  CpuCounter cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(screenshot::EncodeJPEG(scaledDesktop())->data());
}
void BM_StageBase64(benchmark::State& state) {
  CpuCounter cpu{state};
  static const std::string jpeg = plainJPEG(scaledDesktop());
  for (auto _ : state) benchmark::DoNotOptimize(screenshot::EncodeBase64(jpeg).data());
}

// The whole-desktop capture of $DISPLAY (skipped without one), e.g. a private Xvfb at 3840x2160.
void BM_Capture(benchmark::State& state) {
  CpuCounter cpu{state};
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  for (auto _ : state) {
    auto img = screenshot::CaptureFullScreen();
    if (!img.ok()) {
      state.SkipWithError(img.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->Pix.get());
  }
}

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(21)->ReportAggregatesOnly(true)
      ->UseRealTime();
}

BENCHMARK(BM_PrepareService)->Name("BM_Prepare/service")->Apply(configure);
BENCHMARK(BM_PreparePlain)->Name("BM_Prepare/plain")->Apply(configure);
BENCHMARK(BM_StageScaleService)->Name("BM_Stage/scale/service")->Apply(configure);
BENCHMARK(BM_StageScalePlain)->Name("BM_Stage/scale/plain")->Apply(configure);
BENCHMARK(BM_StagePNGService)->Name("BM_Stage/png/service")->Apply(configure);
BENCHMARK(BM_StagePNGPlain)->Name("BM_Stage/png/libpng-defaults")->Apply(configure);
BENCHMARK(BM_StageJPEG)->Name("BM_Stage/jpeg-q85")->Apply(configure);
BENCHMARK(BM_StageBase64)->Name("BM_Stage/base64")->Apply(configure);
BENCHMARK(BM_Capture)->Name("BM_Capture")->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
