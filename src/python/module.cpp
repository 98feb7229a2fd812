// The module entry: creates `_vistrel` and adds its functions in registration order.
#define VISTREL_IMPORT_ARRAY
#include "python/functions.hpp"
#include "python/guard.hpp"

namespace vistrel::py {

int add_function(PyObject* module, PyMethodDef* def) {
  PyMethodDef* entry = guarded(def);  // no C++ exception ever reaches the interpreter
  if (!entry) return -1;
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  PyObject* f = PyCFunction_NewEx(entry, nullptr, name);
  Py_DECREF(name);
  if (!f) return -1;
  const int rc = PyModule_AddObjectRef(module, def->ml_name, f);
  Py_DECREF(f);
  return rc;
}

namespace {

PyMethodDef* const kEntryRows[] = {
    &kVersionDef,                      // 1
    &kQcAssessDef,                     // 2
    &kQcNeighboringDwiCorrelationDef,  // 3
    &kQcDwiContrastRatioDef,           // 4
    &kQcOutlierSlicesDef,              // 5
    &kQcFixelCoherenceDef,             // 6
    &kQcColumnsDef,                    // 7
    &kQcNeighborPairsDef,              // 8
    &kQcContrastPairsDef,              // 9
    &kDtiFitRestoreDef,                // 10
    &kB0MaskDef,                       // 11
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vistrel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vistrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vistrel() {
  using namespace vistrel::py;
  import_array();
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  for (PyMethodDef* def : kEntryRows)
    if (add_function(m, def) < 0) {
      Py_DECREF(m);
      return nullptr;
    }
  if (register_models(m) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
