// The rerouting warning.

#include "vexlor/bind/reroute.hpp"

#include <string>

#include "vexlor/bind/format.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {

std::optional<Record> reroute_warning(std::optional<std::string_view> requested,
                                      std::optional<std::string_view> actual,
                                      std::optional<std::uint64_t> n_perm,
                                      std::optional<double> stable_rank,
                                      double n_eff) {
  // No warning when the method ran as asked, when auto was requested, or when neither name is
  // known.
  if (requested && actual && *requested == *actual) return std::nullopt;
  if (requested && *requested == "auto") return std::nullopt;
  if (!requested && !actual) return std::nullopt;

  // A missing name prints as "None", both in the message and in the record.
  const std::string_view req = requested.value_or("None");
  const std::string_view act = actual.value_or("None");

  // The stable rank part appears only when given. n_eff always closes the parenthesis.
  std::string detail = " (";
  if (stable_rank)
    detail += "stable rank of the standardized X = " + format_float(*stable_rank) + "; ";
  detail += "n_eff = " + format_float(n_eff) + ")";
  const std::string n_perm_text = n_perm ? core::format_count(*n_perm) : std::string("None");

  // Built by concatenation: the template repeats the requested name and holds
  // literal braces, which the positional formatter does not support.
  std::string message;
  message.append("'").append(req).append("' was rerouted to '").append(act).append("': the ");
  message.append(req).append(" auto-gate flagged this design").append(detail);
  message.append(". The fallback runs n_perm=").append(n_perm_text);
  message.append(" permutations, so it costs more than ").append(req);
  message.append(". Pass args={'force': True} to run ").append(req).append(" anyway.");

  Record warning;
  // Absent counts and ranks become null fields, while the names are always strings.
  warning.with("kind", Value::str("rerouted"))
      .with("requested", Value::str(std::string(req)))
      .with("actual", Value::str(std::string(act)))
      .with("n_perm", n_perm ? saturating_int(*n_perm) : Value::null())
      .with("stable_rank", stable_rank ? Value::number(*stable_rank) : Value::null())
      .with("n_eff", Value::number(n_eff))
      .with("message", Value::str(std::move(message)));
  return warning;
}

}  // namespace vexlor::bind
