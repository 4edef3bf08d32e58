// The rerouting warning.

#include "vexlor/bind/reroute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vexlor::bind {
namespace {

using Name = std::optional<std::string_view>;

TEST(RerouteWarning, NoWarningWhenNothingWasRerouted) {
  // No warning when the method actually run equals the one requested, when "auto" was requested,
  // or when both are absent.
  EXPECT_FALSE(reroute_warning("split_nb", "split_nb", 1000u, 3.0, 40.0));
  EXPECT_FALSE(reroute_warning("auto", "split_exact", 1000u, 3.0, 40.0));
  EXPECT_FALSE(reroute_warning("auto", std::nullopt, 1000u, 3.0, 40.0));
  EXPECT_FALSE(reroute_warning(std::nullopt, std::nullopt, 1000u, 3.0, 40.0));
}

TEST(RerouteWarning, RecordFieldsInOrder) {
  // The warning is an untyped record with seven fields in a fixed order: the fixed kind
  // "rerouted", the two method names, the counts and a readable message.
  auto w = reroute_warning("split_nb", "split_exact", 1000u, 3.25, 40.0);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->type_name.has_value());
  std::vector<std::string> names;
  for (const auto& f : w->fields) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "kind", "requested", "actual", "n_perm", "stable_rank", "n_eff", "message"}));
  EXPECT_EQ(*w->find("kind"), Value::str("rerouted"));
  EXPECT_EQ(*w->find("requested"), Value::str("split_nb"));
  EXPECT_EQ(*w->find("actual"), Value::str("split_exact"));
  EXPECT_EQ(*w->find("n_perm"), Value::integer(1000));
  // In the message, 3.25 prints as "3.25" and 40.0 prints as "40", with no trailing zeros.
  EXPECT_EQ(*w->find("stable_rank"), Value::number(3.25));
  EXPECT_EQ(*w->find("n_eff"), Value::number(40.0));
  EXPECT_EQ(
      *w->find("message"),
      Value::str(
          "'split_nb' was rerouted to 'split_exact': the split_nb auto-gate flagged this design "
          "(stable rank of the standardized X = 3.25; n_eff = 40). The fallback runs n_perm=1000 "
          "permutations, so it costs more than split_nb. Pass args={'force': True} to run split_nb "
          "anyway."));
}

TEST(RerouteWarning, MessageTable) {
  // 2^63 + 5 = 9223372036854775813, just past the int64 range; the message still prints it in full
  // as an unsigned number.
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 63) + 5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Name requested, actual;
    std::optional<std::uint64_t> n_perm;
    std::optional<double> stable_rank;
    double n_eff;
    std::string message;
  };
  // The numbers keep four significant digits: 123.456 gives 123.5, 12345.678 gives 1.235e+04, 1e-5
  // gives 1e-05, 2.0 gives 2 and -0.0 gives -0. A NaN prints as nan. An absent method or count
  // prints as None, and an absent stable rank drops that clause from the parentheses.
  const std::vector<Case> cases = {
      {"split_nb",
       std::nullopt,
       1000u,
       std::nullopt,
       123.456,
       "'split_nb' was rerouted to 'None': the split_nb auto-gate flagged this design (n_eff = "
       "123.5). The fallback "
       "runs n_perm=1000 permutations, so it costs more than split_nb. Pass args={'force': True} "
       "to run split_nb "
       "anyway."},
      {std::nullopt,
       "raw_perm",
       std::nullopt,
       nan,
       nan,
       "'None' was rerouted to 'raw_perm': the None auto-gate flagged this design (stable rank of "
       "the standardized X "
       "= nan; n_eff = nan). The fallback runs n_perm=None permutations, so it costs more than "
       "None. Pass "
       "args={'force': True} to run None anyway."},
      {"split_nb",
       "split_exact",
       kBig,
       12345.678,
       1e-5,
       "'split_nb' was rerouted to 'split_exact': the split_nb auto-gate flagged this design "
       "(stable rank of the "
       "standardized X = 1.235e+04; n_eff = 1e-05). The fallback runs n_perm=9223372036854775813 "
       "permutations, so "
       "it costs more than split_nb. Pass args={'force': True} to run split_nb anyway."},
      {"split_nb",
       "raw_perm",
       0u,
       2.0,
       -0.0,
       "'split_nb' was rerouted to 'raw_perm': the split_nb auto-gate flagged this design (stable "
       "rank of the "
       "standardized X = 2; n_eff = -0). The fallback runs n_perm=0 permutations, so it costs more "
       "than split_nb. "
       "Pass args={'force': True} to run split_nb anyway."},
  };
  for (const auto& c : cases) {
    auto w = reroute_warning(c.requested, c.actual, c.n_perm, c.stable_rank, c.n_eff);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w->find("message"), Value::str(c.message));
  }
}

TEST(RerouteWarning, AbsentValuesAndCappedCount) {
  // An absent actual method becomes the string "None", while an absent n_perm or stable_rank
  // becomes a null field.
  auto none = reroute_warning("split_nb", std::nullopt, std::nullopt, std::nullopt, 10.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->find("actual"), Value::str("None"));
  EXPECT_TRUE(none->find("n_perm")->is_null());
  EXPECT_TRUE(none->find("stable_rank")->is_null());

  auto big =
      reroute_warning("split_nb", "raw_perm", std::numeric_limits<std::uint64_t>::max(), 1.0, 10.0);
  ASSERT_TRUE(big);
  // The n_perm field is capped at the int64 maximum, while the message keeps the full count
  // 18446744073709551615.
  EXPECT_EQ(*big->find("n_perm"), Value::integer(std::numeric_limits<std::int64_t>::max()));
  EXPECT_NE(big->find("message")->if_str()->view().find("n_perm=18446744073709551615 "),
            std::string_view::npos);
}

}  // namespace
}  // namespace vexlor::bind
