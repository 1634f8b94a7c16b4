// The command's first words (what it judges) and its last line (what it found).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// Collects why cases were skipped, to sum them up in the verdict line.
class SkipReasons : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override;
  std::string summary() const;

 private:
  std::map<std::string, int> counts_;
};

// The program's path and build id, the host, the launcher, binfmt_misc, the deadline, the C
// library release, where the facts came from, the jobs, and what the machine does not give the
// checker, each want in a sentence with how to give it.
void print_header(const std::string& launcher, const std::string& deadline,
                  const std::vector<std::string>& facts_folders, const std::string& jobs);

// Prints the verdict line of the run, from each case's ending (GoogleTest's own result counts a
// case the machine could not host as failed); returns the command's exit status. `build` names
// the build judged when several are, else is empty.
int print_verdict(const std::string& launcher, const SkipReasons& reasons, const std::string& build);
