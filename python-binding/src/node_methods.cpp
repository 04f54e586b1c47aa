// The operator methods of Node and the module functions that mirror them.
//
// Each operation is one row: the method's declaration, the function's declaration and
// the one C++ implementation both call. A method receives its Node as the receiver, the
// function as its first parameter x; both hand the implementation the same NodeRef and
// the same converted values, so the two forms cannot build different nodes for the same
// arguments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "arguments.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "node_object.hpp"
#include "remembered.hpp"
#include "tarq/constructors.hpp"

namespace tarq_py {

namespace {

using tarq::NodeRef;

// The method form: its receiver kind is SharedSelf<NodeClass>, and Kinds are the converted
// parameters that follow the receiver, in declared order.
template <class... Kinds>
using Method = Callable<SharedSelf<NodeClass>, Kinds...>;
// The function form: there is no receiver, and x is converted as a NodeArg, a shared borrow held
// for the call, in front of the same Kinds. Operation's static_assert checks this by arity: one
// more parameter than the method.
template <class... Kinds>
using Function = Callable<NoReceiver, NodeArg, Kinds...>;

// ---- Implementations that are more than one constructor ---------------------------------

// log(x + 1): the add and its constant are the nodes that x + 1.0 builds.
NodeRef log1p_node(const NodeRef& x) {
  // This goes through the same remembered<&tarq::make_add_scalar> that the + operator's scalar
  // form uses. So log1p(x) and (x + 1.0).log() reach the same constructors with the same
  // arguments.
  NodeRef shifted = remembered<&tarq::make_add_scalar>(x, 1.0);
  return remembered<&tarq::make_log>(shifted);
}

// A fill value or a bound: a number first, then a Node; anything else is neither. A
// Node stays borrowed while the operand is held.
struct Operand {
  // True only when try_double accepted the object. number is meaningful only then, and node is
  // always empty in that case.
  bool is_number;
  double number;
  // Engaged only when the object was not a number and could be borrowed as a Node. The borrow
  // keeps that Node shared-borrowed until the Operand is destroyed.
  std::optional<SharedBorrow<NodeClass>> node;

