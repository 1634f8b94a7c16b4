// The launcher mode itself: how $PROG_LAUNCHER is read, and that a launcher which cannot start
// is reported by name instead of passing for a program that ended.
#include "launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "table.h"

namespace {

struct LauncherLineCase : Row {
  std::optional<std::string> line;  // nothing: the variable is unset
  std::vector<std::string> words;
};

// Keeps the caller's $PROG_LAUNCHER intact across these cases, since every default-constructed
// Launch in the same process reads it.
class LauncherLine : public ::testing::TestWithParam<LauncherLineCase> {
 protected:
  void SetUp() override {
    if (const char* outer = getenv("PROG_LAUNCHER")) saved_ = outer;
  }
  void TearDown() override {
    if (saved_) {
      setenv("PROG_LAUNCHER", saved_->c_str(), 1);
    } else {
      unsetenv("PROG_LAUNCHER");
    }
  }

 private:
  // Empty when the variable was unset, which TearDown must restore as unset rather than as "". It
  // holds a copy because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved_;
};

TEST_P(LauncherLine, SplitsIntoWords) {
  if (GetParam().line) {
    setenv("PROG_LAUNCHER", GetParam().line->c_str(), 1);
  } else {
    unsetenv("PROG_LAUNCHER");
  }
  EXPECT_EQ(launcher_from_environment(), GetParam().words);
}

// Stream extraction skips runs of white space, so the last line yields three words with no empty
// ones; "{name}" stays literal here and is replaced only when run builds the command.
INSTANTIATE_TEST_SUITE_P(Environment, LauncherLine,
                         ::testing::Values(LauncherLineCase{{"Unset"}, std::nullopt, {}},
                                           LauncherLineCase{{"Empty"}, "", {}}, LauncherLineCase{{"Blank"}, " \t ", {}},
                                           LauncherLineCase{{"RunsOfSpaces"},
                                                            "  qemu-x86_64   -0 {name} ",
                                                            {"qemu-x86_64", "-0", "{name}"}}),
                         ByLabel());

struct UnrunnableCase : Row {
  std::string first_word;
};

class UnrunnableLauncher : public ::testing::TestWithParam<UnrunnableCase> {};

TEST_P(UnrunnableLauncher, FailsNamingIt) {
  Launch launch;
  launch.sink = Sink::Pipe;
  // Replaces the launcher taken from the environment. Entry and trace keep their defaults, because
  // run rejects a traced launch through a launcher before trying to start it.
  launch.launcher = {GetParam().first_word, "{name}"};
  try {
    const Outcome outcome = run(launch);
    ADD_FAILURE() << "ran, and ended with " << outcome.ending();
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().first_word), std::string::npos) << error.what();
  }
}

// "prog-no-such-launcher" has no slash, so the PATH search throws before any fork. The other two
// skip that search and fail in the child's execve, whose errno comes back through the report pipe
// and is thrown with the path in its message.
INSTANTIATE_TEST_SUITE_P(Launcher, UnrunnableLauncher,
                         ::testing::Values(UnrunnableCase{{"NotOnPath"}, "prog-no-such-launcher"},
                                           UnrunnableCase{{"NoSuchFile"}, "/nonexistent/launcher"},
                                           UnrunnableCase{{"NotExecutable"}, "/dev/null"}),
                         ByLabel());

}  // namespace
