// Wrappers of the fitting family (placeholder until the family lands).

#include "fns/fns.hpp"

namespace vexlor::bind::fns {

BindResult<CallOutput> preprocess(CallArgs& args) { return not_available(args); }
BindResult<CallOutput> pls1_fit(CallArgs& args) { return not_available(args); }
BindResult<CallOutput> pls1_predict(CallArgs& args) { return not_available(args); }
BindResult<CallOutput> spls1_fit(CallArgs& args) { return not_available(args); }

}  // namespace vexlor::bind::fns
