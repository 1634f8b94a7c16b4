// The greeting passes through string routines whose variant the C library picks at start-up by
// the CPU's features (cpuid, as the runner answers it). The glibc.cpu.hwcaps tunable takes
// features away, so that each variant a CPU can select runs in turn: a runner must run every one
// of them as the processor would, at every alignment of the name's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "elf_image.h"
#include "host_arch.h"
#include "launch.h"
#include "libc_release.h"
#include "table.h"

namespace {

struct LevelCase : Row {
  const char* level = "";  // as the facts name it
  // Where the names of the greeting's launches end within a page (each a launch): every offset
  // of a 64-byte vector, or a few, where each launch costs seconds (an emulator under TCG).
  const unsigned* name_ends = nullptr;
  std::size_t name_end_count = 0;
  // The level stands for the row in messages and in the verdict's list of masks judged.
  friend std::ostream& operator<<(std::ostream& out, const LevelCase& row) { return out << row.level; }
};

// The level's facts, or why the case cannot have them.
struct LevelFacts {
  const LibcFacts* facts = nullptr;
  const LibcFacts::VariantLevel* level = nullptr;
  std::string problem;
};

LevelFacts level_facts(const std::string& name) {
  const LibcRelease& release = program_release();
  if (release.facts == nullptr)
    return {nullptr, nullptr,
            release_without_facts(release) +
                "; scripts/measure-release measures a build's facts, its string "
                "routines among them"};
  const auto& levels = release.facts->variant_levels;
  const auto found =
      std::find_if(levels.begin(), levels.end(), [&name](const auto& each) { return each.name == name; });
  if (found == levels.end())
    return {release.facts, nullptr,
            "the facts of " + release.facts->build + " hold no " + name +
                " variants of the string routines, so no mask of theirs is known"};
  return {release.facts, &*found, ""};
}

// The mask in the environment; for the level that needs none, the tunable set empty, so that one
// the checker itself was given does not reach the program.
std::vector<std::string> mask_environment(const LibcFacts::VariantLevel& level) {
  return {"GLIBC_TUNABLES=" + (level.mask.empty() ? std::string() : "glibc.cpu.hwcaps=" + level.mask)};
}

std::string mask_phrase(const LibcFacts::VariantLevel& level) {
  return level.mask.empty() ? "no glibc.cpu.hwcaps mask" : "glibc.cpu.hwcaps=" + level.mask;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return text.empty() ? "none" : text;
}

class Variants : public ::testing::TestWithParam<LevelCase> {};

constexpr std::size_t kWatchedNameLength = 62;

// Natively, with a breakpoint at the entry of every variant of each routine from main's entry on:
// the mask must bring the program to its level's variant of each routine, and to no other.
TEST_P(Variants, EachRoutineRunsTheMasksVariant) {
  const LevelFacts facts = level_facts(GetParam().level);
  if (!facts.problem.empty()) GTEST_SKIP() << facts.problem;
  ElfImage image;
  if (const std::string problem = read_sound_elf(program_path(), image); !problem.empty()) FAIL() << problem;
  if (const SymbolLookup main = find_symbol(image, "main"); !main.symbol) FAIL() << main.problem;
  Launch launch;
  launch.sink = Sink::Pipe;
  // Long enough that every piece of the greeting is copied by a routine, not byte by byte (as the
  // C library copies a piece of up to 20 bytes).
  launch.name = "./" + std::string(kWatchedNameLength, 'v');
  launch.environment = mask_environment(*facts.level);
  for (const auto& routine : facts.facts->string_routines) {
    const auto variants = image.function_names_starting("__" + routine + "_");
    if (variants.empty())
      FAIL() << "the executable has no variant of " << routine << " (no function named __" << routine << "_...), which "
             << facts.facts->build << " calls on the greeting's path";
    launch.watched_functions.insert(launch.watched_functions.end(), variants.begin(), variants.end());
  }
  const Outcome outcome = run(launch);
  if (!outcome.not_followed.empty()) GTEST_SKIP() << outcome.not_followed;
  expect_judged(launch, outcome, {std::string(kMessage)});
  const std::string reached = joined(outcome.functions_reached);
  if (const auto missing = host_arch::missing_cpu_features(facts.level->needs); !missing.empty())
    GTEST_SKIP() << "this CPU cannot select the level: the " << facts.level->name << " variants need "
                 << joined(facts.level->needs) << ", and this machine's CPU lacks " << joined(missing) << "; under "
                 << mask_phrase(*facts.level) << " the program reached " << reached;
  std::string wrong;
  for (const auto& routine : facts.facts->string_routines) {
    const std::string prefix = "__" + routine + "_";
    const auto is_of_routine = [&prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; };
    if (std::none_of(outcome.functions_reached.begin(), outcome.functions_reached.end(), is_of_routine))
      wrong += "no variant of " + routine + " was reached\n";
  }
  for (const auto& function : outcome.functions_reached)
    if (!facts.level->marks_variant(function))
      wrong += function + " is not one of the " + facts.level->name + " variants\n";
  if (!wrong.empty())
    ADD_FAILURE() << "Under " << mask_phrase(*facts.level) << " the program ran other variants of its string "
                  << "routines than the " << facts.level->name << " ones " << facts.facts->build
                  << " selects on this CPU: it reached " << reached << ".\n"
                  << wrong
                  << "The runner passed the environment on, or not: bytes alone cannot tell one variant from "
                     "another, so the untraced cases judge what a variant writes, not which one ran.\n"
                  << describe(launch, outcome);
}

// Each level of variants under its mask, on a terminal so that the greeting shows: names that end
// at every offset of a 64-byte vector, the widest a variant reads, at a page's start, most of them
// begun on the page before, so that a read past the name's end or across the page goes wrong.
// The rows of a few ends serve where a launch is slow: the first byte of a page, the first of the
// second 32-byte vector, the last of the 64-byte one.
class GreetingUnderMask : public ::testing::TestWithParam<LevelCase> {};

constexpr std::size_t kVectorBytes = 64;

constexpr std::array<unsigned, kVectorBytes> every_end_in_a_vector() {
  std::array<unsigned, kVectorBytes> ends{};
  for (unsigned end = 0; end < kVectorBytes; ++end) ends[end] = end;
  return ends;
}

constexpr std::array<unsigned, kVectorBytes> kEveryEnd = every_end_in_a_vector();
constexpr std::array<unsigned, 3> kVectorEdges = {0, 32, 63};

std::string name_of_length(std::size_t length) {
  std::string name;
  for (std::size_t i = 0; i < length; ++i)
    name.push_back(i % 7 == 6 ? '\xe9' : static_cast<char>('a' + static_cast<char>(i % 26)));
  return name;
}

TEST_P(GreetingUnderMask, WholeAtEveryEndOfTheName) {
  const LevelFacts facts = level_facts(GetParam().level);
  if (!facts.problem.empty()) GTEST_SKIP() << facts.problem;
  Launch launch;
  launch.environment = mask_environment(*facts.level);
  // What the launcher hands the program is judged by every other case; here only the bytes, 64
  // times a mask, which under an emulator on a slow host would cost minutes more followed.
  launch.follow_launcher = false;
  if (const auto reason = reason_not_judged(launch, Expectation::ShowsName); !reason.empty()) GTEST_SKIP() << reason;
  int failures = 0;
  constexpr int kFailuresShown = 3;
  for (std::size_t i = 0; i < GetParam().name_end_count && failures < kFailuresShown; ++i) {
    const unsigned end = GetParam().name_ends[i];
    constexpr std::size_t kLengthStep = 37;
    constexpr std::size_t kLongest = 150;
    launch.name = name_of_length(1 + (end * kLengthStep) % kLongest);
    launch.name_end_in_page = end;
    const Outcome outcome = run(launch);
    if (const auto verdict = judged(launch, outcome, {greeting_and_message(launch.name)}); !verdict) {
      ++failures;
      ADD_FAILURE() << verdict.message() << "the name: " << launch.name.size() << " bytes, its end " << end
                    << " bytes into a page of the stack where the program is executed directly\n";
    }
  }
}

const LevelCase kLevels[] = {{{"Evex"}, "evex"}, {{"Avx2"}, "avx2"}, {{"Sse2"}, "sse2"}};

const LevelCase kGreetingLevels[] = {
    {{"Evex"}, "evex", kEveryEnd.data(), kEveryEnd.size()},
    {{"Avx2"}, "avx2", kEveryEnd.data(), kEveryEnd.size()},
    {{"Sse2"}, "sse2", kEveryEnd.data(), kEveryEnd.size()},
    {{"EvexAtVectorEdges"}, "evex", kVectorEdges.data(), kVectorEdges.size()},
    {{"Avx2AtVectorEdges"}, "avx2", kVectorEdges.data(), kVectorEdges.size()},
    {{"Sse2AtVectorEdges"}, "sse2", kVectorEdges.data(), kVectorEdges.size()},
};

INSTANTIATE_TEST_SUITE_P(StringRoutines, Variants, ::testing::ValuesIn(kLevels), ByLabel());
INSTANTIATE_TEST_SUITE_P(StringRoutines, GreetingUnderMask, ::testing::ValuesIn(kGreetingLevels), ByLabel());

// A launch for every end of the name: the longest cases, started first where several processors
// judge.
bool name_the_longest_first() noexcept {
  try {
    for (const LevelCase& level : kGreetingLevels)
      (void)start_first_if_long("StringRoutines/GreetingUnderMask.WholeAtEveryEndOfTheName/" + std::string(level.label),
                                level.name_end_count);
  } catch (...) {  // no memory before main: the cases run in their order
    return false;
  }
  return true;
}
const bool kLongestFirst = name_the_longest_first();

}  // namespace
