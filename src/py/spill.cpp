// spill_stats(): this build carries no spilling allocator, so every count is zero.
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"

namespace pym::py {
namespace {

PyObject* spill_stats(PyObject*) {
  Ref d = own(PyDict_New());
  auto put = [&](const char* key, PyObject* value) {
    Ref v(value);
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) throw_python_error();
  };
  put("threshold", none());
  for (const char* key : {"count", "largest", "live", "peak"}) put(key, from_int(0));
  return d.release();
}

const FunctionRegistrar reg(noarg_function_def<&spill_stats>(
    "spill_stats",
    "Counters of the spilling allocator.\n\n"
    "A build that carries it spills allocations from a threshold size on to files in a directory, configured "
    "before the process starts through the environment variables PYMAVLOR_SPILL_DIR (the directory) and "
    "PYMAVLOR_SPILL_MIN (the threshold). It reports the threshold, the number of blocks spilled, the largest "
    "block, the bytes mapped now and their peak. On a build that cannot spill (the feature absent, or a platform "
    "other than Unix) every count is zero and threshold is None."));

}  // namespace
}  // namespace pym::py
