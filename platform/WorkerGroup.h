#pragma once
// A small fixed set of helper threads that work with one caller at a time on
// a job split into parts: Run hands out the parts to the caller and the
// helpers and returns when all of them have run. The helpers start with the
// first job that has more than one part; destroying the group stops and
// joins them (never destroy it from a part).

#include <cstddef>
#include <functional>
#include <memory>

namespace ZolmarenScreen::Platform {

// Pixels per band when an image's rows are shared out: large enough that
// handing out a band costs nothing next to converting it, small enough that
// a thread the system holds back delays the image little.
inline constexpr int kPixelsPerBand = 1 << 16;

class WorkerGroup {
 public:
  // `helpers` threads besides the caller; 0 runs every part on the caller.
  explicit WorkerGroup(size_t helpers);
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Helpers the group was made with (fewer may run if the system refused a
  // thread: their parts then run on the others).
  size_t HelperCount() const;

  // Calls part(i) once for every i in [0, count), in any order and on any of
  // the threads, and returns when every call has returned. One caller at a
  // time; a part must not call Run.
  void Run(size_t count, const std::function<void(size_t)>& part);

  // Rows [0, rows) of an image split into bands of about kPixelsPerBand
  // pixels (`pixelsPerRow` to a row), each band but the last a multiple of
  // `rowStep` rows: part(begin, end) runs once for each, as Run runs parts.
  void RunBands(int rows, int pixelsPerRow, int rowStep, const std::function<void(int, int)>& part);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Helpers worth having for work bound by memory and arithmetic on this
// machine: one fewer than the processors, at most three.
size_t DefaultHelperCount();

}  // namespace ZolmarenScreen::Platform
