# cmake -DFACTS_DIR=DIR -DOUTPUT=FILE -P embed-facts.cmake: writes FILE, a C++ source that holds
# every *.facts file of DIR, by name, as the checker's own facts (built_in_facts()). The file is
# rewritten only when what it holds changes.
file(GLOB facts_files LIST_DIRECTORIES false "${FACTS_DIR}/*.facts")
list(SORT facts_files)
set(rows "")
foreach(facts_file IN LISTS facts_files)
  file(READ "${facts_file}" text)
  get_filename_component(name "${facts_file}" NAME)
  if(text MATCHES "\\)prog_facts\"")
    message(FATAL_ERROR "${facts_file} holds the text that ends its quotation in the checker")
  endif()
  string(APPEND rows "      {\"${name}\", R\"prog_facts(${text})prog_facts\"},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed-facts.cmake from share/prog-conformance/ at build time: not to be edited.
#include \"libc_facts.h\"

const std::vector<FactsText>& built_in_facts() {
  static const std::vector<FactsText> facts = {
${rows}  };
  return facts;
}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
