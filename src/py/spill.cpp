// spill_stats(): this build carries no spilling allocator, so every count is zero.
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"

namespace pym::py {
namespace {

PyObject* spill_stats(PyObject*) {
  Ref d = own(PyDict_New());
  auto put = [&](const char* key, PyObject* value) {
    // PyDict_SetItemString takes its own reference, so v drops the one from the call on both the
    // normal and the throwing path.
    Ref v(value);
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) throw_python_error();
  };
  // None rather than 0: a threshold of 0 bytes would read as spilling from the first byte.
  put("threshold", none());
  for (const char* key : {"count", "largest", "live", "peak"}) put(key, from_int(0));
  return d.release();
}

// Built during static initialization, so the function is registered without a call from this code.
const FunctionRegistrar reg(noarg_function_def<&spill_stats>(
    "spill_stats",
    "Counters of the spilling allocator, as a dictionary.\n\n"
    "Keys: `threshold` (bytes from which an allocation spills, `None` when\n"
    "spilling is off), `count` (blocks spilled so far), `largest`, `live` (bytes\n"
    "mapped right now) and `peak`.\n\n"
    "Spilling is configured before the process starts, through\n"
    "`PYMAVLOR_SPILL_DIR` and `PYMAVLOR_SPILL_MIN`; on a build that cannot spill\n"
    "at all — the feature absent, or a platform other than Unix — every count is\n"
    "zero and `threshold` is `None`."), "export");

}  // namespace
}  // namespace pym::py
