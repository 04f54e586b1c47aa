#include "quorvex_object.hpp"

#include <string>
#include <utility>

#include "callables.hpp"
#include "node_object.hpp"
#include "tarq/cache_file.hpp"

namespace tarq_py {

namespace {

PyTypeObject* quorvex_type = nullptr;

// The engine is built first (use counts, look-backs, the pool); if the object cannot be
// allocated afterwards, the engine is released again with its pool.
OwnedRef construct(PyTypeObject* type, std::vector<std::pair<std::string, tarq::NodeRef>> factors,
                   std::uint64_t n_threads) {
  return new_instance<EngineClass>(type, EngineValue{tarq::FactorEngine(std::move(factors), n_threads), {}});
}

OwnedRef text(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

void update_factor_list(EngineValue& self, std::int64_t current_lookback, std::int64_t data_chunk_size) {
  self.engine.update_factor_list(current_lookback, data_chunk_size);
}

// Keeps the cyclic garbage collector from running while it lives, and lets it run
// again afterwards if it was enabled before.
class CollectorPaused {
 public:
  CollectorPaused() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

// A new list of the values, its floats from the recycler.
OwnedRef float_list(const tarq::ValueVector& values, FloatRecycler& floats) {
  OwnedRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  // A list with unset items is still safe to release if a float cannot be made.
  floats.fill(list.get(), values);
  return list;
}

// Each factor's shared vector is copied once, straight into its Python list, which is
// built as soon as the engine hands the factor over: on this thread, while the workers
// still evaluate the other roots. The dict is built at the end, in factor order. A
// failure to build a list reaches the caller once the engine has finished the tick.
//
// Building a list allocates a tracked object, and such an allocation may run the cyclic
// garbage collector and so any finalizer. In the middle of the tick, a finalizer that
// resets a node the workers have evaluated, or stores new data, would make part of the
// tick compute twice or from other inputs. So the collector is paused for the engine's
// tick: Python code runs on this thread only before and after it (as when the lists
// were built after the tick), and then meets this engine exclusively borrowed, so that
// each of its methods refuses. Nothing else Python-level runs while the lists are built:
// the only references released there are a failed list's own (its floats are the
// recycler's too, so they stay) and the recycler's to floats that someone else holds,
// which frees nothing.
OwnedRef compute(EngineValue& self) {
  tarq::FactorEngine& engine = self.engine;
  std::vector<OwnedRef> lists(engine.factor_count());
  self.floats.start_result();
  {
    const CollectorPaused paused;
    engine.compute([&lists, &floats = self.floats](std::size_t factor, const tarq::SharedValues& values) {
      lists[factor] = float_list(*values, floats);
    });
  }
  OwnedRef dict = checked(PyDict_New());
  for (std::size_t factor = 0; factor < lists.size(); ++factor) {
    check_status(PyDict_SetItem(dict.get(), text(engine.factor_name(factor)).get(), lists[factor].get()));
  }
  return dict;
}

OwnedRef get_factor_lookback_count(const EngineValue& self) {
  OwnedRef dict = checked(PyDict_New());
  for (const tarq::FactorLookback& factor : self.engine.factor_lookback()) {
    OwnedRef count = checked(PyLong_FromLongLong(factor.lookback));
    check_status(PyDict_SetItem(dict.get(), text(factor.name).get(), count.get()));
  }
  return dict;
}

OwnedRef get_factor_list(const EngineValue& self) {
  const std::vector<std::string>& names = self.engine.factor_list();
  OwnedRef list = checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text(names[i]).release());
  }
  return list;
}

// The state cache: the evaluation list's nodes saved to, or restored from, one file or
// the newest file of a directory.
void restore_file(EngineValue& self, const std::string& filename) {
  tarq::restore_from_cache_file(self.engine.eval_list(), filename);
}

void cache_file(EngineValue& self, const std::string& filename) {
  tarq::dump_cache_file(filename, self.engine.eval_list());
}

void restore_directory(EngineValue& self, const std::string& cache_dir) {
  tarq::restore_from_directory(cache_dir, self.engine.eval_list());
}

void cache_directory(EngineValue& self, const std::string& cache_dir) {
  tarq::cache_to_directory(cache_dir, self.engine.eval_list());
}

inline constexpr Callable<NewInstance<EngineClass>, NodeMapping, U64> kNew{
    "Quorvex", "__new__", {{"factor_nodes"}, {"n_threads"}}};
inline constexpr Callable<ExclusiveSelf<EngineClass>, I64, I64> kUpdateFactorList{
    "Quorvex", "update_factor_list", {{"current_lookback"}, {"data_chunk_size"}}};
inline constexpr auto kCompute =
    Callable<ExclusiveSelf<EngineClass>>{"Quorvex", "compute"}.documented(
        "根据当前需要计算的因子列表, 执行计算, 返回因子值");
inline constexpr auto kGetFactorLookbackCount =
    Callable<SharedSelf<EngineClass>>{"Quorvex", "get_factor_lookback_count"}.documented(
        "返回所有因子的回看长度信息");
inline constexpr auto kGetFactorList =
    Callable<SharedSelf<EngineClass>>{"Quorvex", "get_factor_list"}.documented("返回当前需要计算的因子列表");
inline constexpr Callable<ExclusiveSelf<EngineClass>, Str> kRestoreFile{"Quorvex", "_restore", {{"filename"}}};
inline constexpr Callable<ExclusiveSelf<EngineClass>, Str> kCacheFile{"Quorvex", "_cache", {{"filename"}}};
inline constexpr Callable<ExclusiveSelf<EngineClass>, Str> kRestore{"Quorvex", "restore", {{"cache_dir"}}};
inline constexpr Callable<ExclusiveSelf<EngineClass>, Str> kCache{"Quorvex", "cache", {{"cache_dir"}}};

PyMethodDef quorvex_methods[] = {
    method_row<kUpdateFactorList, &update_factor_list>(),
    method_row<kCompute, &compute>(),
    method_row<kGetFactorLookbackCount, &get_factor_lookback_count>(),
    method_row<kGetFactorList, &get_factor_list>(),
    method_row<kRestoreFile, &restore_file>(),
    method_row<kCacheFile, &cache_file>(),
    method_row<kRestore, &restore_directory>(),
    method_row<kCache, &cache_directory>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* EngineClass::type() noexcept { return quorvex_type; }

OwnedRef quorvex_type_object() {
  if (quorvex_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(constructor_slot<kNew, &construct>())},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<EngineClass>)},
        {Py_tp_doc, const_cast<char*>(doc_of<kNew>().c_str())},
        {Py_tp_methods, quorvex_methods},
        {0, nullptr},
    };
    // As for Node: not subclassable, no dict, no weak references, no GC (the only
    // Python objects it holds are floats, which can lead back to nothing), and immutable.
    PyType_Spec spec{"builtins.Quorvex", static_cast<int>(sizeof(InstanceOf<EngineClass>)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    quorvex_type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release());
  }
  return OwnedRef::share(reinterpret_cast<PyObject*>(quorvex_type));
}

}  // namespace tarq_py
