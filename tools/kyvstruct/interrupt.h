// SIGINT, SIGTERM and SIGHUP end a command at its next safe point, so that the temporary file of
// a write is removed on the way out; the tool then dies of the same signal.
#ifndef KYV_TOOLS_KYVSTRUCT_INTERRUPT_H_
#define KYV_TOOLS_KYVSTRUCT_INTERRUPT_H_

namespace kyv::kyvstruct {

// Thrown at a safe point after one of the signals arrived. Not a std::exception, so that no
// handler of ordinary failures takes it for one.
struct Interrupted {
  int signal;
};

// Catches the three signals from now on, but for those ignored when the tool started. Blocking
// calls they interrupt fail with EINTR.
void CatchInterrupts();

// Throws Interrupted when one of the signals has arrived.
void ThrowIfInterrupted();

// Dies of `signal` as if it had never been caught.
[[noreturn]] void DieOf(int signal);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_INTERRUPT_H_
