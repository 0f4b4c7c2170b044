#pragma once
// The main thread's event loop: one asio::io_context that runs the timers,
// delivers the channel's events and takes tasks handed over by other threads.
//
// Rules:
// - Run() runs the loop on the calling thread until Terminate(); it may be run
//   again afterwards (tests do). An exception that escapes a handler ends Run()
//   and passes to its caller.
// - Terminate() may be called from any thread or from a handler; the loop ends
//   once the current handler has returned. A Terminate() that comes before
//   Run() makes the next Run() return at once.
// - Post() hands a task over without waiting; the tasks of one posting thread
//   run in the order they were posted.
// - Invoke() hands a task over and waits for it; the task's exception is raised
//   again in the waiting thread. Called on the loop's own thread it runs the
//   task at once. When the loop ends before the task ran (or has already
//   ended), the waiter gets LoopStopped and the task never runs. Before the
//   loop's first Run() the task waits for it.

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

class LoopStopped : public std::runtime_error {
 public:
  LoopStopped() : std::runtime_error("The main loop has ended") {}
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The process's main-thread loop (made on first use, never freed).
  static EventLoop& Main();

  asio::io_context& Context();

  void Run();
  void Terminate();
  bool InLoopThread() const;
  // True while some thread is inside Run().
  bool Running() const;

  void Post(std::function<void()> task);
  void Invoke(std::function<void()> task);

 private:
  struct PendingCall;

  asio::io_context context_;
  mutable std::mutex mutex_;
  std::atomic<std::thread::id> loopThread_{};
  bool running_ = false;
  bool ended_ = false;          // a Run() has ended and no new one started
  bool terminateRequested_ = false;
  std::unordered_set<std::shared_ptr<PendingCall>> pending_;
};
