// One frame of the launcher window, main menu, download progress and the chooser
// (with a short location and with a pasted 20 KB one), with the software renderer
// at 640 x 760: time and heap allocations per frame, then a soak of 10,000 frames
// that checks that no texture and no memory accumulates.
//
// Reference, measured in the same run: an empty frame (clear and present of the
// same renderer), the floor any frame of this window pays.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "tests/ui/window_under_test.hpp"

// Every heap allocation of the process (ours, SDL's, FreeType's, the C++ library's)
// passes through these; glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long long> allocations{0};
std::atomic<long long> liveTextures{0};
}  // namespace

extern "C" {
void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;
}
void* aligned_alloc(size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

// Texture bookkeeping: the window's own calls reach SDL through these.
SDL_Texture* SDL_CreateTextureFromSurface(SDL_Renderer* renderer, SDL_Surface* surface) {
    using Fn = SDL_Texture* (*)(SDL_Renderer*, SDL_Surface*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_CreateTextureFromSurface"));
    SDL_Texture* texture = real(renderer, surface);
    if (texture) liveTextures.fetch_add(1);
    return texture;
}
void SDL_DestroyTexture(SDL_Texture* texture) {
    using Fn = void (*)(SDL_Texture*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_DestroyTexture"));
    if (texture) liveTextures.fetch_sub(1);
    real(texture);
}
}

namespace {

constexpr const char* downloadText = "Downloading 812.4 MiB / 2048.0 MiB (1235.6 MiB remaining)";

std::unique_ptr<bwd::WindowUnderTest> openWindow() {
    bwd::UI::openingSoundHandled = true;
    auto ui = std::make_unique<bwd::WindowUnderTest>("1.2", BWD_BENCH_RESOURCES);
    SDL_SetWindowSize(ui->window, 640, 760);
    return ui;
}

bwd::WindowUnderTest& window() {
    static std::unique_ptr<bwd::WindowUnderTest> ui = openWindow();
    return *ui;
}

void perFrame(benchmark::State& state, long long startAllocations) {
    const double frames = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = benchmark::Counter((allocations - startAllocations) / frames);
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void EmptyFrameReference(benchmark::State& state) {
    bwd::WindowUnderTest& ui = window();
    const long long start = allocations;
    for (auto _ : state) {
        SDL_SetRenderDrawColor(ui.renderer, 192, 192, 192, 255);
        SDL_RenderClear(ui.renderer);
        SDL_RenderPresent(ui.renderer);
    }
    perFrame(state, start);
}

void MainMenuFrame(benchmark::State& state) {
    bwd::WindowUnderTest& ui = window();
    ui.paintLauncher();
    ui.updateAvailable = true;
    const long long start = allocations;
    for (auto _ : state) ui.draw(true);
    perFrame(state, start);
    ui.updateAvailable = false;
}

void DownloadProgressFrame(benchmark::State& state) {
    bwd::WindowUnderTest& ui = window();
    ui.paintLauncher();
    ui.progress(downloadText);
    const long long start = allocations;
    for (auto _ : state) ui.draw(true);
    perFrame(state, start);
}

// The chooser with its field holding location, as typed or pasted.
void chooserFrame(benchmark::State& state, const std::string& location) {
    bwd::WindowUnderTest& ui = window();
    ui.paintLauncher();
    ui.mode = bwd::UI::Mode::Chooser;
    ui.locationText = location;
    ui.validateLocation();
    const long long start = allocations;
    for (auto _ : state) ui.draw(true);
    perFrame(state, start);
    ui.mode = bwd::UI::Mode::Plain;
    ui.locationText.clear();
}

void ChooserFrame(benchmark::State& state) {
    chooserFrame(state, "/Users/somebody/Games/Brinewood Remastered.app");
}

// A whole clipboard pasted into the field: the field shows it shortened on every frame.
void ChooserFrameWith20KBField(benchmark::State& state) {
    std::string location = "/Users/somebody";
    while (location.size() < 20 * 1024) location += "/A folder with a long name";
    chooserFrame(state, location + "/Brinewood Remastered.app");
}

BENCHMARK(EmptyFrameReference)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(MainMenuFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DownloadProgressFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ChooserFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ChooserFrameWith20KBField)->Unit(benchmark::kMillisecond)->MinTime(2.0);

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 10,000 frames, the two layouts in turn: live textures and resident memory.
void soak(int frames) {
    bwd::WindowUnderTest& ui = window();
    ui.paintLauncher();
    const long long texturesBefore = liveTextures;
    long residentAfterWarmUp = 0;
    for (int i = 0; i < frames; ++i) {
        if (i % 2 == 0) {
            ui.paintLauncher();
        } else {
            ui.progress(downloadText);
            ui.draw(true);
        }
        if (i == frames / 10) residentAfterWarmUp = residentKiB();
    }
    const long residentEnd = residentKiB();
    std::printf("soak: %d frames, live textures %lld before and %lld after (artwork and icon), "
                "resident memory %ld KiB after %d frames and %ld KiB at the end (growth %ld KiB)\n",
                frames, texturesBefore, static_cast<long long>(liveTextures), residentAfterWarmUp, frames / 10,
                residentEnd, residentEnd - residentAfterWarmUp);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    benchmark::Initialize(&argc, argv);
    int soakFrames = 10000;
    if (const char* frames = std::getenv("BWD_BENCH_SOAK_FRAMES")) soakFrames = std::atoi(frames);
    benchmark::RunSpecifiedBenchmarks();
    soak(soakFrames);
    benchmark::Shutdown();
    return 0;
}
