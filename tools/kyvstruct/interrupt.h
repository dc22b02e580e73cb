// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a command at its next safe point, so that the temporary
// file of a write is removed on the way out; the tool then dies of the same signal. SIGXFSZ is
// ignored, so that a file-size limit is a failed write (EFBIG) the tool reports.
#ifndef KYV_TOOLS_KYVSTRUCT_INTERRUPT_H_
#define KYV_TOOLS_KYVSTRUCT_INTERRUPT_H_

#include <signal.h>

namespace kyv::kyvstruct {

// Thrown at a safe point after one of the signals arrived. Not a std::exception, so that no
// handler of ordinary failures takes it for one.
struct Interrupted {
  int signal;
};

// Catches the four signals from now on, but for those ignored when the tool started, and ignores
// SIGXFSZ. Blocking calls they interrupt fail with EINTR.
void CatchInterrupts();

// Throws Interrupted when one of the signals has arrived.
void ThrowIfInterrupted();

// Holds the caught signals back for its lifetime: the few calls that name a new file and put it
// in place run to their end, so that no name is left half done. Signals that arrive meanwhile are
// delivered when it ends and seen at the next safe point.
class HeldInterrupts {
 public:
  HeldInterrupts();
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;
  ~HeldInterrupts();

 private:
  sigset_t before_;
};

// Dies of `signal` as if it had never been caught.
[[noreturn]] void DieOf(int signal);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_INTERRUPT_H_
