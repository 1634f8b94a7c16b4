/*
 * Gathers the folders that hold C library facts, has them loaded together with the fault labels
 * they may name, and later describes in one sentence what is known. load_facts fills the folder
 * list that facts_origin then prints, so it must run first.
 */
#include "facts.h"

#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "fault_rows.h"
#include "libc_release.h"
#include "program.h"

namespace {

// The labels of the fault rows, which a facts file's `fault` line may name.
std::set<std::string> fault_labels() {
  const std::vector<FaultRow> all = fault_rows();
  std::set<std::string> labels;
  // The labels are copied into strings of their own, as the rows go away when this returns.
  std::transform(all.begin(), all.end(), std::inserter(labels, labels.end()),
                 [](const FaultRow& row) { return std::string(row.label); });
  return labels;
}

}  // namespace

std::optional<std::string> load_facts(std::vector<std::string>& folders) {
  const std::string installed = own_directory() + "/../share/prog-conformance";
  // The build tree's folder is used only when no installed one exists; the two are never read
  // together.
  if (exists(installed)) {
    folders.push_back(installed);
  } else {
#ifdef PROG_FACTS_DEFAULT
    folders.emplace_back(PROG_FACTS_DEFAULT);  // the tree this was built in
#endif
  }
  // Added last, since a later folder's facts replace an earlier one's. An empty path is refused
  // here and not taken as unset.
  if (const char* added = getenv("PROG_FACTS"); added != nullptr) {
    if (*added == '\0') return "--facts names no folder: the path is empty";
    folders.emplace_back(added);
  }
  try {
    load_libc_facts(folders, fault_labels());
  } catch (const FactsProblem& problem) {
    return problem.what();
  }
  return std::nullopt;
}

std::string facts_origin(const std::vector<std::string>& folders) {
  // A set, so a release found in two texts is named once; the order is that of text, not of
  // version numbers.
  std::set<std::string> built_in;  // read whole at the start, so each is sound
  const auto& texts = built_in_facts();
  std::transform(texts.begin(), texts.end(), std::inserter(built_in, built_in.end()),
                 [](const auto& facts) { return read_facts_text(facts.name, facts.text, fault_labels()).release; });
  std::string origin = built_in.empty() ? "none built in" : "built in for glibc ";
  // Commas between releases and " and " before the last: three read as "A, B and C".
  for (auto release = built_in.begin(); release != built_in.end(); ++release)
    origin += (release == built_in.begin() ? "" : std::next(release) == built_in.end() ? " and " : ", ") + *release;
  if (folders.empty()) return origin + "; no share/prog-conformance folder beside the checker";
  origin += "; read from ";
  for (std::size_t i = 0; i < folders.size(); ++i) origin += (i == 0 ? "" : ", then ") + folders[i];
  return origin + ", which add to them or replace them";
}
