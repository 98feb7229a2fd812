// The models group: rows 12-23 of the function table.
#include "python/functions.hpp"

namespace vistrel::py {
namespace {

// Holds the model-group definitions in the order add_function is called on them.
PyMethodDef* const kModelRows[] = {
    &kAffineRotationDef,  // 12
    &kShoreFitDef,        // 13
    &kShoreOdfShDef,      // 14
    &kShorePredictDef,    // 15
    &kShoreMicrostructureDef,  // 16
    &kShoreExportDef,     // 17
    &kResponseFromTextDef,  // 18
    &kResponseToTextDef,  // 19
    &kEstimateResponsesDef,  // 20
    &kSs3tFitDef,         // 21
    &kMtnormaliseDef,     // 22
    &kSs3tExportDef,      // 23
};

}  // namespace

// Adds each row in turn and stops at the first failure with -1. Returns 0 once every row is added.
int register_models(PyObject* module) {
  for (PyMethodDef* def : kModelRows)
    if (add_function(module, def) < 0) return -1;
  return 0;
}

}  // namespace vistrel::py
