#pragma once
// What the views use to keep the GUI thread free, and where the program's
// images are.
//
// Every blocking terminal, engine or network call of a view runs on a
// worker of the `WorkerPool`; its result comes back to the GUI thread either
// through a queue that the GUI thread polls (`poll_queue_with_timeout`, with
// a time limit) or as a queued call on a QObject that is dropped when that
// object has gone (`run_in_background`). Workers never touch widgets. The
// main window stops and joins every worker when it closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/common/time.h"

namespace corvantis::gui {

// ---------------------------------------------------------------------------
// Worker threads

class WorkerPool {
 public:
  static WorkerPool& instance();

  // Runs `work` on a worker thread of its own. The token is stopped when the
  // pool shuts down; long work checks it between steps. An exception that
  // leaves `work` is logged. Returns false, running nothing, once the pool
  // has been shut down.
  bool submit(std::function<void(std::stop_token)> work);

  // Stops every running task's token and waits for the tasks to end, at
  // most `grace` in all; later submits are refused. Returns how many tasks
  // were still running when the wait ended: they are left to finish on
  // their own threads (a blocking call cannot be cut short), and a program
  // that leaves any must end without running its static destructors.
  // Called once by the main window when it closes.
  std::size_t shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds::max());
  bool is_shut_down() const { return closed_.load(); }
  // Tasks not yet finished.
  std::size_t running() const;
  // Tasks that shutdowns left running.
  std::size_t abandoned() const { return abandoned_.load(); }
  // Tests: accepts work again after a shutdown.
  void reopen() { closed_ = false; }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  mutable std::mutex mutex_;
  std::condition_variable task_ended_;
  std::list<Task> tasks_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> abandoned_{0};
};

// A result queue of one operation, shared by its worker and the GUI thread.
template <class R>
class ResultQueue {
 public:
  void push(R value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::optional<R> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    R value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<R> items_;
};

namespace detail {
// Logs an exception that a GUI callback let out; it goes no further.
void log_callback_error(const char* where, const std::exception& e);
void log_callback_error(const char* where);

template <class R>
struct QueuePoll {
  QPointer<QObject> widget;
  std::shared_ptr<ResultQueue<R>> queue;
  std::function<void(R)> callback;
  std::chrono::duration<double> timeout;
  int interval_ms = 100;
  std::function<void()> on_timeout;
  common::TimePoint start;

  static void arm(const std::shared_ptr<QueuePoll>& self) {
    QObject* anchor = self->widget.data();
    if (!anchor) return;
    // The timer belongs to the widget: when the widget goes, the pending
    // poll goes with it and nothing is called.
    QTimer::singleShot(self->interval_ms, anchor, [self] { poll(self); });
  }

