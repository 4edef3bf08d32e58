#pragma once
// Reader of tests/data/split_reference.txt (made by make_split_reference.py): cases of a
// kind ("ttest" or "holdout") with the counts of their header line and their numeric lines
// by key.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vexlor::core::testing {

struct ReferenceCase {
  std::string name;
  std::vector<std::uint64_t> counts;  // the header's numbers after the name
  std::map<std::string, std::vector<double>> fields;
};

inline std::vector<ReferenceCase> split_reference_cases(const std::string& kind) {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/split_reference.txt");
  EXPECT_TRUE(in.good());
  std::vector<ReferenceCase> out;
  bool in_kind = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (key == "ttest" || key == "holdout") {
      in_kind = key == kind;
      if (!in_kind) continue;
      ReferenceCase c;
      s >> c.name;
      for (std::uint64_t v; s >> v;) c.counts.push_back(v);
      out.push_back(std::move(c));
    } else if (in_kind) {
      auto& dst = out.back().fields[key];
      for (std::string v; s >> v;) dst.push_back(std::stod(v));
    }
  }
  return out;
}

}  // namespace vexlor::core::testing
