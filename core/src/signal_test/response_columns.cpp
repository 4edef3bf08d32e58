// The response columns of a permutation test, materialised one at a time or as one table.

#include <string>
#include <utility>

#include "vexlor/core/parallel.hpp"
#include "vexlor/core/raw_perm.hpp"

namespace vexlor::core {

ResponseColumns ResponseColumns::permuted(const VecView& y,
                                          std::span<const std::uint64_t> seeds,
                                          std::optional<std::vector<std::size_t>> observed) {
  ResponseColumns c;
  c.y_ = y;
  c.seeds_ = seeds;
  c.observed_ = std::move(observed);
  c.rows_ = y.len;
  c.count_ = static_cast<std::uint64_t>(seeds.size()) + 1;
  return c;
}

ResponseColumns ResponseColumns::of_table(const MatView& table) {
  ResponseColumns c;
  c.table_ = table;
  c.is_table_ = true;
  c.rows_ = table.rows;
  c.count_ = table.cols;
  return c;
}

void ResponseColumns::write(std::uint64_t b, std::span<double> out) const {
  if (b >= count_ || out.size() < rows_)
    panic("ResponseColumns: column " + std::to_string(b) + " of " + std::to_string(count_) +
          " into " + std::to_string(out.size()) + " entries for " + std::to_string(rows_) +
          " rows");
  if (!is_table_) {
    write_permuted_response_column(y_, seeds_, b, out, observed_);
    return;
  }
  for (std::uint64_t i = 0; i < rows_; ++i) out[i] = table_(i, b);
}

Vec ResponseColumns::column(std::uint64_t b) const {
  Vec out(static_cast<Eigen::Index>(rows_));
  write(b, std::span<double>(out.data(), rows_));
  return out;
}

Mat perm_response_table(const ResponseColumns& columns) {
  const std::uint64_t n = columns.rows(), cols = columns.count();
  // Sized before anything is drawn, so that a count no memory can hold fails first. Each
  // column draws from its own sub-seed's stream, so the columns may be filled in any order.
  Mat table = allocate_table(n, cols);
  parallel_for_ranges(IndexRange<std::uint64_t>(0, cols),
                      [&](const IndexRange<std::uint64_t>& range) {
                        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
                          double* col = table.col(static_cast<Eigen::Index>(b)).data();
                          columns.write(b, std::span<double>(col, n));
                        }
                      });
  return table;
}

}  // namespace vexlor::core
