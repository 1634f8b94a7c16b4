/*
 * Takes the program to judge from PROG and words how a launch ended, as strings to compare with an
 * expected ending.
 */
#include "case.h"

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

std::string program_path() {
  const char* chosen = getenv("PROG");
  if (chosen == nullptr || *chosen == '\0') throw std::logic_error("PROG names no program to judge");
  return chosen;
}

std::string ending_of(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return ended_by_signal(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

std::string Outcome::ending() const {
  // A spin is told even if the deadline passed too; the wait status counts only when neither
  // happened.
  if (!spin.empty()) return spin;
  return past_deadline ? "killed at the deadline" : ending_of(wait_status);
}