  // False means the object was neither a number nor a borrowable Node, the case the dispatchers
  // refuse.
  bool usable() const noexcept { return is_number || node.has_value(); }
};

Operand examine(BorrowedRef object) {
  double value = 0.0;
  // Numbers are tried first, so an object that try_double accepts is never looked at as a Node.
  if (try_double(object, value)) return {true, value, std::nullopt};
  // try_take yields an empty result instead of throwing, so a non-Node leaves an unusable Operand
  // rather than an error.
  return {false, 0.0, SharedBorrow<NodeClass>::try_take(object)};
}

// Marked noreturn so the dispatchers below can end on this call without a return statement.
[[noreturn]] void unsupported(const char* operation) {
  throw_error(PyExc_TypeError, std::string("Unsupported operand type for ") + operation);
}

// Example: fillna(x, 0.0) goes to make_fillna_scalar(x, 0.0), and fillna(x, other_node) goes to
// make_fillna. fillna(x, "a") raises TypeError "Unsupported operand type for fillna".
NodeRef fillna_dispatch(const NodeRef& x, BorrowedRef y) {
  Operand fill = examine(y);
  if (fill.is_number) return remembered<&tarq::make_fillna_scalar>(x, fill.number);
  if (fill.node) return remembered<&tarq::make_fillna>(x, fill.node->get());
  unsupported("fillna");
}

// upper is looked at only once lower has been accepted, and both are examined before
// anything is built, so a refused bound leaves no constant behind.
NodeRef clip_dispatch(const NodeRef& x, BorrowedRef lower, BorrowedRef upper) {
  Operand low = examine(lower);
  if (!low.usable()) unsupported("clip");
  Operand high = examine(upper);
  if (!high.usable()) {
    // A number lower with an unusable upper raises a TypeError whose text differs from the one
    // unsupported gives. A Node lower with an unusable upper gets unsupported's text.
    if (low.is_number) throw_error(PyExc_TypeError, "Unsupport operation type for clip");
    unsupported("clip");
  }
  // Both bounds are usable at this point, so each is either a number or an engaged node. Example:
  // clip(0.0, 1.0) builds make_clip_scalars(x, 0.0, 1.0), and clip(0.0, n) builds
  // make_clip_scalar_lower(x, 0.0, n).
  if (low.is_number && high.is_number) return remembered<&tarq::make_clip_scalars>(x, low.number, high.number);
  if (low.is_number) return remembered<&tarq::make_clip_scalar_lower>(x, low.number, high.node->get());
  if (high.is_number) return remembered<&tarq::make_clip_scalar_upper>(x, low.node->get(), high.number);
  return remembered<&tarq::make_clip>(x, low.node->get(), high.node->get());
}

// An omitted or None other filters with NaN.
NodeRef filter_node(const NodeRef& x, const NodeRef& cond, const NodeRef* other) {
  // other is null when it was omitted or passed as None; OptionalNodeArg::pass gives nullptr for
  // both.
  if (other == nullptr) return remembered<&tarq::make_filter_default>(x, cond);
  return remembered<&tarq::make_filter>(x, cond, *other);
}

// rolling_ols and rolling_residual pass identical arguments to one constructor. Only the last flag
// differs: false here, true for the residual.
NodeRef rolling_ols(const NodeRef& x, const NodeRef& y, std::uint64_t window, std::uint64_t min_periods) {
  return remembered<&tarq::make_rolling_single_variate>(x, y, window, min_periods, false);
}

NodeRef rolling_residual(const NodeRef& x, const NodeRef& y, std::uint64_t window, std::uint64_t min_periods) {
  return remembered<&tarq::make_rolling_single_variate>(x, y, window, min_periods, true);
}

// ---- Declarations: the method, then the function ----------------------------------------

inline constexpr Method<> kLogM{"Node", "log"};
// A function row names no class (nullptr) and lists x as its first parameter. A method row lists
// only the parameters after its receiver.
inline constexpr Function<> kLogF{nullptr, "log", {{"x"}}};
inline constexpr Method<> kLog1pM{"Node", "log1p"};
inline constexpr Function<> kLog1pF{nullptr, "log1p", {{"x"}}};
inline constexpr Method<> kAbsM{"Node", "abs"};
inline constexpr Function<> kAbsF{nullptr, "abs", {{"x"}}};
inline constexpr Method<> kSignM{"Node", "sign"};
inline constexpr Function<> kSignF{nullptr, "sign", {{"x"}}};
// n converts as a signed 64-bit integer, unlike the rolling parameters, which are unsigned.
inline constexpr Method<I64> kPowM{"Node", "pow", {{"n"}}};
inline constexpr Function<I64> kPowF{nullptr, "pow", {{"x"}, {"n"}}};
inline constexpr Method<> kCsdemeanM{"Node", "csdemean"};
inline constexpr Function<> kCsdemeanF{nullptr, "csdemean", {{"x"}}};
inline constexpr Method<> kCsstdM{"Node", "csstd"};
inline constexpr Function<> kCsstdF{nullptr, "csstd", {{"x"}}};
inline constexpr Method<Double, Double> kReplaceM{"Node", "replace", {{"to_replace"}, {"value"}}};
inline constexpr Function<Double, Double> kReplaceF{nullptr, "replace", {{"x"}, {"to_replace"}, {"value"}}};
// y is taken as any object. fillna_dispatch decides between number and Node, so the conversion
// layer never rejects it.
inline constexpr Method<AnyObject> kFillnaM{"Node", "fillna", {{"y"}}};
inline constexpr Function<AnyObject> kFillnaF{nullptr, "fillna", {{"x"}, {"y"}}};
// other defaults to kNone. OptionalNodeArg::accepts allows only no default or a None default, and
// both give a null pointer.
inline constexpr Method<NodeArg, OptionalNodeArg> kFilterM{"Node", "filter", {{"cond"}, {"other", kNone}}};
inline constexpr Function<NodeArg, OptionalNodeArg> kFilterF{nullptr, "filter", {{"x"}, {"cond"}, {"other", kNone}}};
// Both bounds are required, and each is examined by clip_dispatch rather than by a conversion
// kind.
inline constexpr Method<AnyObject, AnyObject> kClipM{"Node", "clip", {{"lower"}, {"upper"}}};
inline constexpr Function<AnyObject, AnyObject> kClipF{nullptr, "clip", {{"x"}, {"lower"}, {"upper"}}};
inline constexpr Method<> kFfillM{"Node", "ffill"};
inline constexpr Function<> kFfillF{nullptr, "ffill", {{"x"}}};
inline constexpr Method<> kCumsumM{"Node", "cumsum"};
inline constexpr Function<> kCumsumF{nullptr, "cumsum", {{"x"}}};
inline constexpr Method<> kCumprodM{"Node", "cumprod"};
inline constexpr Function<> kCumprodF{nullptr, "cumprod", {{"x"}}};

// window is required. min_periods and calc_freq default to 1 in both forms.
inline constexpr Method<U64, U64, U64> kRollingSumM{
    "Node", "rolling_sum", {{"window"}, {"min_periods", 1}, {"calc_freq", 1}}};
inline constexpr Function<U64, U64, U64> kRollingSumF{
    nullptr, "rolling_sum", {{"x"}, {"window"}, {"min_periods", 1}, {"calc_freq", 1}}};
inline constexpr Method<U64, U64, U64> kRollingMeanM{
    "Node", "rolling_mean", {{"window"}, {"min_periods", 1}, {"calc_freq", 1}}};
inline constexpr Function<U64, U64, U64> kRollingMeanF{
    nullptr, "rolling_mean", {{"x"}, {"window"}, {"min_periods", 1}, {"calc_freq", 1}}};
inline constexpr Method<U64, U64> kRollingMaxM{"Node", "rolling_max", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingMaxF{nullptr, "rolling_max", {{"x"}, {"window"}, {"min_periods", 1}}};
inline constexpr Method<U64, U64> kRollingMinM{"Node", "rolling_min", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingMinF{nullptr, "rolling_min", {{"x"}, {"window"}, {"min_periods", 1}}};
inline constexpr Method<U64, U64> kRollingArgmaxM{"Node", "rolling_argmax", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingArgmaxF{
    nullptr, "rolling_argmax", {{"x"}, {"window"}, {"min_periods", 1}}};
inline constexpr Method<U64, U64> kRollingArgminM{"Node", "rolling_argmin", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingArgminF{
    nullptr, "rolling_argmin", {{"x"}, {"window"}, {"min_periods", 1}}};
inline constexpr Method<U64, U64> kRollingSkewM{"Node", "rolling_skew", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingSkewF{nullptr, "rolling_skew", {{"x"}, {"window"}, {"min_periods", 1}}};
inline constexpr Method<U64, U64> kRollingKurtM{"Node", "rolling_kurt", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingKurtF{nullptr, "rolling_kurt", {{"x"}, {"window"}, {"min_periods", 1}}};
// The module functions ask for four values before they rank, the method for one.
inline constexpr Method<U64, U64> kRollingRankM{"Node", "rolling_rank", {{"window"}, {"min_periods", 1}}};
inline constexpr Function<U64, U64> kRollingRankF{nullptr, "rolling_rank", {{"x"}, {"window"}, {"min_periods", 4}}};
// rolling_std defaults min_periods to 2 in both forms. ddof is a signed 8-bit integer defaulting
// to 1.
inline constexpr Method<U64, U64, I8, U64> kRollingStdM{
    "Node", "rolling_std", {{"window"}, {"min_periods", 2}, {"ddof", 1}, {"calc_freq", 1}}};
inline constexpr Function<U64, U64, I8, U64> kRollingStdF{
    nullptr, "rolling_std", {{"x"}, {"window"}, {"min_periods", 2}, {"ddof", 1}, {"calc_freq", 1}}};
// When min_periods is omitted, the method defaults it to 1 and the function to 4. So
// x.rolling_var(w) and rolling_var(x, w) build nodes with different arguments.
inline constexpr Method<U64, U64, I8> kRollingVarM{"Node", "rolling_var", {{"window"}, {"min_periods", 1}, {"ddof", 1}}};
inline constexpr Function<U64, U64, I8> kRollingVarF{
    nullptr, "rolling_var", {{"x"}, {"window"}, {"min_periods", 4}, {"ddof", 1}}};
// The second series is named other in the method and y in the function. As with rolling_var, the
// omitted min_periods becomes 1 for the method and 4 for the function.
inline constexpr Method<NodeArg, U64, U64, I8> kRollingCorrM{
    "Node", "rolling_corr", {{"other"}, {"window"}, {"min_periods", 1}, {"ddof", 1}}};
inline constexpr Function<NodeArg, U64, U64, I8> kRollingCorrF{
    nullptr, "rolling_corr", {{"x"}, {"y"}, {"window"}, {"min_periods", 4}, {"ddof", 1}}};
inline constexpr Method<NodeArg, U64, U64, I8> kRollingCovM{
    "Node", "rolling_cov", {{"other"}, {"window"}, {"min_periods", 1}, {"ddof", 1}}};
inline constexpr Function<NodeArg, U64, U64, I8> kRollingCovF{
    nullptr, "rolling_cov", {{"x"}, {"y"}, {"window"}, {"min_periods", 4}, {"ddof", 1}}};
// The method requires reset_freq, while the function defaults it to 48. Either way it converts as
// an unsigned 8-bit integer.
inline constexpr Method<U8> kExpandingMaxM{"Node", "expanding_max", {{"reset_freq"}}};
inline constexpr Function<U8> kExpandingMaxF{nullptr, "expanding_max", {{"x"}, {"reset_freq", 48}}};
inline constexpr Method<U8> kExpandingMinM{"Node", "expanding_min", {{"reset_freq"}}};
inline constexpr Function<U8> kExpandingMinF{nullptr, "expanding_min", {{"x"}, {"reset_freq", 48}}};
// periods is required in both forms and converts as unsigned.
inline constexpr Method<U64> kShiftM{"Node", "shift", {{"periods"}}};
inline constexpr Function<U64> kShiftF{nullptr, "shift", {{"x"}, {"periods"}}};
// Here the method requires min_periods, while the function defaults it to 1. The same holds for
// rolling_residual below.
inline constexpr Method<NodeArg, U64, U64> kRollingOlsM{"Node", "rolling_ols", {{"other"}, {"window"}, {"min_periods"}}};
inline constexpr Function<NodeArg, U64, U64> kRollingOlsF{
    nullptr, "rolling_ols", {{"x"}, {"y"}, {"window"}, {"min_periods", 1}}};
inline constexpr Method<NodeArg, U64, U64> kRollingResidualM{
    "Node", "rolling_residual", {{"other"}, {"window"}, {"min_periods"}}};
inline constexpr Function<NodeArg, U64, U64> kRollingResidualF{
    nullptr, "rolling_residual", {{"x"}, {"y"}, {"window"}, {"min_periods", 1}}};

// ---- Rows -------------------------------------------------------------------------------

template <const auto& M, const auto& F, auto Impl>
struct Operation {
  // Example: log's method has arity 0 and its function arity 1, the extra parameter being x. A row
  // whose function forgot x, or added a parameter, fails to compile.
  static_assert(std::remove_cvref_t<decltype(M)>::arity + 1 == std::remove_cvref_t<decltype(F)>::arity,
                "the function takes x in front of the method's parameters");
  // Both rows are built around the same Impl, so a method call and a function call with equal
  // arguments run the same C++ code.
  static PyMethodDef method() { return method_row<M, Impl>(); }
  static PyMethodDef function() { return method_row<F, Impl>(); }
};

// In publication order: the class's method table and the module's members follow it.
using Operations = std::tuple<
    Operation<kLogM, kLogF, remembered<&tarq::make_log>>,
    Operation<kLog1pM, kLog1pF, &log1p_node>,
    Operation<kAbsM, kAbsF, remembered<&tarq::make_abs>>,
    Operation<kSignM, kSignF, remembered<&tarq::make_sign>>,
    Operation<kPowM, kPowF, remembered<&tarq::make_pow>>,
    Operation<kCsdemeanM, kCsdemeanF, remembered<&tarq::make_csdemean>>,
    Operation<kCsstdM, kCsstdF, remembered<&tarq::make_csstd>>,
    Operation<kReplaceM, kReplaceF, remembered<&tarq::make_replace>>,
    Operation<kFillnaM, kFillnaF, &fillna_dispatch>,
    Operation<kFilterM, kFilterF, &filter_node>,
    Operation<kClipM, kClipF, &clip_dispatch>,
    Operation<kFfillM, kFfillF, remembered<&tarq::make_ffill>>,
    Operation<kCumsumM, kCumsumF, remembered<&tarq::make_cumsum>>,
    Operation<kCumprodM, kCumprodF, remembered<&tarq::make_cumprod>>,
    Operation<kRollingSumM, kRollingSumF, remembered<&tarq::make_rolling_sum>>,
    Operation<kRollingMeanM, kRollingMeanF, remembered<&tarq::make_rolling_mean>>,
    Operation<kRollingMaxM, kRollingMaxF, remembered<&tarq::make_rolling_max>>,
    Operation<kRollingMinM, kRollingMinF, remembered<&tarq::make_rolling_min>>,
    Operation<kRollingArgmaxM, kRollingArgmaxF, remembered<&tarq::make_rolling_argmax>>,
    Operation<kRollingArgminM, kRollingArgminF, remembered<&tarq::make_rolling_argmin>>,
    Operation<kRollingSkewM, kRollingSkewF, remembered<&tarq::make_rolling_skew>>,
    Operation<kRollingKurtM, kRollingKurtF, remembered<&tarq::make_rolling_kurt>>,
    Operation<kRollingRankM, kRollingRankF, remembered<&tarq::make_rolling_rank>>,
    Operation<kRollingStdM, kRollingStdF, remembered<&tarq::make_rolling_std>>,
    Operation<kRollingVarM, kRollingVarF, remembered<&tarq::make_rolling_var>>,
    Operation<kRollingCorrM, kRollingCorrF, remembered<&tarq::make_rolling_corr>>,
    Operation<kRollingCovM, kRollingCovF, remembered<&tarq::make_rolling_cov>>,
    Operation<kExpandingMaxM, kExpandingMaxF, remembered<&tarq::make_expanding_max>>,
    Operation<kExpandingMinM, kExpandingMinF, remembered<&tarq::make_expanding_min>>,
    Operation<kShiftM, kShiftF, remembered<&tarq::make_shift>>,
    Operation<kRollingOlsM, kRollingOlsF, &rolling_ols>,
    Operation<kRollingResidualM, kRollingResidualF, &rolling_residual>>;

// 32 operations, so each table has 33 rows counting its sentinel.
constexpr std::size_t kOperationCount = std::tuple_size_v<Operations>;

// Both tables end with the interpreter's empty sentinel row.
template <std::size_t... I>
std::array<PyMethodDef, kOperationCount + 1> method_table(std::index_sequence<I...>) {
  // The pack expands in tuple order, so the rows follow the Operations list and the sentinel comes
  // last.
  return {std::tuple_element_t<I, Operations>::method()..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

template <std::size_t... I>
std::array<PyMethodDef, kOperationCount + 1> function_table(std::index_sequence<I...>) {
  return {std::tuple_element_t<I, Operations>::function()..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

}  // namespace

// The table is built on the first call and then kept. The span leaves out the sentinel, because
// node_methods appends these rows after the state methods and adds its own sentinel.
std::span<const PyMethodDef> node_operator_methods() {
  static const auto table = method_table(std::make_index_sequence<kOperationCount>{});
  return {table.data(), kOperationCount};
}

std::span<PyMethodDef> module_function_rows() {
  // The interpreter keeps pointers to these rows in the function objects it makes.
  static auto table = function_table(std::make_index_sequence<kOperationCount>{});
  // The span covers the 32 function rows without the sentinel. It is mutable because build_module
  // passes each row's address to PyCFunction_NewEx.
  return {table.data(), kOperationCount};
}

}  // namespace tarq_py
