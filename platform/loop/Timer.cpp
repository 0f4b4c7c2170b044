#include "platform/loop/Timer.h"

#include <chrono>

struct TTimer::State {
  explicit State(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  TTimer* owner = nullptr;
  bool enabled = false;
  unsigned interval = 1000;
  unsigned generation = 0;
  std::chrono::steady_clock::time_point due;
};

TTimer::TTimer(EventLoop& loop) : loop_(loop), state_(std::make_shared<State>(loop.Context())) {
  state_->owner = this;
}

TTimer::~TTimer() {
  state_->owner = nullptr;
  Stop();
}

bool TTimer::Enabled() const { return state_->enabled; }

void TTimer::SetEnabled(bool on) {
  if (state_->enabled == on) return;
  state_->enabled = on;
  if (on)
    Start();
  else
    Stop();
}

unsigned TTimer::Interval() const { return state_->interval; }

void TTimer::SetInterval(unsigned ms) {
  if (state_->interval == ms) return;
  state_->interval = ms;
  if (state_->enabled) {
    Stop();
    Start();
  }
}

void TTimer::Start() {
  ++state_->generation;
  if (state_->interval == 0) return;
  state_->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(state_->interval);
  Schedule();
}

void TTimer::Stop() {
  ++state_->generation;
  state_->timer.cancel();
}

void TTimer::Schedule() {
  state_->timer.expires_at(state_->due);
  std::shared_ptr<State> state = state_;
  unsigned generation = state_->generation;
  state_->timer.async_wait([state, generation](const asio::error_code&) { Fire(state, generation); });
}

void TTimer::Fire(const std::shared_ptr<State>& state, unsigned generation) {
  auto current = [&] { return state->owner && state->enabled && state->generation == generation; };
  if (!current()) return;
  // A copy, so that a handler that destroys the timer or replaces OnTimer
  // does not pull the running function from under itself.
  std::function<void()> handler = state->owner->OnTimer;
  if (handler) handler();
  // Switched off, restarted or destroyed inside the handler: the switching
  // has already done what is needed.
  if (!current()) return;
  // The ticks keep their pace; when the thread was busy past the next one,
  // that tick is not made up: the next comes a whole interval from now.
  const auto now = std::chrono::steady_clock::now();
  const auto step = std::chrono::milliseconds(state->interval);
  auto next = state->due + step;
  if (next <= now) next = now + step;
  state->due = next;
  state->owner->Schedule();
}
