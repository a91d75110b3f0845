#include "davirezar/quit_signals.h"

namespace davirezar {

// Windows has no quit signals: a console's Ctrl+C never reaches a GUI-subsystem program, and the
// window's close and the end of the session (WM_ENDSESSION) reach the window's closeEvent.
void block_quit_signals() {}

QuitSignals::QuitSignals(std::function<void()> on_quit, std::chrono::milliseconds poll_period)
    : _on_quit(std::move(on_quit)), _poll_period(poll_period) {}

QuitSignals::~QuitSignals() = default;

void QuitSignals::stop() noexcept { _waiting.store(false); }

void QuitSignals::_wait_loop() {}

}  // namespace davirezar
