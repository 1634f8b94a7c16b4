// Prints the table from symptom to likely cause, one line per row of the fault table,
// so that docs/symptoms.md and the rows the checker injects cannot drift apart.
#include <iostream>

#include "fault_rows.h"

int main() {
  std::cout << "| what the program shows | likely cause | suite case |\n| --- | --- | --- |\n";
  for (const FaultRow& row : fault_rows())
    std::cout << "| " << row.symptom << " | " << row.cause << " | `Faults/…/" << row.label << "` |\n";
}
