// The models group: rows 12-23 of the function table.
#include "python/functions.hpp"

namespace vistrel::py {
namespace {

PyMethodDef* const kModelRows[] = {
    &kAffineRotationDef,  // 12
    &kShoreFitDef,        // 13
    &kShoreOdfShDef,      // 14
    &kShorePredictDef,    // 15
};

}  // namespace

int register_models(PyObject* module) {
  for (PyMethodDef* def : kModelRows)
    if (add_function(module, def) < 0) return -1;
  return 0;
}

}  // namespace vistrel::py