  static void poll(const std::shared_ptr<QueuePoll>& self) {
    if (!self->widget) return;
    try {
      // The queue is read before the clock: a result that is there is
      // delivered even when the time limit has passed.
      if (auto result = self->queue->try_pop()) {
        self->callback(std::move(*result));
        return;
      }
      if (common::now() - self->start >= self->timeout) {
        if (self->on_timeout) self->on_timeout();
        return;
      }
    } catch (const std::exception& e) {
      log_callback_error("queued result", e);
      return;
    } catch (...) {
      log_callback_error("queued result");
      return;
    }
    arm(self);
  }
};
}  // namespace detail

// The GUI-thread half of a queued worker: polls `queue` every `interval_ms`
// (the first poll one interval after the call) and hands the first result to
// `callback`, or calls `on_timeout` at the first poll that finds the queue
// empty `timeout_seconds` or more after the call (on the program's clock).
// At most one of the two runs, once, on the GUI thread, and neither runs
// once `widget` has been destroyed.
template <class R>
void poll_queue_with_timeout(QObject* widget, std::shared_ptr<ResultQueue<R>> queue,
                             std::function<void(R)> callback, double timeout_seconds = 30,
                             int interval_ms = 100, std::function<void()> on_timeout = {}) {
  auto state = std::make_shared<detail::QueuePoll<R>>();
  state->widget = widget;
  state->queue = std::move(queue);
  state->callback = std::move(callback);
  state->timeout = std::chrono::duration<double>(timeout_seconds);
  state->interval_ms = interval_ms;
  state->on_timeout = std::move(on_timeout);
  state->start = common::now();
  detail::QueuePoll<R>::arm(state);
}

// A whole queued worker: `work` runs on a worker and its result reaches
// `callback` through a polled queue, as above. A `work` that throws puts no
// result, so the time limit handles it.
template <class R>
void run_queued_worker(QObject* widget, std::function<R(std::stop_token)> work,
                       std::function<void(R)> callback, double timeout_seconds = 30,
                       int interval_ms = 100, std::function<void()> on_timeout = {}) {
  auto queue = std::make_shared<ResultQueue<R>>();
  WorkerPool::instance().submit(
      [queue, work = std::move(work)](std::stop_token stop) { queue->push(work(stop)); });
  poll_queue_with_timeout<R>(widget, queue, std::move(callback), timeout_seconds, interval_ms,
                             std::move(on_timeout));
}

// Runs `fn` on the GUI thread as soon as it is free, unless `context` has
// gone by then. Callable from any thread; make the QPointer on the GUI
// thread (where `context` lives) and hand it on.
void post_to_gui(QPointer<QObject> context, std::function<void()> fn);

namespace detail {
// `work`, whose result goes to `on_result` on the GUI thread unless
// `context` has gone by then.
template <class R>
std::function<void(std::stop_token)> delivering(QObject* context, std::function<R(std::stop_token)> work,
                                                std::function<void(R)> on_result) {
  QPointer<QObject> guard(context);
  return [guard, work = std::move(work), on_result = std::move(on_result)](std::stop_token stop) mutable {
    auto result = std::make_shared<R>(work(stop));
    post_to_gui(guard, [on_result = std::move(on_result), result] { on_result(std::move(*result)); });
  };
}
}  // namespace detail

// `work` on a worker; `on_result` with its result on the GUI thread, unless
// `context` has gone by then. An exception in `work` is logged and nothing
// is delivered. Call on the GUI thread.
template <class R>
void run_in_background(QObject* context, std::function<R(std::stop_token)> work,
                       std::function<void(R)> on_result) {
  WorkerPool::instance().submit(detail::delivering<R>(context, std::move(work), std::move(on_result)));
}

// Calls whose order matters run one after another on a worker, in the order
// they were given: a Resume clicked right after Pause never reaches the
// engine before the Pause, a Stop never before the Start it follows. Each
// call is delivered as with `run_in_background`; one that throws is logged
// and the next one runs.
class OrderedWorker {
 public:
  // Call on the GUI thread.
  template <class R>
  void run(QObject* context, std::function<R(std::stop_token)> work, std::function<void(R)> on_result) {
    push(detail::delivering<R>(context, std::move(work), std::move(on_result)));
  }

 private:
  struct Line {
    std::mutex mutex;
    std::deque<std::function<void(std::stop_token)>> calls;
    bool draining = false;  // a worker is taking the calls in turn
  };
  void push(std::function<void(std::stop_token)> call);

  // Shared with the worker, which may outlive the owner.
  std::shared_ptr<Line> line_ = std::make_shared<Line>();
};

// ---------------------------------------------------------------------------
// A blocking call with a time limit

template <class T>
struct TimedResult {
  bool ok = false;
  std::optional<T> value;  // set when ok
  std::string error;       // set when not ok
};

// Calls `func` on a worker and waits for it at most `timeout_seconds`. A
// call that outlives the wait keeps running on its worker (which owns what
// it uses) and its result is dropped. Blocks the calling thread: never call
// it on the GUI thread.
template <class T>
TimedResult<T> run_mt5_with_timeout(std::function<T()> func, double timeout_seconds = 10,
                                    std::string default_error = "MT5 operation timed out") {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::optional<std::string> error;
  };
  auto slot = std::make_shared<Slot>();
  const bool started = WorkerPool::instance().submit([slot, func = std::move(func)](std::stop_token) {
    std::optional<T> value;
    std::optional<std::string> error;
    try {
      value.emplace(func());
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->error = std::move(error);
    slot->done = true;
    slot->cv.notify_all();
  });
  TimedResult<T> out;
  if (!started) {
    out.error = default_error;
    return out;
  }
  std::unique_lock lock(slot->mutex);
  slot->cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return slot->done; });
  if (!slot->done) {
    out.error = default_error;
  } else if (slot->error) {
    out.error = *slot->error;
  } else {
    out.ok = true;
    out.value = std::move(slot->value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Images

// Where the program's image files are looked up: the executable's folder in
// the installed program, the source tree's "src" folder (the one that holds
// "app") in a development build.
std::filesystem::path app_base();
// The window icon ("icon.ico"), if one is there.
std::optional<std::filesystem::path> get_icon_path();
// The logo ("logo.png"), if one is there. The installed program prints the
// places it looked at when there is none.
std::optional<std::filesystem::path> get_logo_path();
// A size x size image with a transparent background and the emoji centred on
// it, drawn with the colour emoji font when there is one. Nothing (and a
// printed line) when it cannot be drawn. GUI thread.
std::optional<QImage> create_emoji_icon(const QString& emoji = QStringLiteral("🌾"), int size = 64);

}  // namespace corvantis::gui
