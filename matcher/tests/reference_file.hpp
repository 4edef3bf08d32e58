#pragma once
// Reading the tagged reference files of tests/data: one record a line, a tag
// word first; blank lines and lines starting with '#' are skipped.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vexlor::matcher::testing {

// Calls f(tag, rest) for every record line of tests/data/<name>, rest being a
// stream positioned after the tag.
template <class F>
void for_each_record(const std::string& name, F&& f) {
  std::ifstream file(std::string(VEXLOR_TEST_DATA_DIR) + "/" + name);
  EXPECT_TRUE(file.good()) << name;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream rest(line);
    std::string tag;
    rest >> tag;
    f(tag, rest);
  }
}

}  // namespace vexlor::matcher::testing
