/*
 * Runs blocking work on threads of its own, hands calls back to the GUI thread, and finds or draws
 * the program's images. A submitted task gets a thread and a shared done flag. The flag is set
 * under the pool's mutex, so reaping and shutdown can tell when a task no longer needs that mutex.
 * OrderedWorker sits on top of the pool and lets a single task drain its queue. Calls travel back
 * through post_to_gui, which stores the call first and then wakes the GUI thread with an event.
 */
#include "app/gui/shell/utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"

namespace fs = std::filesystem;

namespace corvantis::gui {

namespace {
std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// An exception that leaves a task is logged and goes no further.
void run_logged(const std::function<void(std::stop_token)>& work, std::stop_token stop) {
  // An exception leaving a thread's function would end the process through std::terminate, so the
  // catch-all below is needed for thrown types that do not derive from std::exception.
  try {
    work(stop);
  } catch (const std::exception& e) {
    logger()->error("Background task failed: {}: {}", common::exception_type_name(e), e.what());
  } catch (...) {
    logger()->error("Background task failed with an unknown error");
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Workers

WorkerPool& WorkerPool::instance() {
  static WorkerPool pool;
  return pool;
}

// Joins and drops the finished tasks; the caller holds mutex_. Joining under the lock works
// because a task sets its flag while holding mutex_ and does not take it again: whoever sees the
// flag here knows the task has already let go.
void WorkerPool::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WorkerPool::submit(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(mutex_);
  // Tested under the mutex that shutdown holds while it closes the pool and takes the list, so a
  // task is either refused or part of what shutdown waits for.
  if (closed_) return false;
  // A thread cannot join itself, so finished ones are collected at the next submit.
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([this, work = std::move(work), done](std::stop_token stop) {
                          run_logged(work, stop);
                          {
                            // Without the lock, shutdown could read the flag as false, miss the
                            // notify that follows, and then sleep with nothing left to wake it.
                            std::lock_guard lock(mutex_);
                            done->store(true);
                          }
                          task_ended_.notify_all();
                        }),
                        done});
  return true;
}

std::size_t WorkerPool::shutdown(std::chrono::milliseconds grace) {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // From here on running() sees an empty list, even while these tasks are still being waited
    // for.
    tasks.swap(tasks_);
  }
  std::size_t busy = 0;
  for (auto& t : tasks) {
    // Stops are requested before any waiting, so the tasks wind down side by side within one grace
    // period.
    t.thread.request_stop();
    if (!t.done->load()) ++busy;
  }
  if (busy) logger()->info("Waiting for {} background task(s) to finish", busy);
  auto all_done = [&] {
    return std::all_of(tasks.begin(), tasks.end(), [](const Task& t) { return t.done->load(); });
  };
  {
    std::unique_lock lock(mutex_);
    // max() means no limit and needs the plain wait: wait_for adds the duration to the current
    // time, which would overflow.
    if (grace == std::chrono::milliseconds::max())
      task_ended_.wait(lock, all_done);
    else
      task_ended_.wait_for(lock, grace, all_done);
  }
  std::size_t left = 0;
  // A jthread's destructor joins, so a task that is still busy must be detached before the local
  // list goes, or the grace would not hold. A detached task still locks mutex_ and signals
  // task_ended_ when it ends, so the pool must outlive it.
  for (auto& t : tasks) {
    if (t.done->load()) {
      t.thread.join();
    } else {
      // Its stop was asked for; it owns what it uses and ends on its own.
      t.thread.detach();
      ++left;
    }
  }
  if (left) {
    abandoned_ += left;
    logger()->warn("{} background task(s) still waiting after {} s; not waiting for them any longer", left,
                   common::format_fixed(std::chrono::duration<double>(grace).count(), 1));
  }
  return left;
}

std::size_t WorkerPool::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done->load()) ++n;
  return n;
}

