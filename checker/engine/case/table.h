// Rows of parameterised test tables: the label names the test and stands for the row in messages.
#pragma once

#include <ostream>
#include <string>

struct Row {
  const char* label;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.label; }
};

struct ByLabel {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.label;
  }
};
