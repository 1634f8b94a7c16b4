/*
 * Turns results into the words that reports and expectations use: how a run ended, which calls a
 * fault waits for, and bytes made printable. Endings are compared as text, so Outcome::ending and
 * ending_of must keep the exact forms that an Expected holds, such as "exit 1".
 */
#include "case.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "program_calls.h"

std::string program_path() {
  const char* chosen = getenv("PROG");
  // An empty PROG counts as unset.
  if (chosen == nullptr || *chosen == '\0') throw std::logic_error("PROG names no program to judge");
  return chosen;
}

std::string ending_of(int wait_status) {
  // Status 256 gives "exit 1" and status 9 gives "signal 9"; a stopped process matches neither
  // test and is told by its raw number.
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return ended_by_signal(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

std::string Outcome::ending() const {
  if (!spin.empty()) return spin;
  return past_deadline ? "killed at the deadline" : ending_of(wait_status);
}

// The words a failure and its cause share, below both.
std::string call_names(const std::vector<SystemCall>& calls, std::string_view separator) {
  std::string names;
  for (const auto& call : calls)
    names.append(names.empty() ? "" : separator).append(system_call_name(static_cast<long>(call.number)));
  return names;
}

std::string fault_calls(const Fault& fault) {
  std::string text;
  for (std::size_t i = 0; i < fault.calls.size(); ++i) {
    // Only the last name is joined by "or": three calls read "a, b or c", two read "a or b".
    if (i > 0) text += i + 1 == fault.calls.size() ? " or " : ", ";
    text += system_call_name(fault.calls[i]);
  }
  if (fault.calls.empty()) text = "system call at all";
  if (fault.first_argument) text += " on descriptor " + std::to_string(*fault.first_argument);
  return text;
}

std::string escaped(std::string_view bytes) {
  std::string shown;
  for (const char each : bytes) {
    // Where char is signed, byte 0xff would widen to a negative int and print as eight hex digits;
    // unsigned, it gives \xff, which with its terminating zero fills hex[5] exactly.
    const auto byte = static_cast<unsigned char>(each);
    switch (each) {
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case '\0': shown += "\\0"; break;
      case '\\': shown += "\\\\"; break;
      case '"': shown += "\\\""; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char hex[5];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          shown += hex;
        } else {
          shown += each;
        }
    }
  }
  return shown;
}
