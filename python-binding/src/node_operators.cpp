// The number protocol and rich comparison of Node: + - * / (forward and reflected),
// & and | (two Nodes only) and the six comparisons, each building an operator node.
// Operations the class does not fill (unary minus, abs, //, %, **, shifts, ^, @, in-place
// forms) stay absent so that the interpreter raises its own TypeError.

#include <string>

#include "arguments.hpp"
#include "errors.hpp"
#include "node_object.hpp"
#include "remembered.hpp"
#include "tarq/constructors.hpp"

namespace tarq_py {

namespace {

using NumberForm = tarq::NodeRef (*)(const tarq::NodeRef& x, double value);
using NodeForm = tarq::NodeRef (*)(const tarq::NodeRef& x, const tarq::NodeRef& other);

// How `x op other` is built. A null number form means that only a Node is accepted; an
// operand that fits neither form either raises "Unsupported operand type for <symbol>"
// or, for a `declining` operation, hands NotImplemented back to the interpreter.
struct Forms {
  const char* symbol;
  NumberForm number;
  NodeForm node;
  bool declining = false;
};

// The one dispatch of every operation: NotImplemented unless `self` is a Node that can
// be borrowed; then a number operand first, a Node operand second.
OwnedRef operate(BorrowedRef self, BorrowedRef other, const Forms& forms) {
  auto borrow = SharedBorrow<NodeClass>::try_take(self);
  if (!borrow) return not_implemented_ref();
  const tarq::NodeRef& x = borrow->get();

  double value = 0.0;
  if (forms.number != nullptr && try_double(other, value)) return wrap_node(forms.number(x, value));
  if (auto operand = SharedBorrow<NodeClass>::try_take(other)) return wrap_node(forms.node(x, operand->get()));
  if (forms.declining) return not_implemented_ref();
  throw_error(PyExc_TypeError, std::string("Unsupported operand type for ") + forms.symbol);
}

// In `5 - x` and `5 / x` the number stands left: it becomes a constant over x and the
// first input. The constant handle made here is released once the result is built.
tarq::NodeRef number_minus(const tarq::NodeRef& x, double value) {
  return remembered<&tarq::make_sub>(remembered<&tarq::make_constant>(x, value), x);
}
tarq::NodeRef number_over(const tarq::NodeRef& x, double value) {
  return remembered<&tarq::make_div>(remembered<&tarq::make_constant>(x, value), x);
}
tarq::NodeRef other_minus(const tarq::NodeRef& x, const tarq::NodeRef& other) {
  return remembered<&tarq::make_sub>(other, x);
}
tarq::NodeRef other_over(const tarq::NodeRef& x, const tarq::NodeRef& other) {
  return remembered<&tarq::make_div>(other, x);
}

struct Arithmetic {
  Forms forward;
  Forms reflected;
};

// Addition and multiplication put the Node first either way round.
constexpr Arithmetic kAdd{{"+", remembered<&tarq::make_add_scalar>, remembered<&tarq::make_add>},
                          {"+", remembered<&tarq::make_add_scalar>, remembered<&tarq::make_add>}};
constexpr Arithmetic kSub{{"-", remembered<&tarq::make_sub_scalar>, remembered<&tarq::make_sub>},
                          {"-", &number_minus, &other_minus}};
constexpr Arithmetic kMul{{"*", remembered<&tarq::make_mul_scalar>, remembered<&tarq::make_mul>},
                          {"*", remembered<&tarq::make_mul_scalar>, remembered<&tarq::make_mul>}};
constexpr Arithmetic kDiv{{"/", remembered<&tarq::make_div_scalar>, remembered<&tarq::make_div>},
                          {"/", &number_over, &other_over}};

constexpr Forms kAnd{"&", nullptr, remembered<&tarq::make_and>, true};
constexpr Forms kOr{"|", nullptr, remembered<&tarq::make_or>, true};

// Indexed by the interpreter's comparison codes Py_LT .. Py_GE. There is no reflected
// form: for `5 < x` the interpreter itself calls x's comparison mirrored (x > 5).
constexpr Forms kComparisons[] = {
    {"<", remembered<&tarq::make_lt_scalar>, remembered<&tarq::make_lt>},
    {"<=", remembered<&tarq::make_le_scalar>, remembered<&tarq::make_le>},
    {"==", remembered<&tarq::make_eq_scalar>, remembered<&tarq::make_eq>},
    {"!=", remembered<&tarq::make_ne_scalar>, remembered<&tarq::make_ne>},
    {">", remembered<&tarq::make_gt_scalar>, remembered<&tarq::make_gt>},
    {">=", remembered<&tarq::make_ge_scalar>, remembered<&tarq::make_ge>},
};

// The interpreter calls a binary slot with the operands in written order whenever
// either is a Node: the forward operation when `a` is one, else the reflected one on `b`.
template <const Arithmetic& Op>
PyObject* arithmetic_slot(PyObject* a, PyObject* b) noexcept {
  return guard([&] {
    OwnedRef result = operate(a, b, Op.forward);
    if (result.get() != Py_NotImplemented) return result;
    return operate(b, a, Op.reflected);
  });
}

template <const Forms& Op>
PyObject* forward_slot(PyObject* a, PyObject* b) noexcept {
  return guard([&] { return operate(a, b, Op); });
}

PyObject* richcompare(PyObject* self, PyObject* other, int code) noexcept {
  if (code < Py_LT || code > Py_GE) Py_RETURN_NOTIMPLEMENTED;
  return guard([&] { return operate(self, other, kComparisons[code]); });
}

const PyType_Slot kSlots[] = {
    {Py_nb_add, reinterpret_cast<void*>(&arithmetic_slot<kAdd>)},
    {Py_nb_subtract, reinterpret_cast<void*>(&arithmetic_slot<kSub>)},
    {Py_nb_multiply, reinterpret_cast<void*>(&arithmetic_slot<kMul>)},
    {Py_nb_true_divide, reinterpret_cast<void*>(&arithmetic_slot<kDiv>)},
    {Py_nb_and, reinterpret_cast<void*>(&forward_slot<kAnd>)},
    {Py_nb_or, reinterpret_cast<void*>(&forward_slot<kOr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
};

}  // namespace

std::span<const PyType_Slot> node_operator_slots() { return kSlots; }

}  // namespace tarq_py
