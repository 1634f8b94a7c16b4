// Several builds of the program judged under one launcher (--prog given more than once): each in
// a run of this command of its own, since the tables read the program as they register; its cases
// named after the build, one JUnit report for all, and the worst exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Build {
  std::string path;
  std::string label;  // "glibc-2.41": the C library release it carries, as its cases are named
};

// Each path labelled with the release whose exact C library build it carries ("glibc-2.41"),
// else "build-N" (N counting from 1); a label two builds share gets "-N" after it, so that no two
// builds' cases share a name.
std::vector<Build> label_builds(const std::vector<std::string>& paths);

// Judges each build in turn with `words` (GoogleTest's flags, the command's name first) and the
// environment as it stands, then prints one line with each build's verdict. Returns the worst of
// their statuses: a usage error, then a broken contract, then nothing judged.
int judge_builds(const std::vector<Build>& builds, const std::vector<std::string>& words,
                 const std::optional<std::string>& xml_report, const std::string& launcher);
