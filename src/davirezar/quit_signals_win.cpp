#include "davirezar/quit_signals.h"

namespace davirezar {

// Windows has no quit signals: a console's Ctrl+C never reaches a GUI-subsystem program. The end
// of the session (WM_ENDSESSION) reaches the window, which makes it a quit request.
void block_quit_signals() {}

QuitSignals::QuitSignals(std::function<void()> on_quit, std::chrono::milliseconds poll_period)
    : _on_quit(std::move(on_quit)), _poll_period(poll_period) {}

QuitSignals::~QuitSignals() = default;

void QuitSignals::stop() noexcept { _waiting.store(false); }

void QuitSignals::_wait_loop() {}

}  // namespace davirezar
