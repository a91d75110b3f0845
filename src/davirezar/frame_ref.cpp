#include "davirezar/frame_ref.h"

#include <atomic>

namespace davirezar {

namespace {
// Written by the main thread, read by the worker.
std::atomic<FrameRef*> the_frame{nullptr};
}  // namespace

void set_frame(FrameRef* f) noexcept { the_frame.store(f); }
FrameRef* frame() noexcept { return the_frame.load(); }

}  // namespace davirezar