namespace detail {
void log_callback_error(const char* where, const std::exception& e) {
  logger()->error("Error in {} callback: {}: {}", where, common::exception_type_name(e), e.what());
}
void log_callback_error(const char* where) {
  logger()->error("Error in {} callback: unknown error", where);
}
}  // namespace detail

// Queues the call and starts a drain task if none is active. With three quick pushes, the first
// submits a task and the other two may just add to the queue it is emptying.
void OrderedWorker::push(std::function<void(std::stop_token)> call) {
  {
    std::lock_guard lock(line_->mutex);
    line_->calls.push_back(std::move(call));
    if (line_->draining) return;
    line_->draining = true;
  }
  const bool started = WorkerPool::instance().submit([line = line_](std::stop_token stop) {
    while (true) {
      std::function<void(std::stop_token)> next;
      {
        std::lock_guard lock(line->mutex);
        // The empty test and the cleared flag share one lock. Were the flag cleared later, a push
        // in between would see a drain in progress, start none, and leave its call stranded.
        if (line->calls.empty()) {
          line->draining = false;
          return;
        }
        next = std::move(line->calls.front());
        line->calls.pop_front();
      }
      // Runs without the lock, so a push does not wait for a blocking call. After a pool shutdown
      // the remaining calls still run, with a stopped token.
      run_logged(next, stop);
    }
  });
  if (!started) {
    // The pool has shut down: nothing runs any more.
    std::lock_guard lock(line_->mutex);
    line_->calls.clear();
    line_->draining = false;
  }
}

namespace {
// The calls posted to the GUI thread wait here, in order, behind a lock of
// the program's own; for each one an empty event tells the GUI thread to take
// the next. Nothing a call carries passes through Qt's event queue, whose lock
// (a futex inside Qt) ThreadSanitizer cannot see. Both sides reach the queue
// through its function-local static, whose guard it does see.
struct PendingGuiCalls {
  struct Call {
    QPointer<QObject> context;
    std::function<void()> fn;
  };
  std::mutex mutex;
  std::deque<Call> calls;

  static PendingGuiCalls& instance() {
    static PendingGuiCalls pending;
    return pending;
  }
};

class GuiCallWaker final : public QObject {
 public:
  // One per process, on the application's thread, kept until the process
  // ends (a worker may still post while the program closes).
  static GuiCallWaker* instance(QCoreApplication& app) {
    // The first post may come from a worker, so the waker is made without a parent and moved by
    // the thread that created it; Qt requires both. Its events then arrive on the application's
    // thread.
    static GuiCallWaker* waker = [&app] {
      auto* w = new GuiCallWaker;
      w->moveToThread(app.thread());
      return w;
    }();
    return waker;
  }

 protected:
  // Only this object's own empty events come here; the event is not read.
  void customEvent(QEvent*) override {
    PendingGuiCalls& pending = PendingGuiCalls::instance();
    PendingGuiCalls::Call call;
    {
      std::lock_guard lock(pending.mutex);
      if (pending.calls.empty()) return;
      // Taken out so that it runs without the lock: a call that itself uses post_to_gui would
      // otherwise lock the same mutex twice.
      call = std::move(pending.calls.front());
      pending.calls.pop_front();
    }
    // A dropped call still uses up its event, which keeps events and calls paired.
    if (!call.context) return;
    try {
      call.fn();
    } catch (const std::exception& e) {
      detail::log_callback_error("posted", e);
    } catch (...) {
      detail::log_callback_error("posted");
    }
  }
};
}  // namespace

// The call is queued before its event is posted; the other way round, the event could find an
// empty queue and leave the call waiting. Events are interchangeable: if A and B are queued in
// that order but B's event arrives first, it runs A, and the next one runs B. Without an
// application the call is dropped.
void post_to_gui(QPointer<QObject> context, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  PendingGuiCalls& pending = PendingGuiCalls::instance();
  {
    std::lock_guard lock(pending.mutex);
    pending.calls.push_back({std::move(context), std::move(fn)});
  }
  QCoreApplication::postEvent(GuiCallWaker::instance(*app), new QEvent(QEvent::User));
}

