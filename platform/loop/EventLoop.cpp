/*
 * Runs one asio::io_context on whichever thread calls Run and lets other threads hand it work.
 * Post queues a task without waiting. Invoke queues a task and blocks on a shared PendingCall
 * until the loop thread marks it finished or the end of Run marks it stopped. The loop mutex
 * guards the run flags and the set of pending calls, and whichever side removes a call from that
 * set first decides its outcome.
 */
#include "platform/loop/EventLoop.h"

#include <condition_variable>
#include <exception>
#include <utility>

// One blocked Invoke, shared by the waiter, the posted handler and pending_; its flags are set
// under its own mutex before the waiter is woken.
struct EventLoop::PendingCall {
  std::function<void()> task;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool stopped = false;
  std::exception_ptr error;
};

EventLoop::EventLoop() = default;
EventLoop::~EventLoop() = default;

EventLoop& EventLoop::Main() {
  // Never freed: handlers, timers and the channel may still refer to it while
  // the process ends.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

asio::io_context& EventLoop::Context() { return context_; }

void EventLoop::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) throw std::logic_error("The loop is already running");
    running_ = true;
    ended_ = false;
    loopThread_ = std::this_thread::get_id();
    // A context that was stopped stays stopped until restart. A Terminate recorded before Run
    // stops it again, so run returns at once.
    context_.restart();
    if (terminateRequested_) context_.stop();
    terminateRequested_ = false;
  }
  // Whatever way Run ends (Terminate or an exception from a handler), the
  // threads still waiting in Invoke are released with LoopStopped.
  struct EndOfRun {
    EventLoop& loop;
    ~EndOfRun() {
      std::unordered_set<std::shared_ptr<PendingCall>> left;
      {
        std::lock_guard<std::mutex> lock(loop.mutex_);
        loop.running_ = false;
        loop.ended_ = true;
        loop.terminateRequested_ = false;
        loop.loopThread_ = std::thread::id();
        // The set is emptied under the loop mutex, so a posted handler that later finds its call
        // gone returns without running the task.
        left.swap(loop.pending_);
      }
      for (const auto& call : left) {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->stopped = true;
        call->done.notify_all();
      }
    }
  } endOfRun{*this};
  // Without the work guard, run would return as soon as the queue empties; with it, only stop ends
  // the run.
  auto work = asio::make_work_guard(context_);
  context_.run();
}

void EventLoop::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      terminateRequested_ = true;
      return;
    }
  }
  context_.stop();
}

bool EventLoop::InLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

bool EventLoop::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void EventLoop::Post(std::function<void()> task) { asio::post(context_, std::move(task)); }

void EventLoop::Invoke(std::function<void()> task) {
  if (InLoopThread()) {
    task();
    return;
  }
  auto call = std::make_shared<PendingCall>();
  call->task = std::move(task);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before any Run has ended, ended_ is false, so the call is queued and waits for the first
    // Run.
    if (ended_ && !running_) throw LoopStopped();
    pending_.insert(call);
  }
  asio::post(context_, [this, call] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.erase(call) == 0) return;  // its waiter was already released
    }
    std::exception_ptr error;
    try {
      call->task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(call->mutex);
    call->error = std::move(error);
    call->finished = true;
    call->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(call->mutex);
  // Woken by the handler (finished) or by the end of Run (stopped); the predicate also covers a
  // notify that came before the wait began.
  call->done.wait(lock, [&] { return call->finished || call->stopped; });
  if (call->finished) {
    // Taken out, so that the error is released on this thread only.
    std::exception_ptr error = std::move(call->error);
    call->error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return;
  }
  throw LoopStopped();
}
