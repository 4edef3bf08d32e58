#pragma once
// Reader of the line-based reference files of tests/data: cases of a kind with the counts
// of their header line and their numeric lines by key. split_reference.txt (made by
// make_split_reference.py) holds the kinds "ttest", "holdout" and "route".

#include <gtest/gtest.h>

#include <algorithm>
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

// The cases of tests/data/<file> whose header key is `kind`: a header line starts with one
// of `header_keys`, the case's name and its counts; the numeric lines after it are its
// fields by key.
inline std::vector<ReferenceCase> reference_cases(const std::string& file,
                                                  const std::vector<std::string>& header_keys,
                                                  const std::string& kind) {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/" + file);
  EXPECT_TRUE(in.good());
  std::vector<ReferenceCase> out;
  bool in_kind = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (std::find(header_keys.begin(), header_keys.end(), key) != header_keys.end()) {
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

inline std::vector<ReferenceCase> split_reference_cases(const std::string& kind) {
  return reference_cases("split_reference.txt", {"ttest", "holdout", "route"}, kind);
}

}  // namespace vexlor::core::testing
