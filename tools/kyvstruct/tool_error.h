// How a command ends: its exit statuses, and the failure that stops it.
#ifndef KYV_TOOLS_KYVSTRUCT_TOOL_ERROR_H_
#define KYV_TOOLS_KYVSTRUCT_TOOL_ERROR_H_

#include <stdexcept>
#include <string>

namespace kyv::kyvstruct {

// Success, or every block checked is valid.
inline constexpr int kExitValid = 0;
// A block is invalid. Nothing else exits with 1.
inline constexpr int kExitInvalid = 1;
// A usage error, a refusal, or a failure of the host: a file, the output, the clock, the adapters.
inline constexpr int kExitRefused = 2;

// A failure that ends the command: the message names the file (escaped, see EscapeName); the
// tool prints it on one line and exits with `exitStatus`.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exitStatus, const std::string& message)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const noexcept { return exitStatus_; }

 private:
  int exitStatus_;
};

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_TOOL_ERROR_H_