// ---------------------------------------------------------------------------
// Images

fs::path app_base() {
  if (common::is_installed()) return common::executable_dir();
  return common::app_dir() / "src";
}

std::optional<fs::path> get_icon_path() {
  const fs::path base = app_base();
  std::error_code ec;
  // The first match wins. With an error_code, exists returns false instead of throwing, so a path
  // that cannot be checked counts as missing.
  for (const fs::path& p : {base / "installer" / "assets" / "icon.ico", base / "assets" / "icon.ico", base / "icon.ico"}) {
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> get_logo_path() {
  const fs::path base = app_base();
  const bool installed = common::is_installed();
  std::vector<fs::path> candidates{base / "app" / "gui" / "logo.png", base / "logo.png"};
  if (installed) {
    const fs::path exe = common::executable_dir();
    candidates.push_back(exe / "logo.png");
    candidates.push_back(exe / "app" / "gui" / "logo.png");
  } else {
    candidates.push_back(common::app_dir() / "src" / "app" / "gui" / "logo.png");
  }
  candidates.push_back(base / "installer" / "assets" / "logo.png");
  std::error_code ec;
  for (const auto& p : candidates) {
    if (fs::exists(p, ec)) return p;
  }
  if (installed) {
    // The installed program says where it looked, so that a broken install
    // can be told from a missing file.
    std::cout << "[DEBUG] Logo not found. Checked locations:\n";
    for (const auto& p : candidates)
      std::cout << "  - " << p.string() << " (exists: " << common::py_bool(fs::exists(p, ec)) << ")\n";
    std::cout << "  App base: " << base.string() << "\n";
    std::cout << "  Executable: " << fs::read_symlink("/proc/self/exe", ec).string() << "\n";
    std::vector<std::string> names;
    fs::directory_iterator dir(base, ec);
    if (!ec) {
      for (const auto& entry : dir) {
        if (names.size() == 10) break;
        names.push_back(entry.path().filename().string());
      }
      std::cout << "  Files in app_base: " << common::py_list(names) << "...\n";
    }
    std::cout.flush();
  }
  return std::nullopt;
}

std::optional<QImage> create_emoji_icon(const QString& emoji, int size) {
  try {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      throw std::runtime_error("no GUI application to draw with");
    if (size <= 0) throw std::runtime_error("the icon size must be positive");
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QFont font;
    // The first file that loads and names a family wins; if neither does, the default font is
    // used.
    for (const char* file : {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
                             "/usr/share/fonts/noto/NotoColorEmoji.ttf"}) {
      const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(file));
      if (id < 0) continue;
      const QStringList families = QFontDatabase::applicationFontFamilies(id);
      if (families.isEmpty()) continue;
      font.setFamily(families.front());
      break;
    }
    // Leaves room around the glyph: size 64 gives a 48 pixel font.
    font.setPixelSize(static_cast<int>(size * 0.75));
    const QFontMetrics metrics(font);
    const QRect box = metrics.boundingRect(emoji);
    // drawText takes the baseline origin, not a corner, so the box's own offset is subtracted.
    // With size 64 and a box 58 wide starting at 2, x is 3 - 2 = 1 and the glyph's box begins at
    // 3. floor matters for a box wider than the image: 67 gives -1.5, hence -2, where a plain cast
    // would give -1.
    const int x = static_cast<int>(std::floor((size - box.width()) / 2.0)) - box.left();
    const int y = static_cast<int>(std::floor((size - box.height()) / 2.0)) - box.top();
    QPainter painter(&image);
    painter.setFont(font);
    painter.drawText(x, y, emoji);
    // The painter must let go of the image before it is returned.
    painter.end();
    return image;
  } catch (const std::exception& e) {
    std::cout << "Could not create emoji icon: " << e.what() << std::endl;
    return std::nullopt;
  }
}

}  // namespace corvantis::gui
