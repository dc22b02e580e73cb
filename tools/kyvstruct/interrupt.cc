#include "interrupt.h"

#include <unistd.h>

#include <csignal>

namespace kyv::kyvstruct {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t gSignal = 0;

void Remember(int signal) { gSignal = signal; }

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kCaught) sigaddset(&set, signal);
  return set;
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = Remember;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a long read or write returns to a safe point
  for (const int signal : kCaught) {
    // A signal ignored from the start (nohup) stays ignored.
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  // Its default action would end the tool in the middle of a write, without a word.
  ::signal(SIGXFSZ, SIG_IGN);
}

void ThrowIfInterrupted() {
  if (gSignal != 0) throw Interrupted{gSignal};
}

HeldInterrupts::HeldInterrupts() {
  const sigset_t caught = CaughtSet();
  ::sigprocmask(SIG_BLOCK, &caught, &before_);
}

HeldInterrupts::~HeldInterrupts() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

void DieOf(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of these signals ends the process
}

}  // namespace kyv::kyvstruct
