// The program's registers on a host that never executes it: no traced stop of the program ever
// exists there, so every use is a logic error of the checker's.
#include <stdexcept>

#include "host_arch.h"

namespace host_arch {

namespace {
[[noreturn]] void never_executed() {
  throw std::logic_error("the program's registers were asked for on a host that never executes it");
}
}  // namespace

bool ProgramRegisters::read(pid_t /*pid*/) { never_executed(); }
void ProgramRegisters::write(pid_t /*pid*/) const { never_executed(); }
std::uint64_t ProgramRegisters::stack_pointer() const { never_executed(); }
void ProgramRegisters::set_stack_pointer(std::uint64_t /*value*/) { never_executed(); }
std::uint64_t ProgramRegisters::instruction_pointer() const { never_executed(); }
void ProgramRegisters::set_instruction_pointer(std::uint64_t /*value*/) { never_executed(); }
std::optional<std::string> every_program_register(pid_t /*pid*/) { never_executed(); }
std::vector<std::string> missing_cpu_features(const std::vector<std::string>& /*features*/) { never_executed(); }

}  // namespace host_arch
