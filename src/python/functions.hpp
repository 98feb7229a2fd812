// The method definitions of every module function, one per wrapper, in registration order.
#pragma once

#include "python/pyheaders.hpp"

namespace vistrel::py {

// The PyCFunction slot of a METH_VARARGS | METH_KEYWORDS function.
template <class F>
PyCFunction with_keywords(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Rows 1-11 (added by the module entry).
extern PyMethodDef kVersionDef;
extern PyMethodDef kDtiFitRestoreDef;
extern PyMethodDef kB0MaskDef;
extern PyMethodDef kQcAssessDef;
extern PyMethodDef kQcNeighboringDwiCorrelationDef;
extern PyMethodDef kQcDwiContrastRatioDef;
extern PyMethodDef kQcOutlierSlicesDef;
extern PyMethodDef kQcFixelCoherenceDef;
extern PyMethodDef kQcColumnsDef;
extern PyMethodDef kQcNeighborPairsDef;
extern PyMethodDef kQcContrastPairsDef;

// Rows 12-23 (added by the models group).
extern PyMethodDef kAffineRotationDef;
extern PyMethodDef kShoreFitDef;
extern PyMethodDef kShoreOdfShDef;
extern PyMethodDef kShorePredictDef;
extern PyMethodDef kShoreMicrostructureDef;
extern PyMethodDef kShoreExportDef;
extern PyMethodDef kMtnormaliseDef;
extern PyMethodDef kResponseFromTextDef;
extern PyMethodDef kResponseToTextDef;
extern PyMethodDef kEstimateResponsesDef;
extern PyMethodDef kSs3tFitDef;
extern PyMethodDef kSs3tExportDef;

// Adds rows 12-23 to the module; returns -1 with the Python error set when adding one fails.
int register_models(PyObject* module);
// Adds one function to the module, entered through the exception guard (python/guard.hpp).
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace vistrel::py
